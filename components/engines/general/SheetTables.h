// The rich view's tables: each sheet's cells (the office helper's, SheetModel.h), and each table
// of a text document (the Table blocks the HTML reader makes of the office helper's export,
// Block.h), as an HTML table this engine writes itself. Nothing of the document but its cell
// texts and sheet names reaches a page, and those escaped: the only tags are h2 (a sheet's
// name), table, tr, th (cells of a row marked a header row, or a cell marked a header cell),
// td, br (a line end in a cell) and p (the line saying what was left out); the only attributes
// the engine's own classes and bounded colspan/rowspan numbers.
//
// The cells are untrusted: spans are kept only over positions the grid marks covered and no
// other cell took, within the table's shown range and the page's rows; a covered position no
// span reaches is an empty cell; a cell text is cleaned (TextDecode.h) and cut to
// kMaxCellTextBytes. Empty trailing rows and columns are not shown.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "components/engines/office/SheetModel.h"
#include "components/engines/text/Block.h"

namespace quodeck::general {

// Rows of one page of a sheet; a longer sheet continues on further pages.
inline constexpr std::size_t kSheetRowsPerPage = 200;
// What a cell costs a page's text budget besides its text (its markup), so that a page of many
// small cells stays as small as a page of text.
inline constexpr std::size_t kCellPageBytes = 16;

struct TableLimits {
  std::size_t maxRows = office::kMaxSheetRows;        // rows past these are left out, with a line
  std::size_t maxColumns = office::kMaxSheetColumns;  // columns past these likewise
  std::size_t rowsPerPage = kSheetRowsPerPage;
  // Text of one page (cell texts plus kCellPageBytes a cell), as the text pages' budget. A page
  // holds at least one row. The repeated header rows count in it; they are repeated only while
  // they take at most a quarter of it (and of rowsPerPage).
  std::size_t pageBytes = std::size_t{64} << 10;
  // The room left on the page the table starts on (at most pageBytes): its first page takes the
  // rows that fit there; when not even the first row fits, that page holds none (its content is
  // empty) and the rows start on the next.
  std::size_t firstPageBytes = static_cast<std::size_t>(-1);
};

// One page of a table: its content and the text it costs the page (as TableLimits counts).
struct TablePage {
  std::string content;
  std::size_t bytes = 0;
};

// The contents of the pages of one sheet, in order, each made safe for RenderContentPage
// (PageStyle::Tables): the sheet's name, a table of its rows for that page (the first run of
// header rows repeated at the top of each page after it), and on the last page, when rows or
// columns were left out (the limits, or a used range larger than the rows and cells sent), a
// line that says how many. Always at least one page.
std::vector<std::string> SheetPageContents(const office::Sheet& sheet, const TableLimits& limits = TableLimits{});

// The pages of one table of a text document, as a sheet's without a name. The cells stand in
// the grid as HTML places them: a row's cells from the left, each at the first position no
// rowspan from a row above took; a span reaches no further than the table's rows and the
// shown columns. Header cells are th; the first run of header rows is repeated on the pages
// after it. A page's content is empty only where firstPageBytes had no room.
std::vector<TablePage> DocumentTablePages(const textengine::Table& table, const TableLimits& limits = TableLimits{});

}  // namespace quodeck::general
