// The calling thread's last directory error, which every failure of the directory layer records
// (and ADsGetLastError, Adsi.h, hands out), and the HRESULT of an LDAP result code.
#pragma once

#include <string>

#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace platform::directory {

// Records the thread's last directory error (the layer does this itself on every failure).
void SetLastDirectoryError(DWORD error, const std::string& text);
// The text of the calling thread's last directory error ("" when none was recorded).
std::string LastDirectoryErrorText();
// The Win32 code of the calling thread's last directory error (0 when none was recorded).
DWORD LastDirectoryErrorCode();

// HRESULT for an LDAP result code, recording the thread's last error with `what`.
HRESULT LdapFailure(int code, const std::string& what, const std::string& diagnostic = std::string());

}  // namespace platform::directory
