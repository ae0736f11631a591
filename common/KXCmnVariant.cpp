/*
 * Gives VARIANTs clear, copy and change-type operations that treat VT_I8 and VT_UI8 by hand and
 * pass other types to the system. The constructors, assignments and destructor go through the same
 * static functions, so the rules for freeing and copying sit in one place. A conversion runs
 * through fromI8 or toI8, which fill just the value field of a temporary; variantChangeType adds
 * the type and moves it to the destination after success. Whether the system has 64-bit integer
 * arrays is worked out once and cached under a lock.
 */
#include "common/KXCmnVariant.h"

#include <cmath>
#include <cstdint>
#include <cwctype>
#include <mutex>

#include "common/KXCmnTrace.h"

namespace {

bool isI8Scalar(VARTYPE type) { return type == VT_I8 || type == VT_UI8; }

// Covers the two scalars and their plain arrays; with VT_BYREF added, a type is left to the system
// functions.
bool isI8Type(VARTYPE type) { return isI8Scalar(type) || type == (VT_ARRAY | VT_I8) || type == (VT_ARRAY | VT_UI8); }

// Guards the two variables below, which are read and written with the lock held.
std::mutex g_i8ArrayLock;
bool g_i8ArrayKnown = false;
BOOL g_i8ArraySupported = FALSE;

// ---------------------------------------------------------------------------
// Text to a 64-bit integer with automatic base: "0x" hexadecimal, a leading
// "0" octal, else decimal. The form is checked strictly, so that a text that
// is not a number never becomes one: no digits or characters behind the
// number give a type mismatch, a value outside the target's range an
// overflow.

struct ParsedInteger {
  bool negative = false;
  ULONGLONG magnitude = 0;
  bool tooLarge = false;  // the magnitude does not fit 64 bits
};

int digitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  // Larger than any base, so the terminator and foreign characters end the digit loop.
  return 99;
}

