/*
 * Reads the system clocks and converts between FILETIME, a 64-bit count of 100 ns ticks from 1601,
 * and SYSTEMTIME, its calendar fields. Both directions go through a day number from the calendar
 * helpers plus the ticks within that day. The tick count is separate: it uses the monotonic clock
 * and a shared offset.
 */
#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/win/calendar.h"
#include "platform/win/time.h"

namespace kxwin {
namespace {

// Atomic because one thread may set it while others read the tick count.
std::atomic<DWORD> g_tickCountOffset{0};

}  // namespace

void setTickCountOffset(DWORD offset) { g_tickCountOffset = offset; }

}  // namespace kxwin

using namespace kxwin::calendar;

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Worked out in 64 bits, then cut to the low 32. The offset is added modulo 2^32, so 1000 ms
  // with an offset of 4294966296 gives 0.
  auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  return static_cast<DWORD>(ms) + kxwin::g_tickCountOffset.load();
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut to whole ticks: 123,456,789 ns adds 1,234,567.
  std::int64_t ticks = kUnixEpochTicks + static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
  *lpSystemTimeAsFileTime = kxwin::fileTimeFromUInt64(static_cast<ULONGLONG>(ticks));
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG value = kxwin::fileTimeToUInt64(*lpFileTime);
  // The arithmetic below is signed, and with no negative ticks, / and % split cleanly into a day
  // and a time within it.
  if (value > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto ticks = static_cast<std::int64_t>(value);
  // Moves the count from days since 1601 to the numbering civilFromDays expects; 0 ticks gives 1
  // January 1601.
  std::int64_t days = ticks / kTicksPerDay + daysFromCivil(1601, 1, 1);
  std::int64_t inDay = ticks % kTicksPerDay;
  Date date = civilFromDays(days);
  lpSystemTime->wYear = static_cast<WORD>(date.year);
  lpSystemTime->wMonth = static_cast<WORD>(date.month);
  lpSystemTime->wDay = static_cast<WORD>(date.day);
  lpSystemTime->wDayOfWeek = weekdayFromDays(days);
  // For 13:45:30.250 the day holds 49530.25 seconds: 13 whole hours, 825 minutes % 60 = 45, 49530
  // % 60 = 30, and 250 ms.
  lpSystemTime->wHour = static_cast<WORD>(inDay / (3600 * kTicksPerSecond));
  lpSystemTime->wMinute = static_cast<WORD>(inDay / (60 * kTicksPerSecond) % 60);
  lpSystemTime->wSecond = static_cast<WORD>(inDay / kTicksPerSecond % 60);
  lpSystemTime->wMilliseconds = static_cast<WORD>(inDay / kTicksPerMillisecond % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The month is checked before daysInMonth is asked about it. A leap second written as 60 is
  // refused.
  const SYSTEMTIME& st = *lpSystemTime;
  // 30827 is the last year Windows accepts.
  bool valid = st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
               st.wDay <= daysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 &&
               st.wSecond < 60 && st.wMilliseconds < 1000;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Never negative, as years before 1601 were refused above, so the later cast to unsigned keeps
  // the value.
  std::int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay) - daysFromCivil(1601, 1, 1);
  std::int64_t ticks = days * kTicksPerDay +
                       (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond +
                       st.wMilliseconds * kTicksPerMillisecond;
  *lpFileTime = kxwin::fileTimeFromUInt64(static_cast<ULONGLONG>(ticks));
  return TRUE;
}

// Compares the joined 64-bit values, so the high half decides first. Both pointers must be valid.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  ULONGLONG a = kxwin::fileTimeToUInt64(*lpFileTime1);
  ULONGLONG b = kxwin::fileTimeToUInt64(*lpFileTime2);
  return a < b ? -1 : (a > b ? 1 : 0);
}
