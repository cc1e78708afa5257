#include "components/engines/general/SheetTables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/TextHelpers.h"
#include "components/engines/text/TextDecode.h"

namespace quodeck::general {

namespace {

using office::CellKind;
using office::Sheet;
using office::SheetCell;

// One grid position of the shown range, cleaned.
struct Cell {
  CellKind kind = CellKind::Text;  // Text too for a position past its row's cells
  bool header = false;             // a header cell of its own (a row's mark is the row's)
  std::size_t colspan = 1;
  std::size_t rowspan = 1;
  std::string text;  // clean UTF-8, at most kMaxCellTextBytes
};

using Grid = std::vector<std::vector<Cell>>;  // [row][column] of the shown range

// A table's shown range, ready to be cut into pages.
struct Shown {
  Grid grid;
  std::vector<bool> headerRows;
  std::size_t columns = 0;
  std::uint64_t leftRows = 0;
  std::uint64_t leftColumns = 0;
  std::string heading;  // the safe markup above the table on each page
};

std::string CleanCellText(const std::string& text) {
  std::string clean = textengine::DecodeText(text).utf8;
  if (clean.size() > office::kMaxCellTextBytes) {
    std::size_t cut = office::kMaxCellTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

// Escaped text with each line end as <br>.
std::string EscapedLines(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    out += EscapeHTML(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    out += "<br>";
    pos = end + 1;
  }
  return out;
}

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Renders the rows `rows` (indices into `shown.grid`, in order) as table rows. A span reaches
// only positions of `rows` that follow each other in the table too, are marked covered and
// that no cell took before.
std::string RenderRows(const Shown& shown, const std::vector<std::size_t>& rows) {
  const Grid& grid = shown.grid;
  const std::size_t columns = shown.columns;
  std::vector<std::vector<bool>> taken(rows.size(), std::vector<bool>(columns, false));
  auto coveredFree = [&](std::size_t r, std::size_t c) {
    return !taken[r][c] && grid[rows[r]][c].kind == CellKind::Covered;
  };
  std::string html;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool headerRow = shown.headerRows[rows[r]];
    html += "<tr>";
    for (std::size_t c = 0; c < columns; ++c) {
      if (taken[r][c]) continue;
      const Cell& cell = grid[rows[r]][c];
      std::size_t colspan = 1, rowspan = 1;
      if (cell.kind != CellKind::Covered) {
        while (colspan < cell.colspan && c + colspan < columns && coveredFree(r, c + colspan)) ++colspan;
        while (rowspan < cell.rowspan && r + rowspan < rows.size() && rows[r + rowspan] == rows[r] + rowspan) {
          bool all = true;
          for (std::size_t x = c; x < c + colspan && all; ++x) all = coveredFree(r + rowspan, x);
          if (!all) break;
          ++rowspan;
        }
        for (std::size_t y = r; y < r + rowspan; ++y) {
          for (std::size_t x = c; x < c + colspan; ++x) taken[y][x] = true;
        }
      }
      const char* tag = headerRow || cell.header ? "th" : "td";
      html += std::string("<") + tag;
      if (cell.kind == CellKind::Number) html += " class=\"qd-num\"";
      if (colspan > 1) html += " colspan=\"" + std::to_string(colspan) + "\"";
      if (rowspan > 1) html += " rowspan=\"" + std::to_string(rowspan) + "\"";
      html += ">" + EscapedLines(cell.text) + "</" + tag + ">";
    }
    html += "</tr>\n";
  }
  return html;
}

// The rows and columns up to the last cell with a text; a grid cut to them.
void CutToUsed(Grid& grid, std::vector<bool>& headerRows, std::size_t& rows, std::size_t& columns) {
  rows = 0;
  columns = 0;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    for (std::size_t c = grid[r].size(); c-- > 0;) {
      if (grid[r][c].kind != CellKind::Covered && !grid[r][c].text.empty()) {
        rows = r + 1;
        columns = std::max(columns, c + 1);
        break;
      }
    }
  }
  grid.resize(rows);
  headerRows.resize(rows);
  for (std::vector<Cell>& row : grid) row.resize(columns);
}

// The shown table cut into pages (at least one).
std::vector<TablePage> Paginate(const Shown& shown, const TableLimits& limits) {
  const std::size_t rows = shown.grid.size();
  std::vector<std::size_t> rowBytes(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (const Cell& cell : shown.grid[r]) rowBytes[r] += cell.text.size() + kCellPageBytes;
  }

  // The header rows repeated on later pages: the first run of rows marked header.
  std::vector<std::size_t> header;
  std::size_t headerBytes = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (shown.headerRows[r]) {
      header.push_back(r);
      headerBytes += rowBytes[r];
    } else if (!header.empty()) {
      break;
    }
  }
  const std::size_t pageBytes = std::max<std::size_t>(limits.pageBytes, 1);
  const std::size_t rowsPerPage = std::max<std::size_t>(limits.rowsPerPage, 1);
  const bool repeat = !header.empty() && headerBytes <= pageBytes / 4 && header.size() <= rowsPerPage / 4;

