// The text cuts of the criteria evaluation: user-agent tokens, header definitions, blanks.
#include <string>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "filter/settings/CHandleCriteriaSettings.h"

namespace tervalis {

std::string TrimLeadingBlanks(std::string& text) {
  const std::string::size_type first = text.find_first_not_of(" \t");
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

bool ParseHeaderDefinitions(const std::string& text, const std::string& separator,
                            std::vector<HeaderDefinition>& list) {
  std::vector<std::string> pieces;
  if (!SplitString(text, separator, pieces)) return false;
  for (std::string& piece : pieces) {
    HeaderDefinition header;
    std::string whole = piece;
    header.whole = TrimLeadingBlanks(whole);
    const std::string::size_type colon = piece.find(':');
    if (colon != std::string::npos) {
      std::string name = piece.substr(0, colon);
      header.name = TrimLeadingBlanks(name);
      header.value = piece.substr(colon + 1);
      // One blank after the colon is the separator's, unless it is all the value holds.
      if (header.value.size() > 1 && (header.value[0] == ' ' || header.value[0] == '\t')) header.value.erase(0, 1);
    }
    list.push_back(std::move(header));
  }
  return true;
}

bool UserAgentTokens(const std::string& userAgent, std::set<ci_string>& tokens) {
  LogPrint("VerifyCDRCriteria UserAgent %s ", userAgent.c_str());
  std::vector<std::string> pieces;
  const std::string::size_type open = userAgent.find('(');
  if (open == std::string::npos) {
    LogPrint("VerifyCDRCriteria UserAgent doesn't contain () it can be Media Player");
    if (!SplitString(userAgent, " ", pieces)) LogPrint("VerifyCDRCriteria invalid UserAgent no info in strings");
  } else {
    std::string::size_type close = userAgent.find(')', open);
    if (close == std::string::npos) {
      LogPrint("VerifyCDRCriteria invalid UserAgent no )");
      return false;
    }
    if (close + 1 != userAgent.size()) {
      const std::string::size_type closeBlank = userAgent.find(") ", open);
      if (closeBlank == std::string::npos) {
        close = userAgent.rfind(')');
        LogPrint(" VerifyCDRCriteria got a () entry in User Agent IE at %d", static_cast<int>(close));
      } else if (closeBlank != close) {
        close = closeBlank;
        LogPrint(" VerifyCDRCriteria got a () entry in User Agent FF at %d", static_cast<int>(close));
      }
    }
    if (!SplitString(userAgent.substr(open + 1, close - open - 1), ";", pieces))
      LogPrint("VerifyCDRCriteria invalid UserAgent no info in ()");
    if (!SplitString(userAgent.substr(close + 1), " ", pieces))
      LogPrint("VerifyCDRCriteria invalid UserAgent no info in ()");
  }
  for (std::string& piece : pieces) {
    TrimLeadingBlanks(piece);
    if (!piece.empty()) tokens.insert(to_ci_string(piece));
  }
  return !tokens.empty();
}

}  // namespace tervalis
