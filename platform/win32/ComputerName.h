// This computer's names: GetComputerNameExA over gethostname and the resolver.
//
//   DNS host name            the host name of gethostname (uname's node name)
//   fully qualified DNS name the canonical name getaddrinfo gives for the host name
//                            (AI_CANONNAME); the host name when the resolver has none
//
// platform.xml may set either name, for a server whose directory identity differs from its
// Linux host name (and for tests that stand in a fixture directory):
//
//   <computer hostName="MAIL01" fullName="mail01.quodeck.test"/>
//
// An attribute that is present wins over the system's answer; with only hostName given, the
// fully qualified name is that host name (the resolver is not asked about a name that is not
// this machine's). The element is read again on every call.
#pragma once

#include <string>

#include "platform/win32/Types.h"

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// Copies the name of `format` into `buffer`, which holds *size characters.
// - It fits (name and terminating zero): TRUE, *size = the name's length without the zero.
// - It does not fit, or `buffer` is null: FALSE, ERROR_MORE_DATA, *size = the room needed
//   including the terminating zero; the buffer is left alone.
// - Null `size`, or a format other than the DNS host name and the fully qualified DNS name
//   (with their "Physical" twins): FALSE, ERROR_INVALID_PARAMETER.
// - No host name at all: FALSE with the error of gethostname.
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, DWORD* size);

namespace platform::win32 {

// The two names as GetComputerNameExA gives them; false (and `name` empty) on failure, with
// the thread's last error set.
bool ComputerName(COMPUTER_NAME_FORMAT format, std::string& name);

}  // namespace platform::win32
