/*
 * Rewrites text byte by byte for a JavaScript literal or a URL query, and tests a colour value
 * digit by digit. The functions share no state; both encoders read a length-bounded view, so an
 * embedded zero byte is encoded and does not end the text.
 */
#include "common/PageEscape.h"

#include <cstdio>

namespace {

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string EscapeJsString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte would be negative and pass the c < 0x20
    // test below.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // With the loop's own ++i this consumes all three bytes of the sequence.
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // High nibble first: "&" is 0x26, giving "%26".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool IsPageColour(std::string_view text) {
  if (text.size() != 3 && text.size() != 6) return false;
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}
