// Page, sheet and slide texts read back from the flat ODF the office suite saves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/engines/office/OdfText.h"

namespace quodeck::office {
namespace {

// Builds the smallest flat document the tests need. Both arguments are pasted in unescaped, so
// they must be well-formed XML themselves. The prefixes are bound to one-letter names instead of
// the real ODF namespaces, so the cases work only while the reader does not insist on those.
std::string Doc(const std::string& styles, const std::string& body) {
  return "<office:document xmlns:office='o' xmlns:text='t' xmlns:style='s' xmlns:fo='f' xmlns:table='b'"
         " xmlns:draw='d' xmlns:presentation='p'><office:automatic-styles>" +
         styles + "</office:automatic-styles><office:body>" + body + "</office:body></office:document>";
}

// Base breaks before its paragraph and After breaks behind it. Child has no break of its own and
// gets one only through its parent. Loop names itself as its parent, so a lookup that follows
// parents without a stop would never return.
const std::string kBreakStyles =
    "<style:style style:name='Base'><style:paragraph-properties fo:break-before='page'/></style:style>"
    "<style:style style:name='Child' style:parent-style-name='Base'/>"
    "<style:style style:name='After'><style:paragraph-properties fo:break-after='page'/></style:style>"
    "<style:style style:name='Loop' style:parent-style-name='Loop'/>";

// A maxParts of 0 means no limit. In the style case Child starts a new page for "one", "two" joins
// that page because After breaks only behind it, and "three" follows alone, which gives "zero",
// "one\ntwo", "three". Empty things still hold their place: an empty cell keeps its tab, an empty
// row its line, and an empty sheet or slide is a part with empty text. That is why two of the
// three slides give "one" and "".
TEST(OdfTextTest, PartsSplitWhereTheReaderSeesThem) {
  const struct {
    const char* what;
    std::string xml;
    int maxParts;
    std::vector<std::string> parts;
  } cases[] = {
      {"soft page break between paragraphs",
       Doc("", "<office:text><text:p>one</text:p><text:soft-page-break/><text:p>two</text:p></office:text>"), 0,
       {"one", "two"}},
      {"soft page break inside a paragraph",
       Doc("", "<office:text><text:p>one<text:soft-page-break/>two</text:p></office:text>"), 0, {"one", "two"}},
      {"break through a parent style, break after, a looping style",
       Doc(kBreakStyles,
           "<office:text><text:p>zero</text:p><text:p text:style-name='Child'>one</text:p><text:p text:style-name='After'>two</text:p>"
           "<text:p text:style-name='Loop'>three</text:p></office:text>"),
       0, {"zero", "one\ntwo", "three"}},
      {"a hard break at the layout's page end is one break",
       Doc(kBreakStyles,
           "<office:text><text:p>one</text:p><text:soft-page-break/><text:p text:style-name='Base'>two</text:p></office:text>"),
       0, {"one", "two"}},
      {"spaces, tabs, line breaks; comments left out",
       Doc("", "<office:text><text:p>a<text:s text:c='3'/>b<text:tab/>c<text:line-break/>d"
               "<office:annotation><text:p>note</text:p></office:annotation></text:p></office:text>"),
       0, {"a   b\tc\nd"}},
      {"pages stop at the amount",
       Doc("", "<office:text><text:p>one</text:p><text:soft-page-break/><text:p>two</text:p></office:text>"), 1,
       {"one"}},
      {"sheets, cells by tabs and rows by lines",
       Doc("", "<office:spreadsheet><table:table><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
               "<table:table-cell/><table:table-cell><text:p>c</text:p></table:table-cell></table:table-row>"
               "<table:table-row/><table:table-row><table:table-cell><text:p>d</text:p></table:table-cell></table:table-row>"
               "</table:table><table:table/></office:spreadsheet>"),
       0, {"a\t\tc\n\nd", ""}},
      {"slides without their notes",
       Doc("", "<office:presentation><draw:page><draw:frame><draw:text-box><text:p>one</text:p></draw:text-box></draw:frame>"
               "<presentation:notes><draw:frame><draw:text-box><text:p>notes</text:p></draw:text-box></draw:frame>"
               "</presentation:notes></draw:page><draw:page/><draw:page/></office:presentation>"),
       2, {"one", ""}},
      {"not XML", "<office:document", 0, {}},
      {"no known body", Doc("", "<office:chart/>"), 0, {}},
  };
  // Input that is not XML, or has no body of a known kind, must give no parts at all, which
  // differs from one part with empty text.
  for (const auto& c : cases) EXPECT_EQ(OdfPartTexts(c.xml, c.maxParts), c.parts) << c.what;
}

// Cutting after a number of pages or sheets keeps exactly those: the cut document's own part
// texts are the first parts of the whole.
TEST(OdfTextTest, CutKeepsTheFirstParts) {
  // Three pages divided by two kinds of break: the style Base starts the second and a soft page
  // break the third. Cutting after one page therefore cuts at a styled paragraph, and cutting
  // after two cuts at the soft break.
  const std::string text = Doc(kBreakStyles,
                               "<office:text><text:p>one</text:p><text:p text:style-name='Base'>two</text:p>"
                               "<text:p>two more</text:p><text:soft-page-break/><text:p>three</text:p></office:text>");
  // The last table is followed by an element that is not a table, so the end of the sheets is not
  // the end of the body.
  const std::string sheets = Doc("", "<office:spreadsheet><table:table><table:table-row><table:table-cell><text:p>a</text:p>"
                                     "</table:table-cell></table:table-row></table:table><table:table><table:table-row>"
                                     "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row></table:table>"
                                     "<table:named-expressions/></office:spreadsheet>");
  // The page ends inside the first paragraph. A cut after one page keeps that paragraph whole, so
  // reading the result back still gives "one" and "two", and only "three" is gone.
  const std::string straddling = Doc("", "<office:text><text:p>one<text:soft-page-break/>two</text:p><text:p>three</text:p></office:text>");
  const struct {
    const char* what;
    std::string xml;
    int maxParts;
    std::vector<std::string> kept;  // empty: nothing to cut
  } cases[] = {
      {"text after one page", text, 1, {"one"}},
      {"text after two pages", text, 2, {"one", "two\ntwo more"}},
      {"text as long as the limit", text, 3, {}},
      {"no limit", text, 0, {}},
      {"sheets after one", sheets, 1, {"a"}},
      {"a paragraph across the limit stays whole", straddling, 1, {"one", "two"}},
      {"not XML", "<office:document", 1, {}},
  };
  for (const auto& c : cases) {
    const std::string cut = OdfCutAfter(c.xml, c.maxParts);
    // An empty string from OdfCutAfter means there is no cut document: no limit was set, the text
    // has no more pages than the limit, or the input could not be read. It must not be taken for a
    // document without content.
    if (c.kept.empty()) {
      EXPECT_TRUE(cut.empty()) << c.what;
      continue;
    }
    // The cut document is read back without a limit. Passing maxParts here would hide parts that
    // the cut had failed to remove.
    EXPECT_EQ(OdfPartTexts(cut, 0), c.kept) << c.what;
  }
}

// `depth` elements `open` nested in one another around `inner`.
std::string Nested(const std::string& open, const std::string& close, int depth, const std::string& inner) {
  std::string out;
  // The final size is known, so the text is allocated once. For the spans below it is 23 bytes
  // times 200000 levels plus the 4 of "deep", about 4.6 MB.
  out.reserve((open.size() + close.size()) * static_cast<std::size_t>(depth) + inner.size());
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// A hostile document may nest spans or blocks as deep as it likes: its text still comes out, in
// document order, and nothing runs out of stack, neither reading nor cutting.
TEST(OdfTextTest, DeepNestingKeepsItsText) {
  // Deep enough that a walk using one call per level would run out of an ordinary stack: at 100
  // bytes a call it would already take 20 MB.
  constexpr int kDeep = 200000;
  const std::string spans = Nested("<text:span>", "</text:span>", kDeep, "deep");
  const std::string sections =
      Nested("<text:section>", "</text:section>", kDeep, "<text:p>deep block</text:p>");
  // Each copy opens two elements, so half as many copies reach the same depth as the spans.
  const std::string lists = Nested("<text:list><text:list-item>", "</text:list-item></text:list>", kDeep / 2,
                                   "<text:p>deep item</text:p>");
  // The nested tables also guard the running time, since reading the inner rows again at each
  // level would multiply the work with the depth. Every outer row has a single cell, so no tabs or
  // extra lines gather around "deep".
  const struct {
    const char* what;
    std::string xml;
    std::vector<std::string> parts;
  } cases[] = {
      {"nested spans", Doc("", "<office:text><text:p>before " + spans + " after</text:p></office:text>"),
       {"before deep after"}},
      {"nested sections and lists, a page break between",
       Doc("", "<office:text>" + sections + "<text:soft-page-break/>" + lists + "</office:text>"),
       {"deep block", "deep item"}},
      {"nested spans in a cell",
       Doc("", "<office:spreadsheet><table:table><table:table-row><table:table-cell><text:p>" + spans +
                   "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>"),
       {"deep"}},
      {"tables nested in cells: each row read once, inner tables as their cell's text",
       Doc("", "<office:spreadsheet><table:table>" +
                   Nested("<table:table-row><table:table-cell><table:table>",
                          "</table:table></table:table-cell></table:table-row>", kDeep / 2,
                          "<table:table-row><table:table-cell><text:p>deep</text:p></table:table-cell></table:table-row>") +
                   "</table:table></office:spreadsheet>"),
       {"deep"}},
      {"nested shapes on a slide",
       Doc("", "<office:presentation><draw:page>" +
                   Nested("<draw:g>", "</draw:g>", kDeep, "<draw:frame><draw:text-box><text:p>" + spans +
                                                            "</text:p></draw:text-box></draw:frame>") +
                   "</draw:page></office:presentation>"),
       {"deep"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OdfPartTexts(c.xml, 0), c.parts) << c.what;

  // Here all the deep content lies behind the cut and has to be dropped. In the next document it
  // lies before the cut and has to be kept, so both sides of the cutting meet the full depth.
  const std::string cutAway =
      Doc("", "<office:text><text:p>one</text:p><text:soft-page-break/>" + sections + lists + "</office:text>");
  EXPECT_EQ(OdfPartTexts(OdfCutAfter(cutAway, 1), 0), std::vector<std::string>{"one"});
  const std::string cutAfter =
      Doc("", "<office:text><text:p>" + spans + "</text:p>" + sections + "<text:soft-page-break/><text:p>two</text:p></office:text>");
  EXPECT_EQ(OdfPartTexts(OdfCutAfter(cutAfter, 1), 0), (std::vector<std::string>{"deep\ndeep block"}));
}

// The cells of a flat spreadsheet, as the helper sends them for a rich view.
TEST(OdfTextTest, SheetsGiveTheirCellsInTheDocumentsGrid) {
  // The text is pasted in unescaped, which lets a caller close the paragraph and open another: the
  // "line one" cell below gets two paragraphs that way.
  const auto cell = [](const std::string& attributes, const std::string& text) {
    return "<table:table-cell " + attributes + "><text:p>" + text + "</text:p></table:table-cell>";
  };
  // The first sheet mixes header rows, a cell spanning two rows and columns, repeated rows and
  // cells, a row group and an annotation. Long runs of blank cells and rows stand beside and below
  // them, and these must not enlarge the result.
  const std::string xml = Doc(
      "", "<office:spreadsheet><table:table table:name='Ledger'><table:table-column/>"
          "<table:table-header-rows><table:table-row>" + cell("", "name") + cell("", "amount") +
          "</table:table-row></table:table-header-rows>"
          "<table:table-row>" + cell("table:number-columns-spanned='2' table:number-rows-spanned='2'", "wide") +
          "<table:covered-table-cell><text:p>hidden</text:p></table:covered-table-cell>" +
          cell("office:value-type='float' office:value='3'", "3") + "<table:table-cell table:number-columns-repeated='16000'/>"
          "</table:table-row>"
          "<table:table-row table:number-rows-repeated='2'><table:covered-table-cell table:number-columns-repeated='2'/>" +
          cell("office:value-type='percentage'", "5%") + "</table:table-row>"
          "<table:table-row-group><table:table-row table:number-rows-repeated='3'>"
          "<table:table-cell table:number-columns-repeated='40'/></table:table-row></table:table-row-group>"
          "<table:table-row>" + cell("", "line one</text:p><text:p>line two") +
          "<table:table-cell><office:annotation><text:p>note</text:p></office:annotation></table:table-cell>"
          "</table:table-row>"
          "<table:table-row table:number-rows-repeated='1048000'><table:table-cell table:number-columns-repeated='1024'/>"
          "</table:table-row></table:table>"
          "<table:table table:name='Empty'><table:table-row table:number-rows-repeated='1048576'>"
          "<table:table-cell table:number-columns-repeated='16384'/></table:table-row></table:table>"
          "<table:table table:name='Third'/></office:spreadsheet>");
  const std::vector<Sheet> sheets = OdfSheets(xml, 0);
  // The lines below index into the list, so a wrong count has to end the test here.
  ASSERT_EQ(sheets.size(), 3u);
  const Sheet& ledger = sheets[0];
  EXPECT_EQ(ledger.name, "Ledger");
  // One header row, one row with the wide cell, two repeated, three blank in the group and one
  // last row make 8. The blank three count because a filled row follows them; the 1048000 blank
  // rows at the end do not.
  EXPECT_EQ(ledger.usedRows, 8u);
  // The third column is the last one with content. The blank runs of 16000, 40 and 1024 cells do
  // not widen the sheet.
  EXPECT_EQ(ledger.usedColumns, 3u);
  // A covered cell stays in the row as a placeholder, so the cells after it keep their column. Its
  // own text, "hidden" in this document, is dropped.
  const SheetCell covered{CellKind::Covered, 1, 1, ""};
  const SheetCell empty{CellKind::Text, 1, 1, ""};
  // Repeated rows are written out one by one. A row is cut at the used columns but not filled up
  // to them: the blank rows shrink from 40 cells to 3, while the header row keeps its 2. A
  // percentage counts as a number and keeps its text as shown, and the annotation's note leaves
  // its cell empty.
  const std::vector<SheetRow> rows = {
      {true, {{CellKind::Text, 1, 1, "name"}, {CellKind::Text, 1, 1, "amount"}}},
      {false, {{CellKind::Text, 2, 2, "wide"}, covered, {CellKind::Number, 1, 1, "3"}}},
      {false, {covered, covered, {CellKind::Number, 1, 1, "5%"}}},
      {false, {covered, covered, {CellKind::Number, 1, 1, "5%"}}},
      {false, {empty, empty, empty}},
      {false, {empty, empty, empty}},
      {false, {empty, empty, empty}},
      {false, {{CellKind::Text, 1, 1, "line one\nline two"}, empty}},
  };
  EXPECT_EQ(ledger.rows, rows);
  // This sheet declares 1048576 rows of 16384 blank cells, over 17 billion, so blank repeats have
  // to be dropped without being expanded first.
  EXPECT_EQ(sheets[1], (Sheet{"Empty", 0, 0, {}}));
  EXPECT_EQ(sheets[2].name, "Third");
  // The second argument limits the number of sheets, with 0 for all of them.
  EXPECT_EQ(OdfSheets(xml, 1).size(), 1u);
  EXPECT_TRUE(OdfSheets(Doc("", "<office:text><text:p>x</text:p></office:text>"), 0).empty());
  EXPECT_TRUE(OdfSheets("<broken", 0).empty());
}

TEST(OdfTextTest, SheetsPastTheLimitsAreCountedNotSent) {
  const std::string longText(kMaxCellTextBytes + 10, 'x');
  // The expectations below hold only while the limits are no higher than 5001 rows and 100
  // columns; raising them further needs a larger sheet here.
  const std::string xml = Doc(
      "", "<office:spreadsheet><table:table table:name='Big'><table:table-row table:number-rows-repeated='5000'>"
          "<table:table-cell table:number-columns-repeated='100'><text:p>v</text:p></table:table-cell>"
          "</table:table-row><table:table-row><table:table-cell><text:p>" + longText +
          "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>");
  const std::vector<Sheet> sheets = OdfSheets(xml, 0);
  ASSERT_EQ(sheets.size(), 1u);
  // The used size tells the sheet's full extent, 5000 repeated rows and one more, even though
  // fewer rows are sent. A reader of the result can tell from the difference that something was
  // left out.
  EXPECT_EQ(sheets[0].usedRows, 5001u);
  EXPECT_EQ(sheets[0].usedColumns, 100u);
  ASSERT_EQ(sheets[0].rows.size(), kMaxSheetRows);
  // Each row sent is cut to the column limit as well, from the 100 cells it declares.
  for (const SheetRow& row : sheets[0].rows) ASSERT_EQ(row.cells.size(), kMaxSheetColumns);
}

TEST(OdfTextTest, ALongCellTextIsCutAtACharacter) {
  // The two bytes of one UTF-8 character straddle the limit: the first is the last byte that fits
  // and the second is one too many. The word after the escape must not begin with a hex digit, or
  // the compiler would read it as part of the escape; "t" is not one.
  const std::string text = std::string(kMaxCellTextBytes - 1, 'x') + "\xC3\xA9tail";
  const std::vector<Sheet> sheets = OdfSheets(
      Doc("", "<office:spreadsheet><table:table><table:table-row><table:table-cell><text:p>" + text +
                  "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>"),
      0);
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(sheets[0].rows.size(), 1u);
  // Cutting at exactly the limit would leave half a character and invalid UTF-8, so the text ends
  // one byte earlier.
  EXPECT_EQ(sheets[0].rows[0].cells[0].text, std::string(kMaxCellTextBytes - 1, 'x'));
}

}  // namespace
}  // namespace quodeck::office
