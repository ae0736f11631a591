// Tick count, FILETIME and SYSTEMTIME conversions and local time under two
// time zones; each case states what Windows gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "platform/win.h"

namespace {

using namespace std::chrono_literals;

SYSTEMTIME st(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

std::string text(const SYSTEMTIME& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

ULONGLONG ticksOf(const SYSTEMTIME& t) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&t, &ft)) << text(t);
  return kxwin::fileTimeToUInt64(ft);
}

TEST(WinTickCount, WrapsAt32BitsWithTheTestOffset) {
  kxwin::setTickCountOffset(0);
  DWORD plain = GetTickCount();
  // Bring the counter to 60 ms before the wrap.
  kxwin::setTickCountOffset(0xFFFFFFFFu - plain - 59u);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 1000u);
  DWORD after = before;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (after >= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    after = GetTickCount();
  }
  kxwin::setTickCountOffset(0);
  EXPECT_LT(after, before) << "the counter wrapped to a small value";
  EXPECT_LT(after, 10000u);
  // Unsigned differences stay right across the wrap, as Windows code relies on.
  EXPECT_GE(static_cast<DWORD>(after - before), 60u);
  EXPECT_LT(static_cast<DWORD>(after - before), 20000u);
}

TEST(WinFileTime, KnownInstantsAsSystemTime) {
  struct Case {
    ULONGLONG fileTime;
    const char* expected;
    WORD dayOfWeek;  // 0 = Sunday
  };
  const Case cases[] = {
      {0, "1601-01-01 00:00:00.000", 1},
      {116444736000000000ull, "1970-01-01 00:00:00.000", 4},
      {129067776000000000ull, "2010-01-01 00:00:00.000", 5},
      {125963012967890000ull, "2000-02-29 12:34:56.789", 2},
      {125963012967899999ull, "2000-02-29 12:34:56.789", 2},  // below a millisecond is dropped
      {0x7FFFFFFFFFFFFFFFull, "30828-09-14 02:48:05.477", 4},  // the largest value Windows converts
  };
  for (const auto& c : cases) {
    FILETIME ft = kxwin::fileTimeFromUInt64(c.fileTime);
    SYSTEMTIME out{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &out)) << c.expected;
    EXPECT_EQ(text(out), c.expected);
    EXPECT_EQ(out.wDayOfWeek, c.dayOfWeek) << c.expected;
    if (out.wYear <= 30827) {
      EXPECT_EQ(ticksOf(out), c.fileTime / 10000 * 10000) << c.expected;
    }
  }
  // Values with the high bit set are refused.
  FILETIME high = kxwin::fileTimeFromUInt64(0x8000000000000000ull);
  SYSTEMTIME out{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&high, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinFileTime, SystemTimeFieldsAreChecked) {
  struct Case {
    SYSTEMTIME time;
    bool valid;
  };
  const Case cases[] = {
      {st(2000, 2, 29), true},  {st(1900, 2, 29), false}, {st(2023, 2, 29), false},
      {st(2024, 4, 31), false}, {st(2024, 0, 1), false},  {st(2024, 13, 1), false},
      {st(2024, 1, 0), false},  {st(2024, 1, 32), false}, {st(2024, 1, 1, 24), false},
      {st(2024, 1, 1, 23, 60), false}, {st(2024, 1, 1, 23, 59, 60), false},
      {st(2024, 1, 1, 23, 59, 59, 1000), false}, {st(1600, 12, 31), false},
      {st(1601, 1, 1), true},   {st(30827, 12, 31, 23, 59, 59, 999), true}, {st(30828, 1, 1), false},
  };
  for (const auto& c : cases) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_EQ(SystemTimeToFileTime(&c.time, &ft) != FALSE, c.valid) << text(c.time);
    if (!c.valid) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << text(c.time);
    }
  }
  // wDayOfWeek is ignored on input and computed on output.
  SYSTEMTIME wrongDay = st(2010, 1, 1);
  wrongDay.wDayOfWeek = 2;
  EXPECT_EQ(ticksOf(wrongDay), 129067776000000000ull);
}

