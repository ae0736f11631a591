// Code-page conversions and case mapping, as Windows documents them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win.h"

namespace {

// The ANSI, OEM and thread code pages are all expected to act as UTF-8, so one byte string must
// convert alike under each of the four constants.
TEST(WinText, AnsiCodePageIsUtf8) {
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(GetOEMCP(), 65001u);
  const char* text = "\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E";  // ä € 𝄞
  for (UINT codePage : {CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8}) {
    SCOPED_TRACE(codePage);
    wchar_t out[8] = {};
    // Nine bytes of two, three and four byte sequences become three characters plus the
    // terminator, four in total. U+1D11E takes a single element because wchar_t has 32 bits on
    // this platform.
    ASSERT_EQ(MultiByteToWideChar(codePage, 0, text, -1, out, 8), 4);
    EXPECT_EQ(std::wstring(out), L"\u00E4\u20AC\U0001D11E");
  }
}

TEST(WinText, MultiByteToWideCharSizes) {
  wchar_t out[8];
  // -1 converts the terminator and counts it; an explicit length does not.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  // A null buffer of size zero makes the call return the required count without writing anything.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4", 2, nullptr, 0), 1);
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, out, 8), 3);
  // No terminator was written for the explicit length, so the string has to be built with its
  // count.
  EXPECT_EQ(std::wstring(out, 3), L"abc");
  // An embedded zero byte is converted as a character.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, out, 8), 3);
  EXPECT_EQ(out[1], L'\0');

  SetLastError(0);
  // Three characters and the terminator need four elements, so a buffer of three fails instead of
  // returning cut-off text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WinText, MultiByteToWideCharInvalidInput) {
  wchar_t out[8];
  // Without the flag an invalid byte becomes U+FFFD.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, out, 8), 3);
  EXPECT_EQ(out[1], L'\xFFFD');
  SetLastError(0);
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", 3, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A sequence cut at the end of the input is invalid too.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", 1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Each row must return zero and set its own error. CP_UTF8 and CP_ACP convert the same bytes but
// differ in the flags they accept: MB_PRECOMPOSED fails with the first and passes with the second,
// while the used-default pointer is refused for both.
TEST(WinText, ConversionParameterErrors) {
  wchar_t wide[8];
  char bytes[8];
  BOOL usedDefault = FALSE;
  struct Case {
    const char* what;
    // std::function gives calls with different signatures one type for the table. The lambdas
    // refer to the local buffers above, so they can run just while this test does.
    std::function<int()> call;
    DWORD error;
  } const cases[] = {
      {"zero input length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"negative output size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, -2); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 with MB_PRECOMPOSED", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 8); },
       ERROR_INVALID_FLAGS},
      {"default char for UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"used-default flag for UTF-8",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 8, nullptr, &usedDefault); },
       ERROR_INVALID_PARAMETER},
      {"used-default flag for the ANSI code page",
       [&] { return WideCharToMultiByte(CP_ACP, 0, L"a", 1, bytes, 8, nullptr, &usedDefault); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with WC_NO_BEST_FIT_CHARS",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, bytes, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring rows often expect the same error, so it is reset each time. A value left by the
    // previous row would otherwise satisfy the check.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The flags Windows code passes for its ANSI code page are accepted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "a", 1, wide, 8), 1);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"a", 1, bytes, 8, nullptr, nullptr), 1);
}

TEST(WinText, WideCharToMultiByteSizes) {
  char out[16];
  // U+00E4 takes two bytes and U+20AC three, so the explicit length gives 5 and the terminated
  // form 6.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E4\u20AC", -1, nullptr, 0, nullptr, nullptr), 6);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u00E4\u20AC", 2, nullptr, 0, nullptr, nullptr), 5);
  ASSERT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u00E4\u20AC", -1, out, 16, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(out), "\xC3\xA4\xE2\x82\xAC");
  SetLastError(0);
  // Five bytes would hold the text but not its terminator, which counts because the input length
  // is -1.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E4\u20AC", -1, out, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WinText, WideCharToMultiByteSurrogates) {
  char out[16];
  // A UTF-16 pair is one character.
  const wchar_t pair[] = {0xD834, 0xDD1E};
  // Although wchar_t could hold U+1D11E in one element, a pair spread over two elements must still
  // be combined into one four-byte sequence. Encoding each half separately would give six bytes.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, out, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "\xF0\x9D\x84\x9E");
  // A lone surrogate becomes U+FFFD, or fails under WC_ERR_INVALID_CHARS.
  const wchar_t lone[] = {L'a', 0xD800, L'b'};
  // One byte each for the letters and three for the replacement character make five.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5), "a\xEF\xBF\xBD" "b");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(WinText, CaseMapping) {
  wchar_t text[] = L"Stra\u00DFe \u00E4\u00F6\u00FC \u03B1 abc";
  // The conversion works in place and returns its argument, so the array must be writable and is
  // checked directly afterwards.
  EXPECT_EQ(CharUpperW(text), text);
  // Simple case mapping: ß has no single upper-case letter and stays.
  EXPECT_EQ(std::wstring(text), L"STRA\u00DFE \u00C4\u00D6\u00DC \u0391 ABC");
  CharLowerW(text);
  EXPECT_EQ(std::wstring(text), L"stra\u00DFe \u00E4\u00F6\u00FC \u03B1 abc");
  // A value below 0x10000 in place of the pointer is one character.
  auto single = reinterpret_cast<std::uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(std::uintptr_t{L'\u00E4'})));
  // The converted character comes back in the pointer value itself, so the result is compared as
  // an integer and must not be dereferenced.
  EXPECT_EQ(single, std::uintptr_t{0xC4});
  wchar_t part[] = L"abcd";
  // The count limits the change to the first two characters and is returned as the number
  // processed.
  EXPECT_EQ(CharUpperBuffW(part, 2), 2u);
  EXPECT_EQ(std::wstring(part), L"ABcd");
  wchar_t mixed[] = L"TraceFile.TXT";
  EXPECT_EQ(std::wstring(_wcslwr(mixed)), L"tracefile.txt");
  EXPECT_EQ(std::wstring(_wcsupr(mixed)), L"TRACEFILE.TXT");
}

