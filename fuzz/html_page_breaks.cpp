// The office helper's search of its HTML export for page breaks, on any bytes (the export's
// text and attribute values come from a hostile document). The offsets found increase, lie
// inside the input (never at 0), are at most the limit, and each is the "<" of a tag or just
// after the ">" of an end tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "components/engines/office/HtmlPageBreaks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint64_t> starts = quodeck::office::HtmlPageStarts(html);
  if (starts.size() > quodeck::office::kMaxHtmlPageStarts) std::abort();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t at = starts[i];
    if (at == 0 || at >= size || (i > 0 && starts[i - 1] >= at)) std::abort();
    if (html[at] != '<' && html[at - 1] != '>') std::abort();
  }
  return 0;
}