HRESULT parseInteger(const wchar_t* text, ParsedInteger& out) {
  const wchar_t* at = text;
  while (std::iswspace(static_cast<wint_t>(*at))) ++at;
  // Takes one sign at most; in "--5" the second is no digit and gives a type mismatch.
  if (*at == L'+' || *at == L'-') out.negative = *at++ == L'-';
  int base = 10;
  // The prefix counts if a hexadecimal digit follows. Otherwise "0x" is read as octal 0 with an
  // "x" left over, which is a type mismatch.
  if (at[0] == L'0' && (at[1] == L'x' || at[1] == L'X') && digitValue(at[2]) < 16) {
    base = 16;
    at += 2;
  } else if (at[0] == L'0') {
    // The leading 0 is not skipped but read as a digit, so "0" is a valid number. "010" gives 8,
    // and "09" is refused because 9 is no octal digit.
    base = 8;
  }
  const wchar_t* digits = at;
  for (; digitValue(*at) < base; ++at) {
    const ULONGLONG digit = static_cast<ULONGLONG>(digitValue(*at));
    // Tests before multiplying, as the product would wrap. For base 10 and 1844674407370955161 so
    // far, a digit 5 still fits and gives UINT64_MAX, while 6 lowers the quotient to
    // 1844674407370955160 and is too large. The loop goes on, so that wrong characters further
    // behind still give a type mismatch rather than an overflow.
    if (out.magnitude > (UINT64_MAX - digit) / static_cast<ULONGLONG>(base)) out.tooLarge = true;
    out.magnitude = out.magnitude * static_cast<ULONGLONG>(base) + digit;
  }
  if (at == digits || *at != 0) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

HRESULT textToI8(const wchar_t* text, LONGLONG& out) {
  ParsedInteger parsed;
  HRESULT hr = parseInteger(text, parsed);
  if (FAILED(hr)) return hr;
  // The negative side reaches one further: 2^63 is allowed with a minus sign, 2^63 - 1 without.
  const ULONGLONG limit = parsed.negative ? ULONGLONG{1} << 63 : static_cast<ULONGLONG>(INT64_MAX);
  if (parsed.tooLarge || parsed.magnitude > limit) return DISP_E_OVERFLOW;
  // Negates in unsigned arithmetic, because 2^63 has no positive signed form; its two's complement
  // is the same bit pattern, which is INT64_MIN.
  out = parsed.negative ? static_cast<LONGLONG>(~parsed.magnitude + 1) : static_cast<LONGLONG>(parsed.magnitude);
  return S_OK;
}

HRESULT textToUI8(const wchar_t* text, ULONGLONG& out) {
  ParsedInteger parsed;
  HRESULT hr = parseInteger(text, parsed);
  if (FAILED(hr)) return hr;
  // Any minus sign is outside the unsigned range, "-0" included.
  if (parsed.tooLarge || parsed.negative) return DISP_E_OVERFLOW;
  out = parsed.magnitude;
  return S_OK;
}

// ---------------------------------------------------------------------------
// From VT_I8 or VT_UI8 to another type; `value` is the source as a signed
// wide number (a VT_UI8 above INT64_MAX is marked by `unsignedHigh`).

template <class T>
HRESULT storeRange(__int128 value, __int128 low, __int128 high, T& field) {
  if (value < low || value > high) return DISP_E_OVERFLOW;
  field = static_cast<T>(value);
  return S_OK;
}

// Writes the field for target and leaves vt to the caller.
HRESULT fromI8(const VARIANT& src, VARTYPE target, VARIANT& out) {
  const bool isUnsigned = src.vt == VT_UI8;
  // 128 bits hold both source ranges, so a VT_UI8 above INT64_MAX stays positive in the range
  // checks.
  const __int128 value = isUnsigned ? static_cast<__int128>(src.ullVal) : static_cast<__int128>(src.llVal);
  // INT64_MAX / 10000 without its fraction. Currency counts ten-thousandths, so up to this limit
  // the multiplication by 10000 cannot overflow.
  constexpr __int128 kCyLimit = 922337203685477LL;
  switch (target) {
    case VT_I2: return storeRange(value, INT16_MIN, INT16_MAX, out.iVal);
    case VT_I4: return storeRange(value, INT32_MIN, INT32_MAX, out.lVal);
    case VT_INT: return storeRange(value, INT32_MIN, INT32_MAX, out.intVal);
    case VT_I1: return storeRange(value, INT8_MIN, INT8_MAX, out.cVal);
    case VT_UI1: return storeRange(value, 0, UINT8_MAX, out.bVal);
    case VT_UI2: return storeRange(value, 0, UINT16_MAX, out.uiVal);
    case VT_UI4: return storeRange(value, 0, UINT32_MAX, out.ulVal);
    case VT_UINT: return storeRange(value, 0, UINT32_MAX, out.uintVal);
    case VT_I8: return storeRange(value, INT64_MIN, INT64_MAX, out.llVal);
    case VT_UI8: return storeRange(value, 0, UINT64_MAX, out.ullVal);
    case VT_R4:
      out.fltVal = isUnsigned ? static_cast<FLOAT>(src.ullVal) : static_cast<FLOAT>(src.llVal);
      return S_OK;
    case VT_R8:
      out.dblVal = isUnsigned ? static_cast<DOUBLE>(src.ullVal) : static_cast<DOUBLE>(src.llVal);
      return S_OK;
    case VT_CY:
      if (value < -kCyLimit || value > kCyLimit) return DISP_E_OVERFLOW;
      out.cyVal.int64 = static_cast<LONGLONG>(value) * 10000;
      return S_OK;
    case VT_BOOL: out.boolVal = value == 0 ? VARIANT_FALSE : VARIANT_TRUE; return S_OK;
    case VT_BSTR: {
      wchar_t text[129];
      if (isUnsigned)
        _snwprintf(text, 128, L"%I64u", src.ullVal);
      else
        _snwprintf(text, 128, L"%I64i", src.llVal);
      // _snwprintf writes no terminator when the text fills the count.
      text[128] = 0;
      out.bstrVal = SysAllocString(text);
      return out.bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// From another type to VT_I8 or VT_UI8.
HRESULT toI8(const VARIANT& src, VARTYPE target, VARIANT& out) {
  const bool toUnsigned = target == VT_UI8;
  // Signed integers, currency and booleans reduce to one signed value.
  auto storeSigned = [&](LONGLONG value) -> HRESULT {
    if (toUnsigned && value < 0) return DISP_E_OVERFLOW;
    out.llVal = value;
    return S_OK;
  };
  switch (src.vt) {
    case VT_I2: return storeSigned(src.iVal);
    case VT_I4: return storeSigned(src.lVal);
    case VT_INT: return storeSigned(src.intVal);
    case VT_I1: return storeSigned(src.cVal);
    case VT_UI1: out.ullVal = src.bVal; return S_OK;
    case VT_UI2: out.ullVal = src.uiVal; return S_OK;
    case VT_UI4: out.ullVal = src.ulVal; return S_OK;
    case VT_UINT: out.ullVal = src.uintVal; return S_OK;
    // A negative currency is below the unsigned range even when its integer
    // part is 0.
    case VT_CY:
      if (toUnsigned && src.cyVal.int64 < 0) return DISP_E_OVERFLOW;
      // Cuts toward zero: 1.9999 is stored as 19999 and gives 1.
      out.llVal = src.cyVal.int64 / 10000;
      return S_OK;
    case VT_BOOL:
      out.llVal = src.boolVal;  // VARIANT_TRUE gives all ones in both types
      return S_OK;
    case VT_R4:
    case VT_R8: {
      const double raw = src.vt == VT_R4 ? static_cast<double>(src.fltVal) : src.dblVal;
      const double value = std::trunc(raw);
      constexpr double k2p63 = 9223372036854775808.0;
      constexpr double k2p64 = 18446744073709551616.0;
      if (toUnsigned) {
        // Tests raw, because -0.5 is below the unsigned range although it cuts to 0. The negated
        // condition also refuses NaN, which fails every comparison. The upper bound is exclusive,
        // as a double cannot hold UINT64_MAX and would round it to 2^64.
        if (!(raw >= 0.0 && value < k2p64)) return DISP_E_OVERFLOW;
        out.ullVal = static_cast<ULONGLONG>(value);
      } else {
        // Here -2^63 is allowed, since it is exactly INT64_MIN, and -0.5 gives 0.
        if (!(value >= -k2p63 && value < k2p63)) return DISP_E_OVERFLOW;
        out.llVal = static_cast<LONGLONG>(value);
      }
      return S_OK;
    }
    case VT_BSTR:
      // Unlike in the display texts, a null BSTR is an error here and not an empty text.
      if (!src.bstrVal) return E_INVALIDARG;
      return toUnsigned ? textToUI8(src.bstrVal, out.ullVal) : textToI8(src.bstrVal, out.llVal);
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

void kxcmn::resetI8ArraySupport() {
  std::lock_guard<std::mutex> guard(g_i8ArrayLock);
  g_i8ArrayKnown = false;
}

KXCmnVariant::KXCmnVariant() { VariantInit(this); }

// The type must be VT_EMPTY before variantCopy runs, because that clears its destination first. A
// failed copy is not reported.
KXCmnVariant::KXCmnVariant(const KXCmnVariant& other) : VARIANT() {
  VariantInit(this);
  variantCopy(this, &other);
}

KXCmnVariant::~KXCmnVariant() { variantClear(this); }

KXCmnVariant& KXCmnVariant::operator=(const KXCmnVariant& other) {
  if (this != &other) copyFrom(&other);
  return *this;
}

KXCmnVariant& KXCmnVariant::operator=(const VARIANT& other) {
  if (this != &other) copyFrom(&other);
  return *this;
}

KXCmnVariant& KXCmnVariant::operator=(const wchar_t* text) {
  if (!text) return *this;
  // Copies before clearing: the text may be this variant's own string, and if memory runs out the
  // old value remains.
  BSTR copy = SysAllocString(text);
  if (!copy) return *this;
  variantClear(this);
  vt = VT_BSTR;
  bstrVal = copy;
  return *this;
}

// Does not free what dest held, so dest must be uninitialised or own nothing; copyFrom, in
// contrast, clears its target.
BOOL KXCmnVariant::copyTo(VARIANT* dest) const {
  if (!dest) return FALSE;
  VariantInit(dest);
  return SUCCEEDED(variantCopy(dest, this));
}

BOOL KXCmnVariant::copyFrom(const VARIANT* src) {
  if (!src) return FALSE;
  if (src == this) return TRUE;
  variantClear(this);
  return SUCCEEDED(variantCopy(this, src));
}

HRESULT KXCmnVariant::variantClear(VARIANT* variant) {
  if (!variant) return E_INVALIDARG;
  if (!isI8Type(variant->vt)) return VariantClear(variant);
  if (variant->vt & VT_ARRAY) {
    // A locked array stays where it is, as VariantClear leaves it.
    HRESULT hr = SafeArrayDestroy(variant->parray);
    if (FAILED(hr)) return hr;
  }
  variant->vt = VT_EMPTY;
  return S_OK;
}

HRESULT KXCmnVariant::variantCopy(VARIANT* dest, const VARIANT* src) {
  if (!src) return E_INVALIDARG;
  if (isI8Type(src->vt)) {
    if (!dest) return E_INVALIDARG;
    if (dest == src) return S_OK;
    HRESULT hr = variantClear(dest);
    if (FAILED(hr)) return hr;
    *dest = *src;
    if (src->vt & VT_ARRAY) {
      // The structure copy above also took over the source's array pointer. It is dropped before
      // SafeArrayCopy, so that a failure cannot leave two variants owning one array.
      dest->parray = nullptr;
      hr = SafeArrayCopy(src->parray, &dest->parray);
      if (FAILED(hr)) {
        dest->vt = VT_EMPTY;
        return hr;
      }
    }
    return S_OK;
  }
  // Frees a 64-bit destination by hand first, because VariantCopy would otherwise clear it with
  // the system's own function.
  if (dest && dest != src && isI8Type(dest->vt)) {
    HRESULT hr = variantClear(dest);
    if (FAILED(hr)) return hr;
  }
  return VariantCopy(dest, src);
}

// The LCID and flags matter just to the system call; a conversion from or to a 64-bit integer
// ignores them. Arrays go to the system as well.
HRESULT KXCmnVariant::variantChangeType(VARIANT* dest, const VARIANT* src, LCID lcid, WORD flags, VARTYPE type) {
  if (!dest || !src) return E_INVALIDARG;
  if (!isI8Scalar(type) && !isI8Scalar(src->vt)) return VariantChangeTypeEx(dest, src, lcid, flags, type);
  if (dest != src) {
    HRESULT hr = variantClear(dest);
    if (FAILED(hr)) return hr;
  }
  if (type == src->vt) return variantCopy(dest, src);

  // A separate result lets the source be read to the end even when it is also the destination. A
  // failed conversion leaves nothing in it to free.
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = isI8Scalar(src->vt) ? fromI8(*src, type, result) : toI8(*src, type, result);
  // On failure a separate destination stays cleared; a source that is its own
  // destination keeps its value, as VariantChangeType leaves it.
  if (FAILED(hr)) return hr;
  result.vt = type;
  if (dest == src) variantClear(dest);  // frees the source text
  *dest = result;
  return S_OK;
}

// The array can hold doubles instead of the type asked for, so the caller must fill it and label
// its VARIANT by the type really created.
SAFEARRAY* KXCmnVariant::safeArrayCreate(VARTYPE type, UINT dimensions, SAFEARRAYBOUND* bounds) {
  if (isI8Scalar(type) && !supportsI8Arrays()) type = VT_R8;
  return SafeArrayCreate(type, dimensions, bounds);
}

BOOL KXCmnVariant::supportsI8Arrays() {
  std::lock_guard<std::mutex> guard(g_i8ArrayLock);
  if (g_i8ArrayKnown) return g_i8ArraySupported;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  g_i8ArraySupported = FALSE;
  if (GetVersionExW(&version))
    g_i8ArraySupported = version.dwMajorVersion > 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion > 0);
  g_i8ArrayKnown = true;
  if (!g_i8ArraySupported) {
    constexpr DWORD kGroupVariant = 0x3;
    // Runs when the answer is worked out, not on cached calls. The lock is still held and is not
    // recursive, so tracing must not call supportsI8Arrays.
    if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_WARNING, kGroupVariant))
      trace->write(KXCMN_TRACE_WARNING, kGroupVariant, L"Variant",
                   trace->expand(L"Is Windows 2000 or earlyer VT_I8 array types are forced to VT_R8"));
  }
  return g_i8ArraySupported;
}
