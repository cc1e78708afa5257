// The calling thread's last error, as GetLastError/SetLastError keep it: one per thread for the
// whole process, whichever module sets or reads it. Platform calls that fail set it; a call
// that succeeds leaves it as it was unless the call says otherwise.
#pragma once

#include "platform/win32/Types.h"

DWORD GetLastError();
void SetLastError(DWORD err);

// Maps an errno value to the nearest Win32 error (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
DWORD Win32ErrorFromErrno(int err);
