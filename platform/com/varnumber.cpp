/*
 * Turns text, integers and doubles into a sign, a digit string and a power of ten, and turns that
 * form back into integers, doubles or text. Parsing and both conversions to decimal finish in
 * normalise, and rounding relies on the form it leaves, with no outer zeros and no digits at all
 * for zero. formatReal stands apart and writes a double directly.
 */
#include "platform/com/varnumber.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kxcom {
namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f' || c == 0xA0; }
bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Leading zeros go without touching the exponent, while each trailing zero dropped raises it by
// one: "0012300" with exponent -2 becomes "123" with exponent 0. The sign of a zero is left to the
// caller.
void normalise(DecimalNumber& number) {
  std::size_t first = number.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    number.digits.clear();
    number.exponent = 0;
    return;
  }
  number.digits.erase(0, first);
  std::size_t last = number.digits.find_last_not_of('0');
  number.exponent += static_cast<int>(number.digits.size() - 1 - last);
  number.digits.erase(last + 1);
}

}  // namespace

// Scans left to right into a local number and assigns `out` only on success, so a failed parse
// leaves the caller's value alone.
HRESULT parseNumber(std::wstring_view text, const VarLocale& locale, DecimalNumber& out) {
  std::size_t i = 0;
  std::size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && isBlank(text[i])) ++i;
  };
  skipBlanks();
  bool negative = false;
  bool signSeen = false;
  bool parens = false;
  if (i < n && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    signSeen = true;
    ++i;
  } else if (i < n && text[i] == L'(') {
    parens = true;
    negative = true;
    ++i;
  }
  DecimalNumber number;
  bool anyDigit = false;
  bool inFraction = false;
  for (; i < n; ++i) {
    wchar_t c = text[i];
    if (isDigit(c)) {
      number.digits += static_cast<char>(c);
      // Fraction digits join the same string and are paid for in the exponent: 12.50 gives "1250"
      // and -2, then "125" and -1 once normalised.
      if (inFraction) --number.exponent;
      anyDigit = true;
    } else if (c == locale.decimal && !inFraction) {
      inFraction = true;
    } else if (c == locale.thousands && anyDigit && !inFraction) {
      continue;
    } else {
      break;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  if (i < n && (text[i] == L'e' || text[i] == L'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) negativeExponent = text[i++] == L'-';
    if (i >= n || !isDigit(text[i])) return DISP_E_TYPEMISMATCH;
    long exponent = 0;
    // The value stops growing at six digits, which keeps it within an int, but the remaining
    // digits are still consumed so that the end check passes.
    for (; i < n && isDigit(text[i]); ++i)
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - L'0');
    number.exponent += static_cast<int>(negativeExponent ? -exponent : exponent);
  }
  skipBlanks();
  // A trailing sign counts only if nothing preceded the digits: "5-" is -5, while "-5-" leaves its
  // last sign unread and fails below.
  if (parens) {
    if (i >= n || text[i] != L')') return DISP_E_TYPEMISMATCH;
    ++i;
  } else if (!signSeen && i < n && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  skipBlanks();
  if (i != n) return DISP_E_TYPEMISMATCH;
  number.negative = negative;
  normalise(number);
  if (number.digits.empty()) number.negative = false;
  out = std::move(number);
  return S_OK;
}

// The digits before the shifted decimal point form the magnitude and the first one after it
// decides the rounding. 12.5 is "125" with exponent -1, so the magnitude is 12, the next digit a
// lone 5, and the even 12 stays; 13.5 becomes 14.
bool roundToInteger(const DecimalNumber& number, int shift, Int128& out) {
  out = 0;
  if (number.digits.empty()) return true;
  long size = static_cast<long>(number.digits.size());
  long integerDigits = size + number.exponent + shift;
  // 36 digits, even rounded up, fit in a signed 128-bit integer.
  if (integerDigits > 36) return false;
  unsigned __int128 magnitude = 0;
  for (long k = 0; k < integerDigits; ++k) magnitude = magnitude * 10 + (k < size ? number.digits[k] - '0' : 0);
  // A negative count means a value below 0.1, which stays 0.
  if (integerDigits >= 0 && integerDigits < size) {
    char first = number.digits[integerDigits];
    bool rest = size > integerDigits + 1;  // no trailing zeros: any further digit is not 0
    if (first > '5' || (first == '5' && (rest || (magnitude & 1)))) ++magnitude;
  }
  out = number.negative ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude);
  return true;
}

double toDouble(const DecimalNumber& number) {
  if (number.digits.empty()) return 0.0;
  // No radix character, so strtod reads it the same in every C locale.
  std::string text = number.digits + "e" + std::to_string(number.exponent);
  double value = std::strtod(text.c_str(), nullptr);
  return number.negative ? -value : value;
}

DecimalNumber decimalFromInteger(Int128 value, int exponent) {
  DecimalNumber number;
  number.negative = value < 0;
  // Negating in the unsigned type keeps the smallest Int128 from overflowing.
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : value;
  while (magnitude) {
    number.digits.insert(number.digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  number.exponent = exponent;
  normalise(number);
  if (number.digits.empty()) number.negative = false;
  return number;
}

DecimalNumber decimalFromDouble(double value) {
  DecimalNumber number;
  // Infinities and NaN come out as zero too.
  if (value == 0 || !std::isfinite(value)) return number;
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  std::string text(buffer, result.ptr);
  std::size_t e = text.find('e');
  number.negative = text[0] == '-';
  for (std::size_t k = number.negative ? 1 : 0; k < e; ++k)
    if (text[k] != '.') number.digits += text[k];
  // The 15 digits are read as an integer, hence the 14 taken off: 1.5 prints as
  // 1.50000000000000e+00 and ends as "15" with exponent -1.
  number.exponent = std::stoi(text.substr(e + 1)) - 14;
  normalise(number);
  return number;
}

std::wstring formatReal(double value, int precision, const VarLocale& locale) {
  if (std::isnan(value)) return L"1.#QNAN";
  if (std::isinf(value)) return value < 0 ? L"-1.#INF" : L"1.#INF";
  if (value == 0) return L"0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  std::wstring text;
  for (const char* p = buffer; p != result.ptr; ++p) {
    if (*p == '.')
      text += locale.decimal;
    else if (*p == 'e')
      text += L'E';
    else
      text += static_cast<wchar_t>(*p);
  }
  return text;
}

std::wstring formatDecimal(const DecimalNumber& number, const VarLocale& locale) {
  if (number.digits.empty()) return L"0";
  std::wstring digits(number.digits.begin(), number.digits.end());
  std::wstring text;
  if (number.exponent >= 0) {
    text = digits + std::wstring(number.exponent, L'0');
  } else {
    long fraction = -number.exponent;
    long size = static_cast<long>(digits.size());
    // With no integer digits left, zeros fill the gap: "5" with exponent -3 becomes 0.005.
    if (fraction >= size)
      text = L"0" + std::wstring(1, locale.decimal) + std::wstring(fraction - size, L'0') + digits;
    else
      text = digits.substr(0, size - fraction) + locale.decimal + digits.substr(size - fraction);
  }
  return number.negative ? L"-" + text : text;
}

std::wstring formatInteger(Int128 value) {
  DecimalNumber number = decimalFromInteger(value, 0);
  // The exponent is never negative here, so no separator is written and the locale has no effect.
  return formatDecimal(number, englishLocale());
}

}  // namespace kxcom
