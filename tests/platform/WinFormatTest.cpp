// Windows' _snwprintf dialect and contract, as the Windows C runtime documents
// them.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win.h"
#include "support/KXGermanLocale.h"


namespace {

// Formats into a fixed buffer and builds the result from the returned count, not from a
// terminator, which is missing when the text fills the buffer exactly. Text longer than 1024
// characters also gives "<failed>", so longer results need wholeText(). The compiler cannot check
// the arguments, so each must have the type its conversion expects.
std::wstring wide(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, 1024, format, args);
  va_end(args);
  return n < 0 ? L"<failed>" : std::wstring(buffer, static_cast<size_t>(n));
}

// The narrow counterpart of wide(); the count and the result are in bytes, with wide arguments
// converted to UTF-8.
std::string narrow(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = _vsnprintf(buffer, 1024, format, args);
  va_end(args);
  return n < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(n));
}

// Calls formatWide, which sizes the string itself, so neither the length limit of wide() nor its
// "<failed>" marker applies. The result tells success from failure.
bool wholeText(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = kxwin::formatWide(out, format, args);
  va_end(args);
  return ok;
}

// In a wide format a plain %s or %c takes wide text, while h and the capital letters S and C
// select narrow text. The prefixes l and w ask for wide text explicitly.
TEST(WinFormat, WideFormatTakesTextByWindowsRules) {
  EXPECT_EQ(wide(L"%s", L"wide"), L"wide");
  EXPECT_EQ(wide(L"%ls|%ws", L"a", L"b"), L"a|b");
  EXPECT_EQ(wide(L"%hs", "narrow"), L"narrow");
  EXPECT_EQ(wide(L"%S", "narrow"), L"narrow");
  EXPECT_EQ(wide(L"%c%hc%C%lc", L'W', 'n', 'm', L'x'), L"Wnmx");
  // Narrow text is UTF-8 (the ANSI code page), whatever the C library's
  // multibyte locale says.
  EXPECT_EQ(wide(L"%hs", "gr\xC3\xBC\xC3\x9F"), L"gr\u00FC\u00DF");
  // A null string pointer prints as "(null)" and is not followed.
  EXPECT_EQ(wide(L"[%s]", static_cast<const wchar_t*>(nullptr)), L"[(null)]");
  EXPECT_EQ(wide(L"100%%"), L"100%");
}

// On Windows long has 32 bits, so %lu and %lX must take a 32-bit argument even where the
// platform's own long has 64. Only I64 and ll take 64 bits.
TEST(WinFormat, IntegerSizesAreWindowsSizes) {
  DWORD dword = 0xABC;
  LONG negative = -5;
  LONGLONG big = -9000000000LL;
  ULONGLONG all = ~0ULL;
  EXPECT_EQ(wide(L"%8.8lX", dword), L"00000ABC");
  EXPECT_EQ(wide(L"%8.8lx", DWORD{0xDEADBEEF}), L"deadbeef");
  EXPECT_EQ(wide(L"%lu", DWORD{4294967295u}), L"4294967295");
  // A 32-bit negative value must keep its sign; read as 64 bits without sign extension it would
  // print as a large positive number.
  EXPECT_EQ(wide(L"%ld|%li", negative, negative), L"-5|-5");
  EXPECT_EQ(wide(L"%I64d", big), L"-9000000000");
  EXPECT_EQ(wide(L"%I64i", big), L"-9000000000");
  EXPECT_EQ(wide(L"%I64u", all), L"18446744073709551615");
  EXPECT_EQ(wide(L"%I64X", ULONGLONG{0x123456789ABCDEF0ULL}), L"123456789ABCDEF0");
  EXPECT_EQ(wide(L"%lld", LONGLONG{1} << 40), L"1099511627776");
  // The h prefix keeps the low 16 bits of the int passed: 70000 - 65536 = 4464.
  EXPECT_EQ(wide(L"%hd|%hu", 70000, 70000), L"4464|4464");
  // Several 32-bit values in a row stay in step with their arguments.
  EXPECT_EQ(wide(L"%lX-%lu-%I64d-%ld", DWORD{0xFF}, DWORD{7}, LONGLONG{-1}, LONG{3}), L"FF-7--1-3");
  // Pointers print as 16 hexadecimal digits filled with zeros and without a 0x prefix.
  EXPECT_EQ(wide(L"%p", reinterpret_cast<void*>(0x1234)), L"0000000000001234");
}

