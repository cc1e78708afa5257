// Security identifiers: revision, 48-bit identifier authority and up to 15 sub-authorities,
// with the "S-1-5-21-..." text form and the binary form that directories store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::security {

struct Sid {
  std::uint8_t revision = 1;
  std::uint64_t authority = 0;  // 48 bits used
  std::vector<std::uint32_t> subAuthorities;

  static constexpr std::size_t kMaxSubAuthorities = 15;

  // Parses "S-1-<authority>-<sub>..." (case-insensitive "S", decimal or 0x-hex authority).
  // Returns false, leaving `out` untouched, for anything that is not a whole SID text.
  static bool Parse(const std::string& text, Sid& out);
  // Reads the binary layout (revision, count, 6-byte big-endian authority, little-endian subs).
  static bool FromBinary(const std::uint8_t* data, std::size_t size, Sid& out);

  std::string ToString() const;
  std::vector<std::uint8_t> ToBinary() const;

  bool operator==(const Sid& other) const = default;
};

}  // namespace platform::security
