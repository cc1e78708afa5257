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

void InlineText(const pugi::xml_node& node, std::string& out);

// Adds the text of one inline node: text, spaces, tabs, line breaks, spans and links.
void InlineNode(const pugi::xml_node& c, std::string& out) {
  if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
    out += c.value();
  } else if (c.type() == pugi::node_element && !Skipped(c)) {
    if (Is(c, "text:s")) {
      int n = c.attribute("text:c").as_int(1);
      out.append(static_cast<std::size_t>(n < 1 ? 1 : (n > 1000 ? 1000 : n)), ' ');
    } else if (Is(c, "text:tab")) {
      out += '\t';
    } else if (Is(c, "text:line-break")) {
      out += '\n';
    } else if (!Is(c, "text:soft-page-break")) {
      InlineText(c, out);
    }
  }
}

void InlineText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) InlineNode(c, out);
}

// Page walk of a text document.
class PageWalker {
 public:
  PageWalker(const BreakStyles& styles, int maxParts) : styles_(styles), max_(maxParts) { pages_.emplace_back(); }

  void Walk(const pugi::xml_node& node) {
    for (pugi::xml_node c : node.children()) {
      if (c.type() != pugi::node_element || Skipped(c)) continue;
      if (Is(c, "text:soft-page-break")) {
        Break();
      } else if (Is(c, "text:p") || Is(c, "text:h")) {
        Paragraph(c);
      } else {
        Walk(c);
      }
    }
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

void BlockText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element || Skipped(c)) continue;
    if (Is(c, "text:p") || Is(c, "text:h")) {
      std::string line;
      InlineText(c, line);
      if (line.empty()) continue;
      if (!out.empty()) out += '\n';
      out += line;
    } else {
      BlockText(c, out);
    }
  }
}

std::string SheetText(const pugi::xml_node& table) {
  std::string out;
  std::string pendingRows;
  for (pugi::xpath_node xr : table.select_nodes(".//table:table-row")) {
    std::string row, pendingCells;
    for (pugi::xml_node cell : xr.node().children()) {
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

// Removes `from` and every sibling after it.
void RemoveFrom(pugi::xml_node from) {
  while (from) {
    pugi::xml_node next = from.next_sibling();
    from.parent().remove_child(from);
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
    const std::size_t inner = c.select_nodes(".//text:soft-page-break").size();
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
          sheets.remove_child(t);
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
