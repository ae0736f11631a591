/*
 * Windows text calls built on the C library, with UTF-8 as the narrow encoding. Both converters
 * follow one path: check the code page, flags and pointers, convert the whole input into a
 * temporary string, then report its size or copy it out. Caller memory is therefore written only
 * once the result is known to fit. The wide case and comparison functions go through toUpper and
 * toLower, which share one locale object, while the narrow comparisons fold bytes without a
 * locale.
 */
#include "platform/win/text.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include "platform/win/utf.h"

namespace kxwin {
namespace {

bool isAnsiCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP;
}

bool isKnownCodePage(UINT codePage) { return isAnsiCodePage(codePage) || codePage == CP_UTF8; }

// The C locale of glibc maps ASCII letters only; C.UTF-8 carries the Unicode
// tables and, unlike the process locale, never changes under us.
locale_t unicodeLocale() {
  // Created once on first use, which C++ makes thread-safe, and kept for the life of the process.
  // If C.UTF-8 is not available, the C locale takes over and only ASCII letters are mapped.
  static locale_t const locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// Takes both UTF-32 values and UTF-16 surrogate pairs. Bad input never stops the conversion: it
// clears valid and leaves the caller to decide whether that is an error.
std::string encodeUtf8(std::wstring_view text, bool& valid) {
  valid = true;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the view; it
    // then counts as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      char32_t low = static_cast<char32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
        // consumes the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A joined pair is at least 0x10000, so a surrogate seen here has no partner. A negative
    // wchar_t has become a huge unsigned value and is caught by the upper limit.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      valid = false;
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// True for values up to 0xFFFF, null included, so CharUpperW and CharLowerW return null for null
// and never dereference it.
bool isSingleCharacter(const wchar_t* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }

// Orders by the unsigned value of the lower-case characters, not by language rules. A count of
// size_t(-1) means no limit.
int compareFolded(const wchar_t* a, const wchar_t* b, size_t count) {
  if (!a) a = L"";
  if (!b) b = L"";
  for (size_t i = 0; i < count; ++i) {
    auto ca = static_cast<std::uint32_t>(toLower(a[i]));
    auto cb = static_cast<std::uint32_t>(toLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both texts end here. If only one had ended, the test above would have returned, so neither
    // is read past its terminator: "ab" against "abc" compares 0 with 'c' and gives -1.
    if (ca == 0) return 0;
  }
  return 0;
}

// Bytes from 0x80 up pass through unchanged, so the parts of a multi-byte UTF-8 character must
// match exactly.
int asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int compareAsciiFolded(const char* a, const char* b, size_t count) {
  if (!a) a = "";
  if (!b) b = "";
  for (size_t i = 0; i < count; ++i) {
    int ca = asciiLower(static_cast<unsigned char>(a[i]));
    int cb = asciiLower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

// One character always maps to one character, which is what lets the callers convert in place.
wchar_t toUpper(wchar_t c) { return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), unicodeLocale())); }

wchar_t toLower(wchar_t c) { return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), unicodeLocale())); }

}  // namespace kxwin

UINT GetACP() { return CP_UTF8; }

