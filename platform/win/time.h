// Tick count, system time, FILETIME and SYSTEMTIME conversions and the local
// time zone, which is the process's zone as TZ names it.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

namespace kxwin {

// Added to every later GetTickCount, so that tests can reach the wrap.
void setTickCountOffset(DWORD offset);

constexpr ULONGLONG fileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME fileTimeFromUInt64(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace kxwin

// Milliseconds of the monotonic clock in 32 bits; wraps after 49.7 days.
DWORD GetTickCount();

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// Fails (ERROR_INVALID_PARAMETER) for values with the high bit set. The
// fraction below a millisecond is dropped.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// Checks every field except wDayOfWeek, which is ignored; an invalid date or
// time fails with ERROR_INVALID_PARAMETER.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// As on Windows, these two apply the bias in force now (daylight saving time
// included when it is in force now), whatever date the value holds. The
// conversions with TzSpecific in their names apply the rules of the date.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// The process's zone with its rules for the current year. Biases are in
// minutes, UTC = local time + bias. The transition dates are in the Windows
// day-in-month form (wYear 0, wDay 1 to 5 = the week, 5 the last, wHour the
// local time before the change). The names are the zone's abbreviations
// ("CET", "CEST"). A zone without daylight saving time gives
// TIME_ZONE_ID_UNKNOWN and transition months of 0.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// With a null zone the process's zone is used with the rules of the date (from
// the system's zone data); a given zone is applied by its Windows rules. A
// local time that occurs twice (the hour when clocks go back) is taken as
// daylight time, one that the change skips as daylight time too, as Windows
// does.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime);
