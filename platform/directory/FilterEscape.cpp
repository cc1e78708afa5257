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
