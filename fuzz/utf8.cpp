// The UTF-8 checks and conversions run on file names and parameters a client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* first = input.data();
  const char* last = first + input.size();

  const char* bad = FindInvalidUTF8(first, last);
  if (bad < first || bad > last) std::abort();
  IsValidUTF8(input.c_str());
  Utf8ToWide(input.c_str());

  // A multi-byte sequence never becomes a path character.
  const std::string single = Utf8ToSingleByte(input.c_str());
  const std::size_t ascii = std::strlen(input.c_str());
  std::size_t plain = 0;
  for (std::size_t i = 0; i < ascii; ++i) plain += (input[i] == '.' || input[i] == '/' || input[i] == '\\');
  std::size_t made = 0;
  for (char c : single) made += (c == '.' || c == '/' || c == '\\');
  if (made > plain) std::abort();
  return 0;
}
