// A sheet's cells as the engine's own tables: header cells, escaping, spans held to the grid,
// trailing empty rows and columns dropped, the limits' line and the continuation pages.
#include "components/engines/general/SheetTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace quodeck::general;
using quodeck::office::CellKind;
using quodeck::office::Sheet;
using quodeck::office::SheetCell;
using quodeck::office::SheetRow;

// The spans are given as columns first, then rows, so TextCell("a", 64, 2000) asks for 64 columns
// and 2000 rows. Left at 1 and 1 the cell is a plain one, for which the expected markup carries no
// span attributes.
SheetCell TextCell(std::string text, std::uint32_t colspan = 1, std::uint32_t rowspan = 1) {
  return SheetCell{CellKind::Text, colspan, rowspan, std::move(text)};
}
SheetCell NumberCell(std::string text) { return SheetCell{CellKind::Number, 1, 1, std::move(text)}; }
// Stands for a grid position under some other cell's merged region. It carries no text and no link
// to its owner, so the code under test has to find out for itself whether a span reaches it.
SheetCell CoveredCell() { return SheetCell{CellKind::Covered, 1, 1, ""}; }

// Leaves usedRows and usedColumns at their defaults. A test that expects rows or columns to be
// counted as left out has to set them itself.
Sheet MakeSheet(std::string name, std::vector<SheetRow> rows) {
  Sheet sheet;
  sheet.name = std::move(name);
  sheet.rows = std::move(rows);  // the used range: what these rows hold
  return sheet;
}

// The table rows of a page's content, without the name and the line after the table.
std::string TableRows(const std::string& content) {
  // The line break belongs to the marker, so the result starts directly at the first row. A page
  // without a table gives an empty string, which then fails the comparison with the expected rows
  // instead of cutting at a wrong place.
  const std::string open = "<table class=\"qd-sheet\">\n";
  const std::size_t start = content.find(open);
  const std::size_t end = content.find("</table>");
  if (start == std::string::npos || end == std::string::npos) return {};
  // The length is what lies between the end of the opening tag and the first closing tag. Cell
  // text cannot end the cut early as long as its angle brackets are escaped, which the tests below
  // check.
  return content.substr(start + open.size(), end - start - open.size());
}

// Compares the whole page, so the heading, the line breaks between rows and the end of the table
// are fixed as well. A line break inside a cell becomes a br, and the number class follows the
// cell's kind and not its text, as "98%" shows.
TEST(SheetTablesTest, CellsBecomeEscapedRowsWithHeaderCellsAndNumbersOfTheEngine) {
  const Sheet sheet = MakeSheet("<Ledger & co>", {
      SheetRow{true, {TextCell("name"), TextCell("amount")}},
      SheetRow{false, {TextCell("<script>alert(1)</script>"), NumberCell("1250")}},
      SheetRow{false, {TextCell("two\nlines \"quoted\" 'x'"), NumberCell("98%")}},
  });
  const std::vector<std::string> pages = SheetPageContents(sheet);
  // An ASSERT and not an EXPECT, because the next check indexes the first page and must not run on
  // an empty vector.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0],
            "<h2>&lt;Ledger &amp; co&gt;</h2>\n<table class=\"qd-sheet\">\n"
            "<tr><th>name</th><th>amount</th></tr>\n"
            "<tr><td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td class=\"qd-num\">1250</td></tr>\n"
            "<tr><td>two<br>lines &quot;quoted&quot; &#39;x&#39;</td><td class=\"qd-num\">98%</td></tr>\n"
            "</table>\n");
}

