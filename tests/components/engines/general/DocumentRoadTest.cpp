// Which road a document takes: by its name's extension, else by its first bytes.
#include "components/engines/general/DocumentRoad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abi/IConversionEngine.h"
#include "components/engines/general/GeneralConversion.h"
#include "tests/components/engines/general/ZipBuilder.h"

namespace {

using namespace quodeck::general;
using quodeck::test::BuildZip;
using quodeck::test::WordPackage;
using quodeck::test::ZipItem;

// Only the name is given here, so the archive flag tells what the extension promises, not what the
// bytes hold: letter.docx expects true and OLD.DOC, of the same family, false.
TEST(DocumentRoadTest, TheNameChoosesTheRoad) {
  struct Case {
    const char* name;
    std::optional<Road> road;
    OfficeFamily family;
    bool archive;
  };
  // The names vary in letter case and in path separators, which must not matter. A bare "docx" has
  // no dot and so no extension, and gets no road, just like archive.zip; photo.jpg does have a
  // road, the text one.
  const std::vector<Case> cases = {
      {"letter.docx", Road::Office, OfficeFamily::Text, true},
      {"C:\\mail\\OLD.DOC", Road::Office, OfficeFamily::Text, false},
      {"a/b/notes.rtf", Road::Office, OfficeFamily::Text, false},
      {"letter.odt", Road::Office, OfficeFamily::Text, true},
      {"macro.fodt", Road::Office, OfficeFamily::Text, false},
      {"figures.xlsx", Road::Office, OfficeFamily::Spreadsheet, true},
      {"book.xls", Road::Office, OfficeFamily::Spreadsheet, false},
      {"sheet.ods", Road::Office, OfficeFamily::Spreadsheet, true},
      {"slides.pptx", Road::Office, OfficeFamily::Presentation, true},
      {"deck.ppt", Road::Office, OfficeFamily::Presentation, false},
      {"show.odp", Road::Office, OfficeFamily::Presentation, true},
      {"manual.PDF", Road::Pdf, OfficeFamily::Unknown, false},
      {"readme.txt", Road::Text, OfficeFamily::Unknown, false},
      {"table.csv", Road::Text, OfficeFamily::Unknown, false},
      {"page.html", Road::Text, OfficeFamily::Unknown, false},
      {"photo.jpg", Road::Text, OfficeFamily::Unknown, false},
      {"archive.zip", std::nullopt, OfficeFamily::Unknown, false},
      {"no-extension", std::nullopt, OfficeFamily::Unknown, false},
      {"docx", std::nullopt, OfficeFamily::Unknown, false},
  };
  for (const Case& c : cases) {
    const std::optional<RoadChoice> choice = RoadFromFileName(c.name);
    // This has to stop the test on a mismatch: a choice for a name that expects none would lead to
    // reading an empty c.road below. Where both are empty the case is done.
    ASSERT_EQ(choice.has_value(), c.road.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->road, *c.road) << c.name;
    EXPECT_EQ(choice->family, c.family) << c.name;
    EXPECT_EQ(choice->archive, c.archive) << c.name;
  }
  // The extension comes back in lower case with its dot, so later comparisons need not care how
  // the name was written.
  EXPECT_EQ(RoadFromFileName("Letter.DOCX")->extension, ".docx");
}

TEST(DocumentRoadTest, WithoutANameTheBytesChooseTheRoad) {
  // Eight signature bytes and 504 zeros make 512, the size of a compound file's header. The
  // signature is the same whatever program wrote the file, so the case below expects an unknown
  // family and no extension.
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  const std::string odt = BuildZip({ZipItem{"mimetype", "application/vnd.oasis.opendocument.text"},
                                    ZipItem{"content.xml", "<x/>", true}});
  const std::string ods = BuildZip({ZipItem{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}});
  // Both packages open with the same [Content_Types].xml, so only the folder of the second entry,
  // xl/ or ppt/, can tell a spreadsheet from a presentation.
  const std::string xlsx = BuildZip({ZipItem{"[Content_Types].xml", "<Types/>"}, ZipItem{"xl/workbook.xml", "<w/>"}});
  const std::string pptx = BuildZip({ZipItem{"[Content_Types].xml", "<Types/>"}, ZipItem{"ppt/p.xml", "<p/>"}});
  struct Case {
    const char* what;
    std::string bytes;
    Road road;
    OfficeFamily family;
    const char* extension;
  };
  // Whatever is not recognised as an office document or a PDF takes the text road with S_OK, and
  // that includes an ordinary archive and empty input. The extension is filled only where the
  // bytes tell the exact kind.
  const std::vector<Case> cases = {
      {"an OLE compound file", ole, Road::Office, OfficeFamily::Unknown, ""},
      {"a word package", BuildZip(WordPackage()), Road::Office, OfficeFamily::Text, ".docx"},
      {"a spreadsheet package", xlsx, Road::Office, OfficeFamily::Spreadsheet, ".xlsx"},
      {"a presentation package", pptx, Road::Office, OfficeFamily::Presentation, ".pptx"},
      {"an OpenDocument text", odt, Road::Office, OfficeFamily::Text, ".odt"},
      {"an OpenDocument spreadsheet", ods, Road::Office, OfficeFamily::Spreadsheet, ".ods"},
      {"RTF", "{\\rtf1\\ansi hello}", Road::Office, OfficeFamily::Text, ".rtf"},
      {"PDF", "%PDF-1.7\n", Road::Pdf, OfficeFamily::Unknown, ""},
      {"a plain archive", BuildZip({ZipItem{"a.txt", "a"}}), Road::Text, OfficeFamily::Unknown, ""},
      {"a PNG picture", "\x89PNG\r\n\x1A\n", Road::Text, OfficeFamily::Unknown, ""},
      {"HTML", "<html><body>hi</body></html>", Road::Text, OfficeFamily::Unknown, ""},
      {"text", "hello", Road::Text, OfficeFamily::Unknown, ""},
      {"nothing", "", Road::Text, OfficeFamily::Unknown, ""},
  };
  for (const Case& c : cases) {
    // A fresh choice for each case keeps a field that ChooseRoad leaves alone from passing on an
    // earlier case's value.
    RoadChoice choice;
    const auto outcome = ChooseRoad("", c.bytes, ZipLimits{}, choice);
    ASSERT_EQ(outcome.hr, S_OK) << c.what << ": " << outcome.description;
    EXPECT_EQ(choice.road, c.road) << c.what;
    EXPECT_EQ(choice.family, c.family) << c.what;
    EXPECT_EQ(choice.extension, c.extension) << c.what;
  }
}

// One choice serves all the calls here, so an expectation on it holds only for the call just
// before it. Moving a call means moving its expectations too.
TEST(DocumentRoadTest, TheNameWinsButAnArchiveIsAlwaysChecked) {
  RoadChoice choice;
  // A name of the text road keeps its road whatever the bytes (the text engine sniffs itself).
  ASSERT_EQ(ChooseRoad("a.txt", "%PDF-1.4", ZipLimits{}, choice).hr, S_OK);
  EXPECT_EQ(choice.road, Road::Text);
  ASSERT_EQ(ChooseRoad("a.pdf", "hello", ZipLimits{}, choice).hr, S_OK);
  EXPECT_EQ(choice.road, Road::Pdf);
  // An office name over an archive: the archive is checked, and its kind, where it tells one,
  // names the helper's copy.
  ASSERT_EQ(ChooseRoad("old.doc", BuildZip(WordPackage()), ZipLimits{}, choice).hr, S_OK);
  EXPECT_EQ(choice.road, Road::Office);
  EXPECT_EQ(choice.extension, ".docx");
  // The name says spreadsheet and the package says text; the package decides the family.
  ASSERT_EQ(ChooseRoad("book.xls", BuildZip(WordPackage()), ZipLimits{}, choice).hr, S_OK);
  EXPECT_EQ(choice.family, OfficeFamily::Text);
  // An archive with nothing but [Content_Types].xml tells no kind, so the family and the extension
  // fall back to those of the name.
  ASSERT_EQ(ChooseRoad("odd.docx", BuildZip({ZipItem{"[Content_Types].xml", "<Types/>"}}), ZipLimits{}, choice).hr,
            S_OK);
  EXPECT_EQ(choice.family, OfficeFamily::Text);
  EXPECT_EQ(choice.extension, ".docx");
  // A failed archive check comes back as the outcome of the choice, with the same code whether a
  // name or the bytes led to the check.
  EXPECT_EQ(ChooseRoad("a.docx", quodeck::test::RatioBomb(), ZipLimits{}, choice).hr, EngineErrorHresult(30));
  EXPECT_EQ(ChooseRoad("", quodeck::test::RatioBomb(), ZipLimits{}, choice).hr, EngineErrorHresult(30));
  // A ZIP is read from the record at its end, so cutting three bytes damages the whole archive
  // even though every entry is still there. The code differs from that of an archive over the
  // limits.
  const std::string word = BuildZip(WordPackage());
  EXPECT_EQ(ChooseRoad("a.xlsx", word.substr(0, word.size() - 3), ZipLimits{}, choice).hr, EngineErrorHresult(46));
  // A package name over bytes that are no archive is a damaged document, unless they are the
  // compound file a protected package is; an old binary name may be anything.
  EXPECT_EQ(ChooseRoad("a.docx", "{\\rtf1 x}", ZipLimits{}, choice).hr, EngineErrorHresult(46));
  // The signature alone is enough here, with no padded header behind it. The family is not in the
  // bytes, so the extension stays the name's.
  ASSERT_EQ(ChooseRoad("locked.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), ZipLimits{}, choice).hr,
            S_OK);
  EXPECT_EQ(choice.road, Road::Office);
  EXPECT_EQ(choice.extension, ".docx");
  EXPECT_EQ(ChooseRoad("a.doc", "{\\rtf1 x}", ZipLimits{}, choice).hr, S_OK);
  EXPECT_EQ(choice.road, Road::Office);
}

}  // namespace
