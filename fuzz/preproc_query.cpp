// The query split of pre-processing over an arbitrary QUERY_STRING: the whole text is
// %XX-decoded, then split at "&" and "="; an escaped "&" therefore splits a value. Whatever the
// text holds, every stored name and value is a piece of the decoded text, there are no more
// parameters than pieces, and an empty query stores nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/TextHelpers.h"
#include "filter/pipeline/CPreProcNotification.h"
#include "filter/pipeline/SwRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CPreProcNotification notification(nullptr);
  const std::string query(reinterpret_cast<const char*>(data), size);
  CHeadersAndIISVariables variables;
  if (!tervalis::SetVariable(variables, "QUERY_STRING", query)) std::abort();

  const bool parsed = notification.ParseQueryString(variables);
  const std::string decoded = UnescapeURL(query);
  std::size_t pieces = 1;
  for (char c : decoded) pieces += c == '&' ? 1 : 0;
  if (query.empty() && (!parsed || variables.m_QueryParameters.Size() != 0)) std::abort();
  if (variables.m_QueryParameters.Size() > pieces) std::abort();
  variables.m_QueryParameters.ForEach([&](std::string_view name, std::string_view value) {
    if (decoded.find(name) == std::string::npos) std::abort();
    if (!value.empty() && decoded.find(value) == std::string::npos) std::abort();
    if (name.find('&') != std::string_view::npos || value.find('&') != std::string_view::npos) std::abort();
    // Names compare ignoring case: the map finds what it holds.
    if (variables.FindQueryParameter(name) == nullptr) std::abort();
    return true;
  });
  return 0;
}
