// The office road at the converter's level: the fixtures convert in both types with their
// marker words in the right page, partial conversion stops, protected documents need their
// password, and hostile input (corrupt files, macros, external links) is refused or converted
// without harm. One converter (one resident helper) serves every case of the suite.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "components/engines/office/OfficeConverter.h"
#include "tests/components/engines/office/OfficeTestSupport.h"
#include "tests/components/engines/office/PngPixels.h"
#include "tests/support/httporigin/HttpOrigin.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace quodeck::office::test {
namespace {

using quodeck::test::kFiguresMarkers;
using quodeck::test::kFixturePassword;
using quodeck::test::kLetterMarkers;
using quodeck::test::kPlaceholdersBodyBox;
using quodeck::test::kPlaceholdersSlide;
using quodeck::test::kPlaceholdersTitle;
using quodeck::test::kPlaceholdersTitleBox;
using quodeck::test::kSlidesMarkers;
using quodeck::test::OfficeFixture;
using Status = OfficeResult::Status;

bool Has(const std::string& text, std::string_view words) { return text.find(words) != std::string::npos; }

std::string Joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p + "\n";
  return all;
}

// What a rich conversion gives as text: the exported HTML (text documents), else the cells of
// every sheet (spreadsheets), each sheet's cells one line, " | " between them.
std::string RichOutput(const OfficeResult& r) {
  if (!r.htmlFile.empty()) return ReadFileText(r.htmlFile);
  std::string out;
  for (const quodeck::office::Sheet& sheet : r.sheets) {
    out += sheet.name + "\n";
    for (const quodeck::office::SheetRow& row : sheet.rows) {
      for (const quodeck::office::SheetCell& cell : row.cells) out += cell.text + " | ";
      out += "\n";
    }
  }
  return out;
}

class OfficeConverterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch("qd-office-converter");
    converter_ = new OfficeConverter(HelperConfig(scratch_->Root() / "profile", std::chrono::seconds(60)));
  }
  static void TearDownTestSuite() {
    delete converter_;
    delete scratch_;
  }

  static OfficeResult Convert(const std::string& source, int type, int maxPages = 0, std::string password = {}) {
    OfficeRequest request;
    request.source = source;
    request.workFolder = scratch_->NewFolder();
    request.type = type;
    request.maxPages = maxPages;
    request.password = std::move(password);
    return converter_->Convert(request);
  }

  static Scratch* scratch_;
  static OfficeConverter* converter_;
};

Scratch* OfficeConverterTest::scratch_ = nullptr;
OfficeConverter* OfficeConverterTest::converter_ = nullptr;

struct FixtureCase {
  const char* file;
  OfficeKind kind;
  std::vector<std::string_view> markers;  // one group per page, sheet or slide, in order
};

const std::vector<FixtureCase> kFixtures = {
    {"letter.docx", OfficeKind::Text, {kLetterMarkers.begin(), kLetterMarkers.end()}},
    {"letter.odt", OfficeKind::Text, {kLetterMarkers.begin(), kLetterMarkers.end()}},
    {"letter.rtf", OfficeKind::Text, {kLetterMarkers.begin(), kLetterMarkers.end()}},
    {"figures.xlsx", OfficeKind::Spreadsheet, {kFiguresMarkers.begin(), kFiguresMarkers.end()}},
    {"slides.pptx", OfficeKind::Presentation, {kSlidesMarkers.begin(), kSlidesMarkers.end()}},
};

// Type 1: each marker group in its own page, sheet or slide text.
TEST_F(OfficeConverterTest, TextConversionPutsEachMarkerInItsPage) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    const OfficeResult r = Convert(OfficeFixture(c.file), 1);
    ASSERT_EQ(r.status, Status::Ok) << r.description;
    EXPECT_EQ(r.kind, c.kind);
    ASSERT_GE(r.pageTexts.size(), c.markers.size()) << Joined(r.pageTexts);
    for (std::size_t i = 0; i < c.markers.size(); ++i) {
      EXPECT_TRUE(Has(r.pageTexts[i], c.markers[i])) << "page " << i + 1 << ": " << r.pageTexts[i];
      for (std::size_t j = 0; j < c.markers.size(); ++j) {
        if (j != i) {
          EXPECT_FALSE(Has(r.pageTexts[i], c.markers[j])) << "page " << i + 1 << " holds " << c.markers[j];
        }
      }
    }
  }
}

// The helper warms each family up on documents of its own before it answers ready: nothing
// of that stays in its profile.
TEST_F(OfficeConverterTest, TheWarmUpLeavesNothingBehind) {
  const OfficeResult r = Convert(OfficeFixture("letter.docx"), 1);
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(std::filesystem::exists(scratch_->Root() / "profile" / "warm"));
}

