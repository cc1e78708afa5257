// The flat-ODF reader of the office helper on any input: the helper reads back what the office
// suite saved of a hostile document, so that XML may nest or break anything. Texts asked with an
// amount are the first texts of the whole, and a cut document reads back without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/OdfText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> all = quodeck::office::OdfPartTexts(xml, 0);
  for (int maxParts = 1; maxParts <= 2; ++maxParts) {
    const std::vector<std::string> first = quodeck::office::OdfPartTexts(xml, maxParts);
    if (first.size() > static_cast<std::size_t>(maxParts)) std::abort();
    if (first.size() > all.size()) std::abort();
    for (std::size_t i = 0; i < first.size(); ++i)
      if (first[i] != all[i]) std::abort();
    const std::string cut = quodeck::office::OdfCutAfter(xml, maxParts);
    if (!cut.empty()) (void)quodeck::office::OdfPartTexts(cut, 0);
  }
  return 0;
}
