#include "common/TrustedFrontEnds.h"

#include <algorithm>
#include <memory>
#include <mutex>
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
  // once; only its parse is kept, for as long as the text stays the same. Shared by the process,
  // not per thread: a thread-local with a destructor would keep the module from unloading.
  static std::mutex mutex;
  static std::shared_ptr<const ParsedFrontEnds> cached;
  const std::optional<std::string> text = ReadListText();
  static const std::string kNone;
  const std::string& current = text ? *text : kNone;
  std::shared_ptr<const ParsedFrontEnds> parsed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && cached->text == current) parsed = cached;
  }
  if (!parsed) {
    auto fresh = std::make_shared<ParsedFrontEnds>();
    Parse(current, *fresh);
    parsed = fresh;
    std::lock_guard<std::mutex> lock(mutex);
    cached = parsed;
  }
  TraceSkipped(*parsed);
  return std::any_of(parsed->addresses.begin(), parsed->addresses.end(),
                     [&](const IPAddress& listed) { return CompareIPAddress(listed, address) == 0; });
}
