// The general engine as the handler reaches it: by class id through the registry, in its own
// shared object, converting the office fixtures and PDFs through the helpers installed beside
// it. One test binary run as one process, so that its cases share the thread's office helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "abi/IAdmission.h"
#include "abi/IEngineWarmUp.h"
#include "components/engines/general/GeneralConversion.h"
#include "components/engines/general/GeneralEngine.h"
#include "components/engines/general/OfficeRoad.h"
#include "components/engines/text/PageWriter.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/process/ProcessState.h"
#include "tests/support/admission/FakeTicket.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/security/Token.h"
#include "tests/components/engines/general/ZipBuilder.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/httporigin/HttpOrigin.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::general;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;
using quodeck::test::OfficeFixture;
using quodeck::test::ReadFileText;

// The content sections of every page of a conversion, in order.
std::vector<std::string> Pages(const fs::path& first) {
  std::vector<std::string> pages;
  quodeck::textengine::PageParts parts;
  if (!quodeck::textengine::ParsePage(ReadFileText(first), parts)) {
    ADD_FAILURE() << first << " is not a page";
    return pages;
  }
  pages.push_back(parts.content);
  const std::string stem = first.stem().string();
  for (std::size_t i = 2; i <= parts.count; ++i) {
    quodeck::textengine::PageParts next;
    const fs::path path = first.parent_path() / (stem + "_" + std::to_string(i) + first.extension().string());
    EXPECT_TRUE(quodeck::textengine::ParsePage(ReadFileText(path), next)) << path;
    pages.push_back(next.content);
  }
  return pages;
}

std::string Joined(const std::vector<std::string>& pages) {
  std::string all;
  for (const std::string& page : pages) all += page + "\n";
  return all;
}

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// What no page of the office road may hold.
void ExpectOnlyOwnMarkup(const std::string& content) {
  for (const char* forbidden : {"<script", "onload", "onerror", "javascript:", "<iframe", "<object", "style=", "url("}) {
    EXPECT_FALSE(Has(content, forbidden)) << forbidden;
  }
}

class GeneralEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new quodeck::test::ComponentTree();
    ASSERT_EQ(platform::registry::RegisterClassId(kGeneralEngineClassId, QD_GENERAL_ENGINE_LIBRARY, "QdCreateInstance"),
              0u);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  struct Run {
    HRESULT hr = E_FAIL;
    std::string description;
    fs::path page;
  };

  // Converts `source` with a fresh engine object, as the handler would: the file name, the
  // conversion type, and the password when given.
  Run Convert(const std::string& source, int type, const std::string& password = {},
              const std::vector<std::pair<LONG, Variant>>& more = {}) {
    ComPtr<IConversionEngine> engine;
    Run run;
    EXPECT_EQ(platform::com::CreateInstance(kGeneralEngineClassId, engine), S_OK);
    if (!engine) return run;
    const fs::path folder = out_.path() / ("run-" + std::to_string(++runs_));
    fs::create_directories(folder);
    EXPECT_EQ(engine->SetOption(engine_option::kConversionType, Variant::I4(type)), S_OK);
    EXPECT_EQ(engine->SetOption(engine_option::kShowFileUrl, Variant::StrUtf8("/X-Quodeck/cmd/show/file/C7/r/")), S_OK);
    EXPECT_EQ(engine->SetOption(engine_option::kFileName, Variant::StrUtf8(fs::path(source).filename().string())), S_OK);
    if (!password.empty()) {
      EXPECT_EQ(engine->SetOption(engine_option::kPassword, Variant::StrUtf8(password)), S_OK);
    }
    for (const auto& [id, value] : more) engine->SetOption(id, value);
    run.page = folder / "page.htm";
    platform::com::SetErrorInfo(0, nullptr);
    run.hr = engine->Convert(Utf8ToUtf16(source), Utf8ToUtf16(run.page.string()));
    if (FAILED(run.hr)) {
      ComPtr<platform::com::IErrorInfo> info;
      if (platform::com::GetErrorInfo(0, info.Put()) == S_OK) {
        Bstr description;
        info->GetDescription(&description);
        run.description = platform::com::BstrToUtf8(description);
      }
    }
    return run;
  }

  // A letter conversion that works: the proof that a failure left the engine usable.
  void ExpectLetterConverts() {
    const Run run = Convert(OfficeFixture("letter.odt"), 1);
    ASSERT_EQ(run.hr, S_OK) << run.description;
    EXPECT_TRUE(Has(Joined(Pages(run.page)), quodeck::test::kLetterMarkers[0]));
  }

  static quodeck::test::ComponentTree* tree_;
  quodeck::test::TempDir out_{"general-engine"};
  int runs_ = 0;
};

quodeck::test::ComponentTree* GeneralEngineTest::tree_ = nullptr;

struct FixtureCase {
  const char* file;
  std::vector<std::string_view> markers;
  bool pagePerMarker;  // type 1: marker i on page i
};

const std::vector<FixtureCase>& Fixtures() {
  using namespace quodeck::test;
  static const std::vector<FixtureCase> cases = {
      {"letter.docx", {kLetterMarkers.begin(), kLetterMarkers.end()}, true},
      {"letter.odt", {kLetterMarkers.begin(), kLetterMarkers.end()}, true},
      {"letter.rtf", {kLetterMarkers.begin(), kLetterMarkers.end()}, true},
      {"figures.xlsx", {kFiguresMarkers.begin(), kFiguresMarkers.end()}, true},
      {"slides.pptx", {kSlidesMarkers.begin(), kSlidesMarkers.end()}, true},
  };
  return cases;
}

// Type 1: the document's text as escaped pages, each marker group on its own page.
TEST_F(GeneralEngineTest, TextConversionOfEachFixtureGivesItsMarkersPageByPage) {
  for (const FixtureCase& c : Fixtures()) {
    SCOPED_TRACE(c.file);
    const Run run = Convert(OfficeFixture(c.file), 1);
    ASSERT_EQ(run.hr, S_OK) << run.description;
    const std::vector<std::string> pages = Pages(run.page);
    ASSERT_GE(pages.size(), c.markers.size());
    for (std::size_t i = 0; i < c.markers.size(); ++i) {
      EXPECT_TRUE(Has(pages[i], c.markers[i])) << "page " << i + 1 << ": " << pages[i];
    }
    for (const std::string& page : pages) ExpectOnlyOwnMarkup(page);
  }
}

