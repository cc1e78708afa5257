/*
 * Answers whether an address belongs to this machine and which addresses a host name has. Text and
 * socket addresses are both reduced to Raw first, so comparison works on bytes and does not depend
 * on spelling. IsOwnAddress compares Raw values against the interface list, while
 * ResolveHostAddresses turns them back into text and removes duplicates there. Both read the
 * system afresh on each call that needs it and cache nothing.
 */
#include "platform/win32/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::win32 {

namespace {

// One address, IPv4-mapped IPv6 folded to IPv4, so that both spellings compare equal.
struct Raw {
  int family = AF_UNSPEC;
  // Network byte order; IPv4 uses the first four bytes and leaves the rest zero.
  unsigned char bytes[16] = {};

  bool operator==(const Raw& other) const {
    const std::size_t n = family == AF_INET ? 4 : 16;
    return family == other.family && std::memcmp(bytes, other.bytes, n) == 0;
  }
};

Raw FromV6(const in6_addr& v6) {
  Raw raw;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    raw.family = AF_INET;
    std::memcpy(raw.bytes, &v6.s6_addr[12], 4);
  } else {
    raw.family = AF_INET6;
    std::memcpy(raw.bytes, v6.s6_addr, 16);
  }
  return raw;
}

bool FromSockaddr(const sockaddr* sa, Raw& raw) {
  // getifaddrs lists interfaces without an address too, with a null pointer here.
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    raw.family = AF_INET;
    std::memcpy(raw.bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    raw = FromV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return true;
  }
  return false;
}

// Strictly numeric: host names and bracketed IPv6 text fail both parses, and raw is then left as
// it was.
bool FromText(const std::string& text, Raw& raw) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    raw.family = AF_INET;
    std::memcpy(raw.bytes, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    raw = FromV6(v6);
    return true;
  }
  return false;
}

std::string ToText(const Raw& raw) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(raw.family, raw.bytes, text, sizeof text);
  return text;
}

bool IsLoopback(const Raw& raw) {
  if (raw.family == AF_INET) return raw.bytes[0] == 127 && raw.bytes[1] == 0 && raw.bytes[2] == 0 && raw.bytes[3] == 1;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(raw.bytes, kV6Loopback, 16) == 0;
}

}  // namespace

bool IsOwnAddress(const std::string& address) {
  Raw wanted;
  if (!FromText(address, wanted)) return false;
  // Decided before the interfaces are read, so loopback counts as own even if getifaddrs fails.
  if (IsLoopback(wanted)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  // The loop ends at the first match instead of returning, so that the list is still freed.
  for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    Raw raw;
    own = FromSockaddr(entry->ifa_addr, raw) && raw == wanted;
  }
  ::freeifaddrs(list);
  return own;
}

bool ResolveHostAddresses(const std::string& host, std::vector<std::string>& addresses) {
  addresses.clear();
  if (host.empty()) return false;
  Raw literal;
  if (FromText(host, literal)) {
    addresses.push_back(ToText(literal));
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    Raw raw;
    if (!FromSockaddr(entry->ai_addr, raw)) continue;
    std::string text = ToText(raw);
    // A linear search keeps the resolver's order; an IPv4 address and its mapped IPv6 form give
    // the same text and are entered once.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(result);
  return !addresses.empty();
}

}  // namespace platform::win32