TEST(WinText, CaseBlindComparisons) {
  EXPECT_EQ(_wcsicmp(L"trace_currentA.log", L"TRACE_CURRENTA.LOG"), 0);
  // Comparing raw codes would put "BANANA" first, as B is 66 and a is 97, so this holds only if
  // case is folded before ordering.
  EXPECT_LT(_wcsicmp(L"apple", L"BANANA"), 0);
  EXPECT_GT(_wcsicmp(L"b", L"A"), 0);
  EXPECT_LT(_wcsicmp(L"ab", L"ABC"), 0);
  EXPECT_EQ(_wcsnicmp(L"DEUTSCH", L"de_DE", 2), 0);
  // The third characters are U and an underscore, so raising the limit from two to three turns the
  // match into a difference.
  EXPECT_NE(_wcsnicmp(L"DEUTSCH", L"de_DE", 3), 0);
  EXPECT_EQ(lstrcmpiW(L"\u00C4rger", L"\u00E4RGER"), 0);
  // A null string is taken as empty in the comparison, and lstrlenW below likewise gives it length
  // zero.
  EXPECT_EQ(lstrcmpiW(nullptr, L""), 0);
  EXPECT_EQ(_stricmp("Content-Length", "content-length"), 0);
  // Seven characters cover "HTTP/1." and stop before the differing last digit.
  EXPECT_EQ(_strnicmp("HTTP/1.1", "http/1.0", 7), 0);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(L"four"), 4);
}

TEST(WinText, SixtyFourBitConversions) {
  wchar_t* end = nullptr;
  // The lowest value has a magnitude one above the largest positive number, so parsing digits
  // first and negating later must not overflow. The end pointer stops at the first character that
  // is not a digit.
  EXPECT_EQ(_wcstoi64(L"-9223372036854775808x", &end, 10), INT64_MIN);
  EXPECT_EQ(*end, L'x');
  EXPECT_EQ(_wcstoui64(L"18446744073709551615", nullptr, 10), UINT64_MAX);
  // A successful conversion does not clear errno, so it is reset before the call. The input is one
  // above INT64_MAX, and the check is on the reported range error.
  errno = 0;
  _wcstoi64(L"9223372036854775808", nullptr, 10);
  EXPECT_EQ(errno, ERANGE);
}

}  // namespace