// Type 2: the exported HTML sanitised into pages; slides one page each with their picture.
TEST_F(GeneralEngineTest, RichConversionOfEachFixtureGivesItsMarkers) {
  for (const FixtureCase& c : Fixtures()) {
    SCOPED_TRACE(c.file);
    const Run run = Convert(OfficeFixture(c.file), 2);
    ASSERT_EQ(run.hr, S_OK) << run.description;
    const std::vector<std::string> pages = Pages(run.page);
    const std::string all = Joined(pages);
    for (std::string_view marker : c.markers) EXPECT_TRUE(Has(all, marker)) << marker << " in " << all;
    for (const std::string& page : pages) ExpectOnlyOwnMarkup(page);
    // Every picture a page shows is a file of this engine beside it, linked through option 179.
    for (const std::string& page : pages) {
      for (std::size_t at = page.find("<img src=\""); at != std::string::npos; at = page.find("<img src=\"", at + 1)) {
        const std::size_t start = at + 10;
        const std::string src = page.substr(start, page.find('"', start) - start);
        const std::string prefix = "/X-Quodeck/cmd/show/file/C7/r/";
        ASSERT_EQ(src.rfind(prefix, 0), 0u) << src;
        const std::string name = src.substr(prefix.size());
        EXPECT_EQ(name.rfind("page_pic", 0), 0u) << name;
        EXPECT_TRUE(fs::is_regular_file(run.page.parent_path() / name)) << name;
      }
    }
    if (std::string_view(c.file) == "slides.pptx") {
      ASSERT_EQ(pages.size(), c.markers.size());
      for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(Has(pages[i], c.markers[i])) << "slide " << i + 1;
        EXPECT_TRUE(Has(pages[i], "<img src=")) << "slide " << i + 1;
        EXPECT_EQ(ReadFileText(run.page.parent_path() / ("page_pic" + std::to_string(i + 1) + ".png")).substr(0, 4),
                  "\x89PNG");
      }
    }
  }
}

// Type 2 keeps a text document's own pages (its page break starts the second) and shows each
// sheet of a workbook on a page of its own as the engine's table of its cells.
TEST_F(GeneralEngineTest, RichConversionKeepsTheDocumentsPagesAndTablesOfItsSheets) {
  for (const char* file : {"letter.docx", "letter.odt", "letter.rtf"}) {
    SCOPED_TRACE(file);
    const Run run = Convert(OfficeFixture(file), 2);
    ASSERT_EQ(run.hr, S_OK) << run.description;
    const std::vector<std::string> pages = Pages(run.page);
    ASSERT_EQ(pages.size(), 2u) << Joined(pages);
    EXPECT_TRUE(Has(pages[0], quodeck::test::kLetterMarkers[0])) << pages[0];
    EXPECT_FALSE(Has(pages[0], quodeck::test::kLetterMarkers[1])) << pages[0];
    EXPECT_TRUE(Has(pages[1], quodeck::test::kLetterMarkers[1])) << pages[1];
  }
  const Run run = Convert(OfficeFixture("figures.xlsx"), 2);
  ASSERT_EQ(run.hr, S_OK) << run.description;
  const std::vector<std::string> pages = Pages(run.page);
  ASSERT_EQ(pages.size(), quodeck::test::kFiguresMarkers.size()) << Joined(pages);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(Has(pages[i], "<table class=\"qd-sheet\">")) << pages[i];
    EXPECT_TRUE(Has(pages[i], "<td>" + std::string(quodeck::test::kFiguresMarkers[i]) + "</td>")) << pages[i];
    ExpectOnlyOwnMarkup(pages[i]);
  }
}

// Type 2 keeps a text document's table as the engine's own table among its text: the export's
// rows and cells in order, its header row as th, its spans, a nested table's and a list's text
// in their cells, its text escaped.
TEST_F(GeneralEngineTest, RichConversionKeepsATextDocumentsTable) {
  const Run run = Convert(OfficeFixture("cv.docx"), 2);
  ASSERT_EQ(run.hr, S_OK) << run.description;
  const std::vector<std::string> pages = Pages(run.page);
  ASSERT_EQ(pages.size(), 1u) << Joined(pages);
  const std::string& page = pages[0];
  const std::size_t table = page.find("<table class=\"qd-sheet\">\n<tr><th>Year</th><th>Work</th></tr>\n");
  ASSERT_NE(table, std::string::npos) << page;
  EXPECT_LT(page.find(quodeck::test::kCvMarkers[0]), table) << page;
  EXPECT_GT(page.find(quodeck::test::kCvMarkers[2]), page.find("</table>")) << page;
  for (const char* row : {
           "<tr><td>2019</td><td>Keeper of the cinnamon beacon &amp; its &lt;lamps&gt;</td></tr>",
           "<tr><td colspan=\"2\">A year of walnut harbour</td></tr>",
           "<tr><td rowspan=\"2\">2021</td><td>First line<br>Second line</td></tr>",
           "<tr><td>inner amber | inner olive</td></tr>",
           "<tr><td>2022</td><td>list pewter<br>list tin</td></tr>",
           "<tr><td>2026</td><td>Teacher of lamp keepers</td></tr>",
       }) {
    EXPECT_TRUE(Has(page, row)) << row << " in " << page;
  }
  std::size_t rows = 0;
  for (std::size_t at = page.find("<tr>"); at != std::string::npos; at = page.find("<tr>", at + 1)) ++rows;
  EXPECT_EQ(rows, 26u);
  EXPECT_FALSE(Has(page, "<table width")) << page;
  ExpectOnlyOwnMarkup(page);
}

