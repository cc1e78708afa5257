// Local time and thread ids as the log prefixes use them.
#pragma once

#include "platform/win32/FileTime.h"
#include "platform/win32/Types.h"

// Current local time (the process's time zone) with milliseconds.
void GetLocalTime(SYSTEMTIME* time);
// The calling thread's system-wide id (the kernel's thread id).
DWORD GetCurrentThreadId();