UINT GetOEMCP() { return CP_UTF8; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  using namespace kxwin;
  if (!isKnownCodePage(CodePage)) return fail(ERROR_INVALID_PARAMETER);
  // MB_COMPOSITE is in neither set, so it fails for every code page.
  DWORD allowed = MB_ERR_INVALID_CHARS | (isAnsiCodePage(CodePage) ? MB_PRECOMPOSED | MB_USEGLYPHCHARS : 0);
  if (dwFlags & ~allowed) return fail(ERROR_INVALID_FLAGS);
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (lpWideCharStr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)))
    return fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is part of the input and so of the output and the count. An explicit
  // length adds no terminator.
  size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  if (length > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  bool valid = true;
  std::wstring wide = fromUtf8(std::string_view(lpMultiByteStr, length), valid);
  if (!valid && (dwFlags & MB_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION);
  // The size query comes after the full conversion, so the size is exact and invalid input fails
  // here too when the error flag is set. "Ä" with -1 is three bytes and gives 2.
  if (cchWideChar == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<size_t>(cchWideChar)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(wide.begin(), wide.end(), lpWideCharStr);
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  using namespace kxwin;
  if (!isKnownCodePage(CodePage)) return fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = WC_ERR_INVALID_CHARS;
  if (isAnsiCodePage(CodePage))
    allowed |= WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
  if (dwFlags & ~allowed) return fail(ERROR_INVALID_FLAGS);
  // Holds for the ANSI code pages as well, since they are UTF-8 too.
  if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (lpMultiByteStr && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return fail(ERROR_INVALID_PARAMETER);
  size_t length = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  bool valid = true;
  std::string bytes = encodeUtf8(std::wstring_view(lpWideCharStr, length), valid);
  if (!valid && (dwFlags & WC_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION);
  // Checked after encoding because the text can grow to four bytes per character: 600 million
  // characters may need 2.4 billion bytes, more than an int can return.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (cbMultiByte == 0) return static_cast<int>(bytes.size());
  if (bytes.size() > static_cast<size_t>(cbMultiByte)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

LPWSTR CharUpperW(LPWSTR lpsz) {
  if (kxwin::isSingleCharacter(lpsz)) {
    auto c = static_cast<wchar_t>(reinterpret_cast<std::uintptr_t>(lpsz));
    // Cutting the result to 16 bits keeps it in the single-character form, so it cannot be
    // mistaken for an address.
    return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(kxwin::toUpper(c))));
  }
  for (wchar_t* p = lpsz; *p; ++p) *p = kxwin::toUpper(*p);
  return lpsz;
}

LPWSTR CharLowerW(LPWSTR lpsz) {
  if (kxwin::isSingleCharacter(lpsz)) {
    auto c = static_cast<wchar_t>(reinterpret_cast<std::uintptr_t>(lpsz));
    return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(kxwin::toLower(c))));
  }
  for (wchar_t* p = lpsz; *p; ++p) *p = kxwin::toLower(*p);
  return lpsz;
}

// The length alone decides where this stops; zeros inside the buffer are passed over, unlike in
// CharUpperW.
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) {
  if (!lpsz) return 0;
  for (DWORD i = 0; i < cchLength; ++i) lpsz[i] = kxwin::toUpper(lpsz[i]);
  return cchLength;
}

DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) {
  if (!lpsz) return 0;
  for (DWORD i = 0; i < cchLength; ++i) lpsz[i] = kxwin::toLower(lpsz[i]);
  return cchLength;
}

int lstrlenW(LPCWSTR lpString) { return lpString ? static_cast<int>(std::wcslen(lpString)) : 0; }

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return kxwin::compareFolded(lpString1, lpString2, static_cast<size_t>(-1));
}

int _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
  return kxwin::compareFolded(string1, string2, static_cast<size_t>(-1));
}

// A count of 0 compares nothing and returns 0.
int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count) {
  return kxwin::compareFolded(string1, string2, count);
}

int _stricmp(const char* string1, const char* string2) {
  return kxwin::compareAsciiFolded(string1, string2, static_cast<size_t>(-1));
}

int _strnicmp(const char* string1, const char* string2, size_t count) {
  return kxwin::compareAsciiFolded(string1, string2, count);
}

// Changes the caller's buffer, which must be writable and terminated; null is handed back as it
// is.
wchar_t* _wcslwr(wchar_t* text) {
  if (text)
    for (wchar_t* p = text; *p; ++p) *p = kxwin::toLower(*p);
  return text;
}

wchar_t* _wcsupr(wchar_t* text) {
  if (text)
    for (wchar_t* p = text; *p; ++p) *p = kxwin::toUpper(*p);
  return text;
}

long long _wcstoi64(const wchar_t* text, wchar_t** end, int base) { return std::wcstoll(text, end, base); }

unsigned long long _wcstoui64(const wchar_t* text, wchar_t** end, int base) { return std::wcstoull(text, end, base); }
