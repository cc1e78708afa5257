#include "components/engines/text/PageWriter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/PageEscape.h"
#include "common/TextHelpers.h"

namespace quodeck::textengine {

namespace {

constexpr std::size_t kSmallestPage = 16;
constexpr std::string_view kDefaultBackground = "f3f3f3";
constexpr std::string_view kPageMarkStart = "<!DOCTYPE html>\n<!--qd-text-page ";
constexpr std::string_view kHeadStart = "<HEAD>\n";
constexpr std::string_view kHeadEnd = "</HEAD>";
constexpr std::string_view kContentStart = "<!--qd-text-content-->\n";
constexpr std::string_view kContentEnd = "<!--/qd-text-content-->";

// The pages' own style, beside the background. On the screen a picture is at most as wide as
// the page at zoom 1 and the viewer's zoom (zb_qdViewer.js) scales that bound with it: it sets
// --qd-zoom on the box it zooms, whose percentages are already zoomed, so 100% times the zoom is
// the unzoomed width. A PDF page's box is as wide as its picture, which its words (placed in
// percentages of the box) cover. Printed, the pages' separators start a new sheet, and a
// picture fits one sheet, across and down, so a page is one sheet and no sheet stays blank.
constexpr std::string_view kPageStyle =
    "pre{white-space:pre-wrap;overflow-wrap:anywhere}.qd-nav{text-align:center}li.qd-more{list-style:none}"
    "img{max-width:calc(100% * var(--qd-zoom, 1))}"
    ".qd-pdf-page{position:relative;display:block;width:max-content;max-width:calc(100% * var(--qd-zoom, 1));"
    "color:transparent;line-height:1;white-space:nowrap}"
    ".qd-pdf-page img{display:block;width:100%;max-width:none;height:auto}"
    "@media print{body{margin:0}.qd-nav{display:none}"
    ".qd-page-break{break-after:page;border:0;margin:0;height:0}"
    "img{max-width:100%;max-height:100vh}"
    ".qd-pdf-page{width:fit-content;max-width:100%;break-inside:avoid}"
    ".qd-pdf-page img{width:auto;max-width:100%;max-height:100vh}}";

// The rules only a page of the general engine's tables (a sheet's, a text document's) carries,
// so every other page's bytes stay as they are.
constexpr std::string_view kTableStyle =
    "table.qd-sheet{border-collapse:collapse;margin-bottom:1em}.qd-sheet th,.qd-sheet td{border:1px solid #a0a0a0;"
    "padding:2px 6px;vertical-align:top;text-align:left}.qd-sheet th{background-color:#e4e4e4}"
    ".qd-sheet .qd-num{text-align:right}";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Escaped text with each line end as <br>.
std::string EscapeLines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    out += EscapeHTML(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    out += "<br>";
    pos = end + 1;
  }
  return out;
}

std::string Link(const PageFrame& frame, const std::string& fileName) {
  return EscapeHTML(frame.linkBase + EncodeQueryValue(fileName));
}

std::string Navigation(const PageFrame& frame, std::size_t index, std::size_t count) {
  if (count < 2) return {};
  std::string nav = "<p class=\"qd-nav\">";
  if (index > 1) nav += "<a href=\"" + Link(frame, frame.names.FileName(index - 1)) + "\">&laquo;</a> ";
  nav += std::to_string(index) + " / " + std::to_string(count);
  if (index < count) nav += " <a href=\"" + Link(frame, frame.names.FileName(index + 1)) + "\">&raquo;</a>";
  nav += "</p>\n";
  return nav;
}

// True when `url` holds only characters a plain URL needs (letters, digits and
// "-._~:/?=&%@!$*+,;"): nothing that could end a script string or an attribute, nor start a
// fragment.
bool IsPlainUrl(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) continue;
    if (std::string_view("-._~:/?=&%@!$*+,;").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The page's own place in the document, for the viewer's script.
std::string PageVariables(const PageFrame& frame, std::size_t index, std::size_t count) {
  return "var g_nZBQDPage = " + std::to_string(index) + ", g_nZBQDPages = " + std::to_string(count) +
         ";\nvar g_szZBQDFirstPage = \"" + EscapeJsString(frame.linkBase + EncodeQueryValue(frame.names.FileName(1))) +
         "\";\n";
}

std::string Document(const PageFrame& frame, const std::string& content, std::size_t index, std::size_t count,
                     PageStyle style = PageStyle::Text) {
  const std::string background = IsPageColour(frame.background) ? frame.background : std::string(kDefaultBackground);
  const std::string nav = Navigation(frame, index, count);
  std::string page;
  page.reserve(content.size() + 512);
  page += kPageMarkStart;
  page += std::to_string(index) + " of " + std::to_string(count) + "-->\n<html>\n";
  page += kHeadStart;
  page += "<meta charset=\"utf-8\">\n<title>" + EscapeHTML(frame.title) + "</title>\n";
  page += "<style>body{background-color:#" + background + ";font-family:sans-serif;margin:1em}" + std::string(kPageStyle);
  if (style == PageStyle::Tables) page += kTableStyle;
  page += "</style>\n";
  if (!frame.viewer.script.empty()) {
    page += "<script type=\"text/javascript\">\n" + frame.viewer.variables + PageVariables(frame, index, count) +
            "</script>\n" + frame.viewer.script;
  }
  page += kHeadEnd;
  page += "\n<BODY>\n" + nav;
  page += kContentStart;
  page += content;
  page += kContentEnd;
  page += "\n" + nav + "</BODY>\n</html>\n";
  return page;
}

// A list item's style as the page writes it: 0 (bullets) or one of the <ol> types; a style
// the reader never gives is decimal.
char ListStyleOf(const ListMark& mark) {
  if (mark.style == 0) return 0;
  return std::string_view("1aAiI").find(mark.style) != std::string_view::npos ? mark.style : '1';
}

// The start tag of an ordered list of `style` whose first item is number `first`.
std::string OrderedListTag(char style, std::int32_t first) {
  std::string tag = "<ol";
  if (style != '1') tag += std::string(" type=\"") + style + "\"";
  if (first != 1) tag += " start=\"" + std::to_string(first) + "\"";
  return tag + ">\n";
}

// Where to cut `text` from `offset` so that at most `room` bytes go: after the last line end
// that fits, else at the last character boundary; always at least one whole character.
std::size_t CutPoint(const std::string& text, std::size_t offset, std::size_t room) {
  const std::size_t limit = offset + room;
  if (limit >= text.size()) return text.size();
  const std::size_t newline = text.rfind('\n', limit - 1);
  if (newline != std::string::npos && newline >= offset) return newline + 1;
  std::size_t cut = limit;
  while (cut > offset && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut == offset) {  // room for less than one character: take one all the same
    cut = offset + 1;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return cut;
}

}  // namespace

ViewerHead MakeViewerHead(const ViewerPlace& viewer) {
  std::string product = viewer.productUrl;
  while (!product.empty() && product.back() == '/') product.pop_back();
  if (product.empty() || LinkBase(product).empty() || !IsPlainUrl(product) ||
      product.find_first_of("?&=") != std::string::npos) {
    return {};
  }
  const std::string build = viewer.build.empty() ? "default" : viewer.build;
  const std::string theme = viewer.theme.empty() ? "base" : viewer.theme;
  const char* premium = viewer.premium != 0 ? "1" : "0";
  const std::string engine = std::to_string(viewer.engineId);
  // Zoom is the one optional link the pages act on (rotate, track changes and the comments
  // block need what these engines do not keep).
  std::string menu = product + "/zbmo/menu.html?AB3t54Ne=1&Eng=" + engine + "&bld=" + EncodeQueryValue(build) +
                     "&thm=" + EncodeQueryValue(theme) + "&prexp=" + premium;
  if (viewer.language.size() == 2 && std::isalpha(static_cast<unsigned char>(viewer.language[0])) != 0 &&
      std::isalpha(static_cast<unsigned char>(viewer.language[1])) != 0) {
    menu += "&313=" + viewer.language;
  }
  const bool closeUsable = !LinkBase(viewer.closeUrl).empty() && IsPlainUrl(viewer.closeUrl);
  ViewerHead head;
  head.variables = "var g_szOWABuild = '" + EscapeJsString(build) + "';\nvar g_szOWATheme = '" + EscapeJsString(theme) +
                   "';\nvar g_nOWAPremiumExp = " + premium + ";\nvar g_szZBQDMenu = \"" + menu +
                   "\";\nvar g_szZBQDProduct = \"" + product + "\";\nvar g_szZBQDClose = \"" +
                   (closeUsable ? viewer.closeUrl : std::string()) + "\";\nvar g_nZBQDEngine = " + engine + ";\n";
  head.script = "<script type=\"text/javascript\" src=\"" + product + "/images/zb_qdViewer.js\"></script>\n";
  return head;
}

std::string PageNames::FileName(std::size_t index) const {
  if (index <= 1) return stem + extension;
  return stem + "_" + std::to_string(index) + extension;
}

std::string LinkBase(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return {};
  }
  const bool web = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
  const bool rooted = url.size() >= 1 && url[0] == '/' && (url.size() < 2 || url[1] != '/');
  if (!web && !rooted) return {};
  std::string base(url);
  if (base.back() != '/') base += '/';
  return base;
}

bool SplitIntoPages(const Blocks& blocks, std::size_t pageBytes, std::size_t maxPages, std::vector<Blocks>& pages,
                    std::size_t firstUsed) {
  pageBytes = std::max(pageBytes, kSmallestPage);
  pages.clear();
  Blocks page;
  std::size_t used = std::min(firstUsed, pageBytes);
  auto next = [&]() -> bool {
    if (pages.size() >= maxPages) return false;
    pages.push_back(std::move(page));
    page.clear();
    used = 0;
    return true;
  };
  for (const Block& block : blocks) {
    // A picture is one file name: it counts as one byte and is never cut.
    const std::size_t size = block.kind == BlockKind::Picture ? 1 : std::max<std::size_t>(block.text.size(), 1);
    if (used + size <= pageBytes) {
      page.push_back(block);
      used += size;
      continue;
    }
    if (used > 0 && size <= pageBytes) {
      if (!next()) return false;
      page.push_back(block);
      used = size;
      continue;
    }
    std::size_t offset = 0;
    while (offset < block.text.size()) {
      if (used >= pageBytes && !next()) return false;
      const std::size_t cut = CutPoint(block.text, offset, pageBytes - used);
      Block piece{block.kind, block.level, block.text.substr(offset, cut - offset)};
      piece.list = block.list;
      // The rest of a list item is the same item: no second mark or number.
      if (offset > 0 && block.kind == BlockKind::ListItem) piece.list.continued = true;
      page.push_back(std::move(piece));
      used += cut - offset;
      offset = cut;
      if (offset < block.text.size() && !next()) return false;
    }
  }
  if (!page.empty() || pages.empty()) {
    if (!next()) return false;
  }
  return true;
}

std::string RenderBlocks(const PageFrame& frame, const Blocks& blocks) {
  std::string content;
  bool inList = false;
  char listStyle = 0;        // the open list's: 0 a <ul>, else its <ol>'s type
  std::int32_t counted = 0;  // the number the open <ol> gives its next item unless told
  for (const Block& block : blocks) {
    const char style = block.kind == BlockKind::ListItem ? ListStyleOf(block.list) : 0;
    if (inList && (block.kind != BlockKind::ListItem || style != listStyle)) {
      content += listStyle == 0 ? "</ul>\n" : "</ol>\n";
      inList = false;
    }
    switch (block.kind) {
      case BlockKind::Paragraph:
        content += "<p>" + EscapeLines(block.text) + "</p>\n";
        break;
      case BlockKind::Heading: {
        const std::string level = std::to_string(std::clamp(block.level, 1, 6));
        content += "<h" + level + ">" + EscapeLines(block.text) + "</h" + level + ">\n";
        break;
      }
      case BlockKind::ListItem: {
        const ListMark& mark = block.list;
        if (!inList) {
          content += style == 0 ? "<ul>\n" : OrderedListTag(style, mark.number);
          inList = true;
          listStyle = style;
          counted = mark.number;
        }
        content += "<li";
        if (mark.continued) content += " class=\"qd-more\"";
        // An item the list's counting would not give its number says it (a gap, a value of its
        // own), and so does the rest of an item, which must not count a second time.
        if (style != 0 && (mark.continued || mark.number != counted)) {
          content += " value=\"" + std::to_string(mark.number) + "\"";
        }
        content += ">" + EscapeLines(block.text) + "</li>\n";
        if (style != 0) counted = mark.number < std::numeric_limits<std::int32_t>::max() ? mark.number + 1 : mark.number;
        break;
      }
      case BlockKind::Preformatted:
        content += "<pre>" + EscapeHTML(block.text) + "</pre>\n";
        break;
      case BlockKind::Rule:
        content += "<hr>\n";
        break;
      case BlockKind::Picture:
        content += "<p class=\"qd-picture\"><img src=\"" + Link(frame, block.text) + "\" alt=\"\"></p>\n";
        break;
      case BlockKind::Table:
        for (const TableRow& row : block.table.rows) {
          std::string line;
          for (const TableCell& cell : row.cells) {
            if (!line.empty()) line += " | ";
            line += cell.text;
          }
          content += "<p>" + EscapeLines(line) + "</p>\n";
        }
        break;
    }
  }
  if (inList) content += listStyle == 0 ? "</ul>\n" : "</ol>\n";
  return content;
}

std::string RenderPage(const PageFrame& frame, const Blocks& blocks, std::size_t index, std::size_t count) {
  return Document(frame, RenderBlocks(frame, blocks), index, count);
}

std::string RenderContentPage(const PageFrame& frame, const std::string& content, std::size_t index,
                              std::size_t count, PageStyle style) {
  return Document(frame, content, index, count, style);
}

std::string RenderPicturePage(const PageFrame& frame, const std::string& pictureFile, const std::string& alt) {
  return Document(frame,
                  "<p class=\"qd-picture\"><img src=\"" + Link(frame, pictureFile) + "\" alt=\"" + EscapeHTML(alt) +
                      "\"></p>\n",
                  1, 1);
}

std::string RenderFallbackPage(const PageFrame& frame, const std::string& message, const std::string& link) {
  const auto linkable = [&link] {
    const std::string_view text(link);
    return text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://" ||
           (text.size() > 1 && text[0] == '/' && text[1] != '/');
  };
  std::string_view text(message);
  std::string anchor;
  if (!link.empty() && linkable()) {
    if (text.size() >= link.size() && text.substr(text.size() - link.size()) == link) {
      text.remove_suffix(link.size());
    } else if (!text.empty()) {
      anchor = " ";
    }
    anchor += "<a href=\"" + EscapeHTML(link) + "\">" + EscapeHTML(link) + "</a>";
  }
  return Document(frame, "<p class=\"qd-fallback\">" + EscapeLines(text) + anchor + "</p>\n", 1, 1);
}

bool ParsePage(std::string_view page, PageParts& out) {
  if (page.substr(0, kPageMarkStart.size()) != kPageMarkStart) return false;
  std::string_view rest = page.substr(kPageMarkStart.size());
  auto number = [&rest](std::size_t& value) {
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  };
  PageParts parts;
  if (!number(parts.index) || rest.substr(0, 4) != " of ") return false;
  rest.remove_prefix(4);
  if (!number(parts.count) || rest.substr(0, 3) != "-->") return false;
  if (parts.index == 0 || parts.index > parts.count) return false;
  const std::size_t head = page.find(kHeadStart);
  const std::size_t headEnd = head == std::string_view::npos ? head : page.find(kHeadEnd, head);
  const std::size_t content = page.find(kContentStart);
  const std::size_t contentEnd = content == std::string_view::npos ? content : page.find(kContentEnd, content);
  if (headEnd == std::string_view::npos || contentEnd == std::string_view::npos) return false;
  parts.head = page.substr(head + kHeadStart.size(), headEnd - head - kHeadStart.size());
  parts.content = page.substr(content + kContentStart.size(), contentEnd - content - kContentStart.size());
  out = std::move(parts);
  return true;
}

}  // namespace quodeck::textengine
