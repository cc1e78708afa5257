// Client address ranges of the settings (the direct-access ranges of a settings set, the
// address ranges of a filter criterion), read once at settings load into fixed records so
// that different spellings of one address compare equal.
//
// Addresses are parsed with inet_pton: IPv4 in dotted-quad form, IPv6 in any form it takes.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is read as the IPv4 address a.b.c.d, so it
// compares with IPv4 ranges. A range contains an address when all three are of one family
// and start <= address <= end as whole addresses. A malformed range (an end that does not
// parse, ends of different families, or start after end) is traced and marked not valid;
// callers skip it, and a criterion whose ranges were all skipped matches no address.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/text/ci_string.h"

struct IPAddress {
  std::int32_t groups[8] = {};  // IPv4: the four octets, then zeros; IPv6: the eight 16-bit groups
  bool isIPv4 = false;

  bool operator==(const IPAddress& other) const = default;
};

struct IPRange {
  IPAddress from;
  IPAddress to;
  bool valid = false;  // both ends parsed, one family, from <= to

  // True when the range is valid and holds `address` (same family, from <= address <= to).
  bool Contains(const IPAddress& address) const;
};

// Reads `text` (blanks around it ignored) into `address` and rewrites `text` in its canonical
// form. A text that is not an address is traced ("IP not in IPv4 ot IPV6 format %s") and
// leaves both as they were; the result tells which happened.
bool NormalizeIPAddress(ci_string& text, IPAddress& address);

// Both ends zeroed, then read; a malformed range is traced and comes back with valid false.
IPRange NormalizeIPRange(const std::pair<ci_string, ci_string>& ends);

// Reads an address the web server reports (REMOTE_ADDR and the like); false when malformed.
bool ParseIPAddress(const std::string& text, IPAddress& address);

// -1, 0 or 1; addresses of different families compare by family (IPv4 first).
int CompareIPAddress(const IPAddress& a, const IPAddress& b);
