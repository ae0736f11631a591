/*
 * Converts between wide text, treated as one code point per wchar_t, and UTF-8 or UTF-16. No
 * conversion stops at bad input: the offending unit is replaced and the work goes on. Encoding to
 * UTF-8 runs through appendUtf8 one code point at a time, while decoding checks the form of a
 * sequence before it accepts the value.
 */
#include "platform/win/utf.h"

namespace kxwin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogate range D800 to DFFF, which UTF-16 reserves for pairs, and values past the
// end of Unicode.
bool isScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
  if (!isScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits, 3, go into the lead byte and the low six, 0x29, into the
    // second.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) appendUtf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring fromUtf8(std::string_view text, bool& valid) {
  valid = true;
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    // The lead byte tells how many continuation bytes follow. A stray continuation byte, or one
    // from F8 upwards, gives -1.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // The second test catches a sequence cut off by the end of the text, so the loop below never
    // reads past it.
    if (extra < 0 || end - p <= extra) {
      valid = false;
      out += static_cast<wchar_t>(kReplacement);
      ++p;
      continue;
    }
    // Strips the length marker from the lead byte: the mask is 1F, 0F or 07 for one, two or three
    // continuation bytes.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Smallest value that needs each length. It rejects overlong forms, such as C0 80 for zero.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || !isScalar(c)) {
      valid = false;
      out += static_cast<wchar_t>(kReplacement);
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // gives two replacements and then 'A'.
      ++p;
      continue;
    }
    out += static_cast<wchar_t>(c);
    p += extra + 1;
  }
  return out;
}

std::wstring fromUtf8(std::string_view text) {
  bool valid;
  return fromUtf8(text, valid);
}

std::u16string toUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    if (!isScalar(c)) c = kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::wstring fromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace kxwin
