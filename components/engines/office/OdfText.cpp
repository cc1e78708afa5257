#include "components/engines/office/OdfText.h"

#include <pugixml.hpp>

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
