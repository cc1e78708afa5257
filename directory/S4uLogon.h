// Logging a user on without a password through Kerberos protocol transition (S4U), for
// requests that another Exchange front end forwards with only the user's SID. The caller
// first enables the act-as-part-of-the-operating-system privilege with
// CheckProcessPrivilege and calls S4uLogon only when that succeeded: without the privilege
// the logon process registration is refused and the token would be good for identification
// only.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/Types.h"

// Enables SeTcbPrivilege on the process token. Returns 0 and sets `enabled` when the
// privilege is now enabled; otherwise the Win32 error (ERROR_NOT_ALL_ASSIGNED when the process
// identity does not hold the privilege) and `enabled` false.
DWORD CheckProcessPrivilege(bool& enabled);

// Logs on `userPrincipalName` ("jsmith@quodeck.test") through the Kerberos package. Returns a
// token handle that the caller owns and must close with CloseHandle; on failure returns null
// with the Win32 error in `error`, after one log line naming the failed call. On success
// `error` is 0.
HANDLE S4uLogon(DWORD& error, const std::u16string& userPrincipalName);

// Logs "<functionName> failed: <system text of win32Error>", stores the error into `error`
// and returns it.
DWORD LogLsaFailure(DWORD& error, const std::u16string& functionName, DWORD win32Error);

// The S4U logon request for `userPrincipalName` (n UTF-16 units): one zero-filled block of
// 40 + 2n bytes, the Kerberos package's S4U logon record followed by the name:
//   0  message type 12 (S4U logon)        4  flags 0
//   8  name length in bytes, 2n          10  name maximum length, 2n      12  0
//   16 address of the name: the block's own address + 40
//   24 client realm: empty (16 zero bytes)
//   40 the name's UTF-16 little-endian units, no terminator
// Null, with `error` set, when the name is too long for a counted string (more than 32767
// units: ERROR_INVALID_PARAMETER) or the block cannot be allocated
// (ERROR_NOT_ENOUGH_MEMORY). The block's address is inside it: never copy it, only move the
// pointer.
std::unique_ptr<BYTE[]> BuildS4uLogonBlock(const std::u16string& userPrincipalName, ULONG& size, DWORD& error);
