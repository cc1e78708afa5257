#include "common/TrustedFrontEnds.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/registry/Store.h"

namespace {

// The list as parsed from one text of the value. The pieces that are not addresses are kept so
// that every reader traces them, as a fresh parse would.
struct ParsedFrontEnds {
  std::string text;
  std::vector<IPAddress> addresses;
  std::vector<std::string> skipped;
};

std::optional<std::string> ReadListText() {
  return platform::registry::GetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                       kTrustedFrontEndsValue);
}

void Parse(const std::string& text, ParsedFrontEnds& parsed) {
  parsed.text = text;
  parsed.addresses.clear();
  parsed.skipped.clear();
  if (text.empty()) return;
  std::vector<std::string> pieces;
  SplitString(text, ";", pieces);
  for (std::string& piece : pieces) {
    IPAddress address;
    if (ParseIPAddress(piece, address)) {
      parsed.addresses.push_back(address);
    } else if (piece.find_first_not_of(" \t") != std::string::npos) {
      parsed.skipped.push_back(std::move(piece));
    }
  }
}

void TraceSkipped(const ParsedFrontEnds& parsed) {
  for (const std::string& piece : parsed.skipped) {
    LogPrint("TrustedFrontEnds holds %s, which is not an address; skipped", piece.c_str());
  }
}

}  // namespace

std::vector<IPAddress> ReadTrustedFrontEnds() {
  ParsedFrontEnds parsed;
  if (const std::optional<std::string> text = ReadListText()) Parse(*text, parsed);
  TraceSkipped(parsed);
  return parsed.addresses;
}

bool IsTrustedFrontEnd(const std::string& remoteAddress) {
  IPAddress address;
  if (remoteAddress.empty() || !ParseIPAddress(remoteAddress, address)) return false;
  // The value is still read on every call (from the registry's memory), so a change counts at
  // once; only its parse is kept, per thread, for as long as the text stays the same.
  thread_local ParsedFrontEnds cached;
  const std::optional<std::string> text = ReadListText();
  static const std::string kNone;
  const std::string& current = text ? *text : kNone;
  if (current != cached.text) Parse(current, cached);
  TraceSkipped(cached);
  return std::any_of(cached.addresses.begin(), cached.addresses.end(),
                     [&](const IPAddress& listed) { return CompareIPAddress(listed, address) == 0; });
}