// A word processing document of Office Open XML as a word processor writes one: a heading and
// three paragraphs of a decimal list ("%1."), a heading and two of a letter list from c ("%1)"),
// the second of them starting a page, and a heading and two bulleted paragraphs.
std::string NumberedListDocx() {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string types =
      xml + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
            "<Override PartName=\"/word/numbering.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
            "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>";
  const std::string relsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string relType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string packageRels = xml + "<Relationships xmlns=\"" + relsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
                                  relType + "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  const std::string documentRels = xml + "<Relationships xmlns=\"" + relsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
                                   relType + "numbering\" Target=\"numbering.xml\"/><Relationship Id=\"rId2\" Type=\"" +
                                   relType + "styles\" Target=\"styles.xml\"/></Relationships>";
  const std::string styles = xml + "<w:styles " + w +
                             "><w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
                             "<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"32\"/></w:rPr>"
                             "</w:style></w:styles>";
  const auto level = [](const char* start, const char* format, const char* text) {
    return std::string("<w:lvl w:ilvl=\"0\"><w:start w:val=\"") + start + "\"/><w:numFmt w:val=\"" + format +
           "\"/><w:lvlText w:val=\"" + text + "\"/><w:lvlJc w:val=\"left\"/>"
           "<w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  };
  const std::string numbering =
      xml + "<w:numbering " + w + "><w:abstractNum w:abstractNumId=\"0\">" + level("1", "decimal", "%1.") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\">" + level("3", "lowerLetter", "%1)") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"2\">" + level("1", "bullet", "\xE2\x80\xA2") +
      "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
      "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"2\"/></w:num></w:numbering>";
  const auto heading = [](const char* text) {
    return std::string("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>") + text + "</w:t></w:r></w:p>";
  };
  const auto item = [](const char* list, const char* text, bool pageBreak = false) {
    return std::string("<w:p><w:pPr>") + (pageBreak ? "<w:pageBreakBefore/>" : "") +
           "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + list + "\"/></w:numPr></w:pPr><w:r><w:t>" + text +
           "</w:t></w:r></w:p>";
  };
  const std::string document =
      xml + "<w:document " + w + "><w:body>" + heading("Steps to follow") + item("1", "Open the box") +
      item("1", "Lift the lid") + item("1", "Close the box") + heading("Letters") + item("2", "cee") +
      item("2", "dee", true) + heading("Things to bring") + item("3", "A lamp") + item("3", "A rope") +
      "</w:body></w:document>";
  using quodeck::test::ZipItem;
  return quodeck::test::BuildZip({ZipItem{"[Content_Types].xml", types, true}, ZipItem{"_rels/.rels", packageRels, true},
                                  ZipItem{"word/_rels/document.xml.rels", documentRels, true},
                                  ZipItem{"word/document.xml", document, true},
                                  ZipItem{"word/numbering.xml", numbering, true},
                                  ZipItem{"word/styles.xml", styles, true}});
}

// Type 2 keeps a Word document's numbered lists numbered, of their kind and from their start,
// across the document's page break, and its bulleted list bulleted.
TEST_F(GeneralEngineTest, RichConversionKeepsAListsNumbers) {
  const Run run = Convert(out_.Write("steps.docx", NumberedListDocx()), 2);
  ASSERT_EQ(run.hr, S_OK) << run.description;
  const std::vector<std::string> pages = Pages(run.page);
  ASSERT_EQ(pages.size(), 2u) << Joined(pages);
  EXPECT_TRUE(Has(pages[0],
                  "<h1>Steps to follow</h1>\n<ol>\n<li>Open the box</li>\n<li>Lift the lid</li>\n<li>Close the box</li>\n"
                  "</ol>\n<h1>Letters</h1>\n<ol type=\"a\" start=\"3\">\n<li>cee</li>\n</ol>\n"))
      << pages[0];
  EXPECT_TRUE(Has(pages[1],
                  "<ol type=\"a\" start=\"4\">\n<li>dee</li>\n</ol>\n<h1>Things to bring</h1>\n<ul>\n<li>A lamp</li>\n"
                  "<li>A rope</li>\n</ul>\n"))
      << pages[1];
  for (const std::string& page : pages) ExpectOnlyOwnMarkup(page);
}

// Options 227 and 228 of the bundle convert only the first pages of a word processing document.
TEST_F(GeneralEngineTest, PartialConversionOfTheBundleStopsAtItsPages) {
  auto bundle = platform::com::SafeArray::Create2D(VT_VARIANT, 2, 2);
  bundle->PutElement({0, 0}, Variant::I4(227));
  bundle->PutElement({1, 0}, Variant::I4(1));
  bundle->PutElement({0, 1}, Variant::I4(228));
  bundle->PutElement({1, 1}, Variant::I4(1));
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(platform::com::CreateInstance(kGeneralEngineClassId, engine), S_OK);
  ASSERT_EQ(engine->SetBunchOptions(0, Variant::Array(bundle)), S_OK);
  engine->SetOption(engine_option::kConversionType, Variant::I4(1));
  engine->SetOption(engine_option::kFileName, Variant::StrUtf8("letter.docx"));
  const fs::path page = out_.path() / "partial.htm";
  ASSERT_EQ(engine->Convert(Utf8ToUtf16(OfficeFixture("letter.docx")), Utf8ToUtf16(page.string())), S_OK);
  const std::string all = Joined(Pages(page));
  EXPECT_TRUE(Has(all, quodeck::test::kLetterMarkers[0]));
  EXPECT_FALSE(Has(all, quodeck::test::kLetterMarkers[1]));
}

// Print joins the pages an office conversion left in the print folder (option 213).
TEST_F(GeneralEngineTest, PrintJoinsTheOfficePages) {
  const Run run = Convert(OfficeFixture("letter.docx"), 1);
  ASSERT_EQ(run.hr, S_OK) << run.description;
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(platform::com::CreateInstance(kGeneralEngineClassId, engine), S_OK);
  ASSERT_EQ(engine->SetOption(engine_option::kPrintFolder, Variant::StrUtf8(run.page.parent_path().string())), S_OK);
  Bstr body, head;
  ASSERT_EQ(engine->Print(&body, &head), S_OK);
  const std::string printed = platform::com::BstrToUtf8(body);
  const std::size_t pageBreak = printed.find("qd-page-break");
  ASSERT_NE(pageBreak, std::string::npos) << printed;
  EXPECT_LT(printed.find(quodeck::test::kLetterMarkers[0]), pageBreak);
  const std::size_t second = printed.find(quodeck::test::kLetterMarkers[1]);
  ASSERT_NE(second, std::string::npos) << printed;
  EXPECT_GT(second, pageBreak);
}

// Without option 203 the protected document answers the password error; with it, it converts.
TEST_F(GeneralEngineTest, ProtectedDocumentsNeedTheirPassword) {
  const std::string password(quodeck::test::kFixturePassword);
  const Run missing = Convert(OfficeFixture("protected.docx"), 1);
  EXPECT_EQ(missing.hr, EngineErrorHresult(100)) << missing.description;
  EXPECT_FALSE(missing.description.empty());
  const Run wrong = Convert(OfficeFixture("protected.docx"), 1, "not-it");
  EXPECT_EQ(wrong.hr, EngineErrorHresult(100)) << wrong.description;
  const Run given = Convert(OfficeFixture("protected.docx"), 1, password);
  ASSERT_EQ(given.hr, S_OK) << given.description;
  EXPECT_TRUE(Has(Joined(Pages(given.page)), quodeck::test::kLetterMarkers[0]));

  // A PDF through this engine is read as text; its password error is 8 (the handler asks).
  const Run pdf = Convert(OfficeFixture("manual.pdf"), 1);
  ASSERT_EQ(pdf.hr, S_OK) << pdf.description;
  const std::vector<std::string> pages = Pages(pdf.page);
  ASSERT_EQ(pages.size(), quodeck::test::kManualMarkers.size());
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(Has(pages[i], quodeck::test::kManualMarkers[i]));
  const Run lockedPdf = Convert(OfficeFixture("protected.pdf"), 1);
  EXPECT_EQ(lockedPdf.hr, EngineErrorHresult(8)) << lockedPdf.description;
  const Run openedPdf = Convert(OfficeFixture("protected.pdf"), 1, password);
  ASSERT_EQ(openedPdf.hr, S_OK) << openedPdf.description;
  EXPECT_TRUE(Has(Joined(Pages(openedPdf.page)), quodeck::test::kManualMarkers[2]));
}

// Hostile and broken documents are refused with their numbers, and the next conversion works.
TEST_F(GeneralEngineTest, RefusedDocumentsLeaveTheEngineWorking) {
  const std::string docx = ReadFileText(OfficeFixture("letter.docx"));
  struct Case {
    const char* name;
    std::string content;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"bomb.docx", quodeck::test::RatioBomb(), 30},
      {"bomb.bin", quodeck::test::RatioBomb(), 30},  // found by its bytes
      {"truncated.docx", docx.substr(0, docx.size() / 2), 46},
      {"garbage.docx", std::string(3000, '\x7f'), 46},  // not the package its name promises
      {"broken.docx", quodeck::test::BuildZip(quodeck::test::WordPackage("<w:document><<<")), 46},
      {"nothing.bin", std::string("\x01\x02\x00\x03", 4), 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = out_.Write(c.name, c.content);
    const Run bad = Convert(source, 1);
    EXPECT_EQ(bad.hr, EngineErrorHresult(c.error)) << bad.description;
    EXPECT_FALSE(bad.description.empty());
    EXPECT_FALSE(Has(bad.description, out_.str()));
    EXPECT_FALSE(fs::exists(bad.page));
    ExpectLetterConverts();
  }
}

// A document whose text links out, with a picture fetched from the web and one of its own: the
// pages show the text and the engine's copy of its own picture, link nowhere out, and the
// origin never hears of the document.
TEST_F(GeneralEngineTest, RichPagesLinkNowhereOutAndFetchNothing) {
  quodeck::test::HttpOrigin origin(out_.path() / "origin");
  ASSERT_TRUE(origin.Start());
  origin.Serve("/picture.png", quodeck::test::OriginReply::Body(std::string("\x89PNG\r\n\x1a\n", 8)));
  const auto url = [&](const char* path) {
    return origin.Url(quodeck::test::HttpOrigin::Scheme::kHttp, quodeck::test::HttpOrigin::Host::kFirst, path);
  };
  const std::string document = R"fodt(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:p>Outward words <text:a xlink:type="simple" xlink:href=")fodt" + url("/clicked") + R"fodt(">click here</text:a>
   and <text:a xlink:type="simple" xlink:href="javascript:alert(1)">run this</text:a>.</text:p>
  <text:p><draw:frame draw:name="Far" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:image xlink:href=")fodt" +
                               url("/picture.png") + R"fodt(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>
  <text:p><draw:frame draw:name="Own" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==</office:binary-data></draw:image></draw:frame></text:p>
 </office:text></office:body>
</office:document>
)fodt";
  const Run run = Convert(out_.Write("links.fodt", document), 2);
  ASSERT_EQ(run.hr, S_OK) << run.description;
  const std::string all = Joined(Pages(run.page));
  EXPECT_TRUE(Has(all, "Outward words")) << all;
  EXPECT_TRUE(Has(all, "click here")) << all;
  for (const char* gone : {"127.0.0.1", "clicked", "javascript", "href", "http"}) EXPECT_FALSE(Has(all, gone)) << gone;
  ExpectOnlyOwnMarkup(all);
  // The document's own picture is shown as the engine's copy beside the page, and no other.
  EXPECT_TRUE(Has(all, "page_pic1.png")) << all;
  EXPECT_TRUE(fs::is_regular_file(run.page.parent_path() / "page_pic1.png"));
  for (std::size_t at = all.find("<img src=\""); at != std::string::npos; at = all.find("<img src=\"", at + 1)) {
    const std::string src = all.substr(at + 10, all.find('"', at + 10) - at - 10);
    EXPECT_EQ(src.rfind("/X-Quodeck/cmd/show/file/C7/r/page_pic", 0), 0u) << src;
  }
  EXPECT_TRUE(origin.Requests().empty());
}

