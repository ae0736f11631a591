/*
 * Checks KXCmnDateTime, the free conversion helpers and getTimeSpan against instants with known
 * results. Expected values come from utc(), which goes through SystemTimeToFileTime instead of the
 * class under test, and at() puts such a value into an object. Local conversions depend on the
 * process-wide TZ variable, so the fixture starts each of its tests in Berlin time, lets a test
 * switch zones through useZone and puts the old setting back afterwards. The time span tests stand
 * outside the fixture because they need no zone, only a tick counter that can be shifted.
 */
#include "common/KXCmnDateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Central European time by its POSIX rule, so that no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// The POSIX sign counts what is added to local time to reach UTC, so EST5 is five hours behind UTC
// while CET-1 is one hour ahead.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kUtc = "UTC0";

class DateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the setenv in useZone may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
    useZone(kBerlin);
  }
  void TearDown() override {
    // An m_saved without a value means TZ was not set at all, so the variable is removed again
    // rather than set to something.
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library takes over a changed TZ reliably only after tzset, so the two calls belong
    // together.
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

// Gives 100-nanosecond units since 1 January 1601 UTC. The weekday stays zero, which
// SystemTimeToFileTime ignores.
ULONGLONG utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = ms;
  FILETIME fileTime;
  EXPECT_TRUE(SystemTimeToFileTime(&time, &fileTime));
  return kxwin::fileTimeToUInt64(fileTime);
}

KXCmnDateTime at(ULONGLONG value) {
  KXCmnDateTime time;
  time.setValue(value);
  return time;
}

std::wstring text(const KXCmnString& s) { return std::wstring(s.c_str()); }

TEST_F(DateTimeTest, ValueAndMicroseconds) {
  KXCmnDateTime time;
  EXPECT_FALSE(time.isSet());
  // Five microseconds are 50 units of 100 ns. The added second makes 1,000,005 microseconds, hence
  // the 10,000,050 units read back through FILETIME below.
  time.setMicroseconds(5);
  EXPECT_TRUE(time.isSet());
  EXPECT_EQ(time.getValue(), 50u);
  time.addMicroseconds(1'000'000);
  EXPECT_EQ(time.getMicroseconds(), 1'000'005);
  KXCmnDateTime copy;
  copy = time;
  EXPECT_EQ(copy.getValue(), time.getValue());
  FILETIME fileTime = time.getFileTime();
  KXCmnDateTime fromFileTime(fileTime);
  EXPECT_EQ(fromFileTime.getValue(), 10'000'050u);
}

TEST_F(DateTimeTest, HttpDateIsRfc1123InGmt) {
  struct Case {
    ULONGLONG value;
    const wchar_t* expected;
  };
  // The day is not padded to two digits, and milliseconds are cut, not rounded: 13:05:09.999 stays
  // at second 09. Berlin is the active zone here, yet no hour is shifted.
  const Case cases[] = {
      {utc(2010, 1, 1, 0, 0, 0), L"Fri, 1 Jan 2010 00:00:00 GMT"},
      {utc(2026, 12, 18, 13, 5, 9, 999), L"Fri, 18 Dec 2026 13:05:09 GMT"},
      {utc(2000, 2, 29, 23, 59, 59), L"Tue, 29 Feb 2000 23:59:59 GMT"},
      {utc(1999, 8, 1, 7, 0, 0), L"Sun, 1 Aug 1999 07:00:00 GMT"},
  };
  for (const Case& c : cases) {
    KXCmnString result;
    EXPECT_TRUE(at(c.value).toHTTPDate(result));
    EXPECT_EQ(text(result), c.expected);
  }
}