TEST(WinFormat, WidthsPrecisionsAndFlags) {
  std::wstring seventy(70, L'x');
  // For text the width is a minimum and the precision a maximum. The 70 characters are cut to 60
  // here, and the three of the next case are padded to 60.
  EXPECT_EQ(wide(L"%-60.60s|", seventy.c_str()), std::wstring(60, L'x') + L"|");
  EXPECT_EQ(wide(L"%-60.60s|", L"abc"), L"abc" + std::wstring(57, L' ') + L"|");
  EXPECT_EQ(wide(L"%-1.400s", L"line"), L"line");
  EXPECT_EQ(wide(L"%-.90s", std::wstring(200, L'b').c_str()), std::wstring(90, L'b'));
  // For integers the precision is the least number of digits, so %2.2d turns 5 into 05 and %3.3d
  // turns 42 into 042.
  EXPECT_EQ(wide(L"%2.2d:%2.2d:%2.2d.%3.3d", 5, 7, 9, 42), L"05:07:09.042");
  // With a precision the 0 flag has no effect, so the digits come from the precision alone. In the
  // last conversion there is none, and the width of 4 includes the sign: -007.
  EXPECT_EQ(wide(L"%02.2d|%04.4d|%04d", 7, 7, -7), L"07|0007|-007");
  EXPECT_EQ(wide(L"%4.4d %4.4X %2.2X %2.2u", 12, 0x1F, 0xA, 3u), L"0012 001F 0A 03");
  // Each star takes an int from the arguments before the value itself: width 5 for 42, width 4 for
  // 1, and precision 2, which cuts abc to ab.
  EXPECT_EQ(wide(L"%*d|%-*d|%.*s", 5, 42, 4, 1, 2, L"abc"), L"   42|1   |ab");
  // A negative width from an argument means left alignment in its absolute value, here 4 columns.
  EXPECT_EQ(wide(L"%*d", -4, 1), L"1   ");
  EXPECT_EQ(wide(L"%+d|% d|%#x|%#o", 3, 3, 255, 8), L"+3| 3|0xff|010");
  EXPECT_EQ(wide(L"%5s|%-5s|", L"ab", L"ab"), L"   ab|ab   |");
  EXPECT_EQ(wide(L"%g|%.15g|%.2lf|%e", 1.5, 0.1, 3.14159, 1234.5), L"1.5|0.1|3.14|1.234500e+03");
  EXPECT_EQ(wide(L"%Lf", 2.5), L"2.500000");  // long double is double on Windows
}

// In a narrow format the roles are swapped: plain %s takes narrow text and %S or %C takes wide
// text, which comes out as UTF-8.
TEST(WinFormat, NarrowFormatTakesNarrowTextAndWideWithCapitalS) {
  EXPECT_EQ(narrow("%s|%S|%hs|%ls", "n", L"\u00E4", "h", L"l"), "n|\xC3\xA4|h|l");
  EXPECT_EQ(narrow("%c%C", 'a', L'\u20AC'), "a\xE2\x82\xAC");
  EXPECT_EQ(narrow("%8.8lX %I64d", DWORD{0x1F}, LONGLONG{-2}), "0000001F -2");
  // The precision counts bytes, and never cuts a character in two.
  EXPECT_EQ(narrow("%.2S", L"\u00E4\u00E4"), "\xC3\xA4");
  // Three bytes would hold one and a half of these two-byte characters, so only the first is
  // written and the result is 2 bytes long.
  EXPECT_EQ(narrow("%.3S", L"\u00E4\u00E4"), "\xC3\xA4");
}

