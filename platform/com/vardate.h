// OLE DATEs: days since 1899-12-30, the fraction the time of day counted
// forward from the day's midnight (also before 1899-12-30: -1.25 is
// 1899-12-29 06:00), valid from the year 100 to 9999.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"
#include "platform/com/varlocale.h"

namespace kxcom {

struct DateParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int dayOfWeek = 0;  // 0 Sunday
  long dayNumber = 0;  // days since 1899-12-30
};

// The DATE rounded to the nearest second; false outside the DATE range.
bool splitDate(DATE date, DateParts& parts);
// Days past the end of the month roll into the next; false outside the range.
bool joinDate(int year, int month, int day, int hour, int minute, int second, DATE& date);

// 0 to 29 -> 2000 to 2029, 30 to 99 -> 1930 to 1999.
int expandTwoDigitYear(int year);

// VarBstrFromDate's text: the short date and the long time of the locale, the
// date alone at midnight and the time alone on day 0.
HRESULT formatDate(DATE date, const VarLocale& locale, ULONG flags, std::wstring& text);
// The locale's date (in its order, or year first), the ISO date, a time with
// or without AM/PM, or a date followed by a time.
HRESULT parseDate(std::wstring_view text, const VarLocale& locale, DATE& date);

}  // namespace kxcom
