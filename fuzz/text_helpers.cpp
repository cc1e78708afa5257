// The text helpers the request intake runs on what a client sends: URL unescaping, the split
// routines (exact and case-insensitive, into lists, sets, maps and name/value maps), the token
// and replacement routines and the number reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TextHelpers.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string separator = fields.Next();
  const std::string text(fields.Rest());

  // Unescaping never makes a text longer.
  if (UnescapeURL(text).size() > text.size()) std::abort();

  std::vector<std::string> pieces;
  SplitString(text, separator, pieces);
  const ci_string ciText = to_ci_string(text);
  const ci_string ciSeparator = to_ci_string(separator);
  std::vector<ci_string> ciPieces;
  SplitString(ciText, ciSeparator, ciPieces);
  std::set<ci_string> unique;
  SplitString(ciText, ciSeparator, unique);
  std::map<ci_string, std::int32_t> actions;
  SplitString(ciText, ciSeparator, actions, 3);
  std::map<ci_string, ci_string> pairs;
  SplitToMap(ciText, ciSeparator, pairs, SplitNameValue{'=', false});
  SplitToMap(ciText, ciSeparator, pairs, SplitNameValue{':', true});
  // No piece holds the separator it was cut at, and none is empty.
  for (const std::string& piece : pieces) {
    if (piece.empty() || (!separator.empty() && piece.find(separator) != std::string::npos)) std::abort();
  }

  const std::string token = GetNextToken<std::char_traits<char>>(text, separator, ";", 0);
  std::string replaced = text;
  ReplaceAll<std::char_traits<char>>(replaced, separator, "[]");
  ci_string between = ciText;
  ReplaceBetween<ci_char_traits>(between, ciSeparator, "&", "x");
  EscapeHTML(text);

  StringToInt(text.c_str());
  StringToInt(separator.c_str());
  return 0;
}
