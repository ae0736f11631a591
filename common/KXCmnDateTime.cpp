#include "common/KXCmnDateTime.h"

#include <cmath>

namespace {

constexpr LONGLONG kTicksPerMinute = 600'000'000;
constexpr double kMillisecondsPerDay = 86'400'000.0;
// 1 January 1601, the first day a FILETIME can hold, as a DATE.
constexpr double kFirstFileTimeDate = -109205.0;

const wchar_t* const kDayNames[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
const wchar_t* const kMonthNames[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                      L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

BOOL toSystemTime(ULONGLONG value, SYSTEMTIME& time) {
  const FILETIME fileTime = kxwin::fileTimeFromUInt64(value);
  return FileTimeToSystemTime(&fileTime, &time);
}

BOOL toUInt64(const SYSTEMTIME& time, ULONGLONG& value) {
  FILETIME fileTime;
  if (!SystemTimeToFileTime(&time, &fileTime)) return FALSE;
  value = kxwin::fileTimeToUInt64(fileTime);
  return TRUE;
}

// Local time by the zone's rules for the value's own date, so that a
// timestamp from the other side of a clock change gets its own offset, not
// today's (which is what FileTimeToLocalFileTime would apply).
BOOL toLocalTime(ULONGLONG value, SYSTEMTIME& local) {
  SYSTEMTIME universal;
  return toSystemTime(value, universal) && SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local);
}

BOOL fromLocalTime(const SYSTEMTIME& local, ULONGLONG& value) {
  SYSTEMTIME universal;
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) && toUInt64(universal, value);
}

// A DATE counts its time of day away from zero: before 30 December 1899 a
// later time is a smaller number.
DATE addDays(DATE date, double days) { return date < 0 ? date - days : date + days; }

// The decimal number at the text's start (digits only), and where it ends.
const wchar_t* readNumber(const wchar_t* text, unsigned& number) {
  number = 0;
  while (*text >= L'0' && *text <= L'9' && number < 100000) number = number * 10 + (*text++ - L'0');
  return text;
}

unsigned numberAt(const wchar_t* text) {
  unsigned number = 0;
  readNumber(text, number);
  return number;
}

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnDateTime

BOOL KXCmnDateTime::toHTTPDate(KXCmnString& text) const {
  SYSTEMTIME time;
  if (!toSystemTime(m_value, time)) return FALSE;
  text.printf(L"%s, %u %s %u %2.2u:%2.2u:%2.2u GMT", kDayNames[time.wDayOfWeek % 7], time.wDay,
              kMonthNames[(time.wMonth + 11) % 12], time.wYear, time.wHour, time.wMinute, time.wSecond);
  return TRUE;
}

BOOL KXCmnDateTime::toDisplayText(KXCmnString& text, BOOL withDate, BOOL withMilliseconds, BOOL dayFirst,
                                  const wchar_t* separator) const {
  SYSTEMTIME local;
  if (!toLocalTime(m_value, local)) return FALSE;
  KXCmnString timeText;
  if (withMilliseconds)
    timeText.printf(L"%2.2d:%2.2d:%2.2d.%3.3d", local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
  else
    timeText.printf(L"%2.2d:%2.2d:%2.2d", local.wHour, local.wMinute, local.wSecond);
  if (!withDate) {
    text = timeText;
    return TRUE;
  }
  if (!separator) separator = L"";
  if (dayFirst)
    text.printf(L"%02.2d%s%02.2d%s%04.4d %s", local.wDay, separator, local.wMonth, separator, local.wYear,
                timeText.c_str());
  else
    text.printf(L"%04.4d%s%02.2d%s%02.2d %s", local.wYear, separator, local.wMonth, separator, local.wDay,
                timeText.c_str());
  return TRUE;
}

BOOL KXCmnDateTime::toXMLDateTime(KXCmnString& text) const {
  SYSTEMTIME local;
  ULONGLONG localValue = 0;
  if (!toLocalTime(m_value, local) || !toUInt64(local, localValue)) return FALSE;
  // The offset written is the one that was applied to this value, so that the
  // text names the same instant in every season (minutes, UTC = local + bias).
  const LONGLONG universal = static_cast<LONGLONG>(m_value / 10'000 * 10'000);
  const LONGLONG bias = (universal - static_cast<LONGLONG>(localValue)) / kTicksPerMinute;
  const LONGLONG magnitude = bias < 0 ? -bias : bias;
  text.printf(L"%u-%2.2u-%2.2uT%2.2u:%2.2u:%2.2u.%3.3u%c%2.2u:%2.2u", local.wYear, local.wMonth, local.wDay,
              local.wHour, local.wMinute, local.wSecond, local.wMilliseconds, bias <= 0 ? L'+' : L'-',
              static_cast<unsigned>(magnitude / 60), static_cast<unsigned>(magnitude % 60));
  return TRUE;
}

BOOL KXCmnDateTime::fromXMLDateTime(const wchar_t* text) {
  if (!text || wcslen(text) <= 18) return FALSE;
  if (text[4] != L'-' || text[7] != L'-' || text[10] != L'T' || text[13] != L':' || text[16] != L':') return FALSE;
  SYSTEMTIME time = {};
  time.wYear = static_cast<WORD>(numberAt(text));
  time.wMonth = static_cast<WORD>(numberAt(text + 5));
  time.wDay = static_cast<WORD>(numberAt(text + 8));
  time.wHour = static_cast<WORD>(numberAt(text + 11));
  time.wMinute = static_cast<WORD>(numberAt(text + 14));
  unsigned second = 0;
  const wchar_t* rest = readNumber(text + 17, second);
  time.wSecond = static_cast<WORD>(second);
  ULONGLONG fraction = 0;
  if (text[19] == L'.') {
    rest = text + 20;
    ULONGLONG unit = 1'000'000;
    for (; *rest >= L'0' && *rest <= L'9'; ++rest) {
      fraction += static_cast<ULONGLONG>(*rest - L'0') * unit;
      unit /= 10;
    }
  }
  ULONGLONG value = 0;
  if (*rest == 0) {
    if (!fromLocalTime(time, value)) return FALSE;
  } else if (*rest == L'Z') {
    if (!toUInt64(time, value)) return FALSE;
  } else if (*rest == L'+' || *rest == L'-') {
    if (wcslen(rest + 1) < 5) return FALSE;
    if (!toUInt64(time, value)) return FALSE;
    const ULONGLONG offset = (numberAt(rest + 1) * 60ULL + numberAt(rest + 4)) * kTicksPerMinute;
    if (*rest == L'+') {
      if (offset > value) return FALSE;
      value -= offset;
    } else {
      value += offset;
    }
  } else {
    return FALSE;
  }
  m_value = value + fraction;
  return TRUE;
}

BOOL KXCmnDateTime::toDATE(DATE* date) const {
  SYSTEMTIME local;
  return date && toLocalTime(m_value, local) && systemTimeToDATE(&local, date);
}

BOOL KXCmnDateTime::fromDATE(const DATE* date) {
  if (!date) return FALSE;
  if (!(*date > kFirstFileTimeDate)) {
    m_value = 0;
    return FALSE;
  }
  SYSTEMTIME local;
  ULONGLONG value = 0;
  if (!dateToSystemTime(*date, &local) || !fromLocalTime(local, value)) return FALSE;
  m_value = value;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Free functions

BOOL systemTimeToDATE(const SYSTEMTIME* time, DATE* date) {
  if (!time || !date || time->wMilliseconds > 999) return FALSE;
  SYSTEMTIME copy = *time;
  DATE whole = 0;
  if (!SystemTimeToVariantTime(&copy, &whole)) return FALSE;
  *date = addDays(whole, time->wMilliseconds / kMillisecondsPerDay);
  return TRUE;
}

BOOL dateToSystemTime(DATE date, SYSTEMTIME* time) {
  if (!time) return FALSE;
  // Out of range (and not a number): the system conversion says no.
  if (!(std::fabs(date) < 3'000'000.0)) return VariantTimeToSystemTime(date, time);
  // The DATE is rounded to the millisecond on a linear scale first and the
  // whole second handed over, which rounds it to the second itself; working
  // on the DATE's own scale would go wrong before 30 December 1899, where
  // the time of day counts downwards.
  const double whole = std::trunc(date);
  const auto dayMs = static_cast<LONGLONG>(std::floor(std::fabs(date - whole) * kMillisecondsPerDay + 0.5));
  const LONGLONG linear = static_cast<LONGLONG>(whole) * 86'400'000 + dayMs;
  const LONGLONG second = linear >= 0 ? linear / 1000 : -((-linear + 999) / 1000);
  const auto milliseconds = static_cast<WORD>(linear - second * 1000);
  const LONGLONG day = second >= 0 ? second / 86'400 : -((-second + 86'399) / 86'400);
  const double timeOfDay = static_cast<double>(second - day * 86'400) / 86'400.0;
  const DATE secondDate = day >= 0 ? static_cast<double>(day) + timeOfDay : static_cast<double>(day) - timeOfDay;
  if (!VariantTimeToSystemTime(secondDate, time)) return FALSE;
  time->wMilliseconds = milliseconds;
  return TRUE;
}

BOOL fileTimeToTimeText(const FILETIME* time, KXCmnString& text) {
  SYSTEMTIME parts;
  if (!time || !FileTimeToSystemTime(time, &parts)) return FALSE;
  text.printf(L"%2.2d:%2.2d:%2.2d.%3.3d", parts.wHour, parts.wMinute, parts.wSecond, parts.wMilliseconds);
  return TRUE;
}

DWORD getTimeSpan(DWORD startTick, DWORD laterTick) {
  const DWORD span = laterTick - startTick;
  return span >= 0xFFFEF921 ? 0 : span;
}
