// VariantChangeTypeEx: each row says what Windows gives for the pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/win.h"
#include "platform/win/utf.h"

namespace {

// A value as the tables write it; BSTRs are made when a case runs.
struct Val {
  // Selects which field below carries the value. Signed integers, booleans, errors, currency and
  // the two small unsigned types use i, the larger unsigned types use u, floats and dates use d,
  // and make and holds must agree on this.
  VARTYPE vt = VT_EMPTY;
  LONGLONG i = 0;
  ULONGLONG u = 0;
  double d = 0;
  std::wstring s;
  DECIMAL dec{};
};

Val mk(VARTYPE vt, LONGLONG i = 0, ULONGLONG u = 0, double d = 0, std::wstring s = {}) {
  Val v;
  v.vt = vt;
  v.i = i;
  v.u = u;
  v.d = d;
  // Moving is fine because the string parameter was taken by value.
  v.s = std::move(s);
  return v;
}

Val I1(int v) { return mk(VT_I1, v); }
// The 8-bit and 16-bit unsigned types go through the signed field, since their whole range fits
// there; the 32-bit and 64-bit ones use u.
Val UI1(int v) { return mk(VT_UI1, v); }
Val I2(int v) { return mk(VT_I2, v); }
Val UI2(int v) { return mk(VT_UI2, v); }
Val I4(LONGLONG v) { return mk(VT_I4, v); }
Val INT_(LONGLONG v) { return mk(VT_INT, v); }
Val UI4(ULONGLONG v) { return mk(VT_UI4, 0, v); }
Val UINT_(ULONGLONG v) { return mk(VT_UINT, 0, v); }
Val I8(LONGLONG v) { return mk(VT_I8, v); }
Val UI8(ULONGLONG v) { return mk(VT_UI8, 0, v); }
// Widening a float to double is exact, so casting it back in make and holds returns the same
// float.
Val R4(float v) { return mk(VT_R4, 0, 0, v); }
Val R8(double v) { return mk(VT_R8, 0, 0, v); }
Val DATEv(double v) { return mk(VT_DATE, 0, 0, v); }
// Takes the raw stored integer, in ten-thousandths: CYv(15000) is 1.5.
Val CYv(LONGLONG scaled) { return mk(VT_CY, scaled); }
// A true VARIANT_BOOL has every bit set, hence -1 and not 1.
Val BOOLv(bool v) { return mk(VT_BOOL, v ? -1 : 0); }
Val ERR(LONGLONG v) { return mk(VT_ERROR, v); }
Val STR(const wchar_t* s) { return mk(VT_BSTR, 0, 0, 0, s); }
Val EMPTY() { return mk(VT_EMPTY); }
Val NULLv() { return mk(VT_NULL); }
// The value is magnitude / 10^scale, so DEC(25, 2, true) is -0.25. Hi32 stays zero, which limits
// the tables to magnitudes of 64 bits.
Val DEC(ULONGLONG magnitude, BYTE scale, bool negative = false) {
  Val v = mk(VT_DECIMAL);
  v.dec.Lo64 = magnitude;
  v.dec.scale = scale;
  v.dec.sign = negative ? 0x80 : 0;
  return v;
}
Val NONE() { return mk(VT_ILLEGAL); }  // the expected value of a failing case

// A BSTR result is owned by the caller, who must clear it or pass it to a call that replaces it.
VARIANT make(const Val& v) {
  VARIANT out;
  VariantInit(&out);
  switch (v.vt) {
    case VT_I1: out.cVal = static_cast<CHAR>(v.i); break;
    case VT_UI1: out.bVal = static_cast<BYTE>(v.i); break;
    case VT_I2: out.iVal = static_cast<SHORT>(v.i); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(v.i); break;
    case VT_I4: out.lVal = static_cast<LONG>(v.i); break;
    case VT_INT: out.intVal = static_cast<INT>(v.i); break;
    case VT_ERROR: out.scode = static_cast<SCODE>(v.i); break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(v.u); break;
    case VT_UINT: out.uintVal = static_cast<UINT>(v.u); break;
    case VT_I8: out.llVal = v.i; break;
    case VT_UI8: out.ullVal = v.u; break;
    case VT_R4: out.fltVal = static_cast<float>(v.d); break;
    case VT_R8: out.dblVal = v.d; break;
    case VT_DATE: out.date = v.d; break;
    case VT_CY: out.cyVal.int64 = v.i; break;
    case VT_BOOL: out.boolVal = static_cast<VARIANT_BOOL>(v.i); break;
    // Allocated by length, so an empty text becomes an empty BSTR and not a null one.
    case VT_BSTR: out.bstrVal = SysAllocStringLen(v.s.data(), static_cast<UINT>(v.s.size())); break;
    case VT_DECIMAL: out.decVal = v.dec; break;
    default: break;
  }
  // This must follow the switch. In a VARIANT the DECIMAL overlays the type field, so assigning
  // decVal overwrites vt.
  out.vt = v.vt;
  return out;
}

::testing::AssertionResult holds(const VARIANT& actual, const Val& expected) {
  // Checked first because the switch below reads the union member that belongs to the expected
  // type.
  if (actual.vt != expected.vt)
    return ::testing::AssertionFailure() << "vt " << actual.vt << " instead of " << expected.vt;
  bool same = true;
  // Declared outside the switch so that the failure message at the end can show the actual text.
  std::wstring text;
  switch (expected.vt) {
    case VT_EMPTY: case VT_NULL: break;
    // Plain char may be unsigned on some platforms, where -128 would otherwise read as 128.
    case VT_I1: same = static_cast<signed char>(actual.cVal) == expected.i; break;
    case VT_UI1: same = actual.bVal == expected.i; break;
    case VT_I2: same = actual.iVal == expected.i; break;
    case VT_UI2: same = actual.uiVal == expected.i; break;
    case VT_I4: same = actual.lVal == expected.i; break;
    case VT_INT: same = actual.intVal == expected.i; break;
    case VT_ERROR: same = actual.scode == expected.i; break;
    case VT_UI4: same = actual.ulVal == expected.u; break;
    case VT_UINT: same = actual.uintVal == expected.u; break;
    case VT_I8: same = actual.llVal == expected.i; break;
    case VT_UI8: same = actual.ullVal == expected.u; break;
    // The table holds a double, so it is narrowed before the comparison. Floats, doubles and dates
    // are compared without tolerance.
    case VT_R4: same = actual.fltVal == static_cast<float>(expected.d); break;
    case VT_R8: same = actual.dblVal == expected.d; break;
    case VT_DATE: same = actual.date == expected.d; break;
    case VT_CY: same = actual.cyVal.int64 == expected.i; break;
    case VT_BOOL: same = actual.boolVal == expected.i; break;
    case VT_BSTR:
      text.assign(actual.bstrVal, SysStringLen(actual.bstrVal));
      // A null BSTR has length 0 too, so the pointer is tested as well: a row that expects an
      // empty text is not satisfied by null.
      same = actual.bstrVal && text == expected.s;
      break;
    case VT_DECIMAL:
      // The scale counts as well as the value, so 150 with scale 2 does not pass for 15 with scale
      // 1.
      same = actual.decVal.Lo64 == expected.dec.Lo64 && actual.decVal.Hi32 == expected.dec.Hi32 &&
             actual.decVal.scale == expected.dec.scale && actual.decVal.sign == expected.dec.sign;
      break;
    default: same = false;
  }
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "value differs";
  if (expected.vt == VT_BSTR) failure << " (text \"" << kxwin::toUtf8(text) << "\")";
  return failure;
}

struct Case {
  Val src;
  VARTYPE target;
  HRESULT hr;
  Val expected;
  // 1033 is US English, with a decimal point. Rows that need German's decimal comma give 1031.
  LCID lcid = 1033;
  USHORT flags = 0;
};

// Rows are numbered from 1 in the messages, in table order. EXPECT rather than ASSERT lets the
// remaining rows run and the VARIANTs be cleared after a failure.
void runCases(const std::vector<Case>& cases) {
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    VARIANT src = make(c.src);
    VARIANT dest;
    VariantInit(&dest);
    HRESULT hr = VariantChangeTypeEx(&dest, &src, c.lcid, c.flags, c.target);
    EXPECT_EQ(hr, c.hr) << "row " << row << ": vt " << c.src.vt << " -> " << c.target;
    // Values are compared only if success was both expected and reached. A wrong result code has
    // already been reported above.
    if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
      EXPECT_TRUE(holds(dest, c.expected)) << "row " << row << ": vt " << c.src.vt << " -> " << c.target;
    } else if (FAILED(hr)) {
      // The destination began as VT_EMPTY, so any other type here means that a failed conversion
      // wrote to it.
      EXPECT_EQ(dest.vt, VT_EMPTY) << "row " << row << ": a failure leaves the destination unchanged";
    }
    VariantClear(&dest);
    VariantClear(&src);
  }
}

