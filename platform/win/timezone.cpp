#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "platform/win/calendar.h"
#include "platform/win/time.h"
#include "platform/win/utf.h"

using namespace kxwin::calendar;

namespace kxwin {
namespace {

constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;

// TZ may have been changed since the last call (tests do); localtime_r does
// not look at it again by itself.
void followTz() { tzset(); }

// Seconds east of UTC in force at the instant (the caller ran followTz).
long offsetAt(time_t utcSeconds, std::string* abbreviation = nullptr) {
  tm local{};
  if (!localtime_r(&utcSeconds, &local)) return 0;
  if (abbreviation && local.tm_zone) *abbreviation = local.tm_zone;
  return local.tm_gmtoff;
}

bool toTicks(const FILETIME& ft, std::int64_t& ticks) {
  ULONGLONG value = fileTimeToUInt64(ft);
  if (value > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max())) return false;
  ticks = static_cast<std::int64_t>(value);
  return true;
}

time_t unixSeconds(std::int64_t ticks) {
  return static_cast<time_t>(floorDiv(ticks - kUnixEpochTicks, kTicksPerSecond));
}

// Writes ticks as a SYSTEMTIME; values outside the FILETIME range fail.
BOOL ticksToSystemTime(std::int64_t ticks, LPSYSTEMTIME out) {
  if (ticks < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FILETIME ft = fileTimeFromUInt64(static_cast<ULONGLONG>(ticks));
  return FileTimeToSystemTime(&ft, out);
}

BOOL systemTimeToTicks(const SYSTEMTIME* st, std::int64_t& ticks) {
  FILETIME ft;
  if (!SystemTimeToFileTime(st, &ft)) return FALSE;
  ticks = static_cast<std::int64_t>(fileTimeToUInt64(ft));
  return TRUE;
}

// Shifts by a whole number of seconds, failing when the result leaves the
// FILETIME range (Windows would hand back a wrapped value).
BOOL shiftFileTime(const FILETIME* in, long seconds, LPFILETIME out) {
  std::int64_t ticks = 0;
  if (!in || !out || !toTicks(*in, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t shifted = ticks + static_cast<std::int64_t>(seconds) * kTicksPerSecond;
  if ((seconds > 0 && shifted < ticks) || shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = fileTimeFromUInt64(static_cast<ULONGLONG>(shifted));
  return TRUE;
}

long offsetNow() {
  followTz();
  return offsetAt(::time(nullptr));
}

// The process zone's rules for one year, found by sampling the zone data.
struct ZoneYear {
  bool hasDaylight = false;
  long standardOffset = 0;  // seconds east of UTC
  long daylightOffset = 0;
  SYSTEMTIME standardDate{};
  SYSTEMTIME daylightDate{};
  std::string standardName;
  std::string daylightName;
};

// The Windows day-in-month form of a transition that happens at the given
// local wall time (in the clock before the change).
SYSTEMTIME transitionRule(std::int64_t wallSeconds) {
  std::int64_t days = floorDiv(wallSeconds, 86400);
  std::int64_t inDay = wallSeconds - days * 86400;
  Date date = civilFromDays(days);
  SYSTEMTIME rule{};
  rule.wMonth = static_cast<WORD>(date.month);
  rule.wDayOfWeek = weekdayFromDays(days);
  // Week 5 means the last such weekday of the month.
  rule.wDay = static_cast<WORD>(date.day + 7 > daysInMonth(date.year, date.month) ? 5 : (date.day - 1) / 7 + 1);
  rule.wHour = static_cast<WORD>(inDay / 3600);
  rule.wMinute = static_cast<WORD>(inDay / 60 % 60);
  rule.wSecond = static_cast<WORD>(inDay % 60);
  return rule;
}

ZoneYear scanYear(std::int64_t year) {
  ZoneYear zone;
  const std::int64_t first = daysFromCivil(year, 1, 1) * 86400 - 86400 + 43200;
  const int samples = 368;
  long offsets[samples];
  for (int i = 0; i < samples; ++i) offsets[i] = offsetAt(static_cast<time_t>(first + i * 86400));
  long low = *std::min_element(offsets, offsets + samples);
  long high = *std::max_element(offsets, offsets + samples);
  zone.standardOffset = low;
  zone.daylightOffset = high;
  zone.hasDaylight = low != high;
  bool haveStandard = false, haveDaylight = false;
  for (int i = 0; i + 1 < samples; ++i) {
    if (offsets[i] == offsets[i + 1]) continue;
    // The first second of the new offset.
    std::int64_t before = first + i * 86400, after = before + 86400;
    while (after - before > 1) {
      std::int64_t mid = before + (after - before) / 2;
      (offsetAt(static_cast<time_t>(mid)) == offsets[i] ? before : after) = mid;
    }
    std::int64_t wall = after + offsets[i];
    if (floorDiv(wall, 86400) < daysFromCivil(year, 1, 1) || floorDiv(wall, 86400) >= daysFromCivil(year + 1, 1, 1))
      continue;
    if (offsets[i + 1] == high && !haveDaylight) {
      zone.daylightDate = transitionRule(wall);
      offsetAt(static_cast<time_t>(after), &zone.daylightName);
      haveDaylight = true;
    } else if (offsets[i + 1] == low && !haveStandard) {
      zone.standardDate = transitionRule(wall);
      offsetAt(static_cast<time_t>(after), &zone.standardName);
      haveStandard = true;
    }
  }
  for (int i = 0; i < samples; ++i) {
    if (offsets[i] == low && zone.standardName.empty())
      offsetAt(static_cast<time_t>(first + i * 86400), &zone.standardName);
    if (offsets[i] == high && zone.hasDaylight && zone.daylightName.empty())
      offsetAt(static_cast<time_t>(first + i * 86400), &zone.daylightName);
  }
  return zone;
}

// Sampling a year costs a few hundred conversions: keep the last result for
// as long as TZ and the year stay the same.
ZoneYear zoneForYear(std::int64_t year) {
  static std::mutex mutex;
  static std::string cachedTz;
  static std::int64_t cachedYear = -1;
  static ZoneYear cached;
  const char* tz = std::getenv("TZ");
  std::string currentTz = tz ? std::string("=") + tz : std::string();
  std::lock_guard lock(mutex);
  if (year != cachedYear || currentTz != cachedTz) {
    cached = scanYear(year);
    cachedYear = year;
    cachedTz = currentTz;
  }
  return cached;
}

void copyName(const std::string& name, WCHAR (&out)[32]) {
  std::wstring wide = fromUtf8(name);
  std::size_t n = std::min<std::size_t>(wide.size(), 31);
  std::fill(std::begin(out), std::end(out), L'\0');
  std::copy_n(wide.begin(), n, out);
}

// The local wall time (as ticks) at which a Windows transition rule falls in
// the year; false for a rule that names no valid date.
bool ruleInYear(const SYSTEMTIME& rule, std::int64_t year, std::int64_t& wallTicks) {
  SYSTEMTIME at = rule;
  at.wYear = static_cast<WORD>(year);
  if (rule.wYear == 0) {
    if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
    std::int64_t firstDay = daysFromCivil(year, rule.wMonth, 1);
    unsigned day = 1 + (rule.wDayOfWeek + 7 - weekdayFromDays(firstDay)) % 7 + (rule.wDay - 1) * 7u;
    while (day > daysInMonth(year, rule.wMonth)) day -= 7;
    at.wDay = static_cast<WORD>(day);
  }
  return systemTimeToTicks(&at, wallTicks) != FALSE;
}

bool zoneHasDaylight(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

// Whether `ticks` lies in daylight time, with both transitions given on the
// same scale as `ticks`.
bool inDaylight(std::int64_t ticks, std::int64_t daylightStart, std::int64_t standardStart) {
  if (daylightStart < standardStart) return ticks >= daylightStart && ticks < standardStart;
  return !(ticks >= standardStart && ticks < daylightStart);
}

int yearOf(std::int64_t ticks) {
  SYSTEMTIME st{};
  FILETIME ft = fileTimeFromUInt64(static_cast<ULONGLONG>(ticks));
  FileTimeToSystemTime(&ft, &st);
  return st.wYear;
}

// Bias in minutes (UTC = local + bias) of a given zone at a UTC instant.
bool biasAtUtc(const TIME_ZONE_INFORMATION& tz, std::int64_t utcTicks, LONG& bias) {
  bias = tz.Bias;
  if (!zoneHasDaylight(tz)) return true;
  std::int64_t year = yearOf(utcTicks), daylightStart = 0, standardStart = 0;
  if (!ruleInYear(tz.DaylightDate, year, daylightStart) || !ruleInYear(tz.StandardDate, year, standardStart))
    return false;
  // Each transition is given in the clock in force before it.
  daylightStart += (tz.Bias + tz.StandardBias) * kTicksPerMinute;
  standardStart += (tz.Bias + tz.DaylightBias) * kTicksPerMinute;
  bias += inDaylight(utcTicks, daylightStart, standardStart) ? tz.DaylightBias : tz.StandardBias;
  return true;
}

bool biasAtLocal(const TIME_ZONE_INFORMATION& tz, std::int64_t localTicks, LONG& bias) {
  bias = tz.Bias;
  if (!zoneHasDaylight(tz)) return true;
  std::int64_t year = yearOf(localTicks), daylightStart = 0, standardStart = 0;
  if (!ruleInYear(tz.DaylightDate, year, daylightStart) || !ruleInYear(tz.StandardDate, year, standardStart))
    return false;
  bias += inDaylight(localTicks, daylightStart, standardStart) ? tz.DaylightBias : tz.StandardBias;
  return true;
}

// UTC of a local time in the process zone. A local time that occurs twice
// is taken at its first occurrence (daylight time); one in a gap is read with
// the offset after the gap, which is what the Windows rules give.
std::int64_t processLocalToUtc(std::int64_t localTicks) {
  followTz();
  time_t wall = unixSeconds(localTicks);
  long before = offsetAt(wall - 86400), after = offsetAt(wall + 86400), at = offsetAt(wall);
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (long offset : {before, at, after}) {
    if (offsetAt(wall - offset) == offset) best = std::min(best, localTicks - offset * kTicksPerSecond);
  }
  return best != std::numeric_limits<std::int64_t>::max() ? best : localTicks - after * kTicksPerSecond;
}

}  // namespace
}  // namespace kxwin

using namespace kxwin;

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  followTz();
  std::int64_t ticks = static_cast<std::int64_t>(fileTimeToUInt64(now));
  ticksToSystemTime(ticks + offsetAt(unixSeconds(ticks)) * kTicksPerSecond, lpSystemTime);
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  return shiftFileTime(lpFileTime, offsetNow(), lpLocalFileTime);
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  return shiftFileTime(lpLocalFileTime, -offsetNow(), lpFileTime);
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
  if (!lpTimeZoneInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  followTz();
  time_t now = ::time(nullptr);
  long current = offsetAt(now);
  ZoneYear zone = zoneForYear(civilFromDays(floorDiv(static_cast<std::int64_t>(now) + current, 86400)).year);
  TIME_ZONE_INFORMATION& tz = *lpTimeZoneInformation;
  tz = TIME_ZONE_INFORMATION{};
  copyName(zone.standardName, tz.StandardName);
  if (!zone.hasDaylight) {
    tz.Bias = static_cast<LONG>(-current / 60);
    return TIME_ZONE_ID_UNKNOWN;
  }
  tz.Bias = static_cast<LONG>(-zone.standardOffset / 60);
  tz.StandardDate = zone.standardDate;
  tz.DaylightDate = zone.daylightDate;
  tz.DaylightBias = static_cast<LONG>(-(zone.daylightOffset - zone.standardOffset) / 60);
  copyName(zone.daylightName, tz.DaylightName);
  return current == zone.daylightOffset ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
  std::int64_t utc = 0;
  if (!lpLocalTime || !systemTimeToTicks(lpUniversalTime, utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!lpTimeZoneInformation) {
    followTz();
    return ticksToSystemTime(utc + offsetAt(unixSeconds(utc)) * kTicksPerSecond, lpLocalTime);
  }
  LONG bias = 0;
  if (!biasAtUtc(*lpTimeZoneInformation, utc, bias)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ticksToSystemTime(utc - bias * kTicksPerMinute, lpLocalTime);
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime) {
  std::int64_t local = 0;
  if (!lpUniversalTime || !systemTimeToTicks(lpLocalTime, local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!lpTimeZoneInformation) return ticksToSystemTime(processLocalToUtc(local), lpUniversalTime);
  LONG bias = 0;
  if (!biasAtLocal(*lpTimeZoneInformation, local, bias)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ticksToSystemTime(local + bias * kTicksPerMinute, lpUniversalTime);
}