// A span is an upper bound that the covered cells around it confirm or shorten. Each expected text
// is the whole set of rows, so a covered cell that is wrongly dropped or wrongly written shows up
// too.
TEST(SheetTablesTest, SpansReachOnlyTheCoveredCellsOfTheShownGrid) {
  struct Case {
    const char* what;
    std::vector<SheetRow> rows;
    const char* expected;
  };
  // In the second case "a" asks for 64 columns, but one covered cell follows it, so it gets 2.
  // Both cells below are covered and then the sheet ends, so 2000 rows become 2. "b" asks for 9
  // columns, stands in the last one and gets no attribute. In the third case "x" stands under the
  // second column of "a", so the rowspan is dropped and the covered cell beside "x" is written as
  // an empty cell.
  const std::vector<Case> cases = {
      {"a merged region as the grid marks it",
       {SheetRow{false, {TextCell("wide", 2, 2), CoveredCell(), TextCell("c")}},
        SheetRow{false, {CoveredCell(), CoveredCell(), TextCell("d")}}},
       "<tr><td colspan=\"2\" rowspan=\"2\">wide</td><td>c</td></tr>\n<tr><td>d</td></tr>\n"},
      {"spans past the grid, over other cells and past the sheet's end are cut",
       {SheetRow{false, {TextCell("a", 64, 2000), CoveredCell(), TextCell("b", 9, 1)}},
        SheetRow{false, {CoveredCell(), CoveredCell(), TextCell("f")}}},
       "<tr><td colspan=\"2\" rowspan=\"2\">a</td><td>b</td></tr>\n<tr><td>f</td></tr>\n"},
      {"a span stops at a row that is not covered below all of it",
       {SheetRow{false, {TextCell("a", 2, 2), CoveredCell()}}, SheetRow{false, {CoveredCell(), TextCell("x")}}},
       "<tr><td colspan=\"2\">a</td></tr>\n<tr><td></td><td>x</td></tr>\n"},
      {"a covered cell no span reaches, and a row shorter than the others, are empty cells",
       {SheetRow{false, {CoveredCell(), TextCell("b"), TextCell("c")}}, SheetRow{false, {TextCell("d")}}},
       "<tr><td></td><td>b</td><td>c</td></tr>\n<tr><td>d</td><td></td><td></td></tr>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is left empty because TableRows cuts away the heading, so these cases judge the
    // rows alone.
    const std::vector<std::string> pages = SheetPageContents(MakeSheet("", c.rows));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(TableRows(pages[0]), c.expected);
  }
}

// The last text stands in the third row and the furthest column with text is the third, so five
// rows of up to five cells shrink to three by three. Covered cells without text count as empty
// here.
TEST(SheetTablesTest, TrailingEmptyRowsAndColumnsAreNotShown) {
  Sheet sheet = MakeSheet("S", {
      SheetRow{false, {TextCell("a"), TextCell(""), TextCell("b"), TextCell(""), TextCell("")}},
      SheetRow{false, {}},
      SheetRow{false, {TextCell(""), TextCell("c"), CoveredCell(), CoveredCell()}},
      SheetRow{false, {TextCell(""), TextCell("")}},
      SheetRow{false, {CoveredCell()}},
  });
  const std::vector<std::string> pages = SheetPageContents(sheet);
  ASSERT_EQ(pages.size(), 1u);
  // The second row had no cells at all, yet it is kept and filled up to three, because text
  // follows below it. Dropping it would move the later rows up.
  EXPECT_EQ(TableRows(pages[0]),
            "<tr><td>a</td><td></td><td>b</td></tr>\n<tr><td></td><td></td><td></td></tr>\n"
            "<tr><td></td><td>c</td><td></td></tr>\n");
  // Blank edges are dropped silently. The line after the table is for content that was left out,
  // so none may appear here.
  EXPECT_EQ(pages[0].find("qd-omitted"), std::string::npos) << pages[0];

  // A sheet of nothing but empty cells is its name alone.
  sheet.rows = {SheetRow{false, {TextCell(""), CoveredCell()}}};
  // Even then there is one page, with the heading but without an empty table element.
  EXPECT_EQ(SheetPageContents(sheet), std::vector<std::string>{"<h2>S</h2>\n"});
}

TEST(SheetTablesTest, RowsAndColumnsPastTheLimitsAreCountedInALine) {
  struct Case {
    std::size_t rows, columns;        // the cells sent, all filled
    std::uint64_t usedRows, usedColumns;  // the document's used range
    const char* line;                 // "" for none
  };
  // With 3 rows and 2 columns allowed, the counts are the used range minus what is shown: 2500 - 3
  // = 2497 rows and 70 - 2 = 68 columns in the last case, although only a 3 by 2 block was sent.
  TableLimits limits;
  limits.maxRows = 3;
  limits.maxColumns = 2;
  const std::vector<Case> cases = {
      {3, 2, 3, 2, ""},
      {4, 2, 4, 2, "Not shown: 1 more row."},
      {3, 5, 3, 5, "Not shown: 3 more columns."},
      {5, 3, 5, 3, "Not shown: 2 more rows and 1 more column."},
      // The helper sent fewer than the document holds: the rest counts too.
      {3, 2, 2500, 70, "Not shown: 2497 more rows and 68 more columns."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    Sheet sheet;
    for (std::size_t r = 0; r < c.rows; ++r) {
      SheetRow row;
      // Each text names its own place from zero, so r2c1 is the third row's second cell. The
      // checks below use this to tell which cells reached the page.
      for (std::size_t col = 0; col < c.columns; ++col) row.cells.push_back(TextCell("r" + std::to_string(r) + "c" + std::to_string(col)));
      sheet.rows.push_back(row);
    }
    sheet.usedRows = c.usedRows;
    sheet.usedColumns = c.usedColumns;
    const std::vector<std::string> pages = SheetPageContents(sheet, limits);
    ASSERT_EQ(pages.size(), 1u);
    const std::string& page = pages[0];
    // The last cell inside the limits must be there, while the fourth row and the third column
    // must not. The "<" after "c2" ties that search to the end of a cell's text.
    EXPECT_NE(page.find("r2c1"), std::string::npos);
    EXPECT_EQ(page.find("r3c"), std::string::npos);
    EXPECT_EQ(page.find("c2<"), std::string::npos);
    const std::string line = *c.line == '\0' ? "" : std::string("<p class=\"qd-omitted\">") + c.line + "</p>\n";
    if (line.empty()) {
      EXPECT_EQ(page.find("qd-omitted"), std::string::npos) << page;
    } else {
      // Compares the tail of the page, so the line has to come after the table and be the last
      // thing on it.
      EXPECT_EQ(page.substr(page.size() - line.size()), line) << page;
    }
  }
}

// Seven rows at four a page: the first page takes title, header, k1 and k2, the second the
// repeated header, k3, k4 and k5. The title stands above the header but is not marked as one, so
// it is not repeated.
TEST(SheetTablesTest, ALongSheetContinuesOnPagesThatRepeatItsHeaderRows) {
  Sheet sheet;
  sheet.name = "Long";
  sheet.rows.push_back(SheetRow{false, {TextCell("title", 2, 1), CoveredCell()}});
  sheet.rows.push_back(SheetRow{true, {TextCell("key"), TextCell("value")}});
  for (int i = 1; i <= 5; ++i) sheet.rows.push_back(SheetRow{false, {TextCell("k" + std::to_string(i)), NumberCell(std::to_string(i))}});
  // A span over the page's end is cut there.
  sheet.rows[3].cells = {TextCell("k2", 1, 2), NumberCell("2")};
  // k3's first cell lies under k2's span, but k3 opens the second page. So k2 is written without a
  // rowspan, and this cell becomes an empty one instead of pointing at a cell on another page.
  sheet.rows[4].cells = {CoveredCell(), NumberCell("3")};
  sheet.usedRows = sheet.rows.size();
  TableLimits limits;
  limits.rowsPerPage = 4;
  const std::vector<std::string> pages = SheetPageContents(sheet, limits);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(TableRows(pages[0]),
            "<tr><td colspan=\"2\">title</td></tr>\n<tr><th>key</th><th>value</th></tr>\n"
            "<tr><td>k1</td><td class=\"qd-num\">1</td></tr>\n<tr><td>k2</td><td class=\"qd-num\">2</td></tr>\n");
  EXPECT_EQ(TableRows(pages[1]),
            "<tr><th>key</th><th>value</th></tr>\n"
            "<tr><td></td><td class=\"qd-num\">3</td></tr>\n<tr><td>k4</td><td class=\"qd-num\">4</td></tr>\n"
            "<tr><td>k5</td><td class=\"qd-num\">5</td></tr>\n");
  // Fourteen characters are exactly the heading and its line break, so the name is repeated on the
  // continuation page too.
  EXPECT_EQ(pages[1].substr(0, 14), "<h2>Long</h2>\n");

  // The page's text budget cuts too, a row at least a page; header rows that would take more
  // than a quarter of it are not repeated.
  limits.rowsPerPage = 1000;
  // A row costs its text bytes plus kCellPageBytes for each cell, as the document table test below
  // spells out. The header's "key" and "value" cost 8 + 2 * kCellPageBytes, more than a quarter of
  // this budget, which is 1.5 + 1.5 * kCellPageBytes. The row limit was raised to 1000 so that it
  // does not cut first.
  limits.pageBytes = 3 * (2 + 2 * kCellPageBytes);
  const std::vector<std::string> small = SheetPageContents(sheet, limits);
  ASSERT_GE(small.size(), 3u);
  // Starts at the second page, since the first is where the header row itself belongs.
  for (std::size_t i = 1; i < small.size(); ++i) EXPECT_EQ(small[i].find("<th>"), std::string::npos) << small[i];
}

TEST(SheetTablesTest, CellTextsAreCleanedAndCutToTheirLimit) {
  // One byte short of the limit, so the two bytes of the accented letter that follows straddle it.
  // The cut has to drop that letter whole, because half of it would be invalid UTF-8.
  const std::string longText(quodeck::office::kMaxCellTextBytes - 1, 'x');
  // The explicit length of 4 keeps the zero byte and what follows it in the string. Without it the
  // text would end after "a" and the dropping of control characters would go untested.
  const Sheet sheet = MakeSheet("", {SheetRow{false, {TextCell(longText + "\xC3\xA9" + "tail"), TextCell(std::string("a\0b\x01", 4)),
                                                     TextCell("c\xFF" "d")}}});
  const std::string rows = TableRows(SheetPageContents(sheet)[0]);
  EXPECT_NE(rows.find("<td>" + longText + "</td>"), std::string::npos);
  EXPECT_EQ(rows.find("tail"), std::string::npos);
  // Control characters are dropped; only what is not text at all shows as U+FFFD.
  EXPECT_NE(rows.find("<td>ab</td>"), std::string::npos) << rows;
  // The stray byte FF is expected as the character U+00FF, which is C3 BF in UTF-8, and not as a
  // replacement character. The literal is split so that the "d" is not read as part of the hex
  // escape.
  EXPECT_NE(rows.find("<td>c\xC3\xBF" "d</td>"), std::string::npos) << rows;
}

// ---- A text document's tables ----

using quodeck::textengine::Table;
using quodeck::textengine::TableCell;
using quodeck::textengine::TableRow;

// Header is a property of the single cell here, separate from the row's own flag, so a cell can be
// a header in an ordinary row.
TableCell DocCell(std::string text, std::uint32_t colspan = 1, std::uint32_t rowspan = 1, bool header = false) {
  return TableCell{header, colspan, rowspan, std::move(text)};
}

// Fills in the source size a reader would report, so that nothing counts as left out unless a test
// changes it. The width is the largest sum of colspans in a row; columns taken by a rowspan from
// above are not added.
Table DocTable(std::vector<TableRow> rows) {
  Table table;
  table.sourceRows = rows.size();
  for (const TableRow& row : rows) {
    std::uint64_t columns = 0;
    for (const TableCell& cell : row.cells) columns += cell.colspan;
    table.sourceColumns = std::max(table.sourceColumns, columns);
  }
  // Moved last, because the row count and the width above are read from the same vector.
  table.rows = std::move(rows);
  return table;
}

// The cells stand where HTML places them: a rowspan from above moves a row's later cells on;
// header cells are th wherever they stand; text is escaped.
TEST(SheetTablesTest, ADocumentsTableHasItsRowsCellsAndSpansInTheGridHtmlGives) {
  struct Case {
    const char* what;
    std::vector<TableRow> rows;
    const char* expected;
  };
  // In the last case "a" and "b" hold the first two columns of both rows, so "c" moves to the
  // third. The first row is then filled with an empty cell, and the rowspan of 9 is cut to the two
  // rows there are.
  const std::vector<Case> cases = {
      {"header cells, a header row and escaped text",
       {TableRow{true, {DocCell("Year", 1, 1, true), DocCell("Work", 1, 1, true)}},
        TableRow{false, {DocCell("2019", 1, 1, true), DocCell("<b>keeper</b> & \"lamps\"\nline")}}},
       "<tr><th>Year</th><th>Work</th></tr>\n"
       "<tr><th>2019</th><td>&lt;b&gt;keeper&lt;/b&gt; &amp; &quot;lamps&quot;<br>line</td></tr>\n"},
      {"a rowspan moves the cells of the rows below it on",
       {TableRow{false, {DocCell("a", 1, 2), DocCell("b")}}, TableRow{false, {DocCell("c")}},
        TableRow{false, {DocCell("d"), DocCell("e")}}},
       "<tr><td rowspan=\"2\">a</td><td>b</td></tr>\n<tr><td>c</td></tr>\n<tr><td>d</td><td>e</td></tr>\n"},
      {"a colspan, and a row shorter than the others",
       {TableRow{false, {DocCell("wide", 2)}}, TableRow{false, {DocCell("x"), DocCell("y"), DocCell("z")}},
        TableRow{false, {DocCell("s")}}},
       "<tr><td colspan=\"2\">wide</td><td></td></tr>\n<tr><td>x</td><td>y</td><td>z</td></tr>\n"
       "<tr><td>s</td><td></td><td></td></tr>\n"},
      {"spans end at the table's last row; overlapping spans keep the first",
       {TableRow{false, {DocCell("a", 1, 9), DocCell("b", 1, 2)}}, TableRow{false, {DocCell("c", 2)}}},
       "<tr><td rowspan=\"2\">a</td><td rowspan=\"2\">b</td><td></td></tr>\n<tr><td>c</td></tr>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TablePage> pages = DocumentTablePages(DocTable(c.rows));
    ASSERT_EQ(pages.size(), 1u);
    // Unlike a sheet's page, a document's table page begins with the table itself and has no
    // heading.
    EXPECT_EQ(pages[0].content.substr(0, 24), "<table class=\"qd-sheet\">");
    EXPECT_EQ(TableRows(pages[0].content), c.expected);
    EXPECT_EQ(pages[0].content.find("qd-omitted"), std::string::npos);
  }
}

TEST(SheetTablesTest, ADocumentsTableKeepsTheSheetsLimitsAndContinuesWithItsHeaderRows) {
  // Past the columns limit: the cells after it are left out and counted.
  TableLimits limits;
  limits.maxColumns = 2;
  // The second row is the widest, 1 + 3 = 4 columns, so a limit of 2 leaves 2 out. "e" begins
  // inside the limit and stays with its colspan cut, and the rowspan of "d" ends with the table.
  Table wide = DocTable({TableRow{false, {DocCell("a"), DocCell("b"), DocCell("c")}},
                         TableRow{false, {DocCell("d", 1, 2), DocCell("e", 3)}}});
  std::vector<TablePage> pages = DocumentTablePages(wide, limits);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(TableRows(pages[0].content), "<tr><td>a</td><td>b</td></tr>\n<tr><td>d</td><td>e</td></tr>\n");
  EXPECT_NE(pages[0].content.find("<p class=\"qd-omitted\">Not shown: 2 more columns.</p>"), std::string::npos)
      << pages[0].content;
  // Rows the reader left out are counted.
  Table tall = DocTable({TableRow{false, {DocCell("a")}}});
  // One row is present and the source claims 2500, so 2499 are reported as left out.
  tall.sourceRows = 2500;
  EXPECT_NE(DocumentTablePages(tall)[0].content.find("Not shown: 2499 more rows."), std::string::npos);

  // A long table continues, its header rows repeated; a first page with no room for a row is
  // empty and the rows start on the next.
  std::vector<TableRow> rows = {TableRow{true, {DocCell("key", 1, 1, true), DocCell("value", 1, 1, true)}}};
  for (int i = 1; i <= 6; ++i) rows.push_back(TableRow{false, {DocCell("k" + std::to_string(i)), DocCell("v")}});
  TableLimits paged;
  paged.rowsPerPage = 4;
  pages = DocumentTablePages(DocTable(rows), paged);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(TableRows(pages[1].content),
            "<tr><th>key</th><th>value</th></tr>\n<tr><td>k4</td><td>v</td></tr>\n<tr><td>k5</td><td>v</td></tr>\n"
            "<tr><td>k6</td><td>v</td></tr>\n");
  const std::size_t rowBytes = 2 * kCellPageBytes + 3;  // "k1" + "v"
  // The page reports its cost by the same count as the budget: the header's 3 + 5 text bytes, then
  // three rows of 3, each with the allowance for two cells. A caller can subtract this from the
  // space it has.
  EXPECT_EQ(pages[0].bytes, (2 * kCellPageBytes + 8) + 3 * rowBytes);
  // The header row alone is larger than this, so nothing fits on the first page. The header and k1
  // to k3 follow on the second page, k4 to k6 on the third.
  paged.firstPageBytes = rowBytes;  // less than the header row
  pages = DocumentTablePages(DocTable(rows), paged);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].content, "");
  EXPECT_EQ(pages[0].bytes, 0u);
  EXPECT_NE(pages[1].content.find("<th>key</th>"), std::string::npos);
  // Now the first page holds the header and k1. The next ones go back to four rows, header
  // included: k2 to k4, then k5 and k6, which gives three pages again.
  paged.firstPageBytes = (2 * kCellPageBytes + 8) + rowBytes;  // the header row and one more
  pages = DocumentTablePages(DocTable(rows), paged);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(TableRows(pages[0].content), "<tr><th>key</th><th>value</th></tr>\n<tr><td>k1</td><td>v</td></tr>\n");
  EXPECT_EQ(TableRows(pages[1].content).substr(0, 35), "<tr><th>key</th><th>value</th></tr>");
}

}  // namespace
