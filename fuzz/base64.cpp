// Base64 decoding of what clients, the directory and the EWS server hand in (common's decoder,
// in both of its modes, and the in-place form the request intake uses), and the round trips:
// what Encode64 makes, DecodeBase64 reads back exactly, and Decode64 up to the first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string skipped;
  if (!DecodeBase64(input, skipped, Base64Others::Skip)) std::abort();
  std::string refused = "left";
  if (DecodeBase64(input, refused, Base64Others::Refuse)) {
    // Accepting the text means nothing in it was passed over that Skip would have read.
    if (refused != skipped) std::abort();
  } else if (!refused.empty()) {
    std::abort();
  }

  std::string decoded = input;
  Decode64(decoded);
  ci_string ciDecoded = to_ci_string(input);
  Decode64(ciDecoded);
  if (to_std_string(ciDecoded) != decoded) std::abort();

  std::string encoded = input;
  Encode64(encoded);
  std::string exact;
  if (!DecodeBase64(encoded, exact, Base64Others::Refuse) || exact != input) std::abort();
  std::string back = encoded;
  Decode64(back);
  if (back != input.substr(0, input.find('\0'))) std::abort();
  return 0;
}