// Checks the decimal point under a German locale twice, first set for the calling thread and then
// for the whole process, as a formatter that relies on the C library could pick up either.
TEST(WinFormat, NumbersIgnoreTheProcessLocale) {
  KXGermanLocale german;
  if (!german.get()) GTEST_SKIP() << "no German locale available";
  char check[16];
  // uselocale affects only the calling thread and returns the setting to put back.
  locale_t previous = uselocale(german.get());
  // Proves that the locale was really in force; without a comma here the comparison of threadText
  // would show nothing.
  std::snprintf(check, sizeof check, "%.1f", 1.5);
  std::wstring threadText = wide(L"%.1f %g %hs", 1.5, 2.25, "x");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would carry the locale into later tests.
  uselocale(previous);
  ASSERT_STREQ(check, "1,5");  // the locale does change the C library's numbers
  EXPECT_EQ(threadText, L"1.5 2.25 x");

  // The process-wide locale, as a GUI toolkit sets it at start-up.
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  {
    KXLibcLocaleAllocations libc;
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  }
  std::wstring processText = wide(L"%.2f", 0.25);
  std::string narrowText = narrow("%g", 1.75);
  // The old name was copied into a string, as setlocale may overwrite the storage it returns on a
  // later call. The locale is restored before the results are compared.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(processText, L"0.25");
  EXPECT_EQ(narrowText, "1.75");
}

