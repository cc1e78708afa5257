// Attribute values as a directory server sends them, read by the directory layer for each type
// it knows, and a DN-with-string value split. A time is read only with every field in its range
// (a malformed one is refused, never a time with a negative hour or a 31st of February) and
// carries its date's weekday; a DN-with-string keeps exactly the characters its count names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com/Variant.h"
#include "platform/directory/Adsi.h"
#include "platform/directory/LdapConnection.h"

namespace {

using namespace platform::directory;

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The weekday (0 = Sunday) by a count of days from 1 March 400 years before year 0 (a Wednesday,
// as 0000-03-01 is: the calendar repeats every 400 years), years taken from March so that the
// leap day ends each one: no division ever meets a negative number.
int WeekdayOf(int year, int month, int day) {
  const int y = month < 3 ? year - 1 : year;  // -1 only for January and February of year 0
  const int m = month < 3 ? month + 9 : month - 3;
  const long shifted = y + 400L;
  const long days = shifted * 365 + shifted / 4 - shifted / 100 + shifted / 400 + (153 * m + 2) / 5 + day - 1;
  return static_cast<int>((days + 3) % 7);
}

void CheckTime(const ADS_UTC_TIME& t) {
  if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > DaysIn(t.wYear, t.wMonth)) std::abort();
  if (t.wHour > 23 || t.wMinute > 59 || t.wSecond > 60 || t.wMilliseconds > 999 || t.wDayOfWeek > 6) std::abort();
  if (t.wDayOfWeek != WeekdayOf(t.wYear, t.wMonth, t.wDay)) std::abort();
  if (t.wYear > 9999) std::abort();
  UtcTimeToOleDate(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  for (ADSTYPE type : {ADSTYPE_DN_STRING, ADSTYPE_CASE_IGNORE_STRING, ADSTYPE_BOOLEAN, ADSTYPE_INTEGER,
                       ADSTYPE_OCTET_STRING, ADSTYPE_UTC_TIME, ADSTYPE_LARGE_INTEGER, ADSTYPE_NT_SECURITY_DESCRIPTOR,
                       ADSTYPE_DN_WITH_STRING}) {
    ADSVALUE value;
    if (!DecodeValue(type, raw, value)) continue;
    if (value.dwType != type) std::abort();
    if (type == ADSTYPE_UTC_TIME) CheckTime(value.utcTime);
    if (type == ADSTYPE_BOOLEAN && raw != "TRUE" && raw != "FALSE") std::abort();
  }

  // The same bytes as UTF-16 code units, as the directory objects hand a DN-with-string over.
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  for (const std::u16string& value : {wide, platform::com::Utf8ToUtf16(raw)}) {
    std::u16string text, dn;
    if (!ParseDnWithString(value, text, dn)) continue;
    const std::u16string tail = text + u":" + dn;
    if (value.compare(0, 2, u"S:") != 0 || value.size() < tail.size() + 4 ||
        value.compare(value.size() - tail.size(), tail.size(), tail) != 0) {
      std::abort();
    }
  }
  return 0;
}
