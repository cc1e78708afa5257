#include "common/TrustedFrontEnds.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/registry/Registry.h"

namespace {

// The value's text; empty when the key or the value is missing or not a text.
std::string ReadListText() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTrustedFrontEndsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string text;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, kTrustedFrontEndsValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExA(key, kTrustedFrontEndsValue, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      const char* chars = reinterpret_cast<const char*>(data.data());
      text.assign(chars, strnlen(chars, std::min<std::size_t>(size, data.size())));
    }
  }
  RegCloseKey(key);
  return text;
}

}  // namespace

std::vector<IPAddress> ReadTrustedFrontEnds() {
  std::vector<IPAddress> addresses;
  const std::string text = ReadListText();
  if (text.empty()) return addresses;
  std::vector<std::string> pieces;
  SplitString(text, ";", pieces);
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