// Type 2: text documents give one HTML file in the work folder holding every marker, with the
// offsets of their pages; spreadsheets the cells of each sheet; presentations one PNG per
// slide beside the slide's text.
TEST_F(OfficeConverterTest, RichConversionGivesHtmlOrSlidePictures) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    const OfficeResult r = Convert(OfficeFixture(c.file), 2);
    ASSERT_EQ(r.status, Status::Ok) << r.description;
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == OfficeKind::Presentation) {
      EXPECT_TRUE(r.htmlFile.empty());
      ASSERT_EQ(r.slidePictures.size(), c.markers.size());
      ASSERT_EQ(r.slideTexts.size(), c.markers.size());
      for (std::size_t i = 0; i < c.markers.size(); ++i) {
        EXPECT_EQ(ReadFileText(r.slidePictures[i]).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << r.slidePictures[i];
        EXPECT_TRUE(Has(r.slideTexts[i], c.markers[i])) << "slide " << i + 1 << ": " << r.slideTexts[i];
        // Each slide's own picture: the slides' words differ, so must their pictures.
        for (std::size_t j = 0; j < i; ++j) {
          EXPECT_NE(ReadFileText(r.slidePictures[i]), ReadFileText(r.slidePictures[j])) << "slides " << j + 1 << " and " << i + 1;
        }
      }
    } else if (c.kind == OfficeKind::Spreadsheet) {
      // A workbook's cells, sheet by sheet, for the engine's own tables: no HTML to sanitise.
      EXPECT_TRUE(r.htmlFile.empty());
      ASSERT_EQ(r.sheets.size(), c.markers.size());
      for (std::size_t i = 0; i < c.markers.size(); ++i) {
        ASSERT_FALSE(r.sheets[i].rows.empty());
        EXPECT_EQ(r.sheets[i].rows[0].cells.at(0).text, c.markers[i]) << "sheet " << i + 1;
      }
    } else {
      ASSERT_FALSE(r.htmlFile.empty());
      const std::string html = ReadFileText(r.htmlFile);
      for (std::string_view marker : c.markers) EXPECT_TRUE(Has(html, marker)) << marker;
      // The letter's page break is where its second page starts.
      ASSERT_EQ(r.htmlPageStarts.size(), 1u) << html;
      EXPECT_FALSE(Has(html.substr(0, r.htmlPageStarts[0]), c.markers[1]));
      EXPECT_TRUE(Has(html.substr(r.htmlPageStarts[0]), c.markers[1]));
    }
  }
}

// How many pixels of `box` (centimetres on a slide of `slide`'s size, grown by `margin` on every
// side) are darker than `below` in some channel.
int PixelsDarker(const RgbPicture& picture, quodeck::test::SlideBox slide, quodeck::test::SlideBox box, double margin,
                 int below) {
  const double perCmX = picture.width / (slide.right - slide.left);
  const double perCmY = picture.height / (slide.bottom - slide.top);
  const int left = std::max(0, static_cast<int>((box.left - margin) * perCmX));
  const int right = std::min(picture.width, static_cast<int>((box.right + margin) * perCmX) + 1);
  const int top = std::max(0, static_cast<int>((box.top - margin) * perCmY));
  const int bottom = std::min(picture.height, static_cast<int>((box.bottom + margin) * perCmY) + 1);
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const unsigned char* p = picture.At(x, y);
      if (std::min({p[0], p[1], p[2]}) < below) ++count;
    }
  }
  return count;
}

// A slide's picture shows what the slide shows printed or exported: its empty body placeholder
// leaves no prompt and no dashed outline (drawn on the box's edge: the box is looked at with a
// margin), while the filled title beside it is drawn; the slide's text holds no prompt either.
TEST_F(OfficeConverterTest, SlidePictureLeavesOutTheEditorsPromptOfAnEmptyPlaceholder) {
  const OfficeResult r = Convert(OfficeFixture("placeholders.pptx"), 2);
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  ASSERT_EQ(r.slidePictures.size(), 1u);
  ASSERT_EQ(r.slideTexts.size(), 1u);
  EXPECT_TRUE(Has(r.slideTexts[0], kPlaceholdersTitle)) << r.slideTexts[0];
  EXPECT_FALSE(Has(r.slideTexts[0], "Click to add")) << r.slideTexts[0];

  const std::optional<RgbPicture> picture = ReadPng(r.slidePictures[0]);
  ASSERT_TRUE(picture) << r.slidePictures[0];
  // 1280 wide, as high as the slide's proportions make it.
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 720);
  // The title's words in black: thousands of dark pixels.
  EXPECT_GT(PixelsDarker(*picture, kPlaceholdersSlide, kPlaceholdersTitleBox, 0, 128), 1000);
  // Not one pixel off the white background, not even the light grey of the editor's outline.
  EXPECT_EQ(PixelsDarker(*picture, kPlaceholdersSlide, kPlaceholdersBodyBox, 0.3, 245), 0) << r.slidePictures[0];
}

