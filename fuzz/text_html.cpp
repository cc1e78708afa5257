// The text engine's HTML reader and page writer on any input: the pages hold only the engine's
// own tags around escaped text, and read back as the engine's pages; the picture references the
// reader hands out on request stay bounded; list items carry marks only a list gives, and each
// is one <li> of a list opened and closed on its page.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/text/HtmlReader.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextDecode.h"

namespace {

using namespace quodeck::textengine;

// Past `prefix` at `at` when `text` holds it there.
bool Take(std::string_view text, std::size_t& at, std::string_view prefix) {
  if (text.substr(at, prefix.size()) != prefix) return false;
  at += prefix.size();
  return true;
}

// Past ` name="<integer>"` at `at` when `text` holds one there.
bool TakeNumber(std::string_view text, std::size_t& at, std::string_view name) {
  std::size_t p = at;
  if (!Take(text, p, " ") || !Take(text, p, name) || !Take(text, p, "=\"")) return false;
  Take(text, p, "-");
  const std::size_t digits = p;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) != 0) ++p;
  if (p == digits || !Take(text, p, "\"")) return false;
  at = p;
  return true;
}

// The length of the engine's own tag at the start of `rest` (just after its "<"), or 0: the
// plain tags, and the lists' with their own attributes (<ol type start>, <li class value>).
std::size_t OwnTag(std::string_view rest) {
  static const std::string_view kPlain[] = {"p>",  "/p>",  "ul>",  "/ul>", "/ol>", "/li>", "pre>", "/pre>",
                                            "hr>", "br>",  "h1>",  "/h1>", "h2>",  "/h2>", "h3>",  "/h3>",
                                            "h4>", "/h4>", "h5>",  "/h5>", "h6>",  "/h6>"};
  for (const std::string_view tag : kPlain) {
    if (rest.substr(0, tag.size()) == tag) return tag.size();
  }
  std::size_t at = 0;
  if (Take(rest, at, "ol")) {
    if (Take(rest, at, " type=\"")) {
      if (at >= rest.size() || std::string_view("aAiI").find(rest[at]) == std::string_view::npos) return 0;
      ++at;
      if (!Take(rest, at, "\"")) return 0;
    }
    TakeNumber(rest, at, "start");
    return Take(rest, at, ">") ? at : 0;
  }
  if (Take(rest, at, "li")) {
    Take(rest, at, " class=\"qd-more\"");
    TakeNumber(rest, at, "value");
    return Take(rest, at, ">") ? at : 0;
  }
  return 0;
}

// Every "<" of a content section opens or closes one of the engine's own tags, and quotes
// stand only in their attributes.
bool OnlyOwnTags(std::string_view content) {
  for (std::size_t at = 0; at < content.size();) {
    if (content[at] == '"' || content[at] == '\'') return false;
    if (content[at] != '<') {
      ++at;
      continue;
    }
    const std::size_t length = OwnTag(content.substr(at + 1));
    if (length == 0) return false;
    at += 1 + length;
  }
  return true;
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = DecodeText(std::string_view(reinterpret_cast<const char*>(data), size));
  const HtmlDocument document = ReadHtml(decoded.utf8);
  if (document.title.size() > 256) std::abort();
  // With pictures kept, the only new blocks are picture references, each bounded and trimmed;
  // without, there are none.
  HtmlReadOptions keep;
  keep.keepPictures = true;
  for (const Block& block : ReadHtml(decoded.utf8, keep).blocks) {
    if (block.kind != BlockKind::Picture) continue;
    if (block.text.empty() || block.text.size() > 4096 || block.text.front() == ' ' || block.text.back() == ' ') {
      std::abort();
    }
  }
  for (const Block& block : document.blocks) {
    if (block.kind == BlockKind::Picture) std::abort();
    // Only a list item has a mark: bulleted (no number) or numbered in one of the list types.
    if (block.kind != BlockKind::ListItem && block.list != ListMark{}) std::abort();
    if (block.list.style == 0 ? block.list.number != 0
                              : std::string_view("1aAiI").find(block.list.style) == std::string_view::npos) {
      std::abort();
    }
  }
  if (document.lists.open.size() > 64) std::abort();
  std::vector<Blocks> pages;
  if (!SplitIntoPages(document.blocks, 64, 1u << 20, pages)) std::abort();
  PageFrame frame;
  frame.title = document.title;
  frame.names = {"page", ".htm"};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string page = RenderPage(frame, pages[i], i + 1, pages.size());
    PageParts parts;
    if (!ParsePage(page, parts) || parts.index != i + 1 || parts.count != pages.size()) std::abort();
    if (!OnlyOwnTags(parts.content)) std::abort();
    // One <li> per list item of the page, inside lists the page opens and closes.
    std::size_t items = 0;
    for (const Block& block : pages[i]) items += block.kind == BlockKind::ListItem ? 1 : 0;
    if (Count(parts.content, "<li") != items || Count(parts.content, "</li>") != items ||
        Count(parts.content, "<ol") + Count(parts.content, "<ul>") !=
            Count(parts.content, "</ol>") + Count(parts.content, "</ul>")) {
      std::abort();
    }
    // The handler cuts a page at its first "</BODY>": there is only the engine's own.
    if (page.find("</BODY>") != page.rfind("</BODY>")) std::abort();
  }
  return 0;
}
