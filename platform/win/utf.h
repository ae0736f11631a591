// UTF-8 and UTF-16 conversions of wide text (wchar_t holds UTF-32 here).
// Invalid input becomes U+FFFD, as Windows does without MB_ERR_INVALID_CHARS.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/types.h"

namespace kxwin {

// Appends one code point; surrogates and values above U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, char32_t c);

std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);
// `valid` is set to false when the input held bytes that are not UTF-8.
std::wstring fromUtf8(std::string_view text, bool& valid);

std::u16string toUtf16(std::wstring_view text);
std::wstring fromUtf16(std::u16string_view text);

}  // namespace kxwin