TEST_F(DateTimeTest, ParsesXmlDateTimeForms) {
  struct Case {
    const char* zone;
    const wchar_t* input;
    ULONGLONG expected;
  };
  // Half a second in 100 ns units.
  const ULONGLONG half = 5'000'000;
  // A positive offset is subtracted to reach UTC: 10:20:30+01:30 is 08:50:30Z. Of nine decimals
  // the first seven count, so .123456789 gives 1,234,567 units. Without an offset, Berlin's
  // 10:20:30 is 09:20:30 UTC in February but 08:20:30 in July.
  const Case cases[] = {
      {kBerlin, L"2010-02-08T10:20:30.5Z", utc(2010, 2, 8, 10, 20, 30) + half},
      {kBerlin, L"2010-02-08T10:20:30.5+01:30", utc(2010, 2, 8, 8, 50, 30) + half},
      {kBerlin, L"2010-02-08T10:20:30.5-05:00", utc(2010, 2, 8, 15, 20, 30) + half},
      {kBerlin, L"2010-02-08T10:20:30Z", utc(2010, 2, 8, 10, 20, 30)},
      {kBerlin, L"2010-02-08T10:20:30.1234567Z", utc(2010, 2, 8, 10, 20, 30) + 1'234'567},
      {kBerlin, L"2010-02-08T10:20:30.123456789Z", utc(2010, 2, 8, 10, 20, 30) + 1'234'567},
      // Without a zone the text is local time, by the rules of its own date.
      {kBerlin, L"2010-02-08T10:20:30.5", utc(2010, 2, 8, 9, 20, 30) + half},
      {kBerlin, L"2010-07-08T10:20:30", utc(2010, 7, 8, 8, 20, 30)},
      {kNewYork, L"2010-07-08T10:20:30", utc(2010, 7, 8, 14, 20, 30)},
      {kUtc, L"2010-07-08T10:20:30", utc(2010, 7, 8, 10, 20, 30)},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    KXCmnDateTime time;
    EXPECT_TRUE(time.fromXMLDateTime(c.input)) << c.input;
    EXPECT_EQ(time.getValue(), c.expected) << c.input;
  }
}

TEST_F(DateTimeTest, RefusesBadXmlDateTimeAndKeepsValue) {
  const wchar_t* const bad[] = {
      L"2010-02-08T10:20:3",      // 18 characters
      L"2010-02-08 10:20:30Z",    // space for 'T'
      L"2010/02-08T10:20:30Z",    // separator
      L"2010-02-08T10-20:30Z",    // separator
      L"2010-02-08T10:20:30X",    // zone
      L"2010-02-08T10:20:30+01:",  // offset too short
      L"2010-13-08T10:20:30Z",    // month
      L"2010-02-30T10:20:30Z",    // day
      L"2010-02-08T24:20:30Z",    // hour
      nullptr,
  };
  // Each text is refused for the reason beside it, and the null entry must be refused as well. The
  // preset 42 shows that a failed parse does not touch the value.
  for (const wchar_t* input : bad) {
    KXCmnDateTime time;
    time.setValue(42);
    EXPECT_FALSE(time.fromXMLDateTime(input)) << (input ? input : L"(null)");
    EXPECT_EQ(time.getValue(), 42u);
  }
}