constexpr LONGLONG kI64Min = std::numeric_limits<LONGLONG>::min();
constexpr LONGLONG kI64Max = std::numeric_limits<LONGLONG>::max();
constexpr ULONGLONG kU64Max = std::numeric_limits<ULONGLONG>::max();
constexpr HRESULT OK = S_OK;
constexpr HRESULT OVER = DISP_E_OVERFLOW;
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;

}  // namespace

// Limits are tested with the value next to them: 127 fits VT_I1 and 128 does not, -128 fits and
// -129 does not. Nothing wraps around, so -1 to an unsigned type is an overflow, not its largest
// value.
TEST(ComVariantChange, IntegerRangesOverflowAtBothEnds) {
  // Equal width is no guarantee either: 4294967295 fits VT_UINT but not VT_INT, and
  // 9223372036854775808 fits VT_UI8 but not VT_I8.
  runCases({
      {I4(127), VT_I1, OK, I1(127)},
      {I4(128), VT_I1, OVER, NONE()},
      {I4(-128), VT_I1, OK, I1(-128)},
      {I4(-129), VT_I1, OVER, NONE()},
      {I4(255), VT_UI1, OK, UI1(255)},
      {I4(256), VT_UI1, OVER, NONE()},
      {I4(0), VT_UI1, OK, UI1(0)},
      {I4(-1), VT_UI1, OVER, NONE()},
      {I4(32767), VT_I2, OK, I2(32767)},
      {I4(32768), VT_I2, OVER, NONE()},
      {I4(-32768), VT_I2, OK, I2(-32768)},
      {I4(-32769), VT_I2, OVER, NONE()},
      {I4(65535), VT_UI2, OK, UI2(65535)},
      {I4(65536), VT_UI2, OVER, NONE()},
      {I2(-1), VT_UI2, OVER, NONE()},
      {I8(2147483647), VT_I4, OK, I4(2147483647)},
      {I8(2147483648LL), VT_I4, OVER, NONE()},
      {I8(-2147483648LL), VT_I4, OK, I4(-2147483648LL)},
      {I8(-2147483649LL), VT_I4, OVER, NONE()},
      {UI4(4294967295u), VT_INT, OVER, NONE()},
      {I8(-2147483648LL), VT_INT, OK, INT_(-2147483648LL)},
      {I8(4294967295LL), VT_UI4, OK, UI4(4294967295u)},
      {I8(4294967296LL), VT_UI4, OVER, NONE()},
      {I4(-1), VT_UI4, OVER, NONE()},
      {I4(-1), VT_UINT, OVER, NONE()},
      {UI4(4294967295u), VT_UINT, OK, UINT_(4294967295u)},
      {UI8(9223372036854775807ULL), VT_I8, OK, I8(kI64Max)},
      {UI8(9223372036854775808ULL), VT_I8, OVER, NONE()},
      {I8(-1), VT_UI8, OVER, NONE()},
      {I8(kI64Max), VT_UI8, OK, UI8(9223372036854775807ULL)},
      {I8(kI64Min), VT_I4, OVER, NONE()},
      {UI8(kU64Max), VT_UI4, OVER, NONE()},
      {I1(-1), VT_UI8, OVER, NONE()},
      {UI1(200), VT_I1, OVER, NONE()},
      {UINT_(7), VT_I8, OK, I8(7)},
  });
}