TEST(WinFileTime, CompareFileTimeOrdersBySixtyFourBits) {
  FILETIME a{0xFFFFFFFF, 1}, b{0, 2}, c{0, 2};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&b, &c), 0);
}

TEST(WinFileTime, SystemTimeIsNow) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  auto unixNow = static_cast<long long>(std::time(nullptr));
  long long seconds = static_cast<long long>((kxwin::fileTimeToUInt64(now) - 116444736000000000ull) / 10000000);
  EXPECT_LE(std::llabs(seconds - unixNow), 5);
  SYSTEMTIME sys{};
  GetSystemTime(&sys);
  long long sysSeconds = static_cast<long long>((ticksOf(sys) - 116444736000000000ull) / 10000000);
  EXPECT_LE(std::llabs(sysSeconds - unixNow), 5);
}

std::string toLocal(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME& utc) {
  SYSTEMTIME local{};
  EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(zone, &utc, &local)) << text(utc);
  return text(local);
}

std::string toUtc(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME& local) {
  SYSTEMTIME utc{};
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(zone, &local, &utc)) << text(local);
  return text(utc);
}

// Sets TZ for one test and puts the previous value back.
class WinTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* name) { setenv("TZ", name, 1); }

 private:
  std::optional<std::string> saved_;
};

struct ZoneCase {
  SYSTEMTIME utc;
  const char* local;
};

// UTC to local time in Berlin, across both changes of 2025 (30 March, 26 October).
const ZoneCase kBerlin[] = {
    {st(2025, 1, 15, 12), "2025-01-15 13:00:00.000"},
    {st(2025, 7, 15, 12, 0, 0, 250), "2025-07-15 14:00:00.250"},
    {st(2025, 3, 30, 0, 59, 59), "2025-03-30 01:59:59.000"},
    {st(2025, 3, 30, 1), "2025-03-30 03:00:00.000"},
    {st(2025, 10, 26, 0, 30), "2025-10-26 02:30:00.000"},  // CEST
    {st(2025, 10, 26, 1, 30), "2025-10-26 02:30:00.000"},  // CET: the hour comes twice
    {st(2025, 12, 31, 23, 30), "2026-01-01 00:30:00.000"},
};

// UTC to local time in New York, across 9 March and 2 November 2025.
const ZoneCase kNewYork[] = {
    {st(2025, 1, 15, 12), "2025-01-15 07:00:00.000"},
    {st(2025, 7, 15, 12), "2025-07-15 08:00:00.000"},
    {st(2025, 3, 9, 6, 59, 59), "2025-03-09 01:59:59.000"},
    {st(2025, 3, 9, 7), "2025-03-09 03:00:00.000"},
    {st(2025, 11, 2, 5, 30), "2025-11-02 01:30:00.000"},  // EDT
    {st(2025, 11, 2, 6, 30), "2025-11-02 01:30:00.000"},  // EST: the hour comes twice
    {st(2025, 1, 1, 3), "2024-12-31 22:00:00.000"},
};

// Local to UTC where the local time is not unique: Windows reads a repeated
// time as daylight time, and a skipped one as daylight time as well.
const ZoneCase kBerlinBack[] = {
    {st(2025, 10, 26, 0, 30), "2025-10-26 02:30:00.000"},
    {st(2025, 3, 30, 0, 30), "2025-03-30 02:30:00.000"},
};
const ZoneCase kNewYorkBack[] = {
    {st(2025, 11, 2, 5, 30), "2025-11-02 01:30:00.000"},
    {st(2025, 3, 9, 6, 30), "2025-03-09 02:30:00.000"},
};

SYSTEMTIME parse(const char* local) {
  unsigned y, mo, d, h, mi, s, ms;
  std::sscanf(local, "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &ms);
  return st(static_cast<WORD>(y), static_cast<WORD>(mo), static_cast<WORD>(d), static_cast<WORD>(h),
            static_cast<WORD>(mi), static_cast<WORD>(s), static_cast<WORD>(ms));
}

// Windows' own rules for the two zones (their registry entries).
TIME_ZONE_INFORMATION westEurope() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};  // last Sunday of October, 03:00
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};   // last Sunday of March, 02:00
  tz.DaylightBias = -60;
  return tz;
}
TIME_ZONE_INFORMATION eastern() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = 300;
  tz.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};  // first Sunday of November, 02:00
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};   // second Sunday of March, 02:00
  tz.DaylightBias = -60;
  return tz;
}

