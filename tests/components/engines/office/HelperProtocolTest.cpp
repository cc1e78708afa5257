// The office helper's frames: records survive the trip, and the parser refuses every frame that
// is not exactly a record (the client reads what a helper that read a hostile document says).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "components/engines/office/HelperProtocol.h"

namespace quodeck::office::protocol {
namespace {

// Builds one field by hand: a tag byte, the value's length in four bytes, then the value.
// Field(20, "0") is six bytes: 20, then 1, 0, 0, 0, then the character '0'. Going round the
// encoder lets the tests below write frames out of order, doubled or cut short.
std::string Field(std::uint8_t tag, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  const auto n = static_cast<std::uint32_t>(value.size());
  // The lowest byte goes first whatever the machine's own order: a length of 700 (0x2BC) is
  // written BC 02 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + value;
}

TEST(HelperProtocolTest, RecordsSurviveTheTrip) {
  Answer a;
  a.status = AnswerStatus::Ok;
  a.kind = AnswerKind::Presentation;
  a.description = "fine";
  // An empty page text must come back as an entry, or the later pages would shift by one. The
  // explicit 9 keeps the zero byte and what follows it; without it the string would end at "two".
  a.pageTexts = {"", std::string("two\0bytes", 9)};
  a.slidePictures = {"/w/slide-1.png"};
  a.slideTexts = {"saffron comet"};
  const auto back = ParseAnswer(EncodeAnswer(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, a.status);
  EXPECT_EQ(back->kind, a.kind);
  EXPECT_EQ(back->description, a.description);
  EXPECT_EQ(back->pageTexts, a.pageTexts);
  EXPECT_EQ(back->slidePictures, a.slidePictures);
  EXPECT_EQ(back->slideTexts, a.slideTexts);

  Request r;
  r.source = "/s/a b.docx";
  r.workFolder = "/w";
  r.type = 2;
  r.password = "Quodeck-7";
  r.maxPages = 3;
  r.hang = true;
  r.spin = true;
  const auto rback = ParseRequest(EncodeRequest(r));
  ASSERT_TRUE(rback);
  EXPECT_EQ(rback->source, r.source);
  EXPECT_EQ(rback->workFolder, r.workFolder);
  EXPECT_EQ(rback->type, 2);
  EXPECT_EQ(rback->password, r.password);
  EXPECT_EQ(rback->maxPages, 3);
  EXPECT_TRUE(rback->hang);
  EXPECT_TRUE(rback->spin);
  // With both flags set above, a parser that always said true would pass; here spin is left unset
  // and must come back false.
  EXPECT_FALSE(ParseRequest(EncodeRequest(Request{"/s", "/w"}))->spin);
}

TEST(HelperProtocolTest, MalformedAnswersAreRefused) {
  // The least answer accepted is a status and a kind. The assertion matters to the whole table: if
  // this base were refused, the cases built on it would pass for the wrong reason.
  const std::string ok = Field(20, "0") + Field(22, "0");
  ASSERT_TRUE(ParseAnswer(ok));
  // Two cases are cut by bytes. "length past the end" keeps 7 of a field's 9 bytes, so its head
  // promises 4 bytes of text and 2 follow. "half a field head" has a tag and two of the four
  // length bytes.
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"no kind", Field(20, "0")},
      {"no status", Field(22, "0")},
      {"status twice", ok + Field(20, "0")},
      {"status out of range", Field(20, "7") + Field(22, "0")},
      {"status with a leading zero", Field(20, "00") + Field(22, "0")},
      {"negative status", Field(20, "-1") + Field(22, "0")},
      {"status with a space", Field(20, " 0") + Field(22, "0")},
      {"kind out of range", Field(20, "0") + Field(22, "4")},
      {"unknown tag", ok + Field(99, "x")},
      {"request tag", ok + Field(1, "/a")},
      {"length past the end", ok + Field(23, "text").substr(0, 7)},
      {"half a field head", ok + std::string(3, '\x17')},
      {"empty html file", ok + Field(24, "")},
      {"html file twice", ok + Field(24, "/a") + Field(24, "/b")},
      {"empty slide picture", ok + Field(25, "")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAnswer(c.frame)) << c.what;
}

TEST(HelperProtocolTest, PageStartsAndSheetsSurviveTheTrip) {
  Answer a;
  a.status = AnswerStatus::Ok;
  a.kind = AnswerKind::Spreadsheet;
  a.htmlPageStarts = {1, 700, 999999999};
  a.sheets.resize(2);
  a.sheets[0].name = "Ledger, \"one\"";
  a.sheets[0].usedRows = 2500;
  a.sheets[0].usedColumns = 3;
  // The values sit on the edges: commas inside a text, a covered cell with spans of 1 and no text,
  // a row without cells, and spans and a text exactly at their limits, which must still be
  // accepted.
  a.sheets[0].rows = {
      SheetRow{true, {SheetCell{CellKind::Text, 2, 1, "name,with,commas"}, SheetCell{CellKind::Covered, 1, 1, ""}}},
      SheetRow{false, {}},
      SheetRow{false, {SheetCell{CellKind::Number, 1, kMaxSheetRows, std::string(kMaxCellTextBytes, '9')},
                       SheetCell{CellKind::Text, kMaxSheetColumns, 1, std::string("a\0b", 3)}}},
  };
  a.sheets[1].usedRows = 5000000000;  // said as the largest the parser reads
  const auto back = ParseAnswer(EncodeAnswer(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->htmlPageStarts, a.htmlPageStarts);
  ASSERT_EQ(back->sheets.size(), 2u);
  EXPECT_EQ(back->sheets[0], a.sheets[0]);
  // This count comes back changed, so the second sheet is checked by its members and not compared
  // whole like the first.
  EXPECT_EQ(back->sheets[1].usedRows, 999999999u);
  EXPECT_TRUE(back->sheets[1].rows.empty());
}

TEST(HelperProtocolTest, MalformedPageStartsAndSheetsAreRefused) {
  const std::string ok = Field(20, "0") + Field(22, "1");
  // Order carries the nesting: tag 28 opens a sheet, 30 a row in the latest sheet, 31 a cell in
  // the latest row.
  const std::string sheet = ok + Field(28, "S");
  const std::string row = sheet + Field(30, "");
  // A cell is its kind, colspan, rowspan and text, parted by commas; the third comma stays even
  // when the text is empty.
  ASSERT_TRUE(ParseAnswer(row + Field(31, "s,1,1,x") + Field(31, "n,2,3,") + Field(31, "c,1,1,")));
  ASSERT_TRUE(ParseAnswer(ok + Field(27, "5") + Field(27, "9")));
  std::string wide = row;
  // The <= adds one cell more than a row may hold; each cell is valid alone, so the count is what
  // gets the frame refused.
  for (std::size_t i = 0; i <= kMaxSheetColumns; ++i) wide += Field(31, "s,1,1,");
  std::string tall = sheet;
  // Again one past the limit, with empty rows so that no cell can be the cause.
  for (std::size_t i = 0; i <= kMaxSheetRows; ++i) tall += Field(30, "");
  // A size may come once and before its sheet's first row, and page starts must strictly increase,
  // so an equal one is refused as well.
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"page start 0", ok + Field(27, "0")},
      {"page starts not increasing", ok + Field(27, "9") + Field(27, "9")},
      {"page starts going back", ok + Field(27, "9") + Field(27, "5")},
      {"page start not a number", ok + Field(27, "9x")},
      {"a row before any sheet", ok + Field(30, "")},
      {"a cell before any row", sheet + Field(31, "s,1,1,x")},
      {"a row marked other than h", sheet + Field(30, "x")},
      {"a size after a row", row + Field(29, "1,1")},
      {"a size twice", sheet + Field(29, "1,1") + Field(29, "1,1")},
      {"a size of one number", sheet + Field(29, "1")},
      {"an unknown cell kind", row + Field(31, "x,1,1,a")},
      {"a cell without its text's comma", row + Field(31, "s,1,1")},
      {"a span of 0", row + Field(31, "s,0,1,a")},
      {"a colspan past the columns", row + Field(31, "s,65,1,a")},
      {"a rowspan past the rows", row + Field(31, "s,1,2001,a")},
      {"a span with a sign", row + Field(31, "s,+1,1,a")},
      {"a covered cell with text", row + Field(31, "c,1,1,a")},
      {"a covered cell with a span", row + Field(31, "c,2,1,")},
      {"a cell text past its limit", row + Field(31, "s,1,1," + std::string(kMaxCellTextBytes + 1, 'a'))},
      {"a row past the columns", wide},
      {"a sheet past the rows", tall},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAnswer(c.frame)) << c.what;
}

TEST(HelperProtocolTest, MalformedRequestsAreRefused) {
  // Source, work folder and type are all required; the first three cases each leave one out. A
  // request without a password omits field 4, since an empty one is refused.
  const std::string ok = Field(1, "/a.docx") + Field(2, "/w") + Field(3, "1");
  ASSERT_TRUE(ParseRequest(ok));
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"no source", Field(2, "/w") + Field(3, "1")},
      {"no work folder", Field(1, "/a") + Field(3, "1")},
      {"no type", Field(1, "/a") + Field(2, "/w")},
      {"type 3", Field(1, "/a") + Field(2, "/w") + Field(3, "3")},
      {"empty password", ok + Field(4, "")},
      {"huge page count", ok + Field(5, "100001")},
      {"hang not 1", ok + Field(6, "2")},
      {"spin not 1", ok + Field(7, "2")},
      {"spin twice", ok + Field(7, "1") + Field(7, "1")},
      {"answer tag", ok + Field(20, "0")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRequest(c.frame)) << c.what;
}

}  // namespace
}  // namespace quodeck::office::protocol
