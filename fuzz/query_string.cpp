// A request's query string as every reader parses it: no crash on any bytes, a name never
// holds "&" or "=", a value never holds "&", and parsing the same text again changes nothing
// (a first value is never replaced).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/QueryString.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  std::map<ci_string, ci_string> params;
  if (!ParseQueryString(query, params)) std::abort();
  for (const auto& [name, value] : params) {
    if (name.find('&') != ci_string::npos || name.find('=') != ci_string::npos) std::abort();
    if (value.find('&') != ci_string::npos) std::abort();
  }
  std::map<ci_string, ci_string> again = params;
  if (!ParseQueryString(query, again) || again != params) std::abort();
  return 0;
}