TEST(ComVariantChange, FloatsRoundHalfToEvenAndOverflowAfterRounding) {
  // The 64-bit rows sit on exact doubles. 9223372036854775808.0 is 2^63, one more than VT_I8
  // holds, and 18446744073709549568.0 is the largest double below 2^64. NaN and infinity count as
  // overflow, not as a type mismatch.
  runCases({
      {R8(2.5), VT_I4, OK, I4(2)},
      {R8(3.5), VT_I4, OK, I4(4)},
      {R8(-2.5), VT_I4, OK, I4(-2)},
      {R8(-3.5), VT_I4, OK, I4(-4)},
      {R8(0.5), VT_I4, OK, I4(0)},
      {R8(1.5), VT_I2, OK, I2(2)},
      {R8(2.4999), VT_I2, OK, I2(2)},
      {R8(2.5001), VT_I2, OK, I2(3)},
      {R4(2.5f), VT_I2, OK, I2(2)},
      {R4(-1.5f), VT_I1, OK, I1(-2)},
      {DATEv(2.5), VT_I4, OK, I4(2)},
      {R8(127.4), VT_I1, OK, I1(127)},
      {R8(127.5), VT_I1, OVER, NONE()},  // rounds to 128
      {R8(-128.5), VT_I1, OK, I1(-128)},  // rounds to -128
      {R8(-128.6), VT_I1, OVER, NONE()},
      {R8(254.5), VT_UI1, OK, UI1(254)},
      {R8(255.5), VT_UI1, OVER, NONE()},
      {R8(-0.5), VT_UI1, OK, UI1(0)},  // rounds to 0
      {R8(-0.6), VT_UI1, OVER, NONE()},
      {R8(-1), VT_UI4, OVER, NONE()},
      {R8(2147483647.4), VT_I4, OK, I4(2147483647)},
      {R8(2147483647.5), VT_I4, OVER, NONE()},
      {R8(-2147483648.5), VT_I4, OK, I4(-2147483648LL)},
      {R8(4294967295.5), VT_UI4, OVER, NONE()},
      {R8(9223372036854775808.0), VT_I8, OVER, NONE()},
      {R8(-9223372036854775808.0), VT_I8, OK, I8(kI64Min)},
      {R8(18446744073709549568.0), VT_UI8, OK, UI8(18446744073709549568ULL)},
      {R8(18446744073709551616.0), VT_UI8, OVER, NONE()},
      {R8(std::nan("")), VT_I4, OVER, NONE()},
      {R8(INFINITY), VT_I2, OVER, NONE()},
      {R8(3.4e38), VT_R4, OK, R4(3.4e38f)},
      {R8(1e300), VT_R4, OVER, NONE()},
      {R8(-1e300), VT_R4, OVER, NONE()},
      {R4(0.5f), VT_R8, OK, R8(0.5)},
  });
}

// The stored integer limits the amount. 922337203685477 times 10000 still fits in 64 bits, but
// 922337203685478 times 10000 does not. In the other direction the largest currency,
// 922337203685477.5807, rounds up to 922337203685478, which VT_I8 holds easily.
TEST(ComVariantChange, CurrencyIsScaledBy10000) {
  // Surplus digits round half to even at the fourth decimal place. "1.23455" is 12345.5
  // ten-thousandths and becomes 12346, whereas "1.23445" is 12344.5 and becomes 12344. The row
  // with "1,5" reads the comma as a decimal sign because it passes 1031.
  runCases({
      {CYv(25000), VT_I4, OK, I4(2)},   // 2.5
      {CYv(35000), VT_I4, OK, I4(4)},   // 3.5
      {CYv(-25000), VT_I4, OK, I4(-2)},
      {CYv(25001), VT_I4, OK, I4(3)},
      {CYv(-10000), VT_UI8, OVER, NONE()},
      {CYv(kI64Max), VT_I8, OK, I8(922337203685478LL)},
      {CYv(15000), VT_R8, OK, R8(1.5)},
      {CYv(1), VT_R8, OK, R8(0.0001)},
      {I4(5), VT_CY, OK, CYv(50000)},
      {I4(-5), VT_CY, OK, CYv(-50000)},
      {I8(922337203685477LL), VT_CY, OK, CYv(9223372036854770000LL)},
      {I8(922337203685478LL), VT_CY, OVER, NONE()},
      {I8(-922337203685478LL), VT_CY, OVER, NONE()},
      {UI8(922337203685478ULL), VT_CY, OVER, NONE()},
      {R8(1.5), VT_CY, OK, CYv(15000)},
      {R8(-0.25), VT_CY, OK, CYv(-2500)},
      {R8(0.00025), VT_CY, OK, CYv(2)},  // 2.5 ten-thousandths round to even
      {R8(1e15), VT_CY, OVER, NONE()},
      {R8(-1e15), VT_CY, OVER, NONE()},
      {BOOLv(true), VT_CY, OK, CYv(-10000)},
      {STR(L"922337203685477.5807"), VT_CY, OK, CYv(kI64Max)},
      {STR(L"922337203685477.5808"), VT_CY, OVER, NONE()},
      {STR(L"-922337203685477.5808"), VT_CY, OK, CYv(kI64Min)},
      {STR(L"1.23455"), VT_CY, OK, CYv(12346)},
      {STR(L"1.23445"), VT_CY, OK, CYv(12344)},
      {STR(L"1,5"), VT_CY, OK, CYv(15000), 1031},
  });
}

