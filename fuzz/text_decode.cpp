// The text engine's decoding of a document's bytes (UTF-8, UTF-16 with a mark, Windows-1252):
// whatever comes in, what goes out is well-formed UTF-8 with no control character but tab and
// line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/Utf8.h"
#include "components/engines/text/TextDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = quodeck::textengine::DecodeText(bytes);
  const std::string& text = decoded.utf8;
  if (FindInvalidUTF8(text.data(), text.data() + text.size()) != text.data() + text.size()) std::abort();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t' && u != '\n') || u == 0x7F) std::abort();
  }
  // C1 controls (U+0080-U+009F: C2 80 to C2 9F) never survive.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) std::abort();
  }
  return 0;
}