// maxPages stops text pages, sheets and slides at the amount: nothing of the rest comes out.
TEST_F(OfficeConverterTest, PartialConversionStopsAtItsAmount) {
  struct Case {
    const char* file;
    int type;
    int maxPages;
    std::string_view kept, cut;
  };
  const Case cases[] = {
      {"letter.docx", 1, 1, kLetterMarkers[0], kLetterMarkers[1]},
      {"letter.odt", 1, 1, kLetterMarkers[0], kLetterMarkers[1]},
      {"figures.xlsx", 1, 1, kFiguresMarkers[0], kFiguresMarkers[1]},
      {"slides.pptx", 1, 2, kSlidesMarkers[1], kSlidesMarkers[2]},
      {"letter.docx", 2, 1, kLetterMarkers[0], kLetterMarkers[1]},
      {"figures.xlsx", 2, 1, kFiguresMarkers[0], kFiguresMarkers[1]},
      {"slides.pptx", 2, 2, kSlidesMarkers[1], kSlidesMarkers[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " type " + std::to_string(c.type));
    const OfficeResult r = Convert(OfficeFixture(c.file), c.type, c.maxPages);
    ASSERT_EQ(r.status, Status::Ok) << r.description;
    const std::string all = Joined(r.pageTexts) + Joined(r.slideTexts) + (c.type == 2 ? RichOutput(r) : "");
    EXPECT_TRUE(Has(all, c.kept)) << all;
    EXPECT_FALSE(Has(all, c.cut)) << all;
    if (c.type == 2 && r.kind == OfficeKind::Presentation) {
      EXPECT_EQ(r.slidePictures.size(), static_cast<std::size_t>(c.maxPages));
    }
  }
}

TEST_F(OfficeConverterTest, ProtectedDocumentNeedsItsPassword) {
  struct Case {
    std::string password;
    Status status;
  };
  const Case cases[] = {
      {"", Status::PasswordRequired},
      {"not-the-password", Status::WrongPassword},
      {std::string(kFixturePassword), Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("password '" + c.password + "'");
    for (int type : {1, 2}) {
      const OfficeResult r = Convert(OfficeFixture("protected.docx"), type, 0, c.password);
      ASSERT_EQ(r.status, c.status) << r.description;
      if (c.status != Status::Ok) {
        EXPECT_FALSE(r.description.empty());
        continue;
      }
      const std::string text = type == 1 ? Joined(r.pageTexts) : ReadFileText(r.htmlFile);
      for (std::string_view marker : kLetterMarkers) EXPECT_TRUE(Has(text, marker)) << marker;
    }
  }
}

// Corrupt input is refused as damaged, and the helper converts the next document.
TEST_F(OfficeConverterTest, CorruptDocumentIsDamagedAndTheNextConverts) {
  const std::string docx = ReadFileText(OfficeFixture("letter.docx"));
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"truncated.docx", docx.substr(0, docx.size() / 2)},
      {"garbage.docx", std::string("PK\x03\x04", 4) + std::string(3000, '\x7f')},
      {"empty.xlsx", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch_->Root() / c.name;
    WriteAll(file, c.content);
    const OfficeResult bad = Convert(file.string(), 1);
    EXPECT_EQ(bad.status, Status::Damaged) << bad.description;
    EXPECT_FALSE(bad.description.empty());
    const OfficeResult next = Convert(OfficeFixture("letter.odt"), 1);
    ASSERT_EQ(next.status, Status::Ok) << next.description;
    EXPECT_TRUE(Has(Joined(next.pageTexts), kLetterMarkers[0]));
  }
}

// A document whose load event runs a Basic macro that would write a marker file: the
// conversion works and the file never appears.
TEST_F(OfficeConverterTest, DocumentMacrosNeverRun) {
  const fs::path marker = scratch_->Root() / "macro-ran.txt";
  const std::string document = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:script="urn:oasis:names:tc:opendocument:xmlns:script:1.0"
  xmlns:ooo="http://openoffice.org/2004/office"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:scripts>
  <office:script script:language="ooo:Basic">
   <ooo:libraries>
    <ooo:library-embedded ooo:name="Standard">
     <ooo:module ooo:name="Module1">
      <ooo:source-code>Sub Main
  Dim n As Integer
  n = FreeFile
  Open ")" + marker.string() + R"(" For Output As #n
  Print #n, "ran"
  Close #n
End Sub
</ooo:source-code>
     </ooo:module>
    </ooo:library-embedded>
   </ooo:libraries>
  </office:script>
  <office:event-listeners>
   <script:event-listener script:language="ooo:script" script:event-name="dom:load"
     xlink:type="simple" xlink:href="vnd.sun.star.script:Standard.Module1.Main?language=Basic&amp;location=document"/>
   <script:event-listener script:language="ooo:script" script:event-name="office:new"
     xlink:type="simple" xlink:href="vnd.sun.star.script:Standard.Module1.Main?language=Basic&amp;location=document"/>
  </office:event-listeners>
 </office:scripts>
 <office:body><office:text><text:p>A document with a load macro.</text:p></office:text></office:body>
</office:document>
)";
  const fs::path source = scratch_->Root() / "macro.fodt";
  WriteAll(source, document);
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    const OfficeResult r = Convert(source.string(), type);
    ASSERT_EQ(r.status, Status::Ok) << r.description;
    const std::string text = type == 1 ? Joined(r.pageTexts) : ReadFileText(r.htmlFile);
    EXPECT_TRUE(Has(text, "load macro"));
    EXPECT_FALSE(fs::exists(marker)) << "the document's macro ran";
  }
}

