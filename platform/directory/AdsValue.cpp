/*
 * Splits by the stated count instead of searching for the separator, so the text may contain
 * colons: "S:3:a:b:CN=x" gives "a:b" and "CN=x".
 */
#include "platform/directory/AdsValue.h"

namespace platform::directory {

bool ParseDnWithString(const std::u16string& value, std::u16string& text, std::u16string& dn) {
  if (value.size() < 4 || value[0] != u'S' || value[1] != u':') return false;
  std::size_t pos = 2;
  std::size_t count = 0;
  std::size_t digits = 0;
  // Nine digits at most keep the count from overflowing; a tenth fails the colon test below.
  while (pos < value.size() && value[pos] >= u'0' && value[pos] <= u'9' && digits < 9) {
    count = count * 10 + static_cast<std::size_t>(value[pos] - u'0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || pos >= value.size() || value[pos] != u':') return false;
  ++pos;
  if (value.size() - pos < count + 1 || value[pos + count] != u':') return false;
  text = value.substr(pos, count);
  dn = value.substr(pos + count + 1);
  return true;
}

}  // namespace platform::directory
