/*
 * Turns address texts into fixed number records and compares those, so spelling does not matter.
 * Parse does the reading for ParseIPAddress and NormalizeIPAddress; NormalizeIPRange reads both
 * ends through the latter and sets the `valid` flag that IPRange::Contains tests first.
 */
#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/Log.h"

namespace {

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::string::size_type first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  std::string::size_type last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Works on local values and writes the two outputs only once inet_pton has accepted the text, so a
// failed call leaves `address` untouched.
bool Parse(const std::string& raw, IPAddress& address, std::string& canonical) {
  std::string text = Trimmed(raw);
  IPAddress parsed;
  if (text.find(':') != std::string::npos) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      parsed.isIPv4 = true;
      // The last four of the 16 bytes hold the IPv4 address; groups 4 to 7 keep their zeros, as in
      // the plain IPv4 case, so both compare equal.
      for (int i = 0; i < 4; ++i) parsed.groups[i] = v6.s6_addr[12 + i];
      char out[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof(out));
      canonical = out;
    } else {
      parsed.isIPv4 = false;
      // The bytes come high one first: 0x20 and 0x01 give 0x2001.
      for (int i = 0; i < 8; ++i) parsed.groups[i] = (v6.s6_addr[2 * i] << 8) | v6.s6_addr[2 * i + 1];
      char out[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &v6, out, sizeof(out));
      canonical = out;
    }
  } else if (text.find('.') != std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    // s_addr is in network order, so its bytes in memory are the octets as written, whatever the
    // host's byte order.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    parsed.isIPv4 = true;
    for (int i = 0; i < 4; ++i) parsed.groups[i] = bytes[i];
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, out, sizeof(out));
    canonical = out;
  } else {
    return false;
  }
  address = parsed;
  return true;
}

}  // namespace

int CompareIPAddress(const IPAddress& a, const IPAddress& b) {
  if (a.isIPv4 != b.isIPv4) return a.isIPv4 ? -1 : 1;
  for (int i = 0; i < 8; ++i) {
    if (a.groups[i] != b.groups[i]) return a.groups[i] < b.groups[i] ? -1 : 1;
  }
  return 0;
}

bool IPRange::Contains(const IPAddress& address) const {
  if (!valid) return false;
  if (address.isIPv4 != from.isIPv4 || address.isIPv4 != to.isIPv4) return false;
  return CompareIPAddress(from, address) <= 0 && CompareIPAddress(address, to) <= 0;
}

bool ParseIPAddress(const std::string& text, IPAddress& address) {
  std::string canonical;
  return Parse(text, address, canonical);
}

bool NormalizeIPAddress(ci_string& text, IPAddress& address) {
  std::string plain(text.data(), text.size());
  std::string canonical;
  if (!Parse(plain, address, canonical)) {
    LogPrint("IP not in IPv4 ot IPV6 format %s", plain.c_str());
    return false;
  }
  text.assign(canonical.data(), canonical.size());
  return true;
}

IPRange NormalizeIPRange(const std::pair<ci_string, ci_string>& ends) {
  IPRange range;
  ci_string from = ends.first;
  ci_string to = ends.second;
  // Both ends are read before the results are joined, so two bad ends are both traced. The copies
  // are rewritten, which leaves `ends` with the original spelling for the trace below.
  bool fromOk = NormalizeIPAddress(from, range.from);
  bool toOk = NormalizeIPAddress(to, range.to);
  range.valid = fromOk && toOk && range.from.isIPv4 == range.to.isIPv4 &&
                CompareIPAddress(range.from, range.to) <= 0;
  if (!range.valid) {
    LogPrint("IP range %s - %s is malformed and is skipped", std::string(ends.first.data(), ends.first.size()).c_str(),
             std::string(ends.second.data(), ends.second.size()).c_str());
  }
  return range;
}
