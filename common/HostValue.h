// The one judge of a Host value (the Host header, SERVER_NAME, the host of a front end's proxy
// URI) before a page builds an address from it. A browser sent to "<scheme>://" + host goes
// wherever the text names: "a:80@evil.example" is a user part before evil.example, a "/" or a
// "\" ends the authority, a blank or a control byte splits the line. So only the plain forms
// pass, and everything else counts as no host at all.
#pragma once

#include <string_view>

// A host name: a DNS name (labels of letters, digits and "-", 1-63 each, not starting or ending
// with "-", 253 characters at most, one trailing "." allowed), an IPv4 address in dotted-quad
// form (a name of digits and dots only must be one), or an IPv6 address in brackets
// ("[::1]", no zone). Nothing else: no "@", "/", "\", ":" outside the brackets, blank, control
// or non-ASCII byte.
bool IsValidHostName(std::string_view name);

// A port: 1 to 5 decimal digits of a value from 1 to 65535.
bool IsValidHostPort(std::string_view port);

// A whole Host value: a host name, optionally followed by ":" and a port.
bool IsValidHostValue(std::string_view value);