void checkZone(const TIME_ZONE_INFORMATION* zone, const ZoneCase (&forth)[7], const ZoneCase (&back)[2]) {
  for (const auto& c : forth) {
    EXPECT_EQ(toLocal(zone, c.utc), c.local) << text(c.utc);
  }
  for (const auto& c : back) {
    EXPECT_EQ(toUtc(zone, parse(c.local)), text(c.utc)) << c.local;
  }
  // Every instant outside the repeated hour comes back unchanged.
  for (const auto& c : forth) {
    if (&c == &forth[5]) continue;
    EXPECT_EQ(toUtc(zone, parse(c.local)), text(c.utc)) << c.local;
  }
}

// The current bias of a zone as GetTimeZoneInformation reports it, in minutes.
LONG currentBias(const TIME_ZONE_INFORMATION& tz, DWORD id) {
  return tz.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : id == TIME_ZONE_ID_STANDARD ? tz.StandardBias : 0);
}

// FileTimeToLocalFileTime applies the bias in force now to any date, as Windows
// documents; LocalFileTimeToFileTime undoes it; GetLocalTime uses it too.
void checkCurrentBias() {
  TIME_ZONE_INFORMATION tz{};
  DWORD id = GetTimeZoneInformation(&tz);
  ASSERT_NE(id, TIME_ZONE_ID_INVALID);
  const LONGLONG expectedShift = -static_cast<LONGLONG>(currentBias(tz, id)) * 60 * 10000000;
  for (const SYSTEMTIME& date : {st(2025, 1, 15, 12), st(2025, 7, 15, 12)}) {
    FILETIME utc = kxwin::fileTimeFromUInt64(ticksOf(date)), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(static_cast<LONGLONG>(kxwin::fileTimeToUInt64(local) - kxwin::fileTimeToUInt64(utc)), expectedShift)
        << text(date);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(kxwin::fileTimeToUInt64(back), kxwin::fileTimeToUInt64(utc));
  }
  SYSTEMTIME sys{}, local{};
  GetSystemTime(&sys);
  GetLocalTime(&local);
  auto shift = static_cast<LONGLONG>(ticksOf(local)) - static_cast<LONGLONG>(ticksOf(sys));
  EXPECT_LE(std::llabs(shift - expectedShift), 5LL * 10000000);
}

TEST_F(WinTimeZone, Berlin) {
  useZone("Europe/Berlin");
  checkZone(nullptr, kBerlin, kBerlinBack);
  TIME_ZONE_INFORMATION rules = westEurope();
  checkZone(&rules, kBerlin, kBerlinBack);

  TIME_ZONE_INFORMATION tz{};
  DWORD id = GetTimeZoneInformation(&tz);
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT) << id;
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(text(tz.StandardDate), text(rules.StandardDate));
  EXPECT_EQ(tz.StandardDate.wDayOfWeek, 0);
  EXPECT_EQ(text(tz.DaylightDate), text(rules.DaylightDate));
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
  EXPECT_STREQ(tz.StandardName, L"CET");
  EXPECT_STREQ(tz.DaylightName, L"CEST");
  checkCurrentBias();
}

TEST_F(WinTimeZone, NewYork) {
  useZone("America/New_York");
  checkZone(nullptr, kNewYork, kNewYorkBack);
  TIME_ZONE_INFORMATION rules = eastern();
  checkZone(&rules, kNewYork, kNewYorkBack);

  TIME_ZONE_INFORMATION tz{};
  DWORD id = GetTimeZoneInformation(&tz);
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT) << id;
  EXPECT_EQ(tz.Bias, 300);
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(text(tz.StandardDate), text(rules.StandardDate));
  EXPECT_EQ(text(tz.DaylightDate), text(rules.DaylightDate));
  EXPECT_STREQ(tz.StandardName, L"EST");
  EXPECT_STREQ(tz.DaylightName, L"EDT");
  checkCurrentBias();
}

