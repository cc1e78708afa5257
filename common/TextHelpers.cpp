/*
 * Splits, unescapes, escapes and converts 8-bit text without keeping state between calls. The
 * splitters pass the pieces that SplitPieces finds to a callback, which inserts them into the
 * caller's set or map; the container is not cleared first, so several texts can be gathered into
 * one. Both escape functions run through EscapeMarkup and differ in how they treat quotes and zero
 * bytes.
 */
#include "common/TextHelpers.h"
#include "platform/win32/Hex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

bool SplitString(const ci_string& text, const ci_string& separator, std::set<ci_string>& out) {
  return quodeck::text_detail::SplitPieces<ci_char_traits>(text, separator,
                                                           [&](ci_string piece) { out.insert(std::move(piece)); });
}

bool SplitString(const ci_string& text, const ci_string& separator, std::map<ci_string, std::int32_t>& out,
                 std::int32_t value) {
  return quodeck::text_detail::SplitPieces<ci_char_traits>(
      text, separator, [&](ci_string piece) { out.emplace(std::move(piece), value); });
}

std::pair<ci_string, ci_string> SplitNameValue::operator()(const ci_string& piece) const {
  // Only the first separator counts: "a=b=c" gives ("a", "b=c"), and "=x" gives an empty name.
  ci_string::size_type at = piece.find(separator);
  if (at == ci_string::npos) return {piece, valueIsName ? piece : ci_string()};
  return {piece.substr(0, at), piece.substr(at + 1)};
}

bool SplitToMap(const ci_string& text, const ci_string& separator, std::map<ci_string, ci_string>& out,
                SplitNameValue splitter) {
  // insert leaves an existing key alone, so a name that was in `out` before the call keeps its old
  // value too.
  return quodeck::text_detail::SplitPieces<ci_char_traits>(text, separator,
                                                           [&](const ci_string& piece) { out.insert(splitter(piece)); });
}

namespace {
constexpr auto HexValue = platform::win32::HexDigitValue;
}  // namespace

std::string UnescapeURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a closing
    // "%4" is copied as it stands. Decoded bytes are not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {
// Works in one pass over the source, so the "&" of an inserted entity is not escaped a second
// time.
std::string EscapeMarkup(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#39;" : "'"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string_view::size_type zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  return EscapeMarkup(text, true);
}

std::string EscapeXMLText(std::string_view text) { return EscapeMarkup(text, false); }

std::int32_t SaturatingToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // One more than INT32_MAX, so that a negative number can reach INT32_MIN; the positive return
  // takes the extra one off again.
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping at every digit keeps value * 10 + 9 well inside 64 bits, however many digits
    // follow.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
}

std::string IntToString(std::int32_t number) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%d", number);
  return buffer;
}

std::int32_t StringToInt(const char* text) {
  if (!text) return 0;
  std::istringstream in(text);
  std::int32_t value = 0;
  // Extraction also fails on overflow, so "99999999999" gives 0 here but 2147483647 from
  // SaturatingToInt.
  if (!(in >> value)) return 0;
  return value;
}

std::string PrefixBackslash(std::string_view name) { return "\\" + std::string(name); }
