// Values placed into LDAP search filters: escaped so that nothing in them can change the
// filter's shape, SID texts turned into their escaped binary form, and names joined into a
// DN kept to one attribute value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <ldap.h>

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

  // A name joined into a DN stays one attribute value: "CN=<escaped>,O=x" parses back to two
  // RDNs, the first holding exactly the input.
  if (input.find('\0') == std::string::npos) {
    const std::string dn = "CN=" + platform::directory::EscapeDnValue(input) + ",O=x";
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) std::abort();
    int rdns = 0;
    while (parsed[rdns] != nullptr) ++rdns;
    const LDAPAVA* first = parsed[0][0];
    if (rdns != 2 || parsed[0][1] != nullptr ||
        std::string(first->la_value.bv_val, first->la_value.bv_len) != input) {
      std::abort();
    }
    ldap_dnfree(parsed);
  }
  return 0;
}
