/*
 * Converts between a DATE, calendar fields and text. A DATE counts days from 1899-12-30 and
 * carries the time of day as its fraction. splitDate and joinDate do the arithmetic in the two
 * directions and accept the same range of days; formatDate builds on the first and parseDate on
 * the second. Parsing runs a DateReader over the text, date before time, and must use up the whole
 * text. The exported functions at the end add argument checks, locale lookup and the BSTR.
 */
#include "platform/com/vardate.h"

#include <cmath>
#include <cwchar>
#include <cwctype>

#include "platform/com/oleauto.h"

namespace kxcom {
namespace {

constexpr long kMinDay = -657434;   // 0100-01-01
constexpr long kMaxDay = 2958465;   // 9999-12-31
constexpr long kEpochShift = 25569; // days from 1899-12-30 to 1970-01-01
constexpr long kSecondsPerDay = 86400;

// Civil calendar to and from days since 1970-01-01 (proleptic Gregorian).
long daysFromCivil(long y, long m, long d) {
  // January and February count as months of the previous year. The year then begins in March and
  // the leap day falls at its end, where it shifts no other month.
  y -= m <= 2;
  // Eras are blocks of 400 years with 146097 days each. The correction makes the division round
  // down for negative years.
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  // (153 * m + 2) / 5, with m counted from March, gives the days before a month: April is 1, and
  // 155 / 5 is 31.
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01, so that day yields 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, by the same March-based year: 0 gives 1970-01-01.
void civilFromDays(long z, int& year, int& month, int& day) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing by 365; otherwise the last days of an
  // era would slip into the next year.
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// month must be 1 to 12, as it indexes the table. 1900 has no leap day, 2000 has one.
int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Windows reads two-digit years into 1930 to 2029.
int expandYear(int year, int digits) { return digits > 2 ? year : expandTwoDigitYear(year); }

}  // namespace

// 29 becomes 2029 and 30 becomes 1930. Callers pass only 0 to 99.
int expandTwoDigitYear(int year) { return year < 30 ? 2000 + year : 1900 + year; }

bool splitDate(DATE date, DateParts& parts) {
  // Refuses NaN as well and keeps the casts below in range. The extra day at each end admits the
  // times of the first and the last day.
  if (!(date > kMinDay - 1.0 && date < kMaxDay + 1.0)) return false;
  double whole = std::trunc(date);
  // The time counts forward even before day 0: -1.25 is day -1 at 06:00, not six hours before it.
  double fraction = std::fabs(date - whole);
  // Rounding to the nearest second can give 86400. Adding it to the linear count carries it into
  // the next day, so 0.999999 becomes midnight of day 1.
  long seconds = static_cast<long>(std::floor(fraction * kSecondsPerDay + 0.5));
  long long linear = static_cast<long long>(whole) * kSecondsPerDay + seconds;
  // Division that rounds down. For -1.25, linear is -86400 + 21600 = -64800, which gives day -1
  // and leaves 21600 seconds.
  long long dayNumber = linear >= 0 ? linear / kSecondsPerDay : -((-linear + kSecondsPerDay - 1) / kSecondsPerDay);
  long secondOfDay = static_cast<long>(linear - dayNumber * kSecondsPerDay);
  // Checked again, because the carry may have left the last valid day.
  if (dayNumber < kMinDay || dayNumber > kMaxDay) return false;
  parts.dayNumber = static_cast<long>(dayNumber);
  civilFromDays(parts.dayNumber - kEpochShift, parts.year, parts.month, parts.day);
  parts.hour = static_cast<int>(secondOfDay / 3600);
  parts.minute = static_cast<int>(secondOfDay / 60 % 60);
  parts.second = static_cast<int>(secondOfDay % 60);
  // Day 0 was a Saturday, which is 6 when Sunday is 0. The added 7 keeps the remainder of negative
  // days from going below zero.
  parts.dayOfWeek = static_cast<int>(((parts.dayNumber % 7) + 7 + 6) % 7);
  return true;
}

bool joinDate(int year, int month, int day, int hour, int minute, int second, DATE& date) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  // Counts on from the first of the month, so a day past its end runs into the next one:
  // 2023-02-31 becomes 2023-03-03. parseDate rules such days out beforehand with validDay.
  long dayNumber = daysFromCivil(year, month, 1) + (day - 1) + kEpochShift;
  if (dayNumber < kMinDay || dayNumber > kMaxDay) return false;
  double time = (hour * 3600.0 + minute * 60.0 + second) / kSecondsPerDay;
  // Mirrors splitDate: before day 0 the time is subtracted, so day -1 at 06:00 is -1.25.
  date = dayNumber >= 0 ? dayNumber + time : dayNumber - time;
  return true;
}

HRESULT formatDate(DATE date, const VarLocale& locale, ULONG flags, std::wstring& text) {
  DateParts parts;
  if (!splitDate(date, parts)) return E_INVALIDARG;
  bool secondsZero = parts.hour == 0 && parts.minute == 0 && parts.second == 0;
  bool withTime = true;
  bool withDate = true;
  // The flags decide first, and the time flag wins over the date flag. Without them, day 0 stands
  // for a time alone, even at midnight, and any other day at midnight shows no time.
  if (flags & VAR_TIMEVALUEONLY)
    withDate = false;
  else if (flags & VAR_DATEVALUEONLY)
    withTime = false;
  else if (parts.dayNumber == 0)
    withDate = false;
  else if (secondsZero)
    withTime = false;
  wchar_t buffer[64];
  text.clear();
  if (withDate) {
    wchar_t s = locale.dateSeparator;
    switch (locale.order) {
      case DateOrder::MonthDayYear:
        std::swprintf(buffer, 64, locale.padDayMonth ? L"%02d%lc%02d%lc%04d" : L"%d%lc%d%lc%04d", parts.month, s,
                      parts.day, s, parts.year);
        break;
      case DateOrder::DayMonthYear:
        std::swprintf(buffer, 64, locale.padDayMonth ? L"%02d%lc%02d%lc%04d" : L"%d%lc%d%lc%04d", parts.day, s,
                      parts.month, s, parts.year);
        break;
      case DateOrder::YearMonthDay:
        std::swprintf(buffer, 64, L"%04d%lc%02d%lc%02d", parts.year, s, parts.month, s, parts.day);
        break;
    }
    text = buffer;
  }
  if (withTime) {
    if (locale.twelveHour) {
      // Hours 0 and 12 both show as 12; 13 shows as 1.
      int hour = parts.hour % 12 == 0 ? 12 : parts.hour % 12;
      std::swprintf(buffer, 64, L"%d:%02d:%02d %ls", hour, parts.minute, parts.second,
                    parts.hour < 12 ? L"AM" : L"PM");
    } else {
      std::swprintf(buffer, 64, L"%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
    }
    if (!text.empty()) text += L' ';
    text += buffer;
  }
  return S_OK;
}

namespace {

// A cursor over text it does not own. A failed number() may leave the position moved, so callers
// either give up or rewind.
class DateReader {
 public:
  explicit DateReader(std::wstring_view text) : text_(text) {}

  void skipBlanks() {
    while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // The 0 at the end matches no separator, which spares callers a check of their own.
  wchar_t peek() const { return atEnd() ? 0 : text_[pos_]; }
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

  // Up to 9 digits; false when there is none.
  bool number(int& value, int& digits) {
    value = 0;
    digits = 0;
    while (!atEnd() && text_[pos_] >= L'0' && text_[pos_] <= L'9') {
      // Nine digits fit an int; a tenth makes the whole number fail rather than overflow.
      if (digits == 9) return false;
      value = value * 10 + (text_[pos_++] - L'0');
      ++digits;
    }
    return digits > 0;
  }

  // `expected` must be in upper case, since only the text is folded. A letter right after the word
  // prevents a match, and the position moves only on a match.
  bool word(const wchar_t* expected) {
    std::size_t length = std::wcslen(expected);
    if (text_.size() - pos_ < length) return false;
    for (std::size_t k = 0; k < length; ++k)
      if (std::towupper(text_[pos_ + k]) != static_cast<wint_t>(expected[k])) return false;
    if (pos_ + length < text_.size() && std::iswalpha(text_[pos_ + length])) return false;
    pos_ += length;
    return true;
  }

 private:
  std::wstring_view text_;
  std::size_t pos_ = 0;
};

bool isDateSeparator(wchar_t c) { return c == L'/' || c == L'-' || c == L'.'; }

bool validDay(int year, int month, int day) {
  // The month test must come first, as it guards the table in daysInMonth.
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

// Three numbers of a date: year first when the first has four digits,
// otherwise in the locale's order, with day and month swapped when only that
// gives a valid date, as Windows reads them.
bool readDate(DateReader& reader, const VarLocale& locale, int& year, int& month, int& day) {
  int a, b, c, da, db, dc;
  // The two separators need not be the same, but no blanks may stand around them.
  if (!reader.number(a, da) || !isDateSeparator(reader.peek())) return false;
  reader.advance();
  if (!reader.number(b, db) || !isDateSeparator(reader.peek())) return false;
  reader.advance();
  if (!reader.number(c, dc)) return false;
  // Three digits are already enough to mark a year.
  if (da >= 3) {
    year = expandYear(a, da);
    month = b;
    day = c;
    return validDay(year, month, day);
  }
  year = expandYear(c, dc);
  // Every other order, year-first included, reads the month first once the first number is short.
  if (locale.order == DateOrder::DayMonthYear) {
    day = a;
    month = b;
  } else {
    month = a;
    day = b;
  }
  // 13/2/2024 in a month-first locale becomes 13 February. A date valid as it stands, such as
  // 2/3/2024, is never swapped.
  if (!validDay(year, month, day) && validDay(year, day, month)) std::swap(day, month);
  return validDay(year, month, day);
}

bool readTime(DateReader& reader, int& hour, int& minute, int& second) {
  int digits;
  if (!reader.number(hour, digits) || reader.peek() != L':') return false;
  reader.advance();
  if (!reader.number(minute, digits)) return false;
  second = 0;
  if (reader.peek() == L':') {
    reader.advance();
    if (!reader.number(second, digits)) return false;
  }
  std::size_t beforeMarker = reader.position();
  reader.skipBlanks();
  // With a marker the hour must be 1 to 12: 12:15 AM is 00:15, 12:15 PM stays 12:15, and 13:00 PM
  // is refused.
  if (reader.word(L"AM")) {
    if (hour < 1 || hour > 12) return false;
    if (hour == 12) hour = 0;
  } else if (reader.word(L"PM")) {
    if (hour < 1 || hour > 12) return false;
    if (hour != 12) hour += 12;
  } else {
    // The blanks are given back; parseDate skips them and rejects whatever follows.
    reader.rewind(beforeMarker);
  }
  return hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

HRESULT parseDate(std::wstring_view text, const VarLocale& locale, DATE& date) {
  DateReader reader(text);
  reader.skipBlanks();
  // The default is day 0, so a time alone leaves just the fraction: "6:00" gives 0.25.
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
  bool haveDate = false;
  bool haveTime = false;
  std::size_t start = reader.position();
  int probe, digits;
  // A first number followed by a colon means there is no date. The reader then returns to the
  // start, because the probe has used up the number.
  bool timeFirst = reader.number(probe, digits) && reader.peek() == L':';
  reader.rewind(start);
  if (!timeFirst) {
    if (!readDate(reader, locale, year, month, day)) return DISP_E_TYPEMISMATCH;
    haveDate = true;
    reader.skipBlanks();
  }
  if (!reader.atEnd()) {
    if (!readTime(reader, hour, minute, second)) return DISP_E_TYPEMISMATCH;
    haveTime = true;
    reader.skipBlanks();
  }
  if (!reader.atEnd() || (!haveDate && !haveTime)) return DISP_E_TYPEMISMATCH;
  // Rejects real calendar dates outside the years 100 to 9999 as well. `date` is written only on
  // success.
  if (!joinDate(year, month, day, hour, minute, second, date)) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

}  // namespace kxcom

using kxcom::DateParts;

// The structure is filled only when the date is valid. Milliseconds are 0 because splitDate has
// rounded to whole seconds.
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime) {
  DateParts parts;
  if (!lpSystemTime || !kxcom::splitDate(vtime, parts)) return FALSE;
  lpSystemTime->wYear = static_cast<WORD>(parts.year);
  lpSystemTime->wMonth = static_cast<WORD>(parts.month);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(parts.dayOfWeek);
  lpSystemTime->wDay = static_cast<WORD>(parts.day);
  lpSystemTime->wHour = static_cast<WORD>(parts.hour);
  lpSystemTime->wMinute = static_cast<WORD>(parts.minute);
  lpSystemTime->wSecond = static_cast<WORD>(parts.second);
  lpSystemTime->wMilliseconds = 0;
  return TRUE;
}

// As on Windows the milliseconds are ignored and years below 100 are read as
// two-digit years.
INT SystemTimeToVariantTime(SYSTEMTIME* lpSystemTime, DOUBLE* pvtime) {
  if (!lpSystemTime || !pvtime) return FALSE;
  const SYSTEMTIME& st = *lpSystemTime;
  int year = st.wYear < 100 ? kxcom::expandTwoDigitYear(st.wYear) : st.wYear;
  // A local result leaves *pvtime unchanged when the fields are refused.
  DATE date = 0;
  if (!kxcom::joinDate(year, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, date)) return FALSE;
  *pvtime = date;
  return TRUE;
}

// The flags go straight to formatDate, so a caller can ask for the date or the time alone. An
// invalid date leaves *pbstrOut untouched, while a failed allocation sets it to null.
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  std::wstring text;
  HRESULT hr = kxcom::formatDate(dateIn, kxcom::varLocale(lcid), dwFlags, text);
  if (FAILED(hr)) return hr;
  *pbstrOut = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pbstrOut ? S_OK : E_OUTOFMEMORY;
}

// The flags have no effect here. The text is read in place, without the BSTR copy that the numeric
// conversions make.
HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG, DATE* pdateOut) {
  if (!pdateOut) return E_INVALIDARG;
  if (!strIn) return DISP_E_TYPEMISMATCH;
  return kxcom::parseDate(strIn, kxcom::varLocale(lcid), *pdateOut);
}
