/*
 * Judges a host text by its form alone, without looking it up. IsValidHostValue splits off the
 * port, IsValidHostName sends a bracketed name to the IPv6 check and any other to the DNS check,
 * and inet_pton has the last word on numeric addresses.
 */
#include "common/HostValue.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIPv6Literal(std::string_view inside) {
  // Only hexadecimal digits, ":" and "." (an embedded IPv4 tail): no zone, no blanks.
  if (inside.empty() || inside.size() > INET6_ADDRSTRLEN) return false;
  for (const char c : inside) {
    const bool ok = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  in6_addr address{};
  // The copy adds the terminator a view lacks. The loop has already refused zero bytes, so
  // inet_pton sees the whole text and not just its start.
  return inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

bool IsDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return false;
  bool digitsOnly = true;
  std::size_t start = 0;
  // `<=` gives the empty label after a final dot its own turn: "a.." loses one dot above, then
  // fails here at start 2. After a last label that is not empty, start is size + 1 and the loop
  // ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!IsLetterOrDigit(c) && c != '-') return false;
      digitsOnly = digitsOnly && IsDigit(c);
    }
    start = end + 1;
  }
  // One letter or hyphen anywhere makes it a name, so "1a.2" passes here while "1.2.3" goes on and
  // fails as an address.
  if (!digitsOnly) return true;
  // A name of digits and dots is an address to every resolver: it must be a proper one.
  in_addr address{};
  return inet_pton(AF_INET, std::string(name).c_str(), &address) == 1;
}

}  // namespace

bool IsValidHostName(std::string_view name) {
  if (!name.empty() && name.front() == '[') {
    return name.size() > 2 && name.back() == ']' && IsIPv6Literal(name.substr(1, name.size() - 2));
  }
  return IsDnsName(name);
}

bool IsValidHostPort(std::string_view port) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsValidHostValue(std::string_view value) {
  std::size_t nameEnd = value.size();
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    nameEnd = close + 1;
  } else {
    // An IPv6 address without brackets is cut at its first colon, so "::1" leaves an empty name
    // and is refused.
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) nameEnd = colon;
  }
  if (!IsValidHostName(value.substr(0, nameEnd))) return false;
  if (nameEnd == value.size()) return true;
  // For "[::1]:8080" nameEnd is 5, the colon, and "8080" is the port. "host:" fails on its empty
  // port.
  return value[nameEnd] == ':' && IsValidHostPort(value.substr(nameEnd + 1));
}
