// The text engine's HTML reader and page writer on any input: the pages hold only the engine's
// own tags around escaped text, and read back as the engine's pages; the picture references the
// reader hands out on request stay bounded.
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

// Every "<" of a content section opens or closes one of the engine's own tags.
bool OnlyOwnTags(std::string_view content) {
  static const std::string_view kTags[] = {"p>",   "/p>",   "ul>",  "/ul>", "li>",  "/li>", "pre>", "/pre>",
                                           "hr>",  "br>",   "h1>",  "/h1>", "h2>",  "/h2>", "h3>",  "/h3>",
                                           "h4>",  "/h4>",  "h5>",  "/h5>", "h6>",  "/h6>"};
  for (std::size_t at = content.find('<'); at != std::string_view::npos; at = content.find('<', at + 1)) {
    const std::string_view rest = content.substr(at + 1);
    bool known = false;
    for (const std::string_view tag : kTags) known = known || rest.substr(0, tag.size()) == tag;
    if (!known) return false;
  }
  return content.find('"') == std::string_view::npos && content.find('\'') == std::string_view::npos;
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
  }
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
    // The handler cuts a page at its first "</BODY>": there is only the engine's own.
    if (page.find("</BODY>") != page.rfind("</BODY>")) std::abort();
  }
  return 0;
}
