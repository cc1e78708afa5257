// The typed attribute values of the directory layer (Adsi.h), as the LDAP side decodes them
// (LdapConnection.h) and the ADSI-shaped objects hand them out.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/Types.h"

enum ADSTYPE {
  ADSTYPE_INVALID = 0,
  ADSTYPE_DN_STRING = 1,
  ADSTYPE_CASE_EXACT_STRING = 2,
  ADSTYPE_CASE_IGNORE_STRING = 3,
  ADSTYPE_PRINTABLE_STRING = 4,
  ADSTYPE_NUMERIC_STRING = 5,
  ADSTYPE_BOOLEAN = 6,
  ADSTYPE_INTEGER = 7,
  ADSTYPE_OCTET_STRING = 8,
  ADSTYPE_UTC_TIME = 9,
  ADSTYPE_LARGE_INTEGER = 10,
  ADSTYPE_PROV_SPECIFIC = 11,
  ADSTYPE_NT_SECURITY_DESCRIPTOR = 25,
  ADSTYPE_DN_WITH_STRING = 27,
};

// A UTC instant as SYSTEMTIME lays it out.
struct ADS_UTC_TIME {
  WORD wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0, wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// One attribute value; the field that `dwType` names is set.
struct ADSVALUE {
  ADSTYPE dwType = ADSTYPE_INVALID;
  std::u16string text;  // the string types and DN_STRING; the string part of DN_WITH_STRING
  std::u16string dn;    // DN_WITH_STRING: the DN part
  BOOL boolean = FALSE;
  DWORD integer = 0;
  LONGLONG largeInteger = 0;
  std::vector<BYTE> octets;  // OCTET_STRING, NT_SECURITY_DESCRIPTOR
  ADS_UTC_TIME utcTime;
};

namespace platform::directory {

// Splits "S:<count>:<text>:<dn>" (count: characters of text); false when the value is not
// in that form.
bool ParseDnWithString(const std::u16string& value, std::u16string& text, std::u16string& dn);

}  // namespace platform::directory