// Two kinds of failure are kept apart. Text that reads as a number but does not fit, such as "128"
// for VT_I1, is an overflow, while text that is no number, such as "1e" or "1.2.3", is a type
// mismatch. Empty and blank texts belong to the second kind and do not become zero.
TEST(ComVariantChange, TextToNumbersWithTheLocalesSeparators) {
  // Group separators are skipped wherever they stand, so "1,5" is 15 in US English. Rounding comes
  // before the sign check: "-0.4" becomes 0 and fits VT_UI1, "-1" does not. The 20-digit VT_UI8
  // limit must come out exactly, which a detour through double would not manage.
  runCases({
      {STR(L"42"), VT_I4, OK, I4(42)},
      {STR(L"  42\t"), VT_I4, OK, I4(42)},
      {STR(L"+3"), VT_I2, OK, I2(3)},
      {STR(L"-7"), VT_I2, OK, I2(-7)},
      {STR(L"7-"), VT_I2, OK, I2(-7)},
      {STR(L"(7)"), VT_I2, OK, I2(-7)},
      {STR(L"1e3"), VT_I4, OK, I4(1000)},
      {STR(L"2.5"), VT_I4, OK, I4(2)},
      {STR(L"3.5"), VT_I4, OK, I4(4)},
      {STR(L"-2.5"), VT_I4, OK, I4(-2)},
      {STR(L"1,234,567"), VT_I4, OK, I4(1234567)},
      {STR(L"1,234.5"), VT_R8, OK, R8(1234.5)},
      {STR(L"1.5"), VT_R8, OK, R8(1.5)},
      {STR(L".5"), VT_R8, OK, R8(0.5)},
      {STR(L"1.5E-3"), VT_R8, OK, R8(0.0015)},
      {STR(L"0.1"), VT_R4, OK, R4(0.1f)},
      {STR(L"1,5"), VT_R8, OK, R8(1.5), 1031},
      {STR(L"1.234,5"), VT_R8, OK, R8(1234.5), 1031},
      {STR(L"1.5"), VT_R8, OK, R8(15), 1031},  // '.' groups digits in German
      {STR(L"1,5"), VT_R8, OK, R8(15), 1033},
      {STR(L"1,5"), VT_R8, OK, R8(1.5), 3079},  // German (Austria): German forms too
      {STR(L"127"), VT_I1, OK, I1(127)},
      {STR(L"128"), VT_I1, OVER, NONE()},
      {STR(L"-129"), VT_I1, OVER, NONE()},
      {STR(L"-1"), VT_UI1, OVER, NONE()},
      {STR(L"-0.4"), VT_UI1, OK, UI1(0)},
      {STR(L"9223372036854775807"), VT_I8, OK, I8(kI64Max)},
      {STR(L"9223372036854775808"), VT_I8, OVER, NONE()},
      {STR(L"-9223372036854775808"), VT_I8, OK, I8(kI64Min)},
      {STR(L"18446744073709551615"), VT_UI8, OK, UI8(kU64Max)},
      {STR(L"18446744073709551616"), VT_UI8, OVER, NONE()},
      {STR(L"1e400"), VT_R8, OVER, NONE()},
      {STR(L"1e39"), VT_R4, OVER, NONE()},
      {STR(L"abc"), VT_I4, MISMATCH, NONE()},
      {STR(L""), VT_I4, MISMATCH, NONE()},
      {STR(L"   "), VT_R8, MISMATCH, NONE()},
      {STR(L"1 2"), VT_I4, MISMATCH, NONE()},
      {STR(L"1.2.3"), VT_R8, MISMATCH, NONE()},
      {STR(L"0x10"), VT_I4, MISMATCH, NONE()},
      {STR(L"1e"), VT_R8, MISMATCH, NONE()},
      {STR(L"--1"), VT_I4, MISMATCH, NONE()},
      {STR(L"-32769"), VT_I2, OVER, NONE()},
      {STR(L"65535"), VT_UI2, OK, UI2(65535)},
      {STR(L"4294967296"), VT_UI4, OVER, NONE()},
      {STR(L"-2147483648"), VT_INT, OK, INT_(-2147483648LL)},
  });
}

TEST(ComVariantChange, NumbersToTextAsWindowsWritesThem) {
  // Small values switch to an exponent of at least two digits between 0.0001 and 0.00001. Currency
  // drops trailing zeros, so 30000 ten-thousandths gives "3" and -2500 gives "-0.25". The locale
  // changes the decimal sign only.
  runCases({
      {R8(1.5), VT_BSTR, OK, STR(L"1.5")},
      {R8(1.5), VT_BSTR, OK, STR(L"1,5"), 1031},
      {R8(-2.5), VT_BSTR, OK, STR(L"-2,5"), 1031},
      {R8(0.1), VT_BSTR, OK, STR(L"0.1")},
      {R8(1.0 / 3), VT_BSTR, OK, STR(L"0.333333333333333")},
      {R8(100), VT_BSTR, OK, STR(L"100")},
      {R8(1e14), VT_BSTR, OK, STR(L"100000000000000")},
      {R8(1e15), VT_BSTR, OK, STR(L"1E+15")},
      {R8(1e20), VT_BSTR, OK, STR(L"1E+20")},
      {R8(123456789012345678.0), VT_BSTR, OK, STR(L"1.23456789012346E+17")},
      {R8(123456789012345678.0), VT_BSTR, OK, STR(L"1,23456789012346E+17"), 1031},
      {R8(0.0001), VT_BSTR, OK, STR(L"0.0001")},
      {R8(0.00001), VT_BSTR, OK, STR(L"1E-05")},
      {R8(0), VT_BSTR, OK, STR(L"0")},
      {R4(0.1f), VT_BSTR, OK, STR(L"0.1")},
      {R4(1.0f / 3), VT_BSTR, OK, STR(L"0.3333333")},
      {R4(16777216.0f), VT_BSTR, OK, STR(L"1.677722E+07")},
      {R4(2.5f), VT_BSTR, OK, STR(L"2,5"), 1031},
      {CYv(15000), VT_BSTR, OK, STR(L"1.5")},
      {CYv(15000), VT_BSTR, OK, STR(L"1,5"), 1031},
      {CYv(30000), VT_BSTR, OK, STR(L"3")},
      {CYv(-2500), VT_BSTR, OK, STR(L"-0.25")},
      {CYv(1), VT_BSTR, OK, STR(L"0.0001")},
      {CYv(kI64Min), VT_BSTR, OK, STR(L"-922337203685477.5808")},
      {I1(-128), VT_BSTR, OK, STR(L"-128")},
      {UI1(255), VT_BSTR, OK, STR(L"255")},
      {I4(-2147483648LL), VT_BSTR, OK, STR(L"-2147483648")},
      {UI4(4294967295u), VT_BSTR, OK, STR(L"4294967295")},
      {I8(kI64Min), VT_BSTR, OK, STR(L"-9223372036854775808")},
      {UI8(kU64Max), VT_BSTR, OK, STR(L"18446744073709551615")},
      {I4(1000000), VT_BSTR, OK, STR(L"1000000"), 1031},  // no grouping
  });
}