// Text, HTML and the fallback page keep the text engine's roads.
TEST_F(GeneralEngineTest, TextAndFallbackKeepTheTextEnginesRoads) {
  const Run text = Convert(out_.Write("note.txt", "a <b> c"), 1);
  ASSERT_EQ(text.hr, S_OK) << text.description;
  EXPECT_EQ(Pages(text.page).front(), "<pre>a &lt;b&gt; c</pre>\n");
  const Run html = Convert(out_.Write("x.html", "<p onclick=alert(1)>hi<script>alert(2)</script></p>"), 2);
  ASSERT_EQ(html.hr, S_OK) << html.description;
  EXPECT_EQ(Pages(html.page).front(), "<p>hi</p>\n");
  const Run fallback = Convert(out_.str() + "/missing.docx", 1, {},
                               {{engine_option::kFallbackMessage, Variant::StrUtf8("Not <shown> (0x8)")}});
  ASSERT_EQ(fallback.hr, S_OK) << fallback.description;
  EXPECT_EQ(Pages(fallback.page).front(), "<p class=\"qd-fallback\">Not &lt;shown&gt; (0x8)</p>\n");
}

// The registry entry of the class id sets the time limit.
TEST_F(GeneralEngineTest, TheClassIdEntrySetsTheTimeLimit) {
  EXPECT_EQ(ConversionTimeLimit(kGeneralEngineClassId), std::chrono::seconds(60));
  HKEY key = nullptr;
  const std::string path = std::string("CLSID\\") + kGeneralEngineClassId;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD seconds = 2;
  ASSERT_EQ(RegSetValueExA(key, kTimeLimitValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(ConversionTimeLimit(kGeneralEngineClassId), std::chrono::seconds(2));
  RegDeleteValueA(key, kTimeLimitValue);
  RegCloseKey(key);
  EXPECT_EQ(ConversionTimeLimit(kGeneralEngineClassId), std::chrono::seconds(60));
}

// The registry entry of the class id sets the office helpers' share of the machine's memory.
TEST_F(GeneralEngineTest, TheClassIdEntrySetsTheHelpersMemoryShare) {
  constexpr std::uint64_t kMachine = 1000;
  HKEY key = nullptr;
  const std::string path = std::string("CLSID\\") + kGeneralEngineClassId;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const struct {
    const char* what;
    std::optional<DWORD> percent;
    std::uint64_t budget;
  } cases[] = {
      {"none set: half", std::nullopt, 500}, {"0: half", 0, 500}, {"a quarter", 25, 250},
      {"all", 100, 1000},                   {"above all: all", 250, 1000},
  };
  for (const auto& c : cases) {
    RegDeleteValueA(key, kMemoryShareValue);
    if (c.percent) {
      const DWORD value = *c.percent;
      ASSERT_EQ(RegSetValueExA(key, kMemoryShareValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(OfficeHelperBudget(kGeneralEngineClassId, kMachine), c.budget) << c.what;
  }
  RegDeleteValueA(key, kMemoryShareValue);
  RegCloseKey(key);
  EXPECT_EQ(OfficeHelperBudget(kGeneralEngineClassId, 24ull << 30), 12ull << 30) << "no overflow";
}

// An office conversion that finds no place in the helpers' budget fails with 49 and its words,
// without starting a helper; the next one, within its budget, converts and gives its place back
// when it ends, its helper staying resident. The budgets are numbers only: nothing is allocated.
TEST_F(GeneralEngineTest, AnOfficeConversionPastTheMemoryBudgetFails) {
  // Never destroyed: the road's idle helpers, which outlive the test (their sweep tells the
  // budget what they hold), keep the setup that names them.
  const auto budget = [](std::uint64_t share) {
    quodeck::office::HelperBudget::Limits limits;
    limits.shareBytes = share;
    limits.places = 2;
    return new quodeck::office::HelperBudget(limits);
  };
  static quodeck::office::HelperBudget& tight = *budget(100ull << 20);  // less than one helper's start
  static quodeck::office::HelperBudget& roomy = *budget(8ull << 30);
  std::thread worker([&] {
    GeneralSetup setup;
    setup.officeHelper = QD_OFFICE_HELPER;
    setup.pdfHelper = QD_PDF_HELPER;
    setup.stateFolder = (tree_->Root() / "var" / "engines").string();
    GeneralOptions options;
    options.text.fileName = "letter.odt";
    const fs::path page = out_.path() / "budget.htm";
    setup.officeBudget = &tight;
    const auto refused = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                        quodeck::textengine::EngineLimits{});
    // No room in the budget now is no fault of the document: a passing failure, never kept.
    EXPECT_EQ(refused.hr, PassingEngineErrorHresult(49));
    EXPECT_FALSE(refused.description.empty());
    EXPECT_EQ(tight.Running(), 0);
    setup.officeBudget = &roomy;
    const auto converted = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                          quodeck::textengine::EngineLimits{});
    EXPECT_EQ(converted.hr, S_OK) << converted.description;
    EXPECT_EQ(roomy.Running(), 0);
  });
  worker.join();
}

// Pids of live children of this process (zombies left out).
std::vector<int> LiveChildren() {
  std::vector<int> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileText(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) found.push_back(std::stoi(name));
  }
  return found;
}

// A thread makes its office folders once. Its work folder is left holding nothing but an empty
// "out" between conversions; whatever is found there at the next one (its folders removed
// behind its back, "out" turned into a link or a file, files left over) is cleared, never
// followed, and the conversion still works.
TEST_F(GeneralEngineTest, AThreadsWorkFolderIsClearedAndMadeAgain) {
  GeneralSetup setup;
  setup.officeHelper = QD_OFFICE_HELPER;
  setup.pdfHelper = QD_PDF_HELPER;
  setup.stateFolder = (tree_->Root() / "var" / "engines").string();
  const fs::path elsewhere = out_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "not the engine's";
  struct Case {
    const char* what;
    std::function<void(const fs::path& work)> spoil;
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}},
      {"the folders removed", [&](const fs::path&) { fs::remove_all(setup.stateFolder + "/work"); }},
      {"out a link elsewhere",
       [&](const fs::path& work) {
         fs::remove_all(work / "out");
         fs::create_directory_symlink(elsewhere, work / "out");
       }},
      {"out a file",
       [](const fs::path& work) {
         fs::remove_all(work / "out");
         std::ofstream(work / "out") << "x";
       }},
      {"files left over",
       [](const fs::path& work) {
         std::ofstream(work / "document.docx") << "old";
         fs::create_directories(work / "out" / "deeper");
         std::ofstream(work / "out" / "deeper" / "slide-1.png") << "old";
       }},
  };
  std::thread worker([&] {
    GeneralOptions options;
    options.text.fileName = "letter.odt";
    int round = 0;
    for (const Case& c : cases) {
      const fs::path page = out_.path() / ("again-" + std::to_string(round++) + ".htm");
      const auto outcome = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                          quodeck::textengine::EngineLimits{});
      EXPECT_EQ(outcome.hr, S_OK) << c.what << ": " << outcome.description;
      EXPECT_TRUE(fs::is_regular_file(page)) << c.what;
      const fs::path work = fs::path(setup.stateFolder) / "work" / std::to_string(ThreadOfficeSlot());
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(work)) left.push_back(entry.path().lexically_relative(work));
      EXPECT_EQ(left, std::vector<std::string>{"out"}) << c.what;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(work / "out"))) << c.what;
      c.spoil(work);
    }
  });
  worker.join();
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "keep.txt")) << "the link's target was touched";
}