// Formats as the system's traces, keys, value texts and wire texts write them,
// each with the text Windows' _snwprintf gives for those arguments.
TEST(WinFormat, TheSystemsFormatsGiveWindowsTexts) {
  const DWORD id = 0x1A2B;
  // As a signed 32-bit value this is negative, yet %X must print its bit pattern, 80004002,
  // without sign extension.
  const HRESULT noInterface = static_cast<HRESULT>(0x80004002);
  const GUID g = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
  const LONGLONG negative = -0x123456789LL;
  // The I8 case prints this as two 32-bit halves: high 1 and low 23456789 give 0000000123456789
  // after zero filling, with the minus sign written by the format.
  const ULONGLONG magnitude = static_cast<ULONGLONG>(-negative);
  struct Case {
    std::wstring got;
    std::wstring expected;
  } const cases[] = {
      {wide(L"[%s|%8.8lX| %s]", L"KXC", id, L"SERVER BROWSER"), L"[KXC|00001A2B| SERVER BROWSER]"},
      {wide(L"[%s|%8.8X| %s]", L"KXC", DWORD{0xFFFFFFFF}, L"x"), L"[KXC|FFFFFFFF| x]"},
      {wide(L"IUnknown::QueryInterface [0x%X] ", noInterface), L"IUnknown::QueryInterface [0x80004002] "},
      {wide(L"asyncRead itemError [0x%x] hServer: %lu", noInterface, DWORD{7}),
       L"asyncRead itemError [0x80004002] hServer: 7"},
      {wide(L"%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n", L'E', L"KXC", 2026, 12, 18, 9, 5, 7,
            L"[KXC|00001A2B|]", L"text"),
       L"E KXC 2026 12-18:09:05.007 [KXC|00001A2B|]                                              text\r\n"},
      {wide(L"{%8.8X-%4.4X-%4.4X-%2.2X%2.2X-%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
            g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]),
       L"{13486D51-4821-11D2-A494-3CB306C10000}"},
      {wide(L"Interface\\%-.38s", L"{13486D51-4821-11D2-A494-3CB306C10000}trailing"),
       L"Interface\\{13486D51-4821-11D2-A494-3CB306C10000}"},
      {wide(L"%u-%2.2u-%2.2uT%2.2u:%2.2u:%2.2u.%3.3u%c%2.2u:%2.2u", 2026u, 1u, 2u, 3u, 4u, 5u, 60u, L'+', 1u, 0u),
       L"2026-01-02T03:04:05.060+01:00"},
      {wide(L"%s, %u %s %u %2.2u:%2.2u:%2.2u GMT", L"Fri", 18u, L"Dec", 2026u, 9u, 5u, 0u),
       L"Fri, 18 Dec 2026 09:05:00 GMT"},
      {wide(L"<decimal>%I64d.%4.4u</decimal>", LONGLONG{-12}, 5u), L"<decimal>-12.0005</decimal>"},
      {wide(L"<long>%I64d</long>|<int>%ld</int>", LONGLONG{-9000000000LL}, LONG{-5}),
       L"<long>-9000000000</long>|<int>-5</int>"},
      {wide(L"<double>%.15g</double>", 0.1), L"<double>0.1</double>"},
      {wide(L"<double>%.15g</double>", 1.0 / 3), L"<double>0.333333333333333</double>"},
      {wide(L"<float>%g</float>", static_cast<double>(1.5f)), L"<float>1.5</float>"},
      {wide(L"<unsignedInt>%lu</unsignedInt>", DWORD{4294967295u}), L"<unsignedInt>4294967295</unsignedInt>"},
      {wide(L"I8(-0x%8.8X%8.8X)", static_cast<DWORD>(magnitude >> 32), static_cast<DWORD>(magnitude)),
       L"I8(-0x0000000123456789)"},
      {wide(L"I8(%I64d)|UI8(%I64u)", negative, ULONGLONG{18446744073709551615ULL}),
       L"I8(-4886718345)|UI8(18446744073709551615)"},
      {wide(L"I1(-0x%2.2X)|I2(0x%4.4X)|I4(%li)|INT(%i)", 0x80u, 0x7FFFu, LONG{-2147483647 - 1}, -1),
       L"I1(-0x80)|I2(0x7FFF)|I4(-2147483648)|INT(-1)"},
      {wide(L"%04.4d%s%02.2d%s%02.2d %s", 2026, L"-", 1, L"-", 2, L"x"), L"2026-01-02 x"},
      {wide(L"%02.2d%s%02.2d%s%04.4d %s", 2, L".", 1, L".", 2026, L"x"), L"02.01.2026 x"},
      {wide(L"%lu_%8.8lx_%lu", DWORD{5}, DWORD{0xABCD}, DWORD{7}), L"5_0000abcd_7"},
      {wide(L"%s -Load %%1", L"/opt/kx/kxclient"), L"/opt/kx/kxclient -Load %1"},
      {wide(L"%.2lf", 3.14159), L"3.14"},
      {wide(L" [%3.3lu] value:%s; quality:0x%X; timestamp:%s", DWORD{7}, L"1", 0xC0u, L"t"),
       L" [007] value:1; quality:0xC0; timestamp:t"},
      {wide(L"QUALIT\u00C4T 0x%4.4X|\u00B0%s", 0xC0u, L"a"), L"QUALIT\u00C4T 0x00C0|\u00B0a"},
      {wide(L"R8(%-.90s)", std::wstring(100, L'9').c_str()), L"R8(" + std::wstring(90, L'9') + L")"},
      {wide(L"Content-Length: %lu\r\n", DWORD{0}), L"Content-Length: 0\r\n"},
      {wide(L"%2.2d:%2.2d:%2.2d.%3.3d", 23, 59, 59, 999), L"23:59:59.999"},
      {wide(L"_backup#%d.log", 3), L"_backup#3.log"},
      {wide(L"%u.%2.2u.%4.4u", 3u, 1u, 27u), L"3.01.0027"},
  };
  // The texts were all formatted while the table was built; a mismatch prints both strings, which
  // is enough to identify the case.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The Windows contract differs from C's snprintf in all three cases.
