#include "components/engines/general/SheetTables.h"

#include <algorithm>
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
  std::size_t colspan = 1;
  std::size_t rowspan = 1;
  std::string text;  // clean UTF-8, at most kMaxCellTextBytes
};

using Grid = std::vector<std::vector<Cell>>;  // [row][column] of the shown range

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

// Renders the sheet rows `rows` (indices into `grid`, in order) as table rows. A span reaches
// only positions of `rows` that follow each other in the sheet too, are marked covered and
// that no cell took before.
std::string RenderRows(const Grid& grid, const std::vector<office::SheetRow>& sheetRows,
                       const std::vector<std::size_t>& rows, std::size_t columns) {
  std::vector<std::vector<bool>> taken(rows.size(), std::vector<bool>(columns, false));
  auto coveredFree = [&](std::size_t r, std::size_t c) {
    return !taken[r][c] && grid[rows[r]][c].kind == CellKind::Covered;
  };
  std::string html;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool header = sheetRows[rows[r]].header;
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
      const char* tag = header ? "th" : "td";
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
  const std::size_t rows = std::min(usedRows, limits.maxRows);
  const std::size_t columns = std::min(usedColumns, std::max<std::size_t>(limits.maxColumns, 1));
  const std::uint64_t leftRows = std::max<std::uint64_t>(sheet.usedRows, usedRows) - rows;
  const std::uint64_t leftColumns = std::max<std::uint64_t>(sheet.usedColumns, usedColumns) - columns;

  Grid grid(rows, std::vector<Cell>(columns));
  std::vector<std::size_t> rowBytes(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::vector<SheetCell>& cells = sheet.rows[r].cells;
    for (std::size_t c = 0; c < columns; ++c) {
      Cell& cell = grid[r][c];
      if (c < cells.size()) {
        cell.kind = cells[c].kind;
        cell.colspan = cells[c].colspan;
        cell.rowspan = cells[c].rowspan;
        if (cell.kind != CellKind::Covered) cell.text = CleanCellText(cells[c].text);
      }
      rowBytes[r] += cell.text.size() + kCellPageBytes;
    }
  }

  // The header rows repeated on later pages: the first run of rows marked header.
  std::vector<std::size_t> header;
  std::size_t headerBytes = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (sheet.rows[r].header) {
      header.push_back(r);
      headerBytes += rowBytes[r];
    } else if (!header.empty()) {
      break;
    }
  }
  const std::size_t pageBytes = std::max<std::size_t>(limits.pageBytes, 1);
  const std::size_t rowsPerPage = std::max<std::size_t>(limits.rowsPerPage, 1);
  const bool repeat = !header.empty() && headerBytes <= pageBytes / 4 && header.size() <= rowsPerPage / 4;

  const std::string heading = sheet.name.empty() ? std::string() : "<h2>" + EscapeHTML(CleanCellText(sheet.name)) + "</h2>\n";
  std::vector<std::string> pages;
  std::size_t r = 0;
  do {
    std::vector<std::size_t> pageRows;
    std::size_t used = 0;
    if (repeat && r > header.back()) {
      pageRows = header;
      used = headerBytes;
    }
    const std::size_t own = pageRows.size();
    while (r < rows && (pageRows.size() == own ||
                        (pageRows.size() < rowsPerPage + own && used + rowBytes[r] <= pageBytes))) {
      used += rowBytes[r];
      pageRows.push_back(r++);
    }
    std::string content = heading;
    if (!pageRows.empty()) {
      // The repeated header rows and the page's own rows are two blocks: no span joins them.
      std::vector<std::size_t> first(pageRows.begin(), pageRows.begin() + static_cast<std::ptrdiff_t>(own));
      std::vector<std::size_t> rest(pageRows.begin() + static_cast<std::ptrdiff_t>(own), pageRows.end());
      content += "<table class=\"qd-sheet\">\n" + RenderRows(grid, sheet.rows, first, columns) +
                 RenderRows(grid, sheet.rows, rest, columns) + "</table>\n";
    }
    pages.push_back(std::move(content));
  } while (r < rows);

  if (leftRows > 0 || leftColumns > 0) {
    std::string line = "Not shown: ";
    if (leftRows > 0) line += Count(leftRows, "more row", "more rows");
    if (leftRows > 0 && leftColumns > 0) line += " and ";
    if (leftColumns > 0) line += Count(leftColumns, "more column", "more columns");
    pages.back() += "<p class=\"qd-omitted\">" + EscapeHTML(line + ".") + "</p>\n";
  }
  return pages;
}

}  // namespace quodeck::general