TEST(ComVariantChange, TextsEndAtTheirFirstNull) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The literal is split because "\034" would be read as one octal escape. The five characters are
  // 1, 2, null, 3 and 4, and the explicit length keeps the part after the null.
  v.bstrVal = SysAllocStringLen(L"12\0" L"34", 5);
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, VT_I4), S_OK);
  // Only "12" is read. Taking the BSTR's full length would put a null inside the number.
  EXPECT_EQ(dest.lVal, 12);
  VariantClear(&v);
}

TEST(ComVariantChange, TextNumberRoundTripInBothLocales) {
  for (LCID lcid : {1031u, 1033u}) {
    // The values cover both signs, plain and exponent forms, and a literal of 16 digits that the
    // 15-digit text has to round.
    for (double value : {0.1, -1.5, 1234.5678, 1e-7, 3.25e17, 9007199254740993.0, -0.000123}) {
      VARIANT src = make(R8(value));
      VARIANT text, back;
      VariantInit(&text);
      VariantInit(&back);
      ASSERT_EQ(VariantChangeTypeEx(&text, &src, lcid, 0, VT_BSTR), S_OK);
      // The text must be read back in the locale that wrote it, because the decimal comma of 1031
      // is a group separator in 1033.
      ASSERT_EQ(VariantChangeTypeEx(&back, &text, lcid, 0, VT_R8), S_OK);
      // 15 significant digits survive the trip.
      EXPECT_NEAR(back.dblVal, value, std::fabs(value) * 1e-14) << lcid;
      // Only the text owns memory; the other two VARIANTs hold plain doubles.
      VariantClear(&text);
    }
  }
}

// Without a flag a boolean becomes the number's text, "-1" or "0". VARIANT_ALPHABOOL gives the
// English names even for 1031, and VARIANT_LOCALBOOL gives the locale's own. Towards unsigned
// types true keeps its set bits, so it becomes 255 in VT_UI1, where the integer -1 would overflow.
TEST(ComVariantChange, BooleansAsWindowsHasThem) {
  // Text is accepted as an English name in any case, as a local name if the flag is given, or as a
  // number in the locale's notation, so "0,0" is false for 1031. Numbers are compared with zero
  // unrounded: 0.1 and a single ten-thousandth of currency are both true.
  runCases({
      {BOOLv(true), VT_BSTR, OK, STR(L"-1")},
      {BOOLv(false), VT_BSTR, OK, STR(L"0")},
      {BOOLv(true), VT_BSTR, OK, STR(L"True"), 1033, VARIANT_ALPHABOOL},
      {BOOLv(false), VT_BSTR, OK, STR(L"False"), 1031, VARIANT_ALPHABOOL},
      {BOOLv(true), VT_BSTR, OK, STR(L"Wahr"), 1031, VARIANT_LOCALBOOL},
      {BOOLv(false), VT_BSTR, OK, STR(L"Falsch"), 1031, VARIANT_LOCALBOOL},
      {BOOLv(true), VT_BSTR, OK, STR(L"True"), 1033, VARIANT_LOCALBOOL},
      {STR(L"True"), VT_BOOL, OK, BOOLv(true)},
      {STR(L"tRuE"), VT_BOOL, OK, BOOLv(true)},
      {STR(L"FALSE"), VT_BOOL, OK, BOOLv(false)},
      {STR(L"True"), VT_BOOL, OK, BOOLv(true), 1031},
      {STR(L"#TRUE#"), VT_BOOL, OK, BOOLv(true)},
      {STR(L"wahr"), VT_BOOL, OK, BOOLv(true), 1031, VARIANT_LOCALBOOL},
      {STR(L"Wahr"), VT_BOOL, MISMATCH, NONE(), 1031},
      {STR(L"0"), VT_BOOL, OK, BOOLv(false)},
      {STR(L"-1"), VT_BOOL, OK, BOOLv(true)},
      {STR(L"2"), VT_BOOL, OK, BOOLv(true)},
      {STR(L"0,0"), VT_BOOL, OK, BOOLv(false), 1031},
      {STR(L"yes"), VT_BOOL, MISMATCH, NONE()},
      {STR(L""), VT_BOOL, MISMATCH, NONE()},
      {BOOLv(true), VT_I4, OK, I4(-1)},
      {BOOLv(true), VT_I1, OK, I1(-1)},
      {BOOLv(true), VT_UI1, OK, UI1(255)},
      {BOOLv(true), VT_UI2, OK, UI2(65535)},
      {BOOLv(true), VT_UI4, OK, UI4(4294967295u)},
      {BOOLv(true), VT_UI8, OK, UI8(kU64Max)},
      {BOOLv(true), VT_R8, OK, R8(-1)},
      {BOOLv(true), VT_DATE, OK, DATEv(-1)},
      {BOOLv(false), VT_I2, OK, I2(0)},
      {I4(5), VT_BOOL, OK, BOOLv(true)},
      {UI8(kU64Max), VT_BOOL, OK, BOOLv(true)},
      {R8(0.0), VT_BOOL, OK, BOOLv(false)},
      {R8(0.1), VT_BOOL, OK, BOOLv(true)},
      {CYv(1), VT_BOOL, OK, BOOLv(true)},
      {DATEv(0), VT_BOOL, OK, BOOLv(false)},
  });
}