TEST(WinFormat, SnwprintfStoresAndReturnsAsWindowsDoes) {
  // Each case formats "12345", five characters, with a different count. The stored text is what
  // must be in the buffer, and terminated says whether a zero follows it or the position stays
  // untouched.
  struct Case {
    size_t count;
    int result;
    std::wstring stored;
    bool terminated;
  } const cases[] = {
      {10, 5, L"12345", true},   // len < count: terminated
      {6, 5, L"12345", true},    // room for the terminator exactly
      {5, 5, L"12345", false},   // len == count: no terminator, result len
      {3, -1, L"123", false},    // len > count: count chars, no terminator, negative
      {0, -1, L"", false},       // nothing stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    wchar_t buffer[16];
    // The filler makes untouched positions visible. With a count of 5, buffer[5] must still be
    // '#', which shows that no terminator was written beyond the count.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(_snwprintf(buffer, c.count, L"%d%s", 123, L"45"), c.result);
    EXPECT_EQ(std::wstring(buffer, c.stored.size()), c.stored);
    EXPECT_EQ(buffer[c.stored.size()], c.terminated ? L'\0' : L'#');
  }
  // A null buffer with count 0 asks for the length, whereas a real buffer with count 0 gives -1,
  // as in the last case of the table.
  EXPECT_EQ(_snwprintf(nullptr, 0, L"%s", L"abcdef"), 6);  // the length needed
  char narrowBuffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(_snprintf(narrowBuffer, 3, "%s", "abcd"), -1);
  // Compares all four bytes by length, since the cut text has no terminator and the fourth must be
  // left alone.
  EXPECT_EQ(std::string(narrowBuffer, 4), "abc#");
  // Counts without storing: "ab-100" has 6 characters.
  EXPECT_EQ(_scwprintf(L"%s-%d", L"ab", 100), 6);
}

TEST(WinFormat, BadFormatsFailCleanly) {
  wchar_t buffer[32] = L"unchanged";
  int written = 0;
  errno = 0;
  // %n would store a count through its argument. It is refused with EINVAL, and written staying 0
  // shows that nothing was stored.
  EXPECT_EQ(_snwprintf(buffer, 32, L"a%nb", &written), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(_snwprintf(buffer, 32, L"%y", 1), -1);
  EXPECT_EQ(_snwprintf(buffer, 32, L"dangling %"), -1);
  EXPECT_EQ(_snwprintf(buffer, 32, nullptr), -1);
  // A null buffer is accepted only with count 0, where it asks for the length; with any other
  // count the call fails.
  EXPECT_EQ(_snwprintf(nullptr, 5, L"x"), -1);
  // The old content shows that a failing formatWide empties the string and leaves no stale text in
  // it.
  std::wstring out = L"old";
  EXPECT_FALSE(wholeText(out, L"%n", &written));
  EXPECT_TRUE(out.empty());
  // A width beyond the bound fails instead of allocating without limit.
  EXPECT_FALSE(wholeText(out, L"%2000000000d", 1));
  // A width taken from an argument has to meet the same bound as one written in the format.
  EXPECT_FALSE(wholeText(out, L"%*d", INT_MAX, 1));
}

TEST(WinFormat, FormatWideGivesTheWholeText) {
  // Far longer than the 1024 characters the other helpers can hold: the result has 5003 characters
  // and must arrive uncut.
  std::wstring longText(5000, L'z');
  std::wstring out;
  ASSERT_TRUE(wholeText(out, L"<%s>%lu", longText.c_str(), DWORD{9}));
  EXPECT_EQ(out, L"<" + longText + L">9");
  // A character 0 from %c is part of the text, as on Windows.
  ASSERT_TRUE(wholeText(out, L"a%cb", 0));
  // The length is given explicitly, as a string built from the literal alone would end at the
  // zero.
  EXPECT_EQ(out, std::wstring(L"a\0b", 3));
}

}  // namespace