TEST_F(WinTimeZone, ChangingTzTakesEffectAtOnce) {
  useZone("Europe/Berlin");
  EXPECT_EQ(toLocal(nullptr, st(2025, 1, 15, 12)), "2025-01-15 13:00:00.000");
  useZone("America/New_York");
  EXPECT_EQ(toLocal(nullptr, st(2025, 1, 15, 12)), "2025-01-15 07:00:00.000");
}

TEST_F(WinTimeZone, SouthernHemisphereRules) {
  // Daylight time spans the new year: from the first Sunday of October to the
  // first Sunday of April (Windows' AUS Eastern entry).
  useZone("Australia/Sydney");
  TIME_ZONE_INFORMATION rules{};
  rules.Bias = -600;
  rules.StandardDate = SYSTEMTIME{0, 4, 0, 1, 3, 0, 0, 0};
  rules.DaylightDate = SYSTEMTIME{0, 10, 0, 1, 2, 0, 0, 0};
  rules.DaylightBias = -60;
  for (const TIME_ZONE_INFORMATION* zone : {static_cast<const TIME_ZONE_INFORMATION*>(nullptr),
                                            static_cast<const TIME_ZONE_INFORMATION*>(&rules)}) {
    EXPECT_EQ(toLocal(zone, st(2025, 1, 15)), "2025-01-15 11:00:00.000");
    EXPECT_EQ(toLocal(zone, st(2025, 7, 15)), "2025-07-15 10:00:00.000");
    EXPECT_EQ(toLocal(zone, st(2025, 4, 5, 15, 59)), "2025-04-06 02:59:00.000");  // AEDT
    EXPECT_EQ(toLocal(zone, st(2025, 4, 5, 16, 0)), "2025-04-06 02:00:00.000");   // AEST
    EXPECT_EQ(toUtc(zone, parse("2025-10-05 03:00:00.000")), "2025-10-04 16:00:00.000");
  }
  TIME_ZONE_INFORMATION tz{};
  GetTimeZoneInformation(&tz);
  EXPECT_EQ(tz.Bias, -600);
  EXPECT_EQ(text(tz.StandardDate), text(rules.StandardDate));
  EXPECT_EQ(text(tz.DaylightDate), text(rules.DaylightDate));
}

TEST_F(WinTimeZone, ZoneWithoutDaylightTime) {
  // Windows reports TIME_ZONE_ID_UNKNOWN and no transition dates.
  useZone("UTC");
  TIME_ZONE_INFORMATION tz{};
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, 0);
  EXPECT_EQ(tz.StandardDate.wMonth, 0);
  EXPECT_EQ(tz.DaylightDate.wMonth, 0);
  EXPECT_EQ(toLocal(nullptr, st(2025, 7, 15, 12)), "2025-07-15 12:00:00.000");
  checkCurrentBias();

  useZone("Asia/Kolkata");
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, -330);
  EXPECT_EQ(toLocal(nullptr, st(2025, 7, 15, 12)), "2025-07-15 17:30:00.000");
  TIME_ZONE_INFORMATION fixed{};
  fixed.Bias = -330;
  EXPECT_EQ(toLocal(&fixed, st(2025, 7, 15, 12)), "2025-07-15 17:30:00.000");
  EXPECT_EQ(toUtc(&fixed, st(2025, 7, 15, 17, 30)), "2025-07-15 12:00:00.000");
}

TEST_F(WinTimeZone, InvalidInputFails) {
  useZone("Europe/Berlin");
  SYSTEMTIME bad = st(2025, 2, 30), out{};
  SetLastError(0);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &bad, &out));
  // East of Greenwich, local midnight of 1 January 1601 lies before the first
  // UTC instant a SYSTEMTIME can hold.
  SYSTEMTIME first = st(1601, 1, 1);
  EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &first, &out));
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &first, &out));
  // Shifting out of the FILETIME range is refused here, where Windows would
  // hand back a wrapped value.
  FILETIME zero{0, 0}, shifted{};
  SetLastError(0);
  EXPECT_FALSE(LocalFileTimeToFileTime(&zero, &shifted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
