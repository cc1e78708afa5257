/*
 * Converts a Sid between its text, its binary layout and the struct. Both readers build a local
 * Sid and move it to the caller after the whole input has been accepted, so a failure leaves the
 * caller's value as it was. The writers check no limits, so a Sid filled in by hand must keep to
 * revision 1, a 48-bit authority and 15 sub-authorities to be readable again.
 */
#include "platform/security/Sid.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace platform::security {
namespace {

// Reads one dash-delimited number at pos and leaves pos on the next dash or at the end of the
// text. An empty part fails, which is how "S-1-" and "S-1-5-" are refused.
bool ParseNumber(const std::string& text, std::size_t& pos, std::uint64_t max, std::uint64_t& value) {
  std::size_t end = text.find('-', pos);
  if (end == std::string::npos) end = text.size();
  std::string_view part(text.data() + pos, end - pos);
  if (part.empty()) return false;
  int base = 10;
  if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // from_chars stops at the first character it can't use, so the pointer check rejects "12a", and
  // also a bare "0x", which is read as decimal.
  if (ec != std::errc() || ptr != part.data() + part.size() || value > max) return false;
  pos = end;
  return true;
}

}  // namespace

bool Sid::Parse(const std::string& text, Sid& out) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::size_t pos = 2;
  std::uint64_t revision = 0;
  if (!ParseNumber(text, pos, 0xFF, revision) || revision != 1) return false;
  if (pos >= text.size()) return false;
  ++pos;
  Sid sid;
  sid.revision = static_cast<std::uint8_t>(revision);
  if (!ParseNumber(text, pos, 0xFFFFFFFFFFFFull, sid.authority)) return false;
  while (pos < text.size()) {
    ++pos;  // the '-'
    std::uint64_t sub = 0;
    if (!ParseNumber(text, pos, 0xFFFFFFFFull, sub)) return false;
    if (sid.subAuthorities.size() == kMaxSubAuthorities) return false;
    sid.subAuthorities.push_back(static_cast<std::uint32_t>(sub));
  }
  out = std::move(sid);
  return true;
}

bool Sid::FromBinary(const std::uint8_t* data, std::size_t size, Sid& out) {
  if (data == nullptr || size < 8) return false;
  std::size_t count = data[1];
  // The size must match the count exactly: S-1-5-20 has one sub-authority and takes 8 + 4 = 12
  // bytes, with no spare bytes after it.
  if (data[0] != 1 || count > kMaxSubAuthorities || size != 8 + 4 * count) return false;
  Sid sid;
  sid.revision = data[0];
  sid.authority = 0;
  for (int i = 2; i < 8; ++i) sid.authority = (sid.authority << 8) | data[i];
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data + 8 + 4 * i;
    sid.subAuthorities.push_back(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                 (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
  }
  out = std::move(sid);
  return true;
}

std::string Sid::ToString() const {
  std::string text = "S-" + std::to_string(revision) + "-";
  // An authority of 2^32 or more is written as twelve hex digits, so 2^32 gives "0x000100000000",
  // which Parse reads back.
  if (authority >= (1ull << 32)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
    text += buf;
  } else {
    text += std::to_string(authority);
  }
  for (std::uint32_t sub : subAuthorities) text += "-" + std::to_string(sub);
  return text;
}

std::vector<std::uint8_t> Sid::ToBinary() const {
  std::vector<std::uint8_t> bytes;
  bytes.push_back(revision);
  bytes.push_back(static_cast<std::uint8_t>(subAuthorities.size()));
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(authority >> shift));
  for (std::uint32_t sub : subAuthorities) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(sub >> shift));
  }
  return bytes;
}

}  // namespace platform::security
