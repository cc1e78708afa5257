#include "platform/directory/FilterEscape.h"

#include "platform/security/Sid.h"

namespace platform::directory {
namespace {

void AppendHex(std::string& out, unsigned char c) {
  static const char* digits = "0123456789abcdef";
  out += '\\';
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::string EscapeFilterValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) AppendHex(out, c);
    else out += ch;
  }
  return out;
}

std::string EscapeDnValue(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const bool edge = (i == 0 || i + 1 == value.size()) && c == ' ';
    if (c < 0x20 || c == 0x7F || c == '/') {
      AppendHex(out, c);
    } else if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=' ||
               (i == 0 && c == '#') || edge) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeFilterBytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) AppendHex(out, b);
  return out;
}

bool SidFilterValue(const std::string& sidText, std::string& filterValue) {
  platform::security::Sid sid;
  if (!platform::security::Sid::Parse(sidText, sid)) return false;
  filterValue = EscapeFilterBytes(sid.ToBinary());
  return true;
}

}  // namespace platform::directory
