// Numbers read from and written as text the way the VARIANT conversions do it:
// exact decimal digits, rounding half to even, the LCID's separators.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/varlocale.h"
#include "platform/win/errors.h"

namespace kxcom {

using Int128 = __int128;

// value = (negative ? -1 : 1) * digits * 10^exponent; digits has neither
// leading nor trailing zeros and is empty for 0.
struct DecimalNumber {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Leading and trailing blanks, a leading or trailing sign or parentheses, the
// locale's grouping separator within the integer digits, its decimal
// separator and an exponent are accepted; anything else is
// DISP_E_TYPEMISMATCH.
HRESULT parseNumber(std::wstring_view text, const VarLocale& locale, DecimalNumber& out);

// value * 10^shift rounded half to even; false when it is far beyond 64 bits.
bool roundToInteger(const DecimalNumber& number, int shift, Int128& out);
// The nearest double; infinite when beyond the double range.
double toDouble(const DecimalNumber& number);
// The exact digits of an integer times 10^exponent.
DecimalNumber decimalFromInteger(Int128 value, int exponent);
// The double's 15 significant digits, as Windows takes a double to decimal.
DecimalNumber decimalFromDouble(double value);

// "%.15G" (precision 15) or "%.7G" (7) with the locale's decimal separator.
std::wstring formatReal(double value, int precision, const VarLocale& locale);
// Plain digits with the locale's decimal separator, no exponent.
std::wstring formatDecimal(const DecimalNumber& number, const VarLocale& locale);
std::wstring formatInteger(Int128 value);

}  // namespace kxcom