TEST_F(DateTimeTest, XmlDateTimeCarriesTheOffsetOfItsOwnDate) {
  struct Case {
    const char* zone;
    ULONGLONG value;
    const wchar_t* expected;
  };
  // At 00:59:59 UTC Berlin is still two hours ahead and shows 02:59:59; one second later it is one
  // hour ahead and shows 02:00:00. The local hour occurs twice that night, so only the written
  // offset tells the two instants apart.
  const Case cases[] = {
      {kBerlin, utc(2010, 2, 8, 9, 20, 30, 500), L"2010-02-08T10:20:30.500+01:00"},
      {kBerlin, utc(2010, 7, 8, 8, 20, 30, 7), L"2010-07-08T10:20:30.007+02:00"},
      // Across the change at 01:00 UTC on the last Sunday of October.
      {kBerlin, utc(2010, 10, 31, 0, 59, 59), L"2010-10-31T02:59:59.000+02:00"},
      {kBerlin, utc(2010, 10, 31, 1, 0, 0), L"2010-10-31T02:00:00.000+01:00"},
      {kNewYork, utc(2010, 1, 8, 9, 0, 0), L"2010-01-08T04:00:00.000-05:00"},
      {kNewYork, utc(2010, 7, 8, 9, 0, 0), L"2010-07-08T05:00:00.000-04:00"},
      {kUtc, utc(2010, 7, 8, 9, 0, 0), L"2010-07-08T09:00:00.000+00:00"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    KXCmnString result;
    EXPECT_TRUE(at(c.value).toXMLDateTime(result));
    EXPECT_EQ(text(result), c.expected);
    // The text names the same instant again.
    KXCmnDateTime back;
    EXPECT_TRUE(back.fromXMLDateTime(result));
    // Exact equality is possible because each value in the table is a whole number of
    // milliseconds, which three decimals can hold.
    EXPECT_EQ(back.getValue(), c.value) << c.expected;
  }
}

TEST_F(DateTimeTest, DisplayTextIsLocal) {
  const KXCmnDateTime time = at(utc(2010, 2, 8, 9, 20, 30, 5));
  struct Case {
    BOOL withDate, withMilliseconds, dayFirst;
    const wchar_t* separator;
    const wchar_t* expected;
  };
  // The separator goes between the parts of the date alone, so an empty one gives 20100208 while
  // the time keeps its colons. The hour is 10, not 9, because Berlin is one hour ahead in
  // February.
  const Case cases[] = {
      {FALSE, TRUE, FALSE, L".", L"10:20:30.005"},
      {FALSE, FALSE, FALSE, L".", L"10:20:30"},
      {TRUE, TRUE, TRUE, L".", L"08.02.2010 10:20:30.005"},
      {TRUE, FALSE, FALSE, L"-", L"2010-02-08 10:20:30"},
      {TRUE, FALSE, FALSE, L"", L"20100208 10:20:30"},
  };
  for (const Case& c : cases) {
    KXCmnString result;
    EXPECT_TRUE(time.toDisplayText(result, c.withDate, c.withMilliseconds, c.dayFirst, c.separator));
    EXPECT_EQ(text(result), c.expected);
  }
}

TEST_F(DateTimeTest, TimeTextHasNoLocalConversion) {
  // With a local conversion the Berlin fixture would show 10:20:30 here.
  const FILETIME value = kxwin::fileTimeFromUInt64(utc(2010, 2, 8, 9, 20, 30, 500));
  KXCmnString result;
  EXPECT_TRUE(fileTimeToTimeText(&value, result));
  EXPECT_EQ(text(result), L"09:20:30.500");
}

SYSTEMTIME parts(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = ms;
  return time;
}

TEST_F(DateTimeTest, SystemTimeAndDateWithMilliseconds) {
  // One millisecond as a fraction of a day.
  constexpr double kMs = 1.0 / 86'400'000.0;
  struct Case {
    SYSTEMTIME time;
    DATE date;  // OLE DATE: days since 30 December 1899; the time of day counts away from zero
  };
  // Before day zero the date part is negative but the time still adds to the magnitude: 06:00 on
  // 29 December 1899 is day -1 with a quarter day, written -1.25, and 500 ms more make it smaller,
  // not larger.
  const Case cases[] = {
      {parts(1899, 12, 30, 0, 0, 0, 0), 0.0},
      {parts(1900, 1, 1, 18, 0, 0, 0), 2.75},
      {parts(2010, 1, 1, 12, 0, 0, 250), 40179.5 + 250 * kMs},
      {parts(2010, 1, 1, 23, 59, 59, 999), 40180.0 - kMs},
      {parts(1899, 12, 29, 6, 0, 0, 0), -1.25},
      {parts(1899, 12, 29, 6, 0, 0, 500), -1.25 - 500 * kMs},
  };
  for (const Case& c : cases) {
    // The preset -99 makes the comparison fail if nothing is written.
    DATE date = -99;
    SYSTEMTIME in = c.time;
    EXPECT_TRUE(systemTimeToDATE(&in, &date));
    // A hundredth of a millisecond is allowed, since most fractions of a day have no exact double.
    EXPECT_NEAR(date, c.date, kMs / 100);
    SYSTEMTIME out = {};
    EXPECT_TRUE(dateToSystemTime(c.date, &out));
    EXPECT_EQ(out.wYear, c.time.wYear);
    EXPECT_EQ(out.wMonth, c.time.wMonth);
    EXPECT_EQ(out.wDay, c.time.wDay);
    EXPECT_EQ(out.wHour, c.time.wHour);
    EXPECT_EQ(out.wMinute, c.time.wMinute);
    EXPECT_EQ(out.wSecond, c.time.wSecond);
    EXPECT_EQ(out.wMilliseconds, c.time.wMilliseconds) << c.date;
  }
}

TEST_F(DateTimeTest, DateRoundsToTheNearestMillisecond) {
  constexpr double kMs = 1.0 / 86'400'000.0;
  const DATE second = 40179.5;  // 2010-01-01 12:00:00
  struct Case {
    double ms;
    WORD second;
    WORD milliseconds;
  };
  // Rounding has to carry: 999.6 ms becomes 1000, which is second 1 with 0 ms, not second 0 with
  // 1000.
  const Case cases[] = {{999.4, 0, 999}, {999.6, 1, 0}, {0.4, 0, 0}, {0.6, 0, 1}, {499.5, 0, 500}};
  for (const Case& c : cases) {
    SYSTEMTIME out = {};
    EXPECT_TRUE(dateToSystemTime(second + c.ms * kMs, &out));
    EXPECT_EQ(out.wSecond, c.second) << c.ms;
    EXPECT_EQ(out.wMilliseconds, c.milliseconds) << c.ms;
  }
  SYSTEMTIME out;
  // A billion days is over two million years, more than the WORD year of a SYSTEMTIME can hold.
  EXPECT_FALSE(dateToSystemTime(1e9, &out));
}

TEST_F(DateTimeTest, DateConversionIsLocal) {
  DATE date = 0;
  EXPECT_TRUE(at(utc(2010, 7, 8, 8, 20, 30, 250)).toDATE(&date));
  DATE expected = 0;
  // Berlin is two hours ahead in July, so 08:20:30.250 UTC is 10:20:30.250 on the local clock.
  SYSTEMTIME local = parts(2010, 7, 8, 10, 20, 30, 250);
  ASSERT_TRUE(systemTimeToDATE(&local, &expected));
  EXPECT_DOUBLE_EQ(date, expected);

  KXCmnDateTime back;
  EXPECT_TRUE(back.fromDATE(&date));
  EXPECT_EQ(back.getValue(), utc(2010, 7, 8, 8, 20, 30, 250));
}

TEST_F(DateTimeTest, DateBefore1601GivesZero) {
  KXCmnDateTime time;
  time.setValue(42);
  const DATE first = -109205;  // 1 January 1601
  // Midnight in Berlin is 23:00 UTC of the day before, which lies before the first FILETIME
  // instant. Unlike a refused XML text, this failure resets the value to zero.
  EXPECT_FALSE(time.fromDATE(&first));
  EXPECT_EQ(time.getValue(), 0u);
  const DATE next = -109203;
  // In UTC no offset shifts the date, so two days after the start is exactly 2 * 86,400 seconds of
  // 10,000,000 units.
  useZone(kUtc);
  EXPECT_TRUE(time.fromDATE(&next));
  EXPECT_EQ(time.getValue(), 2ULL * 86'400 * 10'000'000);
}

TEST(TimeSpanTest, DifferencesAcrossTheWrap) {
  struct Case {
    DWORD start, later, span;
  };
  // From 296 ms before the wrap to 704 after it makes 1000. A later value that lies up to 67,295
  // ms behind the start counts as no time passed; from 67,296 on it is taken as a wrap, giving
  // 2^32 - 67,296 = 0xFFFEF920.
  const Case cases[] = {
      {500, 1000, 500},
      {1000, 500, 0},
      {0xFFFFFFFF - 295, 704, 1000},  // 296 ms before the wrap
      {100000, 100000 - 67295, 0},
      {100000, 100000 - 67296, 0xFFFEF920},
      {7, 7, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(getTimeSpan(c.start, c.later), c.span) << c.start << " " << c.later;
}

TEST(TimeSpanTest, TickCounterWrapDuringAWait) {
  kxwin::setTickCountOffset(0);
  // The offset is cleared first so that GetTickCount gives the plain counter here. The new offset
  // then puts it 20 ms short of its highest value, and the 60 ms sleep crosses the wrap.
  kxwin::setTickCountOffset(0xFFFFFFFF - 20 - GetTickCount());
  const DWORD start = GetTickCount();
  Sleep(60);
  const DWORD later = GetTickCount();
  // Reset before the checks, so that the shifted counter does not reach later tests.
  kxwin::setTickCountOffset(0);
  EXPECT_LT(later, start) << "the counter wrapped";
  const DWORD span = getTimeSpan(start, later);
  EXPECT_GE(span, 60u);
  EXPECT_LT(span, 60000u);
}

}  // namespace
