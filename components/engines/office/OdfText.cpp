#include "components/engines/office/OdfText.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace quodeck::office {
namespace {

// Paragraph styles: whether each breaks the page, through its parents (bounded: styles are
// the document's own and may loop).
class BreakStyles {
 public:
  explicit BreakStyles(const pugi::xml_node& root) {
    for (const char* holder : {"office:styles", "office:automatic-styles"}) {
      for (pugi::xml_node s : root.child(holder).children("style:style")) {
        Style st;
        st.parent = s.attribute("style:parent-style-name").as_string();
        pugi::xml_node props = s.child("style:paragraph-properties");
        st.before = std::strcmp(props.attribute("fo:break-before").as_string(), "page") == 0 ||
                    (s.attribute("style:master-page-name") && *s.attribute("style:master-page-name").as_string());
        st.after = std::strcmp(props.attribute("fo:break-after").as_string(), "page") == 0;
        styles_[s.attribute("style:name").as_string()] = st;
      }
    }
  }
  void Breaks(const char* name, bool& before, bool& after) const {
    before = after = false;
    std::string current = name;
    for (int depth = 0; depth < 32 && !current.empty(); ++depth) {
      auto it = styles_.find(current);
      if (it == styles_.end()) return;
      before = before || it->second.before;
      after = after || it->second.after;
      current = it->second.parent;
    }
  }

 private:
  struct Style {
    std::string parent;
    bool before = false, after = false;
  };
  std::map<std::string, Style> styles_;
};

bool Is(const pugi::xml_node& n, const char* name) { return std::strcmp(n.name(), name) == 0; }

bool Skipped(const pugi::xml_node& n) {
  return Is(n, "office:annotation") || Is(n, "presentation:notes") || Is(n, "text:tracked-changes") ||
         Is(n, "office:forms") || Is(n, "text:sequence-decls") || Is(n, "text:variable-decls");
}

// Visits the nodes below `root` in document order, going into a node's children only when
// `enter(node)` says so. A loop over the tree's own links, never a recursion: a hostile
// document nests as deep as it likes, and the walk needs no stack for it.
template <class Enter>
void Descend(const pugi::xml_node& root, Enter&& enter) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (enter(n) && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) return;
    n = n.next_sibling();
  }
}

// Adds the text one inline node carries itself: text, spaces, tabs, line breaks. True when it
// is a container (a span, a link, a frame) whose children carry more.
bool InlineOwn(const pugi::xml_node& c, std::string& out) {
  if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
    out += c.value();
    return false;
  }
  if (c.type() != pugi::node_element || Skipped(c)) return false;
  if (Is(c, "text:s")) {
    int n = c.attribute("text:c").as_int(1);
    out.append(static_cast<std::size_t>(n < 1 ? 1 : (n > 1000 ? 1000 : n)), ' ');
    return false;
  }
  if (Is(c, "text:tab")) {
    out += '\t';
    return false;
  }
  if (Is(c, "text:line-break")) {
    out += '\n';
    return false;
  }
  return !Is(c, "text:soft-page-break");
}

// Adds the text of everything inside `node`, in document order.
void InlineText(const pugi::xml_node& node, std::string& out) {
  Descend(node, [&](const pugi::xml_node& c) { return InlineOwn(c, out); });
}

// Adds the text of one inline node and of everything inside it.
void InlineNode(const pugi::xml_node& c, std::string& out) {
  if (InlineOwn(c, out)) InlineText(c, out);
}

// Page walk of a text document.
class PageWalker {
 public:
  PageWalker(const BreakStyles& styles, int maxParts) : styles_(styles), max_(maxParts) { pages_.emplace_back(); }

  void Walk(const pugi::xml_node& node) {
    Descend(node, [&](const pugi::xml_node& c) {
      if (c.type() != pugi::node_element || Skipped(c)) return false;
      if (Is(c, "text:soft-page-break")) {
        Break();
        return false;
      }
      if (Is(c, "text:p") || Is(c, "text:h")) {
        Paragraph(c);
        return false;
      }
      return true;
    });
  }

  std::vector<std::string> Take() {
    while (!pages_.empty() && pages_.back().empty()) pages_.pop_back();
    if (max_ > 0 && pages_.size() > static_cast<std::size_t>(max_)) pages_.resize(static_cast<std::size_t>(max_));
    return std::move(pages_);
  }

