// Escaping of values put into LDAP texts: RFC 4515 for search filters, RFC 4514 for
// distinguished names. Every value that comes from outside (a user name, an address, a DN, a
// SID, a server or organisation name) goes through one of these before it is placed into a
// filter or joined into a DN, so no value can change the shape of the filter or the DN.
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

// One attribute value for an RDN of a DN (RFC 4514): each of  , + " \ < > ; =  gets a
// backslash before it, and so do a leading "#" and a leading or trailing space; NUL, the other
// control bytes and "/" are written as a backslash and two hexadecimal digits ("/" because a
// directory path reads an unescaped "/" as a server name). Every other byte (UTF-8 included)
// stays as it is. "CN=" + EscapeDnValue(name) is one RDN whatever `name` holds.
std::string EscapeDnValue(const std::string& value);

}  // namespace platform::directory
