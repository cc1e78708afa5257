// The system texts of Win32 errors and HRESULTs: what FormatMessage gives for a code.
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace platform::win32 {

// The text of `code` (a Win32 error, or an HRESULT read as unsigned), ending in "\r\n" as the
// system's texts do. An HRESULT of FACILITY_WIN32 gives the text of its Win32 code. Returns
// false and leaves `text` empty for a code the table does not know.
bool FormatMessageText(DWORD code, std::string& text);

}  // namespace platform::win32
