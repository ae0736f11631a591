// The locale facts the VARIANT conversions use, for every LCID in one table.
#pragma once

#include "platform/win/types.h"

namespace kxcom {

enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };

struct VarLocale {
  LCID lcid;
  wchar_t decimal;    // decimal separator
  wchar_t thousands;  // digit grouping separator
  DateOrder order;    // order of the short date
  wchar_t dateSeparator;
  bool padDayMonth;   // "dd.MM" rather than "M/d"
  bool twelveHour;    // "h:mm:ss AM" rather than "HH:mm:ss"
  const wchar_t* trueName;   // localised boolean names (VARIANT_LOCALBOOL)
  const wchar_t* falseName;
};

// LOCALE_SYSTEM_DEFAULT means GetSystemDefaultLCID(), the other neutral LCIDs
// (LOCALE_NEUTRAL, LOCALE_USER_DEFAULT) GetUserDefaultLCID(), as Windows
// resolves them. Then the primary language decides: German (0x07) has the
// German forms, every other language the US English ones.
const VarLocale& varLocale(LCID lcid);

// The English locale, whose boolean names are always accepted.
const VarLocale& englishLocale();

}  // namespace kxcom