  std::vector<TablePage> pages;
  std::size_t r = 0;
  do {
    const bool first = pages.empty();
    const std::size_t room = first ? std::min(pageBytes, limits.firstPageBytes) : pageBytes;
    std::vector<std::size_t> pageRows;
    std::size_t used = 0;
    if (repeat && r > header.back()) {
      pageRows = header;
      used = headerBytes;
    }
    const std::size_t own = pageRows.size();
    // A page holds at least one row of its own, except a first page with less room than a page.
    const bool mustTake = !first || room >= pageBytes;
    while (r < rows && ((mustTake && pageRows.size() == own) ||
                        (pageRows.size() < rowsPerPage + own && used + rowBytes[r] <= room))) {
      used += rowBytes[r];
      pageRows.push_back(r++);
    }
    TablePage page;
    if (pageRows.size() > own || (r >= rows && (rows == 0 || !first || room >= pageBytes))) {
      page.content = shown.heading;
      page.bytes = used;
    }
    if (pageRows.size() > own) {
      // The repeated header rows and the page's own rows are two blocks: no span joins them.
      std::vector<std::size_t> head(pageRows.begin(), pageRows.begin() + static_cast<std::ptrdiff_t>(own));
      std::vector<std::size_t> rest(pageRows.begin() + static_cast<std::ptrdiff_t>(own), pageRows.end());
      page.content += "<table class=\"qd-sheet\">\n" + RenderRows(shown, head) + RenderRows(shown, rest) + "</table>\n";
    }
    pages.push_back(std::move(page));
  } while (r < rows);

  if (shown.leftRows > 0 || shown.leftColumns > 0) {
    std::string line = "Not shown: ";
    if (shown.leftRows > 0) line += Count(shown.leftRows, "more row", "more rows");
    if (shown.leftRows > 0 && shown.leftColumns > 0) line += " and ";
    if (shown.leftColumns > 0) line += Count(shown.leftColumns, "more column", "more columns");
    line = "<p class=\"qd-omitted\">" + EscapeHTML(line + ".") + "</p>\n";
    pages.back().content += line;
    pages.back().bytes += line.size();
  }
  return pages;
}

}  // namespace

