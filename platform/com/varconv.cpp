// VariantChangeType(Ex) and the single conversions, with Windows' results:
// floats and texts round half to even to integers, every range overflows at
// both ends (DISP_E_OVERFLOW), VT_NULL and texts that are no numbers do not
// convert (DISP_E_TYPEMISMATCH), VARIANT_TRUE is -1, CY is scaled by 10000,
// texts use the LCID's separators. Integers, currency, decimals and texts
// convert exactly among each other (no detour through double).
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/com/oleauto.h"
#include "platform/com/vardate.h"
#include "platform/com/varlocale.h"
#include "platform/com/varnumber.h"
#include "platform/com/vartype.h"

using kxcom::DecimalNumber;
using kxcom::Int128;
using kxcom::VarLocale;

namespace {

// One day beyond the first valid day, -657434, because the time of that day makes the number
// smaller: -657434.75 still belongs to it.
constexpr double kMinDate = -657435.0;  // exclusive bounds of a valid DATE
constexpr double kMaxDate = 2958466.0;
constexpr Int128 kInt64Min = INT64_MIN;
constexpr Int128 kInt64Max = INT64_MAX;
// Hi32 and Lo64 hold 32 + 64 bits, so a magnitude must be below 2 to the power of 96.
constexpr unsigned __int128 kDecimalLimit = static_cast<unsigned __int128>(1) << 96;

// Built once per conversion in changeType and handed down, so that nested converters see the same
// locale and flags.
struct Context {
  const VarLocale& locale;
  USHORT flags;
};

// VT_BOOL counts as an integer, which is why true becomes -1 in numeric targets. VT_ERROR does
// not, although it holds a LONG.
bool isIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// 128 bits hold the negative values as well as the upper half of VT_UI8 without a change of sign.
// The 0 of the default case is no answer for other types; callers ask isIntegerType first.
Int128 integerOf(const VARIANT& v) {
  switch (v.vt) {
    // The signedness of plain char depends on the platform, so the cast makes 0xFF read as -1
    // everywhere.
    case VT_I1: return static_cast<signed char>(v.cVal);
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_INT: return v.intVal;
    case VT_UI4: return v.ulVal;
    case VT_UINT: return v.uintVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return v.ullVal;
    case VT_BOOL: return v.boolVal;
    default: return 0;
  }
}

// Text converters read a BSTR as Windows does, as a C string: up to the first
// null character.
std::wstring_view textOf(BSTR text) { return std::wstring_view(text, std::wcslen(text)); }

// The scale goes in as a negative exponent: Lo64 125 with scale 2 and sign 0x80 is -1.25. The sign
// is taken over only when there are digits, so a negative zero becomes plain zero.
DecimalNumber decimalOf(const DECIMAL& d) {
  unsigned __int128 magnitude = (static_cast<unsigned __int128>(d.Hi32) << 64) | d.Lo64;
  DecimalNumber number = kxcom::decimalFromInteger(static_cast<Int128>(magnitude), -static_cast<int>(d.scale));
  number.negative = (d.sign & 0x80) && !number.digits.empty();
  return number;
}

// Half to even, as Windows rounds floats to integers (2.5 -> 2, 3.5 -> 4).
bool roundReal(double value, Int128& out) {
  // The limit keeps the cast to Int128 defined, and it lies far above every target range, so the
  // callers' own range checks still decide.
  if (!std::isfinite(value) || std::fabs(value) >= 0x1p100) return false;
  double floor = std::floor(value);
  double diff = value - floor;
  // Works on the floor, so negative values need no case of their own: -2.5 has floor -3 and diff
  // 0.5, -3 is odd, and the result is -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0)) floor += 1;
  out = static_cast<Int128>(floor);
  return true;
}

// A scalar source as an exact decimal, where it has one.
HRESULT exactOf(const VARIANT& src, const Context& cx, DecimalNumber& out) {
  // An empty source is the number without digits, which counts as zero. VT_NULL, VT_ERROR and
  // objects reach the last branch and are refused.
  if (src.vt == VT_EMPTY) {
    out = DecimalNumber{};
  } else if (isIntegerType(src.vt)) {
    out = kxcom::decimalFromInteger(integerOf(src), 0);
  } else if (src.vt == VT_CY) {
    out = kxcom::decimalFromInteger(src.cyVal.int64, -4);
  } else if (src.vt == VT_DECIMAL) {
    out = decimalOf(src.decVal);
  } else if (src.vt == VT_BSTR) {
    // A null BSTR must be caught here, since textOf would run wcslen on it.
    if (!src.bstrVal) return DISP_E_TYPEMISMATCH;
    return kxcom::parseNumber(textOf(src.bstrVal), cx.locale, out);
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// A DATE is a double counting days, so it takes part in the arithmetic like VT_R8, and realOf
// reads it through dblVal, which shares its storage.
bool isReal(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE; }
double realOf(const VARIANT& v) { return v.vt == VT_R4 ? v.fltVal : v.dblVal; }

HRESULT toInteger(const VARIANT& src, const Context& cx, Int128 low, Int128 high, Int128& out) {
  if (isReal(src.vt)) {
    if (!roundReal(realOf(src), out)) return DISP_E_OVERFLOW;
  } else {
    DecimalNumber number;
    HRESULT hr = exactOf(src, cx, number);
    if (FAILED(hr)) return hr;
    if (!kxcom::roundToInteger(number, 0, out)) return DISP_E_OVERFLOW;
  }
  return out < low || out > high ? DISP_E_OVERFLOW : S_OK;
}

HRESULT toDouble(const VARIANT& src, const Context& cx, double& out) {
  if (isReal(src.vt)) {
    // Passed on as it is, NaN and infinities included; toFloat and toDate apply their own limits
    // to it.
    out = realOf(src);
    return S_OK;
  }
  if (src.vt == VT_CY) {
    out = static_cast<double>(src.cyVal.int64) / 10000.0;
    return S_OK;
  }
  if (isIntegerType(src.vt)) {
    out = static_cast<double>(integerOf(src));
    return S_OK;
  }
  DecimalNumber number;
  HRESULT hr = exactOf(src, cx, number);
  if (FAILED(hr)) return hr;
  out = kxcom::toDouble(number);
  // A text or decimal beyond the range of double shows up as an infinity, which is reported and
  // not returned as a value.
  return std::isinf(out) ? DISP_E_OVERFLOW : S_OK;
}

HRESULT toFloat(const VARIANT& src, const Context& cx, float& out) {
  double value = 0;
  HRESULT hr = toDouble(src, cx, value);
  if (FAILED(hr)) return hr;
  // The check precedes the cast, which could not represent a value such as 1e39. A NaN compares
  // false and goes through as NaN.
  if (std::fabs(value) > FLT_MAX && src.vt != VT_R4) return DISP_E_OVERFLOW;  // infinities too
  out = static_cast<float>(value);
  return S_OK;
}

// The result counts ten-thousandths. A real is scaled in double before rounding: 0.03125 becomes
// 312.5 and then 312, that is 0.0312. Other sources are rounded to 4 decimals from their exact
// form.
HRESULT toCurrency(const VARIANT& src, const Context& cx, LONGLONG& out) {
  Int128 value = 0;
  if (isReal(src.vt)) {
    if (!roundReal(realOf(src) * 10000.0, value)) return DISP_E_OVERFLOW;
  } else {
    DecimalNumber number;
    HRESULT hr = exactOf(src, cx, number);
    if (FAILED(hr)) return hr;
    if (!kxcom::roundToInteger(number, 4, value)) return DISP_E_OVERFLOW;
  }
  // Checked while still in 128 bits, because narrowing first would wrap and hide the overflow.
  if (value < kInt64Min || value > kInt64Max) return DISP_E_OVERFLOW;
  out = static_cast<LONGLONG>(value);
  return S_OK;
}

// A text is read as a calendar date, not as a number; any other source is taken as a count of
// days, so 1.5 is noon of 1899-12-31.
HRESULT toDate(const VARIANT& src, const Context& cx, DATE& out) {
  if (src.vt == VT_BSTR) {
    if (!src.bstrVal) return DISP_E_TYPEMISMATCH;
    return kxcom::parseDate(textOf(src.bstrVal), cx.locale, out);
  }
  double value = 0;
  HRESULT hr = toDouble(src, cx, value);
  if (FAILED(hr)) return hr;
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(value > kMinDate && value < kMaxDate)) return DISP_E_OVERFLOW;
  out = value;
  return S_OK;
}

// The lengths are compared first, so a name followed by blanks or other characters does not match.
bool equalsIgnoringCase(std::wstring_view a, const wchar_t* b) {
  std::size_t length = std::wcslen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// English names always, the locale's names with VARIANT_LOCALBOOL, the
// "#TRUE#" forms, then any number (non-zero is true).
HRESULT boolFromText(BSTR text, const Context& cx, VARIANT_BOOL& out) {
  if (!text) return DISP_E_TYPEMISMATCH;
  std::wstring_view view = textOf(text);
  const VarLocale& english = kxcom::englishLocale();
  // The locale's names come before the English ones, so they win should a word mean different
  // things in both. The English names stay valid with the flag set.
  if ((cx.flags & VARIANT_LOCALBOOL) && equalsIgnoringCase(view, cx.locale.trueName)) {
    out = VARIANT_TRUE;
  } else if ((cx.flags & VARIANT_LOCALBOOL) && equalsIgnoringCase(view, cx.locale.falseName)) {
    out = VARIANT_FALSE;
  } else if (equalsIgnoringCase(view, english.trueName) || equalsIgnoringCase(view, L"#TRUE#")) {
    out = VARIANT_TRUE;
  } else if (equalsIgnoringCase(view, english.falseName) || equalsIgnoringCase(view, L"#FALSE#")) {
    out = VARIANT_FALSE;
  } else {
    DecimalNumber number;
    HRESULT hr = kxcom::parseNumber(view, cx.locale, number);
    if (FAILED(hr)) return hr;
    // The number itself is not needed, only whether it fits a double, so a text that VT_R8 refuses
    // as too large is refused here as well.
    if (std::isinf(kxcom::toDouble(number))) return DISP_E_OVERFLOW;
    // Zero is told by the absence of digits and not by rounding, so 0.4 is true.
    out = number.digits.empty() ? VARIANT_FALSE : VARIANT_TRUE;
  }
  return S_OK;
}

// Nothing is rounded on the way: a real of 0.1 and a currency of 0.0001 are both true. A NaN
// differs from 0 and is true as well.
HRESULT toBool(const VARIANT& src, const Context& cx, VARIANT_BOOL& out) {
  if (src.vt == VT_BSTR) return boolFromText(src.bstrVal, cx, out);
  bool value;
  if (isReal(src.vt)) {
    value = realOf(src) != 0;
  } else {
    DecimalNumber number;
    HRESULT hr = exactOf(src, cx, number);
    if (FAILED(hr)) return hr;
    value = !number.digits.empty();
  }
  out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT toText(const VARIANT& src, const Context& cx, std::wstring& out) {
  switch (src.vt) {
    case VT_EMPTY:
      out.clear();
      return S_OK;
    case VT_BOOL:
      // VARIANT_LOCALBOOL wins when both flags are set. With neither, the text is the number, so
      // true becomes "-1".
      if (cx.flags & VARIANT_LOCALBOOL)
        out = src.boolVal ? cx.locale.trueName : cx.locale.falseName;
      else if (cx.flags & VARIANT_ALPHABOOL)
        out = src.boolVal ? kxcom::englishLocale().trueName : kxcom::englishLocale().falseName;
      else
        out = kxcom::formatInteger(src.boolVal);
      return S_OK;
    case VT_R4:
      // A float is formatted with 7 where a double gets 15; widening it first would bring out the
      // digits of its binary rounding.
      out = kxcom::formatReal(src.fltVal, 7, cx.locale);
      return S_OK;
    case VT_R8:
      out = kxcom::formatReal(src.dblVal, 15, cx.locale);
      return S_OK;
    case VT_DATE:
      return kxcom::formatDate(src.date, cx.locale, 0, out);
    case VT_CY:
    case VT_DECIMAL: {
      DecimalNumber number;
      HRESULT hr = exactOf(src, cx, number);
      if (SUCCEEDED(hr)) out = kxcom::formatDecimal(number, cx.locale);
      return hr;
    }
    default:
      // VT_BSTR does not arrive here, because coerce copies equal types beforehand. VT_NULL,
      // VT_ERROR and objects are refused.
      if (!isIntegerType(src.vt)) return DISP_E_TYPEMISMATCH;
      out = kxcom::formatInteger(integerOf(src));
      return S_OK;
  }
}

// The fewest decimals that are no more than 28 and keep the magnitude within
// 96 bits, rounded half to even, as a DECIMAL holds it.
HRESULT toDecimal(const VARIANT& src, const Context& cx, DECIMAL& out) {
  DecimalNumber number;
  if (isReal(src.vt)) {
    double value = realOf(src);
    if (!std::isfinite(value)) return DISP_E_OVERFLOW;
    number = kxcom::decimalFromDouble(value);
  } else {
    HRESULT hr = exactOf(src, cx, number);
    if (FAILED(hr)) return hr;
  }
  // The number's own count of decimals is the starting point: 1.25 has exponent -2, so scale is 2
  // and the integer stored is 125.
  int scale = number.exponent < 0 ? -number.exponent : 0;
  if (scale > 28) scale = 28;
  // Each turn gives up one decimal until the integer fits. It rounds the original number again and
  // not the previous result, since rounding twice could shift the last digit. If even scale 0 does
  // not fit, the value is too large.
  for (;; --scale) {
    Int128 value = 0;
    if (kxcom::roundToInteger(number, scale, value)) {
      // The conversion to unsigned comes before the negation, so that the negation is defined for
      // every value.
      unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : value;
      if (magnitude < kDecimalLimit) {
        std::memset(&out, 0, sizeof out);
        out.scale = static_cast<BYTE>(scale);
        // A tiny negative number may round to nothing at 28 decimals; it is then stored as zero
        // without a sign.
        out.sign = number.negative && magnitude != 0 ? 0x80 : 0;
        out.Hi32 = static_cast<ULONG>(magnitude >> 64);
        out.Lo64 = static_cast<ULONGLONG>(magnitude);
        return S_OK;
      }
    }
    if (scale == 0) return DISP_E_OVERFLOW;
  }
}

// `field` is the member of `out` that belongs to vt, so the two arguments must match. vt is set
// last and only on success; after a failure `out` still counts as empty.
template <typename T>
HRESULT storeInteger(const VARIANT& src, const Context& cx, VARIANT& out, VARTYPE vt, T& field, Int128 low,
                     Int128 high) {
  // Booleans keep their bits: VARIANT_TRUE is 255 as VT_UI1, all ones as VT_UI8.
  if (src.vt == VT_BOOL) {
    // Skips the range check on purpose: toInteger would refuse -1 for the unsigned types, whose
    // lower bound is 0.
    field = static_cast<T>(src.boolVal);
    out.vt = vt;
    return S_OK;
  }
  Int128 value = 0;
  HRESULT hr = toInteger(src, cx, low, high, value);
  if (FAILED(hr)) return hr;
  field = static_cast<T>(value);
  out.vt = vt;
  return S_OK;
}

// Converts a scalar, dereferenced source into `out`, which is empty.
HRESULT coerce(VARIANT& out, const VARIANT& src, const Context& cx, VARTYPE vt) {
  // Equal types are copied before any other rule applies, which also serves types that have no
  // conversion below. VariantCopy gives `out` its own string or its own reference.
  if (src.vt == vt) return VariantCopy(&out, &src);
  // Accepts types 0 to 23 except 15, VT_ERROR and VT_VARIANT. Objects pass, so even they can be
  // turned into VT_EMPTY or VT_NULL.
  bool plainSource = src.vt <= VT_UINT && src.vt != 15 && src.vt != VT_ERROR && src.vt != VT_VARIANT;
  switch (vt) {
    case VT_EMPTY:
      // Nothing is written, because `out` is empty already.
      return plainSource && src.vt != VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
    case VT_NULL:
      if (!plainSource) return DISP_E_TYPEMISMATCH;
      out.vt = VT_NULL;
      return S_OK;
    case VT_I1: return storeInteger(src, cx, out, vt, out.cVal, INT8_MIN, INT8_MAX);
    case VT_UI1: return storeInteger(src, cx, out, vt, out.bVal, 0, UINT8_MAX);
    case VT_I2: return storeInteger(src, cx, out, vt, out.iVal, INT16_MIN, INT16_MAX);
    case VT_UI2: return storeInteger(src, cx, out, vt, out.uiVal, 0, UINT16_MAX);
    case VT_I4:
      // VT_ERROR and VT_I4 exchange their 32 bits unchanged, here and in the VT_ERROR case below.
      // No other type converts to or from VT_ERROR, apart from the plain copy above.
      if (src.vt == VT_ERROR) {
        out.lVal = src.scode;
        out.vt = VT_I4;
        return S_OK;
      }
      return storeInteger(src, cx, out, vt, out.lVal, INT32_MIN, INT32_MAX);
    case VT_INT: return storeInteger(src, cx, out, vt, out.intVal, INT32_MIN, INT32_MAX);
    case VT_UI4: return storeInteger(src, cx, out, vt, out.ulVal, 0, UINT32_MAX);
    case VT_UINT: return storeInteger(src, cx, out, vt, out.uintVal, 0, UINT32_MAX);
    case VT_I8: return storeInteger(src, cx, out, vt, out.llVal, INT64_MIN, INT64_MAX);
    case VT_UI8: return storeInteger(src, cx, out, vt, out.ullVal, 0, UINT64_MAX);
    case VT_ERROR:
      if (src.vt != VT_I4) return DISP_E_TYPEMISMATCH;
      out.scode = src.lVal;
      out.vt = VT_ERROR;
      return S_OK;
    case VT_R4: {
      // The converter writes straight into the union, and vt follows only on success. This keeps a
      // failed result empty, so nobody interprets half-written storage.
      HRESULT hr = toFloat(src, cx, out.fltVal);
      if (SUCCEEDED(hr)) out.vt = VT_R4;
      return hr;
    }
    case VT_R8: {
      HRESULT hr = toDouble(src, cx, out.dblVal);
      if (SUCCEEDED(hr)) out.vt = VT_R8;
      return hr;
    }
    case VT_CY: {
      HRESULT hr = toCurrency(src, cx, out.cyVal.int64);
      if (SUCCEEDED(hr)) out.vt = VT_CY;
      return hr;
    }
    case VT_DATE: {
      HRESULT hr = toDate(src, cx, out.date);
      if (SUCCEEDED(hr)) out.vt = VT_DATE;
      return hr;
    }
    case VT_BOOL: {
      HRESULT hr = toBool(src, cx, out.boolVal);
      if (SUCCEEDED(hr)) out.vt = VT_BOOL;
      return hr;
    }
    case VT_BSTR: {
      std::wstring text;
      HRESULT hr = toText(src, cx, text);
      if (FAILED(hr)) return hr;
      // The BSTR belongs to `out` from here on; its length comes from the string and not from a
      // search for a null character.
      out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!out.bstrVal) return E_OUTOFMEMORY;
      out.vt = VT_BSTR;
      return S_OK;
    }
    case VT_DECIMAL: {
      DECIMAL value;
      HRESULT hr = toDecimal(src, cx, value);
      if (FAILED(hr)) return hr;
      // This assignment overwrites vt, since wReserved of the DECIMAL lies on the same bytes. vt
      // must therefore be set after it; the other way round the type would read as VT_EMPTY.
      out.decVal = value;
      out.vt = VT_DECIMAL;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      IUnknown* target = nullptr;
      // A null object converts to a null object of the new type. Otherwise the reference that
      // QueryInterface adds belongs to `out` and is given back when that VARIANT is cleared.
      if (src.punkVal) {
        HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                 reinterpret_cast<void**>(&target));
        if (FAILED(hr)) return hr;
      }
      out.punkVal = target;
      out.vt = vt;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// `out` must have gone through VariantInit, because coerce leaves it untouched on failure and for
// VT_EMPTY.
HRESULT changeType(VARIANT& out, const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt) {
  Context cx{kxcom::varLocale(lcid), flags};
  return coerce(out, src, cx, vt);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                            VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  HRESULT hr = kxcom::validateVartype(pvarSrc->vt);
  if (FAILED(hr)) return hr;
  hr = kxcom::validateVartype(vt);
  if (FAILED(hr)) return hr;
  // Converting a VARIANT in place to the type it already has needs no copy.
  if (pvargDest == pvarSrc && pvarSrc->vt == vt) return S_OK;

  VARIANT dereferenced;
  VariantInit(&dereferenced);
  const VARIANT* source = pvarSrc;
  // The converters look only at direct values, so a reference is resolved into a private copy
  // first.
  if (pvarSrc->vt & VT_BYREF) {
    hr = VariantCopyInd(&dereferenced, pvarSrc);
    if (FAILED(hr)) return hr;
    source = &dereferenced;
  }
  VARIANT result;
  VariantInit(&result);
  // Arrays are copied when the types agree exactly and are never converted element by element.
  if ((source->vt & VT_ARRAY) || (vt & VT_ARRAY))
    hr = source->vt == vt ? VariantCopy(&result, source) : DISP_E_TYPEMISMATCH;
  else
    hr = changeType(result, *source, lcid, wFlags, vt);
  // Must wait until the conversion is done, since `source` may point here. When no reference was
  // resolved it is still empty.
  VariantClear(&dereferenced);
  if (FAILED(hr)) return hr;
  // The source is read completely before the destination (possibly the same
  // VARIANT) is cleared; a failure above leaves the destination unchanged.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The destination could not take the value, so its string, object or array is given back here.
    VariantClear(&result);
    return hr;
  }
  // The raw copy moves ownership to the destination. `result` must not be cleared afterwards, or
  // the destination would keep a dangling pointer.
  std::memcpy(pvargDest, &result, sizeof(VARIANT));
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, 0x400, wFlags, vt);
}

namespace {

// Borrows the text. The VARIANT must not be cleared, as that would free a string the caller still
// frees itself.
VARIANT textVariant(LPCOLESTR text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = const_cast<BSTR>(text);
  return v;
}

// Conversions of a text that is not a BSTR: a copy gives it the length prefix
// the converters read.
template <typename T>
HRESULT fromText(LPCOLESTR text, LCID lcid, ULONG flags, VARTYPE vt, T* out, T VARIANT::*field) {
  // `field` must be the member that belongs to vt. `result` is never cleared, so this suits only
  // target types that own no memory.
  if (!out) return E_INVALIDARG;
  if (!text) return DISP_E_TYPEMISMATCH;
  BSTR copy = SysAllocString(text);
  if (!copy) return E_OUTOFMEMORY;
  VARIANT src = textVariant(copy);
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = changeType(result, src, lcid, static_cast<USHORT>(flags), vt);
  SysFreeString(copy);
  // `*out` keeps its old value when the conversion fails.
  if (SUCCEEDED(hr)) *out = result.*field;
  return hr;
}

HRESULT toBstrOut(const VARIANT& src, LCID lcid, ULONG flags, BSTR* out) {
  if (!out) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = changeType(result, src, lcid, static_cast<USHORT>(flags), VT_BSTR);
  // The string passes to the caller, who frees it; for that reason `result` is not cleared.
  if (SUCCEEDED(hr)) *out = result.bstrVal;
  return hr;
}

// The type of the value and the type of the member must agree, or the template does not compile.
// The VARIANT is a plain holder and needs no clearing for the numeric types used here.
template <typename T>
VARIANT valueVariant(VARTYPE vt, T VARIANT::*field, T value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.*field = value;
  return v;
}

}  // namespace

HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  return toBstrOut(valueVariant(VT_R8, &VARIANT::dblVal, dblIn), lcid, dwFlags, pbstrOut);
}
// The value stays VT_R4 on its way to toText. As VT_R8, 0.1f would come out as 0.100000001490116.
HRESULT VarBstrFromR4(FLOAT fltIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  return toBstrOut(valueVariant(VT_R4, &VARIANT::fltVal, fltIn), lcid, dwFlags, pbstrOut);
}
HRESULT VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  return toBstrOut(valueVariant(VT_CY, &VARIANT::cyVal, cyIn), lcid, dwFlags, pbstrOut);
}
HRESULT VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  return toBstrOut(valueVariant(VT_I4, &VARIANT::lVal, lIn), lcid, dwFlags, pbstrOut);
}

