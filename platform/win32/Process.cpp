/*
 * Maps process calls onto getpid and _exit.
 */
#include "platform/win32/Process.h"

#include <unistd.h>

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

namespace platform::win32 {

// A parent using waitpid sees the low eight bits only, so 256 arrives as 0.
void TerminateCurrentProcess(UINT exitCode) { ::_exit(static_cast<int>(exitCode)); }

}  // namespace platform::win32
