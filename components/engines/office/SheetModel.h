// The cells of a spreadsheet as the office helper reports them for a rich view: each sheet's
// used range, row by row, in the document's own grid. A merged region is its first cell, with
// its spans, followed in the grid by Covered cells where the region lies (the document's model:
// every grid position has one cell). Part of the helper protocol (HelperProtocol.h), so what
// arrives here is untrusted: the parser holds it to the bounds below, and the engine that makes
// tables of it (components/engines/general/SheetTables.h) checks spans against the grid again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::office {

// Rows of one sheet the helper sends and a rich view shows; the rows after these are counted,
// not sent. A user reading a sheet in a browser page reads a few hundred rows at most; this
// keeps the answer (and the pages) of a sheet of a million rows small.
inline constexpr std::size_t kMaxSheetRows = 2000;
// Columns of one sheet sent and shown; the columns after these are counted, not sent.
inline constexpr std::size_t kMaxSheetColumns = 64;
// Bytes of one cell's text; a longer text is cut at a character boundary. Bounds a row of the
// page (kMaxSheetColumns cells, each escaped to at most six times its bytes).
inline constexpr std::size_t kMaxCellTextBytes = 1024;
// All the cell texts of one answer together (with a little for each cell's framing); the helper
// stops sending rows past it, and they count as left out. Keeps the answer within the
// protocol's frame limit whatever the workbook holds.
inline constexpr std::size_t kMaxSheetAnswerBytes = std::size_t{24} << 20;

enum class CellKind : std::uint8_t {
  Text,     // a text, or a cell with no value
  Number,   // a number, percentage, currency, date or time: shown right-aligned
  Covered,  // a grid position inside the merged region of a cell before it; no text
};

struct SheetCell {
  CellKind kind = CellKind::Text;
  std::uint32_t colspan = 1;  // 1..kMaxSheetColumns
  std::uint32_t rowspan = 1;  // 1..kMaxSheetRows
  std::string text;           // the value as the document shows it; lines end with "\n"

  bool operator==(const SheetCell&) const = default;
};

struct SheetRow {
  bool header = false;  // the document marks it a header row (repeated on printed pages)
  std::vector<SheetCell> cells;

  bool operator==(const SheetRow&) const = default;
};

struct Sheet {
  std::string name;
  // The used range's size in the document (up to its last non-empty row and column), which
  // may be more than the rows and cells sent: the difference is what a view leaves out.
  std::uint64_t usedRows = 0;
  std::uint64_t usedColumns = 0;
  std::vector<SheetRow> rows;

  bool operator==(const Sheet&) const = default;
};

}  // namespace quodeck::office
