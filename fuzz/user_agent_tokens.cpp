// The User-Agent of a request cut into the tokens the filter's criteria are matched by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "filter/settings/CHandleCriteriaSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string agent(reinterpret_cast<const char*>(data), size);
  std::set<ci_string> tokens;
  const bool found = tervalis::UserAgentTokens(agent, tokens);
  if (found == tokens.empty()) std::abort();
  for (const ci_string& token : tokens) {
    // Every token is a non-empty piece of the agent, without leading blanks.
    if (token.empty() || token[0] == ' ' || token[0] == '\t') std::abort();
    if (agent.find(std::string(token.data(), token.size())) == std::string::npos) std::abort();
  }
  return 0;
}