// VT_EMPTY turns into the target's zero, or into an empty text. VT_NULL converts to nothing but
// itself and is refused even for VT_EMPTY, a target that the integer 3 does reach.
TEST(ComVariantChange, EmptyNullAndErrorSources) {
  // An error code passes to VT_I4 with its bits unchanged, and an integer can become an error
  // code. Text, VT_R8 and VT_EMPTY are refused as targets for an error.
  runCases({
      {EMPTY(), VT_I4, OK, I4(0)},
      {EMPTY(), VT_UI8, OK, UI8(0)},
      {EMPTY(), VT_R8, OK, R8(0)},
      {EMPTY(), VT_CY, OK, CYv(0)},
      {EMPTY(), VT_DATE, OK, DATEv(0)},
      {EMPTY(), VT_BOOL, OK, BOOLv(false)},
      {EMPTY(), VT_BSTR, OK, STR(L"")},
      {EMPTY(), VT_NULL, OK, NULLv()},
      {EMPTY(), VT_EMPTY, OK, EMPTY()},
      {NULLv(), VT_I4, MISMATCH, NONE()},
      {NULLv(), VT_BSTR, MISMATCH, NONE()},
      {NULLv(), VT_BOOL, MISMATCH, NONE()},
      {NULLv(), VT_DATE, MISMATCH, NONE()},
      {NULLv(), VT_EMPTY, MISMATCH, NONE()},
      {NULLv(), VT_NULL, OK, NULLv()},
      {I4(3), VT_EMPTY, OK, EMPTY()},
      {STR(L"x"), VT_NULL, OK, NULLv()},
      {ERR(static_cast<LONG>(0x80020004)), VT_I4, OK, I4(static_cast<LONG>(0x80020004))},
      {I4(5), VT_ERROR, OK, ERR(5)},
      {ERR(5), VT_BSTR, MISMATCH, NONE()},
      {ERR(5), VT_R8, MISMATCH, NONE()},
      {ERR(5), VT_EMPTY, MISMATCH, NONE()},
  });
}

// A date is a count of days from 30 December 1899 with the time as the fraction, so 36526.5 is
// noon on 1 January 2000. The range runs from the year 100 to the end of 9999: 2958465.9 is still
// inside, 2958466.0 is not.
TEST(ComVariantChange, DatesToAndFromNumbersAndText) {
  // Day 0 at midnight is written as a time alone. The text "36526" is refused although the number
  // 36526 would convert, so text has to look like a date.
  runCases({
      {I4(2), VT_DATE, OK, DATEv(2)},
      {R8(-1.25), VT_DATE, OK, DATEv(-1.25)},
      {R8(2958465.9), VT_DATE, OK, DATEv(2958465.9)},
      {R8(2958466.0), VT_DATE, OVER, NONE()},
      {R8(-657434.9), VT_DATE, OK, DATEv(-657434.9)},
      {R8(-657435.0), VT_DATE, OVER, NONE()},
      {I8(3000000), VT_DATE, OVER, NONE()},
      {CYv(15000), VT_DATE, OK, DATEv(1.5)},
      {DATEv(36526.5), VT_R8, OK, R8(36526.5)},
      {DATEv(36526.5), VT_BSTR, OK, STR(L"1/1/2000 12:00:00 PM")},
      {DATEv(36526.5), VT_BSTR, OK, STR(L"01.01.2000 12:00:00"), 1031},
      {DATEv(0), VT_BSTR, OK, STR(L"00:00:00"), 1031},
      {STR(L"01.01.2000 12:00:00"), VT_DATE, OK, DATEv(36526.5), 1031},
      {STR(L"1/1/2000"), VT_DATE, OK, DATEv(36526), 1033},
      {STR(L"abc"), VT_DATE, MISMATCH, NONE()},
      {STR(L"36526"), VT_DATE, MISMATCH, NONE()},
  });
}

// Magnitude and scale are both checked. The double 0.1 must become 1 with scale 1 and not its long
// binary expansion, and currency keeps its four places, so 12345 ten-thousandths stay 12345 with
// scale 4.
TEST(ComVariantChange, DecimalsConvertExactly) {
  // The smallest VT_I8 needs the magnitude 9223372036854775808 with the sign kept apart, as no
  // positive VT_I8 holds it. A DECIMAL's 96-bit magnitude ends near 7.9e28, so 1e30 overflows.
  runCases({
      {STR(L"1.5"), VT_DECIMAL, OK, DEC(15, 1)},
      {STR(L"-0,25"), VT_DECIMAL, OK, DEC(25, 2, true), 1031},
      {R8(0.1), VT_DECIMAL, OK, DEC(1, 1)},
      {I8(kI64Min), VT_DECIMAL, OK, DEC(9223372036854775808ULL, 0, true)},
      {CYv(12345), VT_DECIMAL, OK, DEC(12345, 4)},
      {DEC(25, 1), VT_I4, OK, I4(2)},
      {DEC(35, 1), VT_I4, OK, I4(4)},
      {DEC(15, 1), VT_BSTR, OK, STR(L"1,5"), 1031},
      {DEC(15, 1, true), VT_R8, OK, R8(-1.5)},
      {DEC(123456, 2), VT_CY, OK, CYv(12345600)},
      {STR(L"1e30"), VT_DECIMAL, OVER, NONE()},
  });
}

TEST(ComVariantChange, SameTypeCopiesAndFailuresLeaveTheDestination) {
  VARIANT src = make(STR(L"text"));
  VARIANT dest = make(STR(L"old"));
  // The destination already owns "old", which the call has to free when it stores the new copy.
  ASSERT_EQ(VariantChangeTypeEx(&dest, &src, 1033, 0, VT_BSTR), S_OK);
  EXPECT_NE(dest.bstrVal, src.bstrVal);  // a copy of its own
  EXPECT_STREQ(dest.bstrVal, L"text");
  // A failed change keeps the destination's old value (and its BSTR).
  VARIANT bad = make(STR(L"abc"));
  EXPECT_EQ(VariantChangeTypeEx(&dest, &bad, 1033, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_STREQ(dest.bstrVal, L"text");
  VARIANT big = make(I4(1000));
  EXPECT_EQ(VariantChangeTypeEx(&dest, &big, 1033, 0, VT_I1), DISP_E_OVERFLOW);
  // Two failures of different kinds, a mismatch and an overflow, have now left the text in place.
  EXPECT_STREQ(dest.bstrVal, L"text");
  // Success replaces it, freeing the old text.
  ASSERT_EQ(VariantChangeTypeEx(&dest, &big, 1033, 0, VT_R8), S_OK);
  EXPECT_EQ(dest.vt, VT_R8);
  EXPECT_EQ(dest.dblVal, 1000.0);
  // The destination holds a double by now, so only the two source texts are left to free.
  VariantClear(&src);
  VariantClear(&bad);
}

TEST(ComVariantChange, InPlaceConversion) {
  VARIANT v = make(STR(L" 42 "));
  // Source and destination are the same VARIANT, so the number has to be read from the text before
  // that text is released.
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 1033, 0, VT_I4), S_OK);  // the text is freed once
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 1031, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(v.bstrVal, L"42");
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 1031, 0, VT_BSTR), S_OK);  // same type: untouched
  EXPECT_STREQ(v.bstrVal, L"42");
  // The address is kept because a failed change must leave this very BSTR in place, not an equal
  // copy of it.
  BSTR before = v.bstrVal;
  EXPECT_EQ(VariantChangeTypeEx(&v, &v, 1033, 0, VT_DATE), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(v.bstrVal, before);
  // This frees the text, after which the pointer saved above is stale and must not be used.
  EXPECT_EQ(VariantChangeTypeEx(&v, &v, 1033, 0, VT_I1), S_OK);
  EXPECT_EQ(v.cVal, 42);
  // 1e10 is beyond VT_I4, so the in-place change fails and the double has to survive unaltered.
  VARIANT r = make(R8(1e10));
  EXPECT_EQ(VariantChangeTypeEx(&r, &r, 1033, 0, VT_I4), DISP_E_OVERFLOW);
  EXPECT_EQ(r.vt, VT_R8);
  EXPECT_EQ(r.dblVal, 1e10);
  VariantClear(&v);
}

