// The shape check of document URLs taken from a viewer request (Base64 of the client's URL,
// decoded): any text, of any length, is judged without a crash, the same way twice, and a
// text it accepts is refused once "/.." is added to it (when no query hides the addition).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extension/commands/Canonicalize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const bool accepted = quodeck::extension::Canonicalize(url);
  if (accepted != quodeck::extension::Canonicalize(url)) std::abort();
  if (accepted && url.find('?') == std::string::npos && quodeck::extension::Canonicalize(url + "/..")) std::abort();
  return 0;
}
