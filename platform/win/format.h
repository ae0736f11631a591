// printf-style formatting in the Windows dialect.
//
// In a wide format %s and %c take wide text and %S, %hs and %hc narrow text;
// in a narrow format %s and %c take narrow text and %S wide text; %ls, %ws and
// %lc are wide and %hs, %hc narrow in both. Integer sizes are Windows ones:
// %d %i %u %x %X %o and their l forms (%ld, %lu, %lX) take 32-bit values,
// %hd %hu 16-bit, %hhd 8-bit, %I64d %lld 64-bit, %Id %zd %Iu pointer-sized;
// %L on floating values means double, as Windows' long double is a double.
// %p prints the address as zero-padded upper-case hexadecimal. Numbers are
// always formatted in the C locale; narrow text is UTF-8 (the ANSI code page).
// %n and unknown conversions are refused: the call fails as a whole.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/types.h"

// Windows' contract (not C's): with len characters of output and room for
// count characters,
//   len <  count: the text and a terminator are stored, the result is len;
//   len == count: the text is stored without a terminator, the result is len;
//   len >  count: count characters are stored without a terminator, the
//                 result is -1.
// A null buffer with count 0 gives the length the text needs. A bad format,
// a null format, or a null buffer with count > 0 give -1 with errno EINVAL.
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);

// The number of characters the text needs (terminator not counted); -1 with
// errno EINVAL for a bad format.
int _scwprintf(const wchar_t* format, ...);
int _vscwprintf(const wchar_t* format, va_list args);
int _scprintf(const char* format, ...);
int _vscprintf(const char* format, va_list args);

namespace kxwin {

// Longest text a format may produce; beyond it the call fails rather than
// grow without bound.
constexpr size_t kMaxFormattedLength = size_t{1} << 26;

// The whole text in one call, so that callers with growing buffers need no
// retry loop. FALSE (with `out` emptied) for a bad format or a text beyond
// kMaxFormattedLength.
bool formatWide(std::wstring& out, const wchar_t* format, va_list args);
bool formatNarrow(std::string& out, const char* format, va_list args);

// As above; a failed format gives the empty text.
std::wstring formatWide(const wchar_t* format, va_list args);

}  // namespace kxwin