TEST(ComVariantChange, ReferencesAreFollowed) {
  LONG number = 300;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_I4 | VT_BYREF;
  // The VARIANT only points at the local variable and does not own it.
  byRef.plVal = &number;
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantChangeTypeEx(&dest, &byRef, 1033, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(dest.bstrVal, L"300");
  // 300 is above 255, so the change fails and the destination keeps its "300" text until the next
  // successful change frees it.
  EXPECT_EQ(VariantChangeTypeEx(&dest, &byRef, 1033, 0, VT_UI1), DISP_E_OVERFLOW);
  BSTR text = SysAllocString(L"2,5");
  VARIANT textRef;
  VariantInit(&textRef);
  textRef.vt = VT_BSTR | VT_BYREF;
  textRef.pbstrVal = &text;
  ASSERT_EQ(VariantChangeTypeEx(&dest, &textRef, 1031, 0, VT_R8), S_OK);
  EXPECT_EQ(dest.dblVal, 2.5);
  EXPECT_STREQ(text, L"2,5");  // the referenced text is neither freed nor changed
  // The conversion of a reference in place replaces the reference.
  VARIANT inner = make(R8(7.5));
  // A reference to a whole VARIANT takes one step more than the references above: the inner type
  // is known only after following the pointer.
  VARIANT varRef;
  VariantInit(&varRef);
  varRef.vt = VT_VARIANT | VT_BYREF;
  varRef.pvarVal = &inner;
  ASSERT_EQ(VariantChangeTypeEx(&varRef, &varRef, 1033, 0, VT_I2), S_OK);
  EXPECT_EQ(varRef.vt, VT_I2);
  // 7.5 is halfway, and 8 is the even neighbour.
  EXPECT_EQ(varRef.iVal, 8);
  EXPECT_EQ(inner.dblVal, 7.5);
  // The test still owns the string, since the VARIANT that referred to it was never cleared and
  // would not have owned it.
  SysFreeString(text);
}

TEST(ComVariantChange, ArraysOnlyCopyToTheirOwnType) {
  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_BSTR;
  array.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  LONG index = 1;
  BSTR text = SysAllocString(L"b");
  ASSERT_EQ(SafeArrayPutElement(array.parray, &index, text), S_OK);
  SysFreeString(text);
  VARIANT dest;
  VariantInit(&dest);
  // The requested type must name both the array flag and the element type of the source.
  ASSERT_EQ(VariantChangeTypeEx(&dest, &array, 1033, 0, VT_ARRAY | VT_BSTR), S_OK);
  EXPECT_NE(dest.parray, array.parray);
  BSTR element = nullptr;
  ASSERT_EQ(SafeArrayGetElement(dest.parray, &index, &element), S_OK);
  EXPECT_STREQ(element, L"b");
  SysFreeString(element);
  // Resets the destination to VT_EMPTY, which the last check relies on after three refused
  // conversions.
  VariantClear(&dest);
  // Refused although each BSTR would fit into a VARIANT, so there is no conversion element by
  // element.
  EXPECT_EQ(VariantChangeTypeEx(&dest, &array, 1033, 0, VT_ARRAY | VT_VARIANT), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &array, 1033, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  VARIANT scalar = make(I4(1));
  // A single value is not wrapped into an array of one element either.
  EXPECT_EQ(VariantChangeTypeEx(&dest, &scalar, 1033, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_EMPTY);
  VariantClear(&array);
}

TEST(ComVariantChange, BadTypesAndArguments) {
  VARIANT v = make(I4(1));
  VARIANT dest;
  VariantInit(&dest);
  // Unknown type numbers and VT_VECTOR give DISP_E_BADVARTYPE. A reference to a known type is a
  // type mismatch instead, because it is a valid type but no possible target.
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, 15), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, 0x7FF), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, VT_I4 | VT_VECTOR), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, VT_I4 | VT_BYREF), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(nullptr, &v, 1033, 0, VT_I2), E_INVALIDARG);
  // The source type is checked as well: with a valid target, the same number is refused on this
  // side.
  v.vt = 15;
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, VT_I2), DISP_E_BADVARTYPE);
  // Both parts are valid alone, but VT_NULL has no value that a reference could point to.
  v.vt = VT_NULL | VT_BYREF;
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, 1033, 0, VT_I2), DISP_E_BADVARTYPE);
  // A null BSTR is no number and no boolean, but copies as null.
  VARIANT nullText;
  VariantInit(&nullText);
  nullText.vt = VT_BSTR;
  // Unlike VT_EMPTY, which becomes 0 or false, a BSTR without text is refused.
  EXPECT_EQ(VariantChangeTypeEx(&dest, &nullText, 1033, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &nullText, 1033, 0, VT_BOOL), DISP_E_TYPEMISMATCH);
}

