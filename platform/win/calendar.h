// Proleptic Gregorian calendar arithmetic shared by the time functions.
#pragma once

#include <cstdint>

#include "platform/win/types.h"

namespace kxwin::calendar {

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

// Rounds toward negative infinity where plain division rounds toward zero, so dates before the
// epoch land in the right era: floorDiv(-1, 400) is -1, not 0.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, so the leap day comes last and January and February belong to
  // the year before.
  year -= month <= 2;
  const std::int64_t era = floorDiv(year, 400);
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 1970-01-01 becomes year 1969 with era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Date civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365: day 1460 still belongs to year 3 and the last
  // day, 146096, to year 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// 0 = Sunday, as in SYSTEMTIME; 1970-01-01 was a Thursday.
constexpr WORD weekdayFromDays(std::int64_t days) {
  // The remainder of a negative count is negative, hence the + 7: day -1 gives (-1 + 7 + 4) % 7 =
  // 3, a Wednesday.
  return static_cast<WORD>(((days % 7) + 7 + 4) % 7);
}

constexpr bool isLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, since month - 1 indexes the table.
constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace kxwin::calendar