 private:
  void Break() {
    if (!pages_.back().empty()) pages_.emplace_back();
  }
  void Paragraph(const pugi::xml_node& p) {
    bool before = false, after = false;
    styles_.Breaks(p.attribute("text:style-name").as_string(), before, after);
    if (before) Break();
    // A soft page break inside the paragraph splits it between two pages.
    std::string text;
    for (pugi::xml_node c : p.children()) {
      if (c.type() == pugi::node_element && Is(c, "text:soft-page-break")) {
        Append(text);
        text.clear();
        Break();
        continue;
      }
      InlineNode(c, text);
    }
    Append(text);
    if (after) Break();
  }
  void Append(const std::string& text) {
    std::string& page = pages_.back();
    if (!page.empty()) page += '\n';
    page += text;
    if (page == "\n") page.clear();
  }

  const BreakStyles& styles_;
  int max_;
  std::vector<std::string> pages_;
};

// Adds the paragraphs inside `node`, one a line, empty ones left out.
void BlockText(const pugi::xml_node& node, std::string& out) {
  Descend(node, [&](const pugi::xml_node& c) {
    if (c.type() != pugi::node_element || Skipped(c)) return false;
    if (!Is(c, "text:p") && !Is(c, "text:h")) return true;
    std::string line;
    InlineText(c, line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return false;
  });
}

// The rows of a sheet, in groups and header rows too, but not the rows of a table nested in a
// cell: that table is its cell's text, read once.
std::vector<pugi::xml_node> SheetRows(const pugi::xml_node& table) {
  std::vector<pugi::xml_node> rows;
  Descend(table, [&](const pugi::xml_node& c) {
    if (c.type() != pugi::node_element || Is(c, "table:table")) return false;
    if (!Is(c, "table:table-row")) return true;
    rows.push_back(c);
    return false;
  });
  return rows;
}

std::string SheetText(const pugi::xml_node& table) {
  std::string out;
  std::string pendingRows;
  for (const pugi::xml_node& xr : SheetRows(table)) {
    std::string row, pendingCells;
    for (pugi::xml_node cell : xr.children()) {
      if (!Is(cell, "table:table-cell") && !Is(cell, "table:covered-table-cell")) continue;
      std::string text;
      BlockText(cell, text);
      if (text.empty()) {
        pendingCells += '\t';
        continue;
      }
      if (!row.empty() || !pendingCells.empty()) row += pendingCells + (row.empty() ? "" : "\t");
      pendingCells.clear();
      row += text;
    }
    if (row.empty()) {
      pendingRows += '\n';
      continue;
    }
    if (!out.empty()) out += '\n';
    out += pendingRows;
    pendingRows.clear();
    out += row;
  }
  return out;
}

// Cuts `text` to at most `most` bytes, at a character boundary.
void TrimToBytes(std::string& text, std::size_t most) {
  if (text.size() <= most) return;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// An attribute's count (repeats, spans): at least 1, at most `most`.
std::uint64_t Count(const pugi::xml_node& n, const char* attribute, std::uint64_t most) {
  const long long v = n.attribute(attribute).as_llong(1);
  if (v < 1) return 1;
  return static_cast<std::uint64_t>(v) > most ? most : static_cast<std::uint64_t>(v);
}

// The value types a spreadsheet shows as numbers (right-aligned).
bool IsNumberType(const char* type) {
  for (const char* number : {"float", "percentage", "currency", "date", "time"}) {
    if (std::strcmp(type, number) == 0) return true;
  }
  return false;
}

// Repeats in the document may add up past any real sheet; sums stop here.
constexpr std::uint64_t kMostRepeats = 1000000000;

std::uint64_t AddCount(std::uint64_t a, std::uint64_t b) { return a + b > kMostRepeats ? kMostRepeats : a + b; }

// Reads one sheet's rows into `sheet`; `budget` is what is left of kMaxSheetAnswerBytes.
void ReadSheet(const pugi::xml_node& table, Sheet& sheet, std::size_t& budget) {
  sheet.name = table.attribute("table:name").as_string();
  TrimToBytes(sheet.name, kMaxCellTextBytes);
  std::uint64_t rowsSeen = 0;  // document rows before the current one
  std::vector<std::size_t> rowWidths;  // per sent row: cells up to its last non-empty one
  bool full = false;                   // no more rows are sent (limit or budget)
  for (const pugi::xml_node& xr : SheetRows(table)) {
    SheetRow row;
    row.header = Is(xr.parent(), "table:table-header-rows");
    std::uint64_t column = 0;       // document columns before the current cell
    std::uint64_t usedColumns = 0;  // up to the last non-empty cell
    std::size_t width = 0;          // cells sent up to the last non-empty one
    std::size_t bytes = 0;
    for (pugi::xml_node xc : xr.children()) {
      const bool covered = Is(xc, "table:covered-table-cell");
      if (!covered && !Is(xc, "table:table-cell")) continue;
      SheetCell cell;
      if (covered) {
        cell.kind = CellKind::Covered;
      } else {
        BlockText(xc, cell.text);
        TrimToBytes(cell.text, kMaxCellTextBytes);
        if (IsNumberType(xc.attribute("office:value-type").as_string())) cell.kind = CellKind::Number;
        cell.colspan = static_cast<std::uint32_t>(Count(xc, "table:number-columns-spanned", kMaxSheetColumns));
        cell.rowspan = static_cast<std::uint32_t>(Count(xc, "table:number-rows-spanned", kMaxSheetRows));
      }
      const std::uint64_t repeat = Count(xc, "table:number-columns-repeated", kMostRepeats);
      const bool filled = !cell.text.empty();
      for (std::uint64_t k = 0; k < repeat && row.cells.size() < kMaxSheetColumns; ++k) {
        row.cells.push_back(cell);
        if (filled) width = row.cells.size();
      }
      column = AddCount(column, repeat);
      if (filled) usedColumns = column;
    }
    for (const SheetCell& cell : row.cells) bytes += cell.text.size() + 16;  // a cell's field: at most 16 more
    bytes += 8;                                                               // the row's own field
    const std::uint64_t repeat = Count(xr, "table:number-rows-repeated", kMostRepeats);
    rowsSeen = AddCount(rowsSeen, repeat);
    if (usedColumns > 0) {
      sheet.usedRows = rowsSeen;
      sheet.usedColumns = std::max(sheet.usedColumns, usedColumns);
    }
    for (std::uint64_t k = 0; k < repeat && !full; ++k) {
      if (sheet.rows.size() >= kMaxSheetRows || bytes > budget) {
        full = true;
        break;
      }
      budget -= bytes;
      sheet.rows.push_back(row);
      rowWidths.push_back(width);
    }
  }
  // Trailing empty rows go, then every row is cut after the sheet's last non-empty column.
  while (!rowWidths.empty() && rowWidths.back() == 0) {
    rowWidths.pop_back();
    sheet.rows.pop_back();
  }
  const std::size_t width = rowWidths.empty() ? 0 : *std::max_element(rowWidths.begin(), rowWidths.end());
  for (SheetRow& row : sheet.rows) {
    if (row.cells.size() > width) row.cells.resize(width);
  }
}

// Removes `node` with everything inside it. Leaves first, one at a time: the parser's own
// removal of a node frees its children by recursion, which a deep enough nesting overflows.
void RemoveDeep(pugi::xml_node node) {
  pugi::xml_node n = node;
  while (true) {
    while (n.last_child()) n = n.last_child();
    pugi::xml_node parent = n.parent();
    const bool last = n == node;
    parent.remove_child(n);
    if (last) return;
    n = parent;
  }
}

// Removes `from` and every sibling after it.
void RemoveFrom(pugi::xml_node from) {
  while (from) {
    pugi::xml_node next = from.next_sibling();
    RemoveDeep(from);
    from = next;
  }
}

// Cuts a text body after `maxPages` pages; false when it is not that long.
bool CutText(const pugi::xml_node& text, const BreakStyles& styles, int maxPages) {
  int page = 1;
  bool content = false, breakPending = false;
  for (pugi::xml_node c = text.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const bool soft = Is(c, "text:soft-page-break");
    bool before = false, after = false;
    if (Is(c, "text:p") || Is(c, "text:h")) styles.Breaks(c.attribute("text:style-name").as_string(), before, after);
    if ((soft || before || breakPending) && content) {
      ++page;
      content = false;
      if (page > maxPages) {
        RemoveFrom(c);
        return true;
      }
    }
    breakPending = false;
    if (soft) continue;
    std::string t;
    BlockText(c, t);
    InlineText(c, t);
    if (!t.empty() || Is(c, "table:table")) content = true;
    // Page breaks the layout put inside the block: it straddles pages; it stays, the rest goes.
    std::size_t inner = 0;
    Descend(c, [&](const pugi::xml_node& d) {
      if (d.type() == pugi::node_element && Is(d, "text:soft-page-break")) ++inner;
      return true;
    });
    if (inner > 0) {
      page += static_cast<int>(inner);
      if (page > maxPages) {
        RemoveFrom(c.next_sibling());
        return true;
      }
    }
    breakPending = after;
  }
  return false;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string OdfCutAfter(std::string_view flatOdf, int maxParts) {
  if (maxParts <= 0) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(flatOdf.data(), flatOdf.size(), pugi::parse_default | pugi::parse_ws_pcdata)) return {};
  pugi::xml_node root = doc.child("office:document");
  pugi::xml_node body = root.child("office:body");
  bool cut = false;
  if (pugi::xml_node text = body.child("office:text")) {
    cut = CutText(text, BreakStyles(root), maxParts);
  } else if (pugi::xml_node sheets = body.child("office:spreadsheet")) {
    int n = 0;
    for (pugi::xml_node t = sheets.child("table:table"); t; t = t.next_sibling("table:table")) {
      if (++n > maxParts) {
        // Named ranges and other sheet-level tails after the tables stay; only tables go.
        for (pugi::xml_node next; t; t = next) {
          next = t.next_sibling("table:table");
          RemoveDeep(t);
        }
        cut = true;
        break;
      }
    }
  }
  if (!cut) return {};
  StringWriter writer;
  doc.save(writer, "", pugi::format_raw);
  return writer.out;
}

std::vector<Sheet> OdfSheets(std::string_view flatOdf, int maxSheets) {
  pugi::xml_document doc;
  if (!doc.load_buffer(flatOdf.data(), flatOdf.size(), pugi::parse_default | pugi::parse_ws_pcdata_single)) return {};
  std::vector<Sheet> sheets;
  std::size_t budget = kMaxSheetAnswerBytes;
  const pugi::xml_node body = doc.child("office:document").child("office:body").child("office:spreadsheet");
  for (pugi::xml_node t : body.children("table:table")) {
    if (maxSheets > 0 && sheets.size() >= static_cast<std::size_t>(maxSheets)) break;
    // A sheet's own fields (its name, at most kMaxCellTextBytes, and its size): the sheets past
    // the budget are not sent at all.
    const std::size_t own = kMaxCellTextBytes + 64;
    if (budget < own) break;
    budget -= own;
    ReadSheet(t, sheets.emplace_back(), budget);
  }
  return sheets;
}

std::vector<std::string> OdfPartTexts(std::string_view flatOdf, int maxParts) {
  pugi::xml_document doc;
  if (!doc.load_buffer(flatOdf.data(), flatOdf.size(), pugi::parse_default | pugi::parse_ws_pcdata_single)) return {};
  pugi::xml_node root = doc.child("office:document");
  pugi::xml_node body = root.child("office:body");
  std::vector<std::string> parts;
  auto full = [&] { return maxParts > 0 && parts.size() >= static_cast<std::size_t>(maxParts); };
  if (pugi::xml_node text = body.child("office:text")) {
    BreakStyles styles(root);
    PageWalker walker(styles, maxParts);
    walker.Walk(text);
    return walker.Take();
  }
  if (pugi::xml_node sheet = body.child("office:spreadsheet")) {
    for (pugi::xml_node t : sheet.children("table:table")) {
      if (full()) break;
      parts.push_back(SheetText(t));
    }
    return parts;
  }
  pugi::xml_node slides = body.child("office:presentation");
  if (!slides) slides = body.child("office:drawing");
  for (pugi::xml_node page : slides.children("draw:page")) {
    if (full()) break;
    std::string text;
    BlockText(page, text);
    parts.push_back(std::move(text));
  }
  return parts;
}

}  // namespace quodeck::office
