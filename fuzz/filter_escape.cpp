// Values placed into LDAP search filters: escaped so that nothing in them can change the
// filter's shape, and SID texts turned into their escaped binary form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/directory/FilterEscape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string escaped = platform::directory::EscapeFilterValue(input);
  for (char c : escaped) {
    if (c == '*' || c == '(' || c == ')' || c == '\0') std::abort();
  }
  const std::string bytes = platform::directory::EscapeFilterBytes(std::vector<std::uint8_t>(data, data + size));
  if (bytes.size() != 3 * size) std::abort();
  std::string sid;
  platform::directory::SidFilterValue(input, sid);
  return 0;
}