namespace {

// Sets LC_ALL, from which the default locales come, for one test.
class LocaleEnvironment {
 public:
  // Changes the environment of the whole process, so no other thread should be reading it while
  // such an object lives.
  explicit LocaleEnvironment(const char* value) {
    const char* old = std::getenv("LC_ALL");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (old) saved_ = old;
    // Tells an unset variable from one set to an empty text, so that the destructor restores the
    // right state.
    hadValue_ = old != nullptr;
    setenv("LC_ALL", value, 1);
  }
  // Runs on any exit from the scope, including the early return of a failed ASSERT, so the setting
  // does not leak into later tests.
  ~LocaleEnvironment() {
    if (hadValue_)
      setenv("LC_ALL", saved_.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  std::string saved_;
  bool hadValue_ = false;
};

std::wstring changedText(const VARIANT& v, LCID lcid) {
  VARIANT dest;
  VariantInit(&dest);
  EXPECT_EQ(VariantChangeTypeEx(&dest, &v, lcid, 0, VT_BSTR), S_OK);
  // A null BSTR becomes a visible marker, since building a wstring from a null pointer is
  // undefined. The text is copied before the VARIANT that owns it is cleared.
  std::wstring text = dest.bstrVal ? dest.bstrVal : L"<null>";
  VariantClear(&dest);
  return text;
}

}  // namespace

TEST(ComVariantChange, DefaultLocalesFollowTheSystemsLanguage) {
  VARIANT v = make(R8(1.5));
  {
    // The object needs a name: an unnamed temporary would restore the environment at the end of
    // this line.
    LocaleEnvironment german("de_DE.UTF-8");
    EXPECT_EQ(changedText(v, 0x800), L"1,5");  // LOCALE_SYSTEM_DEFAULT
    EXPECT_EQ(changedText(v, 0x400), L"1,5");  // LOCALE_USER_DEFAULT
    // An explicit locale is not affected by the environment.
    EXPECT_EQ(changedText(v, 1033), L"1.5");
  }
  {
    // The language changes within one process, so the default locale has to be looked up again
    // after the first block and not remembered from it.
    LocaleEnvironment english("en_US.UTF-8");
    EXPECT_EQ(changedText(v, 0x800), L"1.5");
    // LCID 0 falls back to the default locale too.
    EXPECT_EQ(changedText(v, 0), L"1.5");
    EXPECT_EQ(changedText(v, 1031), L"1,5");
    VARIANT dest;
    VariantInit(&dest);
    // This variant has no locale parameter, which is why the result follows the environment.
    ASSERT_EQ(VariantChangeType(&dest, &v, 0, VT_BSTR), S_OK);  // the user's locale
    EXPECT_STREQ(dest.bstrVal, L"1.5");
    VariantClear(&dest);
  }
}

TEST(ComVariantChange, SingleConversions) {

  BSTR text = nullptr;
  ASSERT_EQ(VarBstrFromBool(VARIANT_TRUE, 1033, 0, &text), S_OK);  // names, unlike a VARIANT change
  EXPECT_STREQ(text, L"True");
  SysFreeString(text);
  // The flag is needed to get the German name.
  ASSERT_EQ(VarBstrFromBool(VARIANT_FALSE, 1031, VAR_LOCALBOOL, &text), S_OK);
  EXPECT_STREQ(text, L"Falsch");
  SysFreeString(text);
  ASSERT_EQ(VarBstrFromR8(0.5, 1031, 0, &text), S_OK);
  EXPECT_STREQ(text, L"0,5");
  SysFreeString(text);
  CY cy{};
  cy.int64 = -15000;
  ASSERT_EQ(VarBstrFromCy(cy, 1033, 0, &text), S_OK);
  EXPECT_STREQ(text, L"-1.5");
  SysFreeString(text);

  double d = 0;
  EXPECT_EQ(VarR8FromStr(L"1,5", 1031, 0, &d), S_OK);
  EXPECT_EQ(d, 1.5);
  // A null text counts as no number, matching the null BSTR in a VARIANT change.
  EXPECT_EQ(VarR8FromStr(nullptr, 1031, 0, &d), DISP_E_TYPEMISMATCH);
  LONG l = 0;
  // One above the VT_I4 maximum, so this is an overflow and not a mismatch.
  EXPECT_EQ(VarI4FromStr(L"2147483648", 1033, 0, &l), DISP_E_OVERFLOW);
  EXPECT_EQ(VarI4FromR8(-2.5, &l), S_OK);
  // Rounded half to even, as in the table of float conversions.
  EXPECT_EQ(l, -2);
  LONGLONG i8 = 0;
  // The digits without the sign exceed the largest LONGLONG, so the sign must be taken into
  // account before the range check.
  EXPECT_EQ(VarI8FromStr(L"-9223372036854775808", 1033, 0, &i8), S_OK);
  EXPECT_EQ(i8, kI64Min);
  ULONGLONG u8 = 0;
  EXPECT_EQ(VarUI8FromStr(L"-1", 1033, 0, &u8), DISP_E_OVERFLOW);
  EXPECT_EQ(VarCyFromStr(L"1,25", 1031, 0, &cy), S_OK);
  // 1.25 in ten-thousandths.
  EXPECT_EQ(cy.int64, 12500);
  EXPECT_EQ(VarCyFromR8(2.5, &cy), S_OK);
  EXPECT_EQ(cy.int64, 25000);
  // Uses the amount that the preceding VarCyFromR8 stored, so 2.5 makes the round trip.
  EXPECT_EQ(VarR8FromCy(cy, &d), S_OK);
  EXPECT_EQ(d, 2.5);
  VARIANT_BOOL b = 0;
  EXPECT_EQ(VarBoolFromStr(L"Wahr", 1031, VAR_LOCALBOOL, &b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  FLOAT f = 0;
  // A double could hold 1e39, but a float ends near 3.4e38.
  EXPECT_EQ(VarR4FromStr(L"1e39", 1033, 0, &f), DISP_E_OVERFLOW);
  DATE date = 0;
  // The first whole day after the end of the year 9999, the same limit as for a VARIANT.
  EXPECT_EQ(VarDateFromR8(2958466.0, &date), DISP_E_OVERFLOW);
}
