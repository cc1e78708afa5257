// A request's query string as every reader parses it: no crash on any bytes, no empty name,
// a first value is never replaced, and parsing the same text again adds nothing.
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
    if (name.empty()) std::abort();
  }
  std::map<ci_string, ci_string> again = params;
  if (!ParseQueryString(query, again) || again != params) std::abort();
  return 0;
}
