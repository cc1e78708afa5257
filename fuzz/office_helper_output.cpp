// What the office helper answers (and, for good measure, what it is asked): the client parses
// the helper's frames as untrusted input, since the helper reads hostile documents. A parsed
// record must encode to a frame that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/engines/office/HelperProtocol.h"

namespace protocol = quodeck::office::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (const auto answer = protocol::ParseAnswer(frame)) {
    const std::string encoded = protocol::EncodeAnswer(*answer);
    const auto again = protocol::ParseAnswer(encoded);
    if (!again || protocol::EncodeAnswer(*again) != encoded) std::abort();
    if (again->pageTexts != answer->pageTexts || again->slidePictures != answer->slidePictures ||
        again->htmlFile != answer->htmlFile || again->status != answer->status ||
        again->htmlPageStarts != answer->htmlPageStarts || again->sheets != answer->sheets)
      std::abort();
    for (std::size_t i = 1; i < answer->htmlPageStarts.size(); ++i) {
      if (answer->htmlPageStarts[i - 1] >= answer->htmlPageStarts[i]) std::abort();
    }
  }
  if (const auto request = protocol::ParseRequest(frame)) {
    const std::string encoded = protocol::EncodeRequest(*request);
    const auto again = protocol::ParseRequest(encoded);
    if (!again || protocol::EncodeRequest(*again) != encoded || again->source != request->source ||
        again->password != request->password || again->maxPages != request->maxPages)
      std::abort();
  }
  return 0;
}
