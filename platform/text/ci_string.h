// Case-insensitive strings: request parameters, header values, user agents, file extensions,
// language tags, queue keys and settings keys are compared without regard to letter case, and
// maps and sets of them are keyed by ci_string.
//
// Folding touches the 26 ASCII letters only, whatever the locale: bytes 0x80-0xFF stand for
// themselves (0xE9 and 0xC9 are two keys). Ordering is that of the lower-cased bytes compared
// as unsigned values, so '_' (0x5F) and '[' (0x5B) sort before every letter, and a key that is
// a prefix of another sorts first. A ci_string keeps its bytes unchanged; only comparison and
// search ignore case.
//
// It lives in platform/, the lowest layer, so that every folder (the host and the platform
// layers included) folds case the same way from this one header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct ci_char_traits : std::char_traits<char> {
  static constexpr unsigned char Upper(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  }
  static constexpr unsigned char Lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
  }

  static constexpr bool eq(char a, char b) { return Upper(a) == Upper(b); }
  // Kept consistent with compare, for algorithms that order by characters.
  static constexpr bool lt(char a, char b) { return Lower(a) < Lower(b); }

  // Sign of the first difference of the lower-cased bytes (unsigned); 0 when the n agree.
  static constexpr int compare(const char* s1, const char* s2, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char a = Lower(s1[i]);
      unsigned char b = Lower(s2[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  }

  // First of the n characters equal to `c` ignoring case, or null (FindEitherByte).
  static constexpr const char* find(const char* s, std::size_t n, const char& c) {
    if (!std::is_constant_evaluated()) return FindEitherByte(s, n, Lower(c), Upper(c));
    const unsigned char want = Upper(c);
    for (std::size_t i = 0; i < n; ++i)
      if (Upper(s[i]) == want) return s + i;
    return nullptr;
  }

  // First of the n bytes that is `a` or `b`, or null; `scanned` (when given) grows by the bytes
  // looked through. Every case-insensitive search of a text starts here, once per candidate
  // position (a search for "pwd" stops at each "p" and "P"), so its cost must follow how far the
  // hit lies, not how much text is left: the first 16 bytes are looked at one by one, then both
  // bytes are looked for with memchr over windows that double from 16 bytes, which costs at most a
  // fixed multiple of the distance to the hit. (A search that looked for one case over all the rest
  // first passed over the rest of an upper-case text again at every candidate.)
  static const char* FindEitherByte(const char* s, std::size_t n, unsigned char a, unsigned char b,
                                    std::size_t* scanned = nullptr) {
    constexpr std::size_t kProbe = 16;
    const std::size_t probe = std::min(n, kProbe);
    for (std::size_t i = 0; i < probe; ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      if (u == a || u == b) {
        if (scanned != nullptr) *scanned += i + 1;
        return s + i;
      }
    }
    if (scanned != nullptr) *scanned += probe;
    std::size_t window = kProbe;
    for (std::size_t at = probe; at < n; at += window, window *= 2) {
      const std::size_t length = std::min(window, n - at);
      const char* first = static_cast<const char*>(std::memchr(s + at, a, length));
      const std::size_t bound = first != nullptr ? static_cast<std::size_t>(first - (s + at)) : length;
      const char* other = a == b ? nullptr : static_cast<const char*>(std::memchr(s + at, b, bound));
      if (scanned != nullptr) *scanned += length + bound;
      if (other != nullptr) return other;
      if (first != nullptr) return first;
    }
    return nullptr;
  }
};

using ci_string_view = std::basic_string_view<char, ci_char_traits>;

// The standard string over ci_char_traits; every member is the standard one except the
// substring compare, which names its fault as the system does: a position beyond the end
// throws std::out_of_range with the text "invalid string position" (the substring itself is
// cut at the end of the string).
class ci_string : public std::basic_string<char, ci_char_traits> {
 public:
  using base = std::basic_string<char, ci_char_traits>;
  using base::base;
  ci_string() = default;
  ci_string(const base& text) : base(text) {}
  ci_string(base&& text) noexcept : base(std::move(text)) {}

  using base::compare;
  int compare(size_type pos, size_type count, const base& text) const {
    return base::compare(Checked(pos, size()), count, text);
  }
  int compare(size_type pos, size_type count, const base& text, size_type textPos, size_type textCount = npos) const {
    return base::compare(Checked(pos, size()), count, text, Checked(textPos, text.size()), textCount);
  }
  int compare(size_type pos, size_type count, const char* text) const {
    return base::compare(Checked(pos, size()), count, text);
  }
  int compare(size_type pos, size_type count, const char* text, size_type textCount) const {
    return base::compare(Checked(pos, size()), count, text, textCount);
  }
  int compare(size_type pos, size_type count, ci_string_view text) const {
    return base::compare(Checked(pos, size()), count, text);
  }
  int compare(size_type pos, size_type count, ci_string_view text, size_type textPos,
              size_type textCount = npos) const {
    return base::compare(Checked(pos, size()), count, text, Checked(textPos, text.size()), textCount);
  }

 private:
  static size_type Checked(size_type pos, size_type length) {
    if (pos > length) throw std::out_of_range("invalid string position");
    return pos;
  }
};

// Conversions copy the bytes.
inline ci_string to_ci_string(std::string_view text) { return ci_string(text.data(), text.size()); }
inline std::string to_std_string(const ci_string& text) { return std::string(text.data(), text.size()); }

inline std::ostream& operator<<(std::ostream& out, const ci_string& text) {
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- Plain 8-bit text compared ignoring case ----
// The one case-insensitive comparison for text that is not a ci_string (header and variable
// names, schemes, "on"/"off" values, file name tails): the same ASCII-only folding as ci_string,
// so a byte 0x80-0xFF matches only itself and no locale takes part. Each compares the whole
// views given (a zero byte inside is a byte like any other).
namespace quodeck {

inline ci_string_view AsCiView(std::string_view text) { return ci_string_view(text.data(), text.size()); }

// Same length and the same bytes, ignoring the case of the 26 ASCII letters.
inline bool EqualsNoCase(std::string_view a, std::string_view b) { return AsCiView(a) == AsCiView(b); }
// `text` begins with `prefix` (an empty prefix always).
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return AsCiView(text).starts_with(AsCiView(prefix));
}
// `text` ends with `suffix` (an empty suffix always).
inline bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return AsCiView(text).ends_with(AsCiView(suffix));
}
// `part` occurs somewhere in `text` (an empty part always).
inline bool ContainsNoCase(std::string_view text, std::string_view part) {
  return AsCiView(text).find(AsCiView(part)) != ci_string_view::npos;
}
// One byte with an ASCII capital made small (LowerAscii) or an ASCII small letter made capital
// (UpperAscii); every other byte as it is.
constexpr char LowerAscii(char c) { return static_cast<char>(ci_char_traits::Lower(c)); }
constexpr char UpperAscii(char c) { return static_cast<char>(ci_char_traits::Upper(c)); }
// A copy with the ASCII capitals made small; every other byte as it is.
inline std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}
// A copy with the ASCII small letters made capital; every other byte as it is.
inline std::string ToUpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

}  // namespace quodeck
