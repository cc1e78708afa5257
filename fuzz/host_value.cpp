// The Host value check: whatever a client writes in its Host header, a value that passes holds
// nothing that could move an address built from it elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/HostValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool valid = IsValidHostValue(value);
  const bool name = IsValidHostName(value);
  IsValidHostPort(value);
  if (name && !valid) std::abort();  // a name alone is a whole value
  if (valid) {
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
        std::abort();
      }
    }
  }
  return 0;
}
