// Code-page conversions, case mapping and the Windows-only text functions.
// Every ANSI code page (CP_ACP, CP_OEMCP, CP_THREAD_ACP) is UTF-8 here, so a
// narrow text is always UTF-8.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

using LPBOOL = BOOL*;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_COMPOSITE = 0x00000002;
constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
constexpr DWORD WC_DISCARDNS = 0x00000010;
constexpr DWORD WC_SEPCHARS = 0x00000020;
constexpr DWORD WC_DEFAULTCHAR = 0x00000040;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

// 65001 for every ANSI code page.
UINT GetACP();
UINT GetOEMCP();

// As on Windows: cbMultiByte/cchWideChar -1 converts through the terminator
// and counts it; an output size of 0 asks for the size needed; too small an
// output fails with ERROR_INSUFFICIENT_BUFFER. Invalid input becomes U+FFFD,
// or fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS /
// WC_ERR_INVALID_CHARS. UTF-8 takes no default character: lpDefaultChar and
// lpUsedDefaultChar must be null (ERROR_INVALID_PARAMETER otherwise). Flags
// other than the error flag fail with ERROR_INVALID_FLAGS for CP_UTF8; the
// ANSI code pages also accept the flags that Windows code passes for them
// (MB_PRECOMPOSED, MB_USEGLYPHCHARS, WC_NO_BEST_FIT_CHARS, ...), which change
// nothing for UTF-8. Other code pages fail with ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Unicode simple case mapping, independent of the process locale. As on
// Windows, a "pointer" whose high bits are zero is a single character, and the
// result then is the mapped character in the same form.
LPWSTR CharUpperW(LPWSTR lpsz);
LPWSTR CharLowerW(LPWSTR lpsz);
// Converts cchLength characters in place; returns cchLength (0 for null).
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);

// Lengths and comparisons; a null text counts as the empty text. The
// case-blind forms compare the lower-case forms of the characters (so "Ä"
// equals "ä"), as file and key names compare on Windows.
int lstrlenW(LPCWSTR lpString);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
int _wcsicmp(const wchar_t* string1, const wchar_t* string2);
int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count);
// Narrow forms: ASCII letters only, as the C runtime does in the C locale.
int _stricmp(const char* string1, const char* string2);
int _strnicmp(const char* string1, const char* string2, size_t count);
wchar_t* _wcslwr(wchar_t* text);
wchar_t* _wcsupr(wchar_t* text);

// 64-bit conversions under their Windows names.
long long _wcstoi64(const wchar_t* text, wchar_t** end, int base);
unsigned long long _wcstoui64(const wchar_t* text, wchar_t** end, int base);

namespace kxwin {

wchar_t toUpper(wchar_t c);
wchar_t toLower(wchar_t c);

}  // namespace kxwin
