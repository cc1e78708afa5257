#include "common/TrustedFrontEnds.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/registry/Store.h"

std::vector<IPAddress> ReadTrustedFrontEnds() {
  std::vector<IPAddress> addresses;
  const std::optional<std::string> text =
      platform::registry::GetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey, kTrustedFrontEndsValue);
  if (!text || text->empty()) return addresses;
  std::vector<std::string> pieces;
  SplitString(*text, ";", pieces);
  for (const std::string& piece : pieces) {
    IPAddress address;
    if (ParseIPAddress(piece, address)) {
      addresses.push_back(address);
    } else if (piece.find_first_not_of(" \t") != std::string::npos) {
      LogPrint("TrustedFrontEnds holds %s, which is not an address; skipped", piece.c_str());
    }
  }
  return addresses;
}

bool IsTrustedFrontEnd(const std::string& remoteAddress) {
  IPAddress address;
  if (remoteAddress.empty() || !ParseIPAddress(remoteAddress, address)) return false;
  const std::vector<IPAddress> trusted = ReadTrustedFrontEnds();
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const IPAddress& listed) { return CompareIPAddress(listed, address) == 0; });
}
