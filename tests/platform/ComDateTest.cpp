/*
 * Checks the conversions between SYSTEMTIME, the OLE DATE number and locale text in both
 * directions. A DATE counts days from 30 December 1899 in its whole part and carries the time of
 * day in its fraction, which runs forward even when the number is negative. Fixed pairs pin down
 * single values, and round trips then go from one form to another and back. The helpers build the
 * input times and turn a BSTR into a string that can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/win.h"

namespace {

// Nothing is checked here, so tests can also build impossible times such as month 13. The day of
// the week stays 0.
SYSTEMTIME makeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                    WORD milliseconds = 0) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  st.wMilliseconds = milliseconds;
  return st;
}

// Copies the text and frees the BSTR, so callers have nothing to release. A null result turns into
// a visible marker, which makes a failed conversion show up as a mismatch and not as a crash.
std::wstring dateText(DATE date, LCID lcid, ULONG flags = 0) {
  BSTR text = nullptr;
  EXPECT_EQ(VarBstrFromDate(date, lcid, flags, &text), S_OK);
  std::wstring result = text ? text : L"<null>";
  SysFreeString(text);
  return result;
}

}  // namespace

// DATE values from Windows' documentation of the OLE date.
TEST(ComDate, SystemTimeToVariantTimeGivesDocumentedValues) {
  // Before day 0 the sign belongs to the whole days only. -1.25 is day -1, 29 December, plus 0.25
  // of a day, so 6:00; -2.75 is day -2, 28 December, at 18:00.
  struct Case {
    SYSTEMTIME st;
    double date;
  } cases[] = {
      {makeTime(1899, 12, 30), 0.0},
      {makeTime(1900, 1, 1), 2.0},
      {makeTime(1899, 12, 29), -1.0},
      {makeTime(1899, 12, 29, 6), -1.25},
      {makeTime(1899, 12, 28, 18), -2.75},
      {makeTime(1900, 1, 5, 12), 6.5},
      {makeTime(2000, 1, 1), 36526.0},
      {makeTime(100, 1, 1), -657434.0},
      {makeTime(9999, 12, 31), 2958465.0},
  };
  for (auto& c : cases) {
    // Not a value any case expects, so a call that leaves the output alone is noticed.
    double date = 99;
    EXPECT_TRUE(SystemTimeToVariantTime(&c.st, &date)) << c.st.wYear;
    EXPECT_DOUBLE_EQ(date, c.date) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
  }
}

TEST(ComDate, SystemTimeToVariantTimeIgnoresMilliseconds) {
  SYSTEMTIME st = makeTime(2020, 6, 15, 10, 20, 30, 999);
  SYSTEMTIME plain = makeTime(2020, 6, 15, 10, 20, 30, 0);
  double withMs = 0, without = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &withMs));
  ASSERT_TRUE(SystemTimeToVariantTime(&plain, &without));
  // Compared exactly: 999 milliseconds must neither be added nor round the second up.
  EXPECT_EQ(withMs, without);
}

TEST(ComDate, SystemTimeToVariantTimeRefusesBadFields) {
  double date = 0;
  SYSTEMTIME badMonth = makeTime(2020, 13, 1);
  SYSTEMTIME badDay = makeTime(2020, 1, 32);
  SYSTEMTIME badHour = makeTime(2020, 1, 1, 24);
  SYSTEMTIME tooLate = makeTime(10000, 1, 1);
  EXPECT_FALSE(SystemTimeToVariantTime(&badMonth, &date));
  EXPECT_FALSE(SystemTimeToVariantTime(&badDay, &date));
  EXPECT_FALSE(SystemTimeToVariantTime(&badHour, &date));
  EXPECT_FALSE(SystemTimeToVariantTime(&tooLate, &date));
  // Days past the month's end roll into the next month; two-digit years.
  SYSTEMTIME feb30 = makeTime(2021, 2, 30);
  // February 2021 has 28 days, so the 30th lies two days past its end and becomes 2 March. Day 32
  // above is refused all the same, as no month has it.
  SYSTEMTIME mar2 = makeTime(2021, 3, 2);
  double a = 0, b = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&feb30, &a));
  EXPECT_TRUE(SystemTimeToVariantTime(&mar2, &b));
  EXPECT_EQ(a, b);
  // Years 0 to 29 belong to the 2000s and 30 to 99 to the 1900s, so 29 and 30 sit on either side
  // of the switch.
  SYSTEMTIME year29 = makeTime(29, 1, 1), year2029 = makeTime(2029, 1, 1);
  SYSTEMTIME year30 = makeTime(30, 1, 1), year1930 = makeTime(1930, 1, 1);
  EXPECT_TRUE(SystemTimeToVariantTime(&year29, &a) && SystemTimeToVariantTime(&year2029, &b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(SystemTimeToVariantTime(&year30, &a) && SystemTimeToVariantTime(&year1930, &b));
  EXPECT_EQ(a, b);
}

TEST(ComDate, VariantTimeToSystemTimeRoundsToTheSecond) {
  SYSTEMTIME st{};
  ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &st));
  EXPECT_EQ(st.wYear, 1899);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 6);
  EXPECT_EQ(st.wDayOfWeek, 5);  // a Friday

  // 10:20:30.6 rounds up to the next second, milliseconds stay 0.
  double date = 0;
  SYSTEMTIME source = makeTime(2020, 6, 15, 10, 20, 30);
  ASSERT_TRUE(SystemTimeToVariantTime(&source, &date));
  // A day has 86400 seconds, so 0.6 / 86400 moves the date on by 0.6 seconds.
  ASSERT_TRUE(VariantTimeToSystemTime(date + 0.6 / 86400, &st));
  EXPECT_EQ(st.wSecond, 31);
  EXPECT_EQ(st.wMilliseconds, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(date + 0.4 / 86400, &st));
  EXPECT_EQ(st.wSecond, 30);
  EXPECT_EQ(st.wDayOfWeek, 1);  // 2020-06-15 was a Monday
  // Half a second before midnight rounds into the next day.
  ASSERT_TRUE(VariantTimeToSystemTime(36526.0 - 0.3 / 86400, &st));
  // The input lies 0.3 seconds before day 36526, in the last second of 1999, so rounding has to
  // carry through day, month and year.
  EXPECT_EQ(st.wYear, 2000);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wHour, 0);
}

TEST(ComDate, VariantTimeToSystemTimeRange) {
  SYSTEMTIME st{};
  EXPECT_TRUE(VariantTimeToSystemTime(-657434.0, &st));
  EXPECT_EQ(st.wYear, 100);
  // Noon on the last day, 31 December 9999. The limit is the start of the next day, 2958466, and
  // not the start of this one.
  EXPECT_TRUE(VariantTimeToSystemTime(2958465.5, &st));
  EXPECT_EQ(st.wYear, 9999);
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
  // A NaN is neither below nor above any limit, so a check that only looks for too small or too
  // large would let it pass.
  EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));
}

TEST(ComDate, RoundTripOfEveryFieldWithinTheRange) {
  for (WORD year : {100, 1601, 1899, 1900, 1970, 2000, 2024, 9999}) {
    // Takes the last day of February by the Gregorian rule: 1900 gives 28, 2000 gives 29. With
    // 23:59:59, a small error in the fraction would change the second or the day. Years up to 1899
    // also exercise negative dates.
    SYSTEMTIME in = makeTime(year, 2, year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 29 : 28, 23, 59, 59);
    double date = 0;
    SYSTEMTIME out{};
    ASSERT_TRUE(SystemTimeToVariantTime(&in, &date)) << year;
    ASSERT_TRUE(VariantTimeToSystemTime(date, &out)) << year;
    EXPECT_EQ(out.wYear, in.wYear);
    EXPECT_EQ(out.wMonth, in.wMonth);
    EXPECT_EQ(out.wDay, in.wDay);
    EXPECT_EQ(out.wHour, 23);
    EXPECT_EQ(out.wMinute, 59);
    EXPECT_EQ(out.wSecond, 59);
  }
}

TEST(ComDate, BstrFromDateFollowsTheLocale) {
  double date = 0;
  SYSTEMTIME st = makeTime(2020, 1, 2, 15, 4, 5);
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  // LCID 1033 is US English and 1031 is German. With flags 0 a part that is zero is left out,
  // while the VAR_ flags pick one part whatever the value is.
  struct Case {
    DATE date;
    LCID lcid;
    ULONG flags;
    const wchar_t* text;
  } cases[] = {
      {date, 1033, 0, L"1/2/2020 3:04:05 PM"},
      {date, 1031, 0, L"02.01.2020 15:04:05"},
      {date, 1033, VAR_DATEVALUEONLY, L"1/2/2020"},
      {date, 1031, VAR_TIMEVALUEONLY, L"15:04:05"},
      {std::floor(date), 1033, 0, L"1/2/2020"},  // midnight: the date alone
      {std::floor(date), 1031, 0, L"02.01.2020"},
      {0.0, 1033, 0, L"12:00:00 AM"},  // day 0: the time alone
      {0.0, 1031, 0, L"00:00:00"},
      {0.5, 1033, 0, L"12:00:00 PM"},
      {-1.25, 1033, 0, L"12/29/1899 6:00:00 AM"},
      {36526.0 + 1.0 / 86400, 1031, 0, L"01.01.2000 00:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(dateText(c.date, c.lcid, c.flags), c.text) << c.date;
  BSTR text = nullptr;
  EXPECT_EQ(VarBstrFromDate(2958466.0, 1033, 0, &text), E_INVALIDARG);
}

TEST(ComDate, DateFromStrReadsLocaleAndIsoForms) {
  double expected = 0;
  SYSTEMTIME st = makeTime(2020, 1, 2, 15, 4, 5);
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &expected));
  // The same day at midnight. Taking the floor is right for positive dates only; below zero it
  // would land on the day before.
  double day = std::floor(expected);
  // ISO forms are read under both locales. In 13/1/2020 there is no month 13, so it becomes 13
  // January, 11 days after the 2nd. A time alone lands on day 0: 18:00 is 18 / 24 = 0.75.
  struct Case {
    const wchar_t* text;
    LCID lcid;
    double date;
  } cases[] = {
      {L"1/2/2020 3:04:05 PM", 1033, expected},
      {L"  1/2/2020 15:04:05 ", 1033, expected},
      {L"02.01.2020 15:04:05", 1031, expected},
      {L"2.1.2020", 1031, day},
      {L"2020-01-02 15:04:05", 1031, expected},
      {L"2020-01-02", 1033, day},
      {L"1/2/20", 1033, day},
      {L"13/1/2020", 1033, day + 11},  // only day-first is a valid date
      {L"12:00:00 AM", 1033, 0.0},
      {L"6:00 pm", 1033, 0.75},
      {L"18:00", 1031, 0.75},
  };
  for (const auto& c : cases) {
    DATE date = -1;
    EXPECT_EQ(VarDateFromStr(c.text, c.lcid, 0, &date), S_OK) << c.text;
    EXPECT_DOUBLE_EQ(date, c.date) << c.text;
  }
  // Text is stricter than SYSTEMTIME: 30 February is refused here and not rolled over. A date
  // without a year, an hour of 13 with PM and trailing letters fail as well.
  for (const wchar_t* bad : {L"", L"abc", L"2/30/2020", L"1/2/2020 25:00", L"13:00 PM", L"1/2", L"1/2/2020 x"}) {
    DATE date = -1;
    EXPECT_EQ(VarDateFromStr(bad, 1033, 0, &date), DISP_E_TYPEMISMATCH) << bad;
  }
}

TEST(ComDate, TextRoundTripKeepsTheSecond) {
  for (LCID lcid : {1031u, 1033u}) {
    // The third value is 23:59:59 on 1 January 2020, where a rounding slip would move it into the
    // next day.
    for (double date : {0.25, 36526.5, 43831.999988425923, -1.25, 2958465.0}) {
      std::wstring text = dateText(date, lcid);
      DATE back = 0;
      ASSERT_EQ(VarDateFromStr(text.c_str(), lcid, 0, &back), S_OK) << text;
      // The text holds whole seconds, so half a second is the most that may be lost.
      EXPECT_NEAR(back, date, 0.5 / 86400) << text;
    }
  }
}
