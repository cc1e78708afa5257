// The counter exports of a deliverable that publishes performance counters ("QuodeckISAPI.so"):
// a reader in the process that loaded it opens the deliverable's counter block, collects it as
// a text dump (platform/framework/PerfMon.h shows the lines) and closes it.
#pragma once

#include "platform/win32/Types.h"

extern "C" {
// Opens the deliverable's counter block. 0 (ERROR_SUCCESS) or a Win32 error
// (ERROR_FILE_NOT_FOUND while the deliverable has published none). `unused` may be null.
using PFN_OPENPERFMON = DWORD (*)(const char* unused);
// Writes the dump, NUL-terminated, into `buffer`. *size: the buffer's length in, the bytes
// written (NUL included) out; a buffer too small gives ERROR_MORE_DATA and *size the length
// needed. ERROR_INVALID_HANDLE when not open.
using PFN_COLLECTPERFMON = DWORD (*)(char* buffer, DWORD* size);
// Closes the block. 0.
using PFN_CLOSEPERFMON = DWORD (*)();
}

inline constexpr const char* kOpenPerfMonName = "OpenPerfMon";
inline constexpr const char* kCollectPerfMonName = "CollectPerfMon";
inline constexpr const char* kClosePerfMonName = "ClosePerfMon";
