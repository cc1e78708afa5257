// The calling process as the Win32 process calls name it.
#pragma once

#include "platform/win32/Types.h"

// The process id.
DWORD GetCurrentProcessId();

namespace platform::win32 {

// Ends the process at once with `exitCode`, running no exit handlers and no static destructors
// (what TerminateProcess of the current process does).
[[noreturn]] void TerminateCurrentProcess(UINT exitCode);

}  // namespace platform::win32
