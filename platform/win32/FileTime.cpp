/*
 * Converts between FILETIME counts, calendar fields and the system clock. Each conversion works on
 * the joined 64-bit count, not on the two halves. The calendar routines split that count into
 * whole days since 1601 and milliseconds within the day, while the clock routines shift it by
 * kEpochDelta. No state is kept here; the current-time call alone reads outside values, the clock
 * and the process's skew.
 */
#include "platform/win32/FileTime.h"

#include "platform/process/ProcessState.h"

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

}  // namespace

LONG CompareFileTime(const FILETIME& a, const FILETIME& b) {
  std::uint64_t x = FileTimeToUInt64(a);
  std::uint64_t y = FileTimeToUInt64(b);
  // Compared rather than subtracted: a 64-bit difference would not fit in the result.
  return x < y ? -1 : (x > y ? 1 : 0);
}

BOOL FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
  std::uint64_t value = FileTimeToUInt64(ft);
  // Tested before any field is written, so st is unchanged on FALSE.
  if (value > kMaxFileTime) return FALSE;
  using namespace std::chrono;
  // Ticks below a millisecond are dropped. A count of 116444736000000000 gives 11644473600000 ms,
  // which is day 134774 with nothing left over: 1970-01-01 00:00.
  std::uint64_t ms = value / 10000;
  std::uint64_t totalDays = ms / 86400000ULL;
  std::uint64_t msOfDay = ms % 86400000ULL;
  // Day 0 is 1601-01-01; shift to days since 1970 for the civil calendar.
  sys_days day = sys_days{year{1601} / January / 1} + days{static_cast<std::int64_t>(totalDays)};
  year_month_day ymd{day};
  weekday wd{day};
  st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wDayOfWeek = static_cast<WORD>(wd.c_encoding());
  st.wHour = static_cast<WORD>(msOfDay / 3600000);
  st.wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  st.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  using namespace std::chrono;
  year_month_day ymd{year{st.wYear}, month{st.wMonth}, day{st.wDay}};
  // ok() refuses dates such as 30 February. wDayOfWeek is neither checked nor used, and ft is
  // written only on success.
  if (st.wYear < 1601 || st.wYear > 30827 || !ymd.ok() || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    return FALSE;
  }
  std::int64_t dayCount = (sys_days{ymd} - sys_days{year{1601} / January / 1}).count();
  std::uint64_t ms = static_cast<std::uint64_t>(dayCount) * 86400000ULL + st.wHour * 3600000ULL +
                     st.wMinute * 60000ULL + st.wSecond * 1000ULL + st.wMilliseconds;
  ft = UInt64ToFileTime(ms * 10000);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME& ft) {
  ft = platform::win32::ToFileTime(std::chrono::system_clock::now() +
                                   std::chrono::milliseconds(platform::process::ClockSkew()));
}

namespace platform::win32 {

FILETIME ToFileTime(std::chrono::system_clock::time_point tp) {
  std::int64_t ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                           tp.time_since_epoch())
                           .count() +
                       kEpochDelta;
  // Without the clamp a negative count would become a huge unsigned one, a date far in the future.
  if (ticks < 0) ticks = 0;
  return UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
}

std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  // Clearing the top bit keeps the cast non-negative, so the subtraction cannot overflow.
  std::int64_t ticks = static_cast<std::int64_t>(FileTimeToUInt64(ft) & kMaxFileTime) - kEpochDelta;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks)));
}

}  // namespace platform::win32
