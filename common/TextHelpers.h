// Text helpers on 8-bit strings shared by the settings code, the request intake, the command
// states and the page builders. None of them logs; failures are results.
//
// The token and split routines come in two builds: over ci_string (marker and separator
// search ignores letter case) and over std::string (exact search). They are templates over
// the string's character traits, so both builds are the same code.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text/Base64.h"
#include "platform/text/ci_string.h"

namespace quodeck::text_detail {
template <class Tr>
using Str = std::basic_string<char, Tr>;
template <class Tr>
using StrArg = std::type_identity_t<Str<Tr>>;  // not deduced: lets callers pass literals
}  // namespace quodeck::text_detail

// The text between the first start marker at or after `pos` and the next end marker (or the
// end of the text). Empty when the start marker is absent or ends the text. The caller
// advances its own position.
template <class Tr>
std::basic_string<char, Tr> GetNextToken(const std::basic_string<char, Tr>& text,
                                         const quodeck::text_detail::StrArg<Tr>& startMarker,
                                         const quodeck::text_detail::StrArg<Tr>& endMarker,
                                         typename std::basic_string<char, Tr>::size_type pos) {
  using S = std::basic_string<char, Tr>;
  typename S::size_type start = text.find(startMarker, pos);
  if (start == S::npos) return S();
  start += startMarker.size();
  if (start >= text.size()) return S();
  typename S::size_type end = endMarker.empty() ? S::npos : text.find(endMarker, start);
  if (end == S::npos) end = text.size();
  return text.substr(start, end - start);
}

