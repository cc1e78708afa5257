// Base64 decoding of what clients and the directory hand in (common's decoder), and its
// round trip: what Encode64 makes, Decode64 reads back unchanged up to the first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string decoded = input;
  Decode64(decoded);
  ci_string ciDecoded = to_ci_string(input);
  Decode64(ciDecoded);
  if (to_std_string(ciDecoded) != decoded) std::abort();

  std::string encoded = input;
  Encode64(encoded);
  std::string back = encoded;
  Decode64(back);
  if (back != input.substr(0, input.find('\0'))) std::abort();
  return 0;
}