// A conversion thread gets its own helper under its own slot; a helper that dies, or a
// conversion past the time limit, is a failure with its words (49) and the next conversion
// starts a fresh helper; when the thread ends its helper is gone and the slot is free for the
// next thread.
TEST_F(GeneralEngineTest, EachThreadsHelperEndsWithItsThread) {
  const std::vector<int> before = LiveChildren();
  GeneralSetup setup;
  setup.officeHelper = QD_OFFICE_HELPER;
  setup.pdfHelper = QD_PDF_HELPER;
  setup.stateFolder = (tree_->Root() / "var" / "engines").string();
  int slots[2] = {-1, -1};
  for (int round = 0; round < 2; ++round) {
    std::thread worker([&] {
      GeneralOptions options;
      options.text.fileName = "letter.odt";
      const fs::path page = out_.path() / ("thread-" + std::to_string(round) + ".htm");
      const auto outcome = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                          quodeck::textengine::EngineLimits{});
      EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
      slots[round] = ThreadOfficeSlot();
      if (round == 0) {
        ThreadOffice office;
        std::string error;
        ASSERT_TRUE(ThreadOfficeConverter(OfficeRoadSetup{setup.officeHelper, setup.stateFolder, setup.timeLimit},
                                          quodeck::office::ViewAdmission(), office, error));
        const pid_t helper = office.converter->HelperPid();
        ASSERT_GT(helper, 0);
        // The hang makes "during a conversion" hold however late the kill comes.
        office.converter->HangNextForTest();
        std::thread killer([helper] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ::kill(helper, SIGKILL);
        });
        const auto died = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                         quodeck::textengine::EngineLimits{});
        killer.join();
        // Killed from outside: a passing failure (the server busy), whose result is never kept.
        EXPECT_EQ(died.hr, PassingEngineErrorHresult(62));
        EXPECT_FALSE(died.description.empty());
        const auto again = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                          quodeck::textengine::EngineLimits{});
        EXPECT_EQ(again.hr, S_OK) << again.description;
        EXPECT_NE(office.converter->HelperPid(), helper);

        // A conversion past the time limit (a short one here, and a helper told to hang asleep,
        // so using next to no processor time) is a passing failure too; the next conversion
        // works.
        GeneralSetup hurried = setup;
        hurried.timeLimit = std::chrono::seconds(3);
        ThreadOffice short_;
        ASSERT_TRUE(ThreadOfficeConverter(OfficeRoadSetup{hurried.officeHelper, hurried.stateFolder, hurried.timeLimit},
                                          quodeck::office::ViewAdmission(), short_, error));
        short_.converter->HangNextForTest();
        const auto late = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, hurried,
                                         quodeck::textengine::EngineLimits{});
        EXPECT_EQ(late.hr, PassingEngineErrorHresult(62));
        EXPECT_FALSE(late.description.empty());
        EXPECT_EQ(short_.converter->HelperPid(), 0);
        const auto after = ConvertGeneral(OfficeFixture("letter.odt"), page.string(), options, setup,
                                          quodeck::textengine::EngineLimits{});
        EXPECT_EQ(after.hr, S_OK) << after.description;
      }
      EXPECT_GT(LiveChildren().size(), before.size());
      EXPECT_TRUE(fs::is_directory(setup.stateFolder + "/office/" + std::to_string(slots[round])));
    });
    worker.join();
    EXPECT_EQ(LiveChildren(), before) << "round " << round;
  }
  EXPECT_GE(slots[0], 0);
  EXPECT_EQ(slots[1], slots[0]);
}

