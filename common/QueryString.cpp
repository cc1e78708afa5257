/*
 * Turns a query into a map through one decode and one split, then answers lookups with find, so
 * asking for an absent name never inserts it.
 */
#include "common/QueryString.h"

#include <string>

#include "common/TextHelpers.h"

bool ParseQueryString(std::string_view query, std::map<ci_string, ci_string>& params) {
  if (query.empty()) return true;
  const std::string text = UnescapeURL(query);
  if (text.empty()) return true;
  // The explicit size keeps text after a decoded %00.
  return SplitToMap(ci_string(text.c_str(), text.size()), "&", params, SplitNameValue{'=', true});
}

bool FindParam(const std::map<ci_string, ci_string>& params, const ci_string& name, ci_string& value) {
  const auto found = params.find(name);
  if (found == params.end()) return false;
  value = found->second;
  return true;
}

bool FindParamInt(const std::map<ci_string, ci_string>& params, const ci_string& name, std::int32_t& value) {
  const auto found = params.find(name);
  if (found == params.end()) return false;
  // The view is built by hand because ci_string's traits differ from std::string_view's.
  value = SaturatingToInt(std::string_view(found->second.data(), found->second.size()));
  return true;
}
