// RFC 4515 escaping of values put into LDAP search filters. Every value that comes from
// outside (a user name, an address, a DN, a SID) goes through one of these before it is placed
// into a filter, so no value can change the shape of the filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::directory {

// Writes "*", "(", ")", "\" and NUL as a backslash and two lower-case hexadecimal digits;
// every other byte (UTF-8 included) stays as it is.
std::string EscapeFilterValue(const std::string& value);

// Every byte as "\xx": the form of a binary value (objectSid, objectGUID) in a filter.
std::string EscapeFilterBytes(const std::vector<std::uint8_t>& bytes);

// A SID for a filter: its text form ("S-1-5-21-...") parsed and sent as its escaped binary
// form, which every LDAP server matches against objectSid. False when the text is not a SID.
bool SidFilterValue(const std::string& sidText, std::string& filterValue);

}  // namespace platform::directory
