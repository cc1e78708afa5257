#include "common/QueryString.h"

#include <string>

#include "common/TextHelpers.h"

bool ParseQueryString(std::string_view query, std::map<ci_string, ci_string>& params) {
  if (query.empty()) return true;
  const std::string text = UnescapeURL(query);
  if (text.empty()) return true;
  return SplitToMap(ci_string(text.c_str(), text.size()), "&", params, SplitNameValue{'=', true});
}