// On the calling thread (a conversion thread: its helper dies with it), what the office road
// gives a view with `ticket` for `setup`: the pid of its converter's helper (0: none started
// yet), or -1 when it has no converter.
pid_t RoadHelperFor(const OfficeRoadSetup& setup, quodeck::test::FakeTicket& ticket) {
  const quodeck::office::ViewAdmission view{ComPtr<IAdmissionTicket>(&ticket)};
  ThreadOffice office;
  std::string error;
  EXPECT_TRUE(ThreadOfficeConverter(setup, view, office, error)) << error;
  return office.converter != nullptr ? office.converter->HelperPid() : -1;
}

// The one child of this process that `known` does not hold, once there is exactly one (a helper
// another thread starts shows up when its process is made); 0 when none came within the safety
// net's minute.
static int NewChild(const std::vector<int>& known) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::vector<int> fresh;
    for (const int pid : LiveChildren())
      if (std::find(known.begin(), known.end(), pid) == known.end()) fresh.push_back(pid);
    if (fresh.size() == 1) return fresh.front();
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The warm helper's start that fails: the wait says so (and before any warm-up, that none was
// started), and nothing of it is left running.
TEST_F(GeneralEngineTest, AWarmUpWhoseHelperDoesNotStartEndsFailed) {
  // The road's own copy in this process (the engine's shared object holds another).
  EXPECT_EQ(WaitOfficeHelperWarm(std::chrono::milliseconds(0)), OfficeWarmState::None);
  const std::vector<int> before = LiveChildren();
  const quodeck::test::TempDir state("warmfail");
  ASSERT_TRUE(WarmOfficeHelper(OfficeRoadSetup{(state.path() / "no-such-helper").string(), state.path().string()}));
  OfficeWarmState end = OfficeWarmState::Starting;
  while ((end = WaitOfficeHelperWarm(std::chrono::seconds(1))) == OfficeWarmState::Starting) {
  }
  EXPECT_EQ(end, OfficeWarmState::Failed);
  EXPECT_EQ(LiveChildren(), before);
}