namespace quodeck::text_detail {
// Calls add(piece) for every non-empty piece of `text` between separators. An empty piece
// is skipped, not the end of the split ("a;;b" gives a, b). False for an empty text. An
// empty separator makes the whole text one piece.
template <class Tr, class Add>
bool SplitPieces(const Str<Tr>& text, const Str<Tr>& separator, Add add) {
  if (text.empty()) return false;
  if (separator.empty()) {
    add(text);
    return true;
  }
  typename Str<Tr>::size_type pos = 0;
  while (pos <= text.size()) {
    typename Str<Tr>::size_type next = text.find(separator, pos);
    if (next == Str<Tr>::npos) next = text.size();
    if (next > pos) add(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
  return true;
}
}  // namespace quodeck::text_detail

// Splits `text` at `separator` into the container; empty pieces are skipped. False (nothing
// added) for an empty text; a text without the separator is one piece.
template <class Tr, class Piece>
  requires std::is_same_v<typename Piece::traits_type, Tr>  // std::string or ci_string pieces
bool SplitString(const std::basic_string<char, Tr>& text, const quodeck::text_detail::StrArg<Tr>& separator,
                 std::vector<Piece>& out) {
  return quodeck::text_detail::SplitPieces<Tr>(text, separator, [&](auto piece) { out.push_back(std::move(piece)); });
}
// A piece equal (ignoring case) to an earlier one is dropped.
bool SplitString(const ci_string& text, const ci_string& separator, std::set<ci_string>& out);
// Every piece is a key with the same value `value` (the high-speed lists keep an entry's
// action this way); the first of two equal keys wins.
bool SplitString(const ci_string& text, const ci_string& separator, std::map<ci_string, std::int32_t>& out,
                 std::int32_t value);

// Splits one piece at the first `separator` into (name, value). A piece without the
// separator: the name is the whole piece and the value is the piece too when valueIsName,
// else empty.
struct SplitNameValue {
  char separator = '=';
  bool valueIsName = false;
  std::pair<ci_string, ci_string> operator()(const ci_string& piece) const;
};

// Splits `text` at `separator` and each piece with `splitter` into the map; the first of two
// equal names wins. False for an empty text.
bool SplitToMap(const ci_string& text, const ci_string& separator, std::map<ci_string, ci_string>& out,
                SplitNameValue splitter);

// Base64 (standard alphabet) of `text` into `bytes`: platform/text/Base64.h.
using platform::text::Base64Others;
using platform::text::DecodeBase64;

// Base64 in place (standard alphabet). Decode64: characters outside the alphabet ("=",
// line breaks, blanks) are skipped, a final group of 2 or 3 characters gives 1 or 2 bytes, a
// single one none, decoding stops at a zero character, and the result ends at its first
// decoded zero byte. False only for an empty string.
template <class Tr>
bool Decode64(std::basic_string<char, Tr>& text);
// Encodes every byte (zero bytes included) with "=" padding and no line breaks.
template <class Tr>
bool Encode64(std::basic_string<char, Tr>& text);

// %XX (two hexadecimal digits) becomes the byte it encodes; any other "%" is kept as it is and
// decoding goes on; "+" stays "+" (Base64 values carry it). A decoded %00 stays in the result
// as a zero byte: callers that build paths refuse control bytes after this step.
std::string UnescapeURL(std::string_view text);

// Replaces every occurrence of `pattern` from `start` on (case-insensitively for ci_string)
// by `replacement`; the search resumes after the inserted text, so a replacement holding the
// pattern is not searched again. False when the text or the pattern is empty. Linear in the
// text's length however many occurrences it holds (pages of many links are rewritten so).
template <class Tr>
bool ReplaceAll(std::basic_string<char, Tr>& text, const quodeck::text_detail::StrArg<Tr>& pattern,
                const quodeck::text_detail::StrArg<Tr>& replacement,
                typename std::basic_string<char, Tr>::size_type start = 0) {
  using S = std::basic_string<char, Tr>;
  if (text.empty() || pattern.empty()) return false;
  typename S::size_type pos = text.find(pattern, start);
  if (pos == S::npos) return true;
  S result(text, 0, pos);
  typename S::size_type copied = pos;
  while (pos != S::npos) {
    result.append(text, copied, pos - copied);
    result.append(replacement);
    copied = pos + pattern.size();
    pos = text.find(pattern, copied);
  }
  result.append(text, copied, S::npos);
  text.swap(result);
  return true;
}

// Puts `newText` between the first start marker at or after `start` and the end marker that
// follows it (the markers stay). A missing marker changes nothing and still gives true; false
// when the text or a marker is empty.
template <class Tr>
bool ReplaceBetween(std::basic_string<char, Tr>& text, const quodeck::text_detail::StrArg<Tr>& startMarker,
                    const quodeck::text_detail::StrArg<Tr>& endMarker, const quodeck::text_detail::StrArg<Tr>& newText,
                    typename std::basic_string<char, Tr>::size_type start = 0) {
  using S = std::basic_string<char, Tr>;
  if (text.empty() || startMarker.empty() || endMarker.empty()) return false;
  typename S::size_type open = text.find(startMarker, start);
  if (open == S::npos) return true;
  open += startMarker.size();
  typename S::size_type close = text.find(endMarker, open);
  if (close == S::npos) return true;
  text.replace(open, close - open, newText);
  return true;
}

// & < > " ' as &amp; &lt; &gt; &quot; &#39; (text up to its first zero byte).
std::string EscapeHTML(std::string_view text);
// & < > as &amp; &lt; &gt;: text that goes between an element's tags, every byte kept.
std::string EscapeXMLText(std::string_view text);

// Decimal text through the standard output stream (default formatting).
template <class T>
  requires std::is_integral_v<T>
std::string NumberToString(T number) {
  std::ostringstream out;
  if constexpr (sizeof(T) == 1) {
    out << static_cast<int>(number);
  } else {
    out << number;
  }
  return out.str();
}
std::string IntToString(std::int32_t number);
// Leading blanks, an optional sign and decimal digits; 0 for a null text, a text that does
// not begin with a number, or a number outside the signed 32-bit range.
std::int32_t StringToInt(const char* text);
// atoi's reading (leading blanks, an optional sign, decimal digits up to the first other
// character; 0 when there are none), with a number outside the signed 32-bit range clamped to
// its nearest end instead of overflowing: request parameters and header values are read so.
std::int32_t SaturatingToInt(std::string_view text);
// "\" followed by the name.
std::string PrefixBackslash(std::string_view name);

// ---- template definitions ----

template <class Tr>
bool Decode64(std::basic_string<char, Tr>& text) {
  if (text.empty()) return false;
  std::string_view encoded(text.data(), text.size());
  encoded = encoded.substr(0, encoded.find('\0'));
  std::string out;
  DecodeBase64(encoded, out);
  std::string::size_type zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  text.assign(out.data(), out.size());
  return true;
}

template <class Tr>
bool Encode64(std::basic_string<char, Tr>& text) {
  std::string encoded = platform::text::EncodeBase64(std::string_view(text.data(), text.size()));
  text.assign(encoded.data(), encoded.size());
  return true;
}
