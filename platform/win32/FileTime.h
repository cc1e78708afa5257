// FILETIME and SYSTEMTIME as the system's interfaces use them: a FILETIME counts 100 ns
// intervals since 1601-01-01 UTC in two 32-bit halves; a SYSTEMTIME holds calendar fields.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/win32/Types.h"

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

// The 64-bit count of a FILETIME and back.
constexpr std::uint64_t FileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME UInt64ToFileTime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// -1, 0 or 1 as CompareFileTime gives them.
LONG CompareFileTime(const FILETIME& a, const FILETIME& b);

// Calendar fields of a FILETIME, without any time-zone conversion (UTC in, UTC out).
// FALSE for a count beyond year 30827.
BOOL FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
// The reverse; FALSE for fields out of range.
BOOL SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);

// Current UTC time, moved forward by the process's clock skew (platform/process: tests only).
void GetSystemTimeAsFileTime(FILETIME& ft);

namespace platform::win32 {

// Conversions between FILETIME and the system clock (UTC). Instants before 1601 give 0.
FILETIME ToFileTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft);

}  // namespace platform::win32