// The spare helper (the road's own copy in this process, with a budget of the test's): it counts
// in the budget by what it holds while it waits; a thread with no helper whose view may not use
// what is kept (the admission's answer through its ticket: a user who converted lately, or who
// asked for several views at once) leaves it alone (he starts his own at his conversion), a
// quiet user's thread takes it, and the helper ends with that thread; behind it a new spare is
// started, counted in its turn. The spare is kept while a conversion thread that holds a
// converter lives (the busy user's, here): when the last one ends, the spare goes too.
TEST_F(GeneralEngineTest, TheSpareGoesToAQuietUsersThreadAndIsReplaced) {
  // Never destroyed: the road keeps the setup that names it.
  static quodeck::office::HelperBudget* const budget = [] {
    quodeck::office::HelperBudget::Limits limits;
    limits.shareBytes = 64ull << 30;
    limits.places = 4;
    return new quodeck::office::HelperBudget(limits);
  }();
  const quodeck::test::TempDir state("spare");
  const OfficeRoadSetup setup{QD_OFFICE_HELPER, state.path().string(), std::chrono::seconds(60), budget};
  const std::vector<int> before = LiveChildren();
  ASSERT_TRUE(WarmOfficeHelper(setup));
  OfficeWarmState warmed = OfficeWarmState::Starting;
  while ((warmed = WaitOfficeHelperWarm(std::chrono::seconds(1))) == OfficeWarmState::Starting) {
  }
  ASSERT_EQ(warmed, OfficeWarmState::Ready);
  const int spare = NewChild(before);
  ASSERT_NE(spare, 0);
  EXPECT_GT(budget->ResidentBytes(), 0u) << "the spare counts in the budget by what it holds";

  // What the thread of a view that may (or may not) use the kept finds as its converter's helper
  // (0: none yet); with `hold`, the thread keeps its converter until `hold` is set (a conversion
  // thread that lives on).
  const auto threadsHelper = [&](bool mayUseKept, std::thread* keep = nullptr, std::future<void>* hold = nullptr) {
    pid_t helper = -1;
    std::promise<void> asked;
    std::thread thread([&, hold, mayUseKept] {
      auto ticket = quodeck::test::MakeFakeTicket();
      ticket->mayUseKept = mayUseKept;
      helper = RoadHelperFor(setup, *ticket.Get());
      asked.set_value();
      if (hold != nullptr) hold->wait();
    });
    asked.get_future().wait();
    if (keep != nullptr) {
      *keep = std::move(thread);
    } else {
      thread.join();
    }
    return helper;
  };
  // A conversion thread of a busy user that lives on: the spare is kept for it.
  std::promise<void> release;
  std::future<void> released = release.get_future();
  std::thread anchor;
  EXPECT_EQ(threadsHelper(false, &anchor, &released), 0) << "a view that may not use the kept leaves the spare";
  EXPECT_EQ(threadsHelper(false), 0);
  std::vector<int> alive = LiveChildren();
  EXPECT_NE(std::find(alive.begin(), alive.end(), spare), alive.end());
  EXPECT_EQ(threadsHelper(true), spare) << "a quiet user's thread takes it";
  alive = LiveChildren();
  EXPECT_EQ(std::find(alive.begin(), alive.end(), spare), alive.end()) << "it ended with that thread";

  const int next = NewChild(before);
  EXPECT_NE(next, 0) << "a spare is started behind the one taken";
  EXPECT_NE(next, spare);
  EXPECT_GT(budget->ResidentBytes(), 0u) << "the new spare counts";

  // The last conversion thread ends: the spare goes, and the budget counts nothing.
  release.set_value();
  anchor.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((LiveChildren() != before || budget->ResidentBytes() != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LiveChildren(), before);
  EXPECT_EQ(budget->ResidentBytes(), 0u);
}

// A thread whose view may use the spare waits while the spare starts, and is asked again once it
// is started: a view that stopped being one the spare is for meanwhile (a crowd's first view,
// whose others came during the seconds of a start under a crowd) leaves it, and the spare stays
// for the quiet user's thread that comes next.
TEST_F(GeneralEngineTest, AViewThatStopsBeingQuietWhileTheSpareStartsLeavesIt) {
  const quodeck::test::TempDir state("spare-wait");
  const OfficeRoadSetup setup{QD_FAKE_OFFICE_HELPER, state.path().string(), std::chrono::seconds(60)};
  // Each slot's stand-in helper reads its "start.bin" before it says Ready: the spare's start
  // lasts until the test writes it.
  constexpr int kSlots = 64;
  const auto startPipe = [&](int slot) { return state.path() / "office" / std::to_string(slot) / "start.bin"; };
  for (int slot = 0; slot < kSlots; ++slot) {
    fs::create_directories(startPipe(slot).parent_path());
    ASSERT_EQ(::mkfifo(startPipe(slot).c_str(), 0600), 0);
  }
  const std::vector<int> before = LiveChildren();
  ASSERT_TRUE(WarmOfficeHelper(setup));
  const int spare = NewChild(before);
  ASSERT_NE(spare, 0);
  // Its slot is the profile it was given; the others start at once (the spare started behind a
  // taken one).
  const std::string cmdline = ReadFileText(fs::path("/proc") / std::to_string(spare) / "cmdline");
  fs::path spares;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (cmdline.find(startPipe(slot).parent_path().string() + '\0') != std::string::npos) {
      spares = startPipe(slot);
    } else {
      fs::remove(startPipe(slot));
    }
  }
  ASSERT_FALSE(spares.empty()) << cmdline;

  // A thread whose view may use the spare when first asked, and not once it was: it waits for
  // the start, and the test ends the start only once the thread asked (the road asks under its
  // lock, and the start's end needs it).
  std::promise<void> asked, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<pid_t> turned{-1};
  std::thread turning([&] {
    auto ticket = quodeck::test::MakeFakeTicket();
    int asks = 0;
    ticket->askedSpare = [&] {
      if (++asks == 1) {
        asked.set_value();  // answered yes
      } else {
        ticket->mayUseSpare = false;
      }
    };
    turned = RoadHelperFor(setup, *ticket.Get());
    released.wait();
  });
  asked.get_future().wait();
  std::ofstream(spares) << "go";
  // Read once, at the start: gone, so that no later start in its slot waits for the test.
  fs::remove(spares);
  while (turned == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(turned.load(), 0) << "it left the spare and has no helper yet";
  std::atomic<pid_t> quiet{-1};
  std::thread reader([&] {
    quiet = RoadHelperFor(setup, *quodeck::test::MakeFakeTicket().Get());
    released.wait();
  });
  while (quiet == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(quiet.load(), spare) << "the spare stayed for the quiet user's thread";
  release.set_value();
  turning.join();
  reader.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (LiveChildren() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LiveChildren(), before);
}

// The warm-up (abi/IEngineWarmUp.h): with no conversion asked for, the engine starts an office
// helper (the spare), and its wait tells when that helper is ready; the first thread that
// converts an office document takes that helper instead of starting its own, and the helper ends
// with that thread like any thread's helper. Behind a spare taken a new one is started, which
// the next thread without a helper takes, also when it comes while that spare still starts (it
// waits for it). While one conversion thread (the anchor, here the first) still holds its
// converter, a spare nobody took stays: so a spare gone with the thread that converted was taken
// by it. The wait still says ready once the warm-up's helper is taken. Last in this file: the
// spare it leaves touches no other test.
TEST_F(GeneralEngineTest, AWarmUpStartsAHelperAheadWhichTheFirstConversionTakes) {
  // This thread converted in earlier tests: its idle helper may be kept as its own spare, which
  // the warm-up's started spare (any thread's to take) replaces, so it may end meanwhile.
  const std::vector<int> before = LiveChildren();
  ComPtr<IEngineWarmUp> warm;
  ASSERT_EQ(platform::com::CreateInstance(kGeneralEngineClassId, warm), S_OK);
  ASSERT_EQ(warm->WarmUp(), S_OK);
  ASSERT_EQ(warm->WarmUp(), S_OK) << "a second call starts nothing more";
  // Ready without any conversion: the helper's process is there. The helper's start has a
  // limit of its own, so the wait ends.
  HRESULT waited = S_FALSE;
  while ((waited = warm->WaitWarm(1000)) == S_FALSE) {
  }
  ASSERT_EQ(waited, S_OK);
  const int first = NewChild(before);
  ASSERT_NE(first, 0) << "no helper was started ahead";
  ASSERT_LE(LiveChildren().size(), before.size() + 1) << "the warm-up started one helper";

  // The anchor converts, taking the warm-up's helper, and keeps its converter until the end.
  std::promise<void> converted;
  std::promise<void> release;
  std::thread anchor([&] {
    const Run run = Convert(OfficeFixture("letter.odt"), 1);
    EXPECT_EQ(run.hr, S_OK) << run.description;
    converted.set_value();
    release.get_future().wait();
  });
  converted.get_future().wait();
  // Its helper (unless its conversion gave way and retired it) is not a spare.
  std::vector<int> known = before;
  known.push_back(first);
  int readers = 0;
  for (const char* round : {"a conversion once the spare runs", "a conversion while the next spare starts"}) {
    SCOPED_TRACE(round);
    // The spare of the moment (the one behind the last taken may still be on its way).
    const int spare = NewChild(known);
    ASSERT_NE(spare, 0) << "no spare was started";
    std::thread worker([&] {
      // A user of his own, who has converted nothing: quiet however long the anchor's
      // conversion took on a loaded machine, so his thread takes the spare.
      platform::security::TokenInfo info;
      info.domain = "QUODECK";
      info.user = "reader-" + std::to_string(++readers);
      EXPECT_TRUE(platform::security::SetCurrentThreadToken(std::make_shared<platform::security::Token>(info)));
      const Run run = Convert(OfficeFixture("letter.odt"), 1);
      platform::security::SetCurrentThreadToken(nullptr);
      EXPECT_EQ(run.hr, S_OK) << run.description;
      // (A conversion that gave way retires its helper at its end: the spare may be
      // gone already.)
      EXPECT_LE(LiveChildren().size(), known.size() + 2) << "the spare taken and the one started behind it, no other";
    });
    worker.join();
    const std::vector<int> after = LiveChildren();
    EXPECT_EQ(std::find(after.begin(), after.end(), spare), after.end()) << "the helper ends with the thread that took it";
  }
  EXPECT_EQ(warm->WaitWarm(0), S_OK) << "the helper taken is still one that was ready";

  release.set_value();
  anchor.join();
}

}  // namespace