// Unlike a VARIANT change, VarBstrFromBool always gives the names: English
// ones, or the locale's with VAR_LOCALBOOL.
HRESULT VarBstrFromBool(VARIANT_BOOL boolIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  // toText tests the VARIANT_ flags, so the VAR_ flag is translated. Passing VARIANT_ALPHABOOL is
  // what avoids "-1" and "0".
  ULONG flags = (dwFlags & VAR_LOCALBOOL) ? VARIANT_LOCALBOOL : VARIANT_ALPHABOOL;
  return toBstrOut(valueVariant(VT_BOOL, &VARIANT::boolVal, boolIn), lcid, flags, pbstrOut);
}

HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut) {
  return fromText(strIn, lcid, dwFlags, VT_R8, pdblOut, &VARIANT::dblVal);
}
HRESULT VarR4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, FLOAT* pfltOut) {
  return fromText(strIn, lcid, dwFlags, VT_R4, pfltOut, &VARIANT::fltVal);
}
// A fraction is rounded, not refused: 2.5 gives 2 and 3.5 gives 4.
HRESULT VarI4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG* plOut) {
  return fromText(strIn, lcid, dwFlags, VT_I4, plOut, &VARIANT::lVal);
}
// The text never passes through a double, which would turn 9007199254740993 into 9007199254740992.
HRESULT VarI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONGLONG* pi64Out) {
  return fromText(strIn, lcid, dwFlags, VT_I8, pi64Out, &VARIANT::llVal);
}
HRESULT VarUI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, ULONGLONG* pi64Out) {
  return fromText(strIn, lcid, dwFlags, VT_UI8, pi64Out, &VARIANT::ullVal);
}
HRESULT VarCyFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CY* pcyOut) {
  return fromText(strIn, lcid, dwFlags, VT_CY, pcyOut, &VARIANT::cyVal);
}
HRESULT VarBoolFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, VARIANT_BOOL* pboolOut) {
  // Without the flag only the English names, the "#TRUE#" forms and numbers are understood.
  ULONG flags = (dwFlags & VAR_LOCALBOOL) ? VARIANT_LOCALBOOL : 0;
  return fromText(strIn, lcid, flags, VT_BOOL, pboolOut, &VARIANT::boolVal);
}