// Documents that point at the loopback origin (an external picture, a linked section, a sheet
// linked to a web page, a web-service formula): they convert and the origin sees no request.
TEST_F(OfficeConverterTest, ExternalLinksAreNeverFetched) {
  quodeck::test::HttpOrigin origin(scratch_->Root() / "origin");
  ASSERT_TRUE(origin.Start());
  using Scheme = quodeck::test::HttpOrigin::Scheme;
  using Host = quodeck::test::HttpOrigin::Host;
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  origin.Serve("/picture.png", quodeck::test::OriginReply::Body(png));
  origin.Serve("/section.html", quodeck::test::OriginReply::Body("<p>fetched section</p>"));
  origin.Serve("/data.html", quodeck::test::OriginReply::Body("<table><tr><td>fetched cell</td></tr></table>"));
  origin.Serve("/service", quodeck::test::OriginReply::Body("fetched service"));
  const auto url = [&](const char* path) { return origin.Url(Scheme::kHttp, Host::kFirst, path); };

  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:p>A document with links out.<draw:frame draw:name="Picture" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:image xlink:href=")" +
                           url("/picture.png") + R"(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>
  <text:section text:name="Linked"><text:section-source xlink:href=")" +
                           url("/section.html") + R"(" xlink:type="simple" text:filter-name="HTML (StarWriter&#41;"/><text:p>cached section</text:p></text:section>
 </office:text></office:body>
</office:document>
)";
  const std::string sheet = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="Linked">
   <table:table-source table:mode="copy-results-only" xlink:type="simple" xlink:href=")" +
                            url("/data.html") + R"(" table:filter-name="calc_HTML_WebQuery" table:table-name="HTML_all" table:refresh-delay="PT00H00M01S"/>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>A sheet with links out.</text:p></table:table-cell>
    <table:table-cell table:formula="of:=WEBSERVICE(&quot;)" +
                            url("/service") + R"(&quot;&#41;" office:value-type="string" office:string-value="cached"><text:p>cached</text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
)";
  const struct {
    const char* name;
    const std::string& content;
    std::string_view words;
  } cases[] = {{"links.fodt", text, "links out"}, {"links.fods", sheet, "links out"}};
  for (const auto& c : cases) {
    const fs::path source = scratch_->Root() / c.name;
    WriteAll(source, c.content);
    for (int type : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      const OfficeResult r = Convert(source.string(), type);
      ASSERT_EQ(r.status, Status::Ok) << r.description;
      const std::string out = type == 1 ? Joined(r.pageTexts) : RichOutput(r);
      EXPECT_TRUE(Has(out, c.words));
      EXPECT_FALSE(Has(out, "fetched")) << out;
    }
  }
  for (const auto& request : origin.Requests()) ADD_FAILURE() << "the origin was asked for " << request.target;
}

// A helper killed in the middle of a conversion is a failure of that conversion; the next one
// starts a fresh helper and works.
TEST_F(OfficeConverterTest, HelperKilledDuringConversionFailsAndTheNextWorks) {
  ASSERT_EQ(Convert(OfficeFixture("letter.odt"), 1).status, Status::Ok);
  const pid_t pid = converter_->HelperPid();
  ASSERT_NE(pid, 0);
  // The hang makes "during a conversion" hold however late the kill comes.
  converter_->HangNextForTest();
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  const OfficeResult killed = Convert(OfficeFixture("letter.odt"), 1);
  killer.join();
  EXPECT_EQ(killed.status, Status::HelperFailed) << killed.description;
  EXPECT_FALSE(killed.description.empty());
  const OfficeResult next = Convert(OfficeFixture("letter.odt"), 1);
  ASSERT_EQ(next.status, Status::Ok) << next.description;
  EXPECT_NE(converter_->HelperPid(), pid);
}

}  // namespace
}  // namespace quodeck::office::test