std::vector<std::string> SheetPageContents(const Sheet& sheet, const TableLimits& limits) {
  // The used range of what was sent: up to the last row and column with a text.
  std::size_t usedRows = 0, usedColumns = 0;
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const std::vector<SheetCell>& cells = sheet.rows[r].cells;
    for (std::size_t c = cells.size(); c-- > 0;) {
      if (cells[c].kind != CellKind::Covered && !cells[c].text.empty()) {
        usedRows = r + 1;
        usedColumns = std::max(usedColumns, c + 1);
        break;
      }
    }
  }
  Shown shown;
  const std::size_t rows = std::min(usedRows, limits.maxRows);
  shown.columns = std::min(usedColumns, std::max<std::size_t>(limits.maxColumns, 1));
  shown.leftRows = std::max<std::uint64_t>(sheet.usedRows, usedRows) - rows;
  shown.leftColumns = std::max<std::uint64_t>(sheet.usedColumns, usedColumns) - shown.columns;

  shown.grid.assign(rows, std::vector<Cell>(shown.columns));
  shown.headerRows.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    shown.headerRows[r] = sheet.rows[r].header;
    const std::vector<SheetCell>& cells = sheet.rows[r].cells;
    for (std::size_t c = 0; c < shown.columns && c < cells.size(); ++c) {
      Cell& cell = shown.grid[r][c];
      cell.kind = cells[c].kind;
      cell.colspan = cells[c].colspan;
      cell.rowspan = cells[c].rowspan;
      if (cell.kind != CellKind::Covered) cell.text = CleanCellText(cells[c].text);
    }
  }
  if (!sheet.name.empty()) shown.heading = "<h2>" + EscapeHTML(CleanCellText(sheet.name)) + "</h2>\n";
  TableLimits whole = limits;
  whole.firstPageBytes = static_cast<std::size_t>(-1);
  std::vector<std::string> pages;
  for (TablePage& page : Paginate(shown, whole)) pages.push_back(std::move(page.content));
  return pages;
}

std::vector<TablePage> DocumentTablePages(const textengine::Table& table, const TableLimits& limits) {
  const std::size_t maxColumns = std::max<std::size_t>(limits.maxColumns, 1);
  const std::size_t rows = std::min(table.rows.size(), limits.maxRows);
  Shown shown;
  shown.grid.resize(rows);
  shown.headerRows.resize(rows);
  // Positions a span from a row above (or a cell to the left) took, as HTML places cells.
  std::vector<std::vector<bool>> taken(rows);
  auto isTaken = [&](std::size_t r, std::size_t c) { return c < taken[r].size() && taken[r][c]; };
  bool cut = false;
  for (std::size_t r = 0; r < rows; ++r) {
    shown.headerRows[r] = table.rows[r].header;
    std::size_t c = 0;
    for (const textengine::TableCell& source : table.rows[r].cells) {
      while (c < maxColumns && isTaken(r, c)) ++c;
      if (c >= maxColumns) {
        cut = true;
        break;
      }
      const std::size_t colspan = std::clamp<std::size_t>(source.colspan, 1, maxColumns - c);
      const std::size_t rowspan = std::clamp<std::size_t>(source.rowspan, 1, rows - r);
      cut = cut || colspan < source.colspan;
      for (std::size_t y = r; y < r + rowspan; ++y) {
        std::vector<Cell>& row = shown.grid[y];
        if (row.size() < c + colspan) row.resize(c + colspan);
        if (taken[y].size() < c + colspan) taken[y].resize(c + colspan, false);
        for (std::size_t x = c; x < c + colspan; ++x) {
          if (taken[y][x]) continue;  // another cell's span was there first: it keeps it
          taken[y][x] = true;
          if (y != r || x != c) row[x].kind = CellKind::Covered;
        }
      }
      Cell& cell = shown.grid[r][c];
      cell.kind = CellKind::Text;
      cell.header = source.header;
      cell.colspan = colspan;
      cell.rowspan = rowspan;
      cell.text = CleanCellText(source.text);
      c += colspan;
    }
  }
  std::size_t usedRows = 0, usedColumns = 0;
  CutToUsed(shown.grid, shown.headerRows, usedRows, usedColumns);
  shown.columns = usedColumns;
  // What the reader or the grid left out of the source's rows and columns.
  const std::uint64_t sourceRows = table.sourceRows > rows ? table.sourceRows : usedRows;
  std::uint64_t sourceColumns = table.sourceColumns > maxColumns ? table.sourceColumns : usedColumns;
  if (cut) sourceColumns = std::max<std::uint64_t>(sourceColumns, usedColumns + 1);
  shown.leftRows = std::max<std::uint64_t>(sourceRows, usedRows) - usedRows;
  shown.leftColumns = std::max<std::uint64_t>(sourceColumns, usedColumns) - usedColumns;
  return Paginate(shown, limits);
}

}  // namespace quodeck::general