namespace {

// Like fromText, but `src` is used directly and stays the caller's. The fixed LCID and flags have
// no influence, since the wrappers below go from number to number.
template <typename T>
HRESULT fromValue(const VARIANT& src, VARTYPE vt, T* out, T VARIANT::*field) {
  if (!out) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = changeType(result, src, 0x400, 0, vt);
  if (SUCCEEDED(hr)) *out = result.*field;
  return hr;
}

}  // namespace

HRESULT VarCyFromR8(DOUBLE dblIn, CY* pcyOut) {
  return fromValue(valueVariant(VT_R8, &VARIANT::dblVal, dblIn), VT_CY, pcyOut, &VARIANT::cyVal);
}
HRESULT VarR8FromCy(CY cyIn, DOUBLE* pdblOut) {
  return fromValue(valueVariant(VT_CY, &VARIANT::cyVal, cyIn), VT_R8, pdblOut, &VARIANT::dblVal);
}
// Rounding can push a value out of range: 2147483647.4 fits, while 2147483647.5 rounds to
// 2147483648 and overflows.
HRESULT VarI4FromR8(DOUBLE dblIn, LONG* plOut) {
  return fromValue(valueVariant(VT_R8, &VARIANT::dblVal, dblIn), VT_I4, plOut, &VARIANT::lVal);
}
// The number is kept as it is, fraction included; only the range is checked.
HRESULT VarDateFromR8(DOUBLE dblIn, DATE* pdateOut) {
  return fromValue(valueVariant(VT_R8, &VARIANT::dblVal, dblIn), VT_DATE, pdateOut, &VARIANT::date);
}
