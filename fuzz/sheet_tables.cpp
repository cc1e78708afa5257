// The general engine's tables, from whatever reaches them: the first three bytes choose small
// limits (rows, columns, rows a page) so that limits and continuation pages are reached; with
// the top bit of the third set the rest is an office export's HTML whose tables the HTML reader
// keeps (a text document's tables), else the helper's answer frame (a workbook's sheets).
// Whatever the cells hold, a page holds only the engine's own tags and attributes (h2, table,
// tr, th, td, br, p; its classes and span numbers within the limits), and every non-empty cell
// of the shown range appears, cleaned and escaped, on a page of its table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/TextHelpers.h"
#include "components/engines/general/SheetTables.h"
#include "components/engines/office/HelperProtocol.h"
#include "components/engines/text/HtmlReader.h"
#include "components/engines/text/TextDecode.h"

namespace {

namespace general = quodeck::general;
namespace office = quodeck::office;
namespace textengine = quodeck::textengine;

// The cell text as a page must show it.
std::string Shown(const std::string& text) {
  std::string clean = quodeck::textengine::DecodeText(text).utf8;
  if (clean.size() > office::kMaxCellTextBytes) {
    std::size_t cut = office::kMaxCellTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = clean.find('\n', pos);
    out += EscapeHTML(std::string_view(clean).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    out += "<br>";
    pos = end + 1;
  }
  return out;
}

// A span attribute's number at `at` (after the opening quote), within [2, most].
bool SpanNumber(std::string_view page, std::size_t& at, std::size_t most) {
  std::size_t n = 0, digits = 0;
  while (at < page.size() && page[at] >= '0' && page[at] <= '9' && digits < 8) n = n * 10 + static_cast<std::size_t>(page[at++] - '0'), ++digits;
  if (digits == 0 || at >= page.size() || page[at] != '"') return false;
  ++at;
  return n >= 2 && n <= most;
}

// Every "<" of the page starts one of the engine's own tags.
bool OnlyOwnTags(std::string_view page, std::size_t maxColumns, std::size_t maxRows) {
  static const std::vector<std::string_view> kWhole = {
      "<h2>", "</h2>", "<table class=\"qd-sheet\">", "</table>", "<tr>", "</tr>", "</th>", "</td>", "<br>",
      "<p class=\"qd-omitted\">", "</p>"};
  for (std::size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at)) {
    bool known = false;
    for (const std::string_view tag : kWhole) {
      if (page.substr(at, tag.size()) == tag) {
        at += tag.size();
        known = true;
        break;
      }
    }
    if (known) continue;
    if (page.substr(at, 3) != "<td" && page.substr(at, 3) != "<th") return false;
    at += 3;
    if (page.substr(at, 15) == " class=\"qd-num\"") at += 15;
    if (page.substr(at, 10) == " colspan=\"") {
      at += 10;
      if (!SpanNumber(page, at, maxColumns)) return false;
    }
    if (page.substr(at, 10) == " rowspan=\"") {
      at += 10;
      if (!SpanNumber(page, at, maxRows)) return false;
    }
    if (at >= page.size() || page[at] != '>') return false;
  }
  return true;
}

// The tables of a text document's HTML: the pages of each table the reader keeps.
void DocumentTables(std::string_view bytes, general::TableLimits limits, std::size_t firstPageBytes) {
  textengine::HtmlReadOptions options;
  options.keepTables = true;
  options.keepPictures = true;
  options.maxTableRows = limits.maxRows;
  options.maxTableColumns = limits.maxColumns;
  options.maxCellBytes = office::kMaxCellTextBytes;
  const textengine::HtmlDocument document = textengine::ReadHtml(textengine::DecodeText(bytes).utf8, options);
  limits.firstPageBytes = firstPageBytes;
  for (const textengine::Block& block : document.blocks) {
    if (block.kind != textengine::BlockKind::Table) continue;
    const textengine::Table& table = block.table;
    if (table.rows.size() > limits.maxRows) std::abort();
    const std::vector<general::TablePage> pages = general::DocumentTablePages(table, limits);
    if (pages.empty()) std::abort();
    std::string all;
    for (const general::TablePage& page : pages) {
      if (!OnlyOwnTags(page.content, limits.maxColumns, limits.rowsPerPage)) std::abort();
      all += page.content;
    }
    // Where no rowspan moved a row's cells on, a cell stands at the columns its row's cells
    // before it take: shown when that is within the columns.
    bool spansAbove = false;
    for (const textengine::TableRow& row : table.rows) {
      if (row.cells.size() > limits.maxColumns) std::abort();
      std::size_t column = 0;
      for (const textengine::TableCell& cell : row.cells) {
        if (cell.text.size() > office::kMaxCellTextBytes || cell.colspan < 1 || cell.colspan > limits.maxColumns ||
            cell.rowspan < 1 || cell.rowspan > limits.maxRows) {
          std::abort();
        }
        if (!spansAbove && column < limits.maxColumns && !cell.text.empty() &&
            all.find(Shown(cell.text)) == std::string::npos) {
          std::abort();
        }
        column += cell.colspan;
      }
      for (const textengine::TableCell& cell : row.cells) spansAbove = spansAbove || cell.rowspan > 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  general::TableLimits limits;
  limits.maxRows = 1 + data[0] % 8;
  limits.maxColumns = 1 + data[1] % 8;
  limits.rowsPerPage = 1 + data[2] % 4;
  limits.pageBytes = 64;
  if ((data[2] & 0x80) != 0) {
    DocumentTables(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), limits,
                   static_cast<std::size_t>(data[2] & 0x70));
    return 0;
  }
  const auto answer = office::protocol::ParseAnswer(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  if (!answer) return 0;
  for (const office::Sheet& sheet : answer->sheets) {
    const std::vector<std::string> pages = general::SheetPageContents(sheet, limits);
    if (pages.empty()) std::abort();
    std::string all;
    for (const std::string& page : pages) {
      if (!OnlyOwnTags(page, limits.maxColumns, limits.rowsPerPage)) std::abort();
      all += page;
    }
    for (std::size_t r = 0; r < sheet.rows.size() && r < limits.maxRows; ++r) {
      const std::vector<office::SheetCell>& cells = sheet.rows[r].cells;
      for (std::size_t c = 0; c < cells.size() && c < limits.maxColumns; ++c) {
        if (cells[c].kind == office::CellKind::Covered || cells[c].text.empty()) continue;
        if (all.find(Shown(cells[c].text)) == std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
