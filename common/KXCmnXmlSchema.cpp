/*
 * Converts VARIANTs to XML Schema type names and texts and back, and changes a VARIANT from one
 * datatype to another. Writing starts at toXMLText, which picks the type name and then formats a
 * scalar, a tagged element list or base64; VARIANT elements go through it again. Reading starts at
 * fromXMLValue and alternates between readValue and readArray for nested records. changeDatatypeEx
 * converts scalars directly and arrays element by element, calling itself for the elements.
 * SAFEARRAY data is reached through ArrayData in most of these paths, which keeps the array locked
 * for the lifetime of the object.
 */
#include "common/KXCmnXmlSchema.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <locale.h>

#include "common/KXCmnDateTime.h"
#include "common/KXCmnValueText.h"
#include "common/KXCmnVariant.h"
#include "common/KXCmnXmlMethod.h"
#include "platform/opc.h"

namespace {

// --- type names ---

struct TypeName {
  VARTYPE type;
  const wchar_t* name;
};

// Written names; VT_INT and VT_UINT share the names of VT_I4 and VT_UI4.
constexpr TypeName kWrittenScalars[] = {
    {VT_I2, L"xsd:short"},        {VT_I4, L"xsd:int"},          {VT_INT, L"xsd:int"},
    {VT_R4, L"xsd:float"},        {VT_R8, L"xsd:double"},       {VT_CY, L"xsd:decimal"},
    {VT_DATE, L"xsd:dateTime"},   {VT_BSTR, L"xsd:string"},     {VT_BOOL, L"xsd:boolean"},
    {VT_I1, L"xsd:byte"},         {VT_UI1, L"xsd:unsignedByte"}, {VT_UI2, L"xsd:unsignedShort"},
    {VT_UI4, L"xsd:unsignedInt"}, {VT_UINT, L"xsd:unsignedInt"}, {VT_I8, L"xsd:long"},
    {VT_UI8, L"xsd:unsignedLong"},
};
// Byte arrays have an xsd name because they travel as one base64 text instead of an element list.
// The ArrayOf names carry no prefix, so a reader resolves them by the default namespace in force
// where they are written.
constexpr TypeName kWrittenArrays[] = {
    {VT_I2, L"ArrayOfShort"},        {VT_I4, L"ArrayOfInt"},          {VT_INT, L"ArrayOfInt"},
    {VT_R4, L"ArrayOfFloat"},        {VT_R8, L"ArrayOfDouble"},       {VT_CY, L"ArrayOfDecimal"},
    {VT_DATE, L"ArrayOfDateTime"},   {VT_BSTR, L"ArrayOfString"},     {VT_BOOL, L"ArrayOfBoolean"},
    {VT_I1, L"ArrayOfByte"},         {VT_UI1, L"xsd:base64Binary"},   {VT_UI2, L"ArrayOfUnsignedShort"},
    {VT_UI4, L"ArrayOfUnsignedInt"}, {VT_UINT, L"ArrayOfUnsignedInt"}, {VT_I8, L"ArrayOfLong"},
    {VT_UI8, L"ArrayOfUnsignedLong"}, {VT_VARIANT, L"ArrayOfAnyType"},
};
// The fallback of vartypeToXMLType for a type that neither table lists.
constexpr const wchar_t* kAnyType = L"xsd:anyType";

// Local names recognised when reading.
constexpr TypeName kReadNames[] = {
    {VT_BOOL, L"boolean"},
    {VT_I1, L"byte"},
    {VT_UI1, L"unsignedByte"},
    {VT_I2, L"short"},
    {VT_UI2, L"unsignedShort"},
    {VT_I4, L"int"},
    {VT_UI4, L"unsignedInt"},
    {VT_I8, L"long"},
    {VT_UI8, L"unsignedLong"},
    {VT_R4, L"float"},
    {VT_R8, L"double"},
    {VT_CY, L"decimal"},
    {VT_DATE, L"dateTime"},
    {VT_BSTR, L"string"},
    {VT_BSTR, L"QName"},
    {VT_ARRAY | VT_UI1, L"base64Binary"},
    {VT_EMPTY, L"any"},
    {VT_ARRAY | VT_BOOL, L"ArrayOfBoolean"},
    {VT_ARRAY | VT_I1, L"ArrayOfByte"},
    {VT_ARRAY | VT_I2, L"ArrayOfShort"},
    {VT_ARRAY | VT_UI2, L"ArrayOfUnsignedShort"},
    {VT_ARRAY | VT_I4, L"ArrayOfInt"},
    {VT_ARRAY | VT_UI4, L"ArrayOfUnsignedInt"},
    {VT_ARRAY | VT_I8, L"ArrayOfLong"},
    {VT_ARRAY | VT_UI8, L"ArrayOfUnsignedLong"},
    {VT_ARRAY | VT_R4, L"ArrayOfFloat"},
    {VT_ARRAY | VT_R8, L"ArrayOfDouble"},
    {VT_ARRAY | VT_CY, L"ArrayOfDecimal"},
    {VT_ARRAY | VT_DATE, L"ArrayOfDateTime"},
    {VT_ARRAY | VT_BSTR, L"ArrayOfString"},
    {VT_ARRAY | VT_VARIANT, L"ArrayOfAnyType"},
};

// Cuts at the last '|', so "U|int" gives "int"; the result points into the argument. A prefix such
// as "p:" is not cut off, so names must have been expanded before.
const wchar_t* localNameOf(const wchar_t* typeName) {
  const wchar_t* bar = std::wcsrchr(typeName, L'|');
  return bar ? bar + 1 : typeName;
}

// --- numbers in the C locale ---

locale_t cLocale() {
  // Made once and kept for the life of the process. With the process locale, a decimal comma
  // setting would make "1.5" stop at the point and read as 1.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// A fixed set, so that the result does not change with the locale as iswspace may.
bool isSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f'; }

// A decimal integer as the C runtime reads one (leading white space, an
// optional sign, digits up to the first non-digit; no digits read as 0): the
// sign and the magnitude, `overflow` when the magnitude exceeds 64 bits.
struct ParsedInteger {
  bool negative = false;
  bool overflow = false;
  // Not meaningful once overflow is set.
  ULONGLONG magnitude = 0;
};

// "-42abc" gives negative and magnitude 42; what follows the digits is ignored. Range checks are
// left to the callers, which know the width of the target type.
ParsedInteger parseInteger(const wchar_t* text) {
  ParsedInteger result;
  while (isSpace(*text)) ++text;
  // The sign is consumed in both cases, and just '-' sets the flag.
  if (*text == L'+' || *text == L'-') result.negative = *text++ == L'-';
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    const auto digit = static_cast<ULONGLONG>(*text - L'0');
    // Tests before multiplying, because the product itself would wrap. With magnitude
    // 1844674407370955161 a next digit 5 still fits and gives the largest 64-bit value, while a 6
    // is one too many.
    if (result.magnitude > (ULLONG_MAX - digit) / 10) {
      result.overflow = true;
      // The flag is never cleared, so further digits cannot turn an oversized number back into a
      // valid one.
      continue;
    }
    result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

// A signed number of at most `max` (and down to -max - 1): for "int" what
// wcstol of a 32-bit long gives, FALSE where it reports ERANGE.
bool readSigned(const wchar_t* text, ULONGLONG max, LONGLONG* value) {
  const ParsedInteger n = parseInteger(text);
  // The negative side reaches one further: for max 2147483647 the text "-2147483648" passes and
  // "2147483648" does not. The negation below is done unsigned, since the magnitude of the
  // smallest number has no positive signed counterpart.
  const ULONGLONG limit = n.negative ? max + 1 : max;
  if (n.overflow || n.magnitude > limit) return false;
  *value = n.negative ? static_cast<LONGLONG>(0 - n.magnitude) : static_cast<LONGLONG>(n.magnitude);
  return true;
}

// An unsigned number of at most `max`. The C runtime would take "-1" as the
// largest value; an unsigned XML Schema type has no negative values, so only
// "-0" passes with a sign.
bool readUnsigned(const wchar_t* text, ULONGLONG max, ULONGLONG* value) {
  const ParsedInteger n = parseInteger(text);
  // Magnitude zero is exempt from the sign test, which is what lets "-0" through.
  if (n.overflow || n.magnitude > max || (n.negative && n.magnitude != 0)) return false;
  *value = n.magnitude;
  return true;
}

// Out of range means beyond the largest double or too small for any but
// zero. glibc also reports a subnormal result as out of range; that value is
// exact to the digits the writer sends (formatReal writes subnormals too), so
// it is kept.
bool readDouble(const wchar_t* text, DOUBLE* value) {
  // A successful conversion leaves errno alone, so an ERANGE from an earlier call would otherwise
  // be taken for this one's result.
  errno = 0;
  // wcstod also accepts INF, -INF and NaN, the forms that formatReal writes, and reports no range
  // error for them.
  const DOUBLE number = wcstod_l(text, nullptr, cLocale());
  // "1e400" comes back as infinity with ERANGE and "1e-400" as zero with ERANGE; both are refused.
  // "1e-320" is subnormal and kept, and a written INF has no ERANGE and is kept too.
  if (errno == ERANGE && (number == 0.0 || std::isinf(number))) return false;
  *value = number;
  return true;
}

// Narrowing as the FPU does it (round to nearest, beyond the largest float to
// infinity), without the undefined behaviour of an out-of-range cast.
FLOAT narrowToFloat(DOUBLE number) {
  // Halfway between FLT_MAX and 2^128: from here on the float is infinite.
  constexpr DOUBLE kFloatOverflow = 0x1.ffffffp127;
  // 1e39 becomes infinity here, while 3.4028235e38 lies below the limit and rounds to FLT_MAX in
  // the cast. Infinity and NaN skip this branch, as the cast carries them over.
  if (std::isfinite(number) && std::fabs(number) >= kFloatOverflow)
    return number < 0 ? -HUGE_VALF : HUGE_VALF;
  return static_cast<FLOAT>(number);
}

// xsd:decimal into a currency (four decimals): an optional sign, the integer
// digits and, after a '.', the fraction cut or filled to four digits. FALSE
// when the amount does not fit the currency's 64 bits.
bool readDecimal(const wchar_t* text, CY* value) {
  // Leading white space is skipped as for the other numeric types.
  while (isSpace(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  // 128 bits leave room for the scaling by 10000: the loop keeps the integer part below 2^64, so
  // the product stays below 2^78.
  unsigned __int128 amount = 0;
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 64;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    amount = amount * 10 + static_cast<unsigned>(*text - L'0');
    // Checked at each digit, so a text of whatever length cannot wrap the amount back into range.
    if (amount >= kLimit) return false;
  }
  // A currency counts ten-thousandths. "12.34567" gives 120000 here and 3456 from the fraction,
  // together 123456, which is 12.3456; the rest is cut and not rounded.
  amount *= 10000;
  if (*text == L'.') {
    ++text;
    // Digits beyond the fourth are cut, which is the same as dividing by ten
    // for each of them.
    unsigned fraction = 0;
    int digits = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
      if (digits < 4) {
        fraction = fraction * 10 + static_cast<unsigned>(*text - L'0');
        ++digits;
      }
    }
    // Fills a short fraction: "1.5" reads one digit, 5, and three rounds make it 5000.
    for (; digits < 4; ++digits) fraction *= 10;
    amount += fraction;
  }
  // The negative limit is one larger, so -922337203685477.5808, the smallest currency, is
  // accepted.
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (amount > limit) return false;
  const auto magnitude = static_cast<ULONGLONG>(amount);
  // Negated as an unsigned number, which also works for the magnitude 2^63.
  value->int64 = negative ? static_cast<LONGLONG>(0 - magnitude) : static_cast<LONGLONG>(magnitude);
  return true;
}

// --- writing ---

// xsd:float and xsd:double need INF, -INF and NaN; the digits are enough to
// read the same value back (9 significant digits for a float, 17 for a
// double), so that the server stores the value that was written.
void formatReal(KXCmnString& out, DOUBLE number, bool isFloat) {
  // NaN and the infinities are sorted out first because printf would spell them in its own way,
  // which XML Schema does not accept.
  if (std::isnan(number))
    out = L"NaN";
  else if (std::isinf(number))
    out = number < 0 ? L"-INF" : L"INF";
  else
    out.printf(isFloat ? L"%.9g" : L"%.17g", number);
}

// The currency as q.rrrr; `always` writes the four decimals also when there
// is no fraction. The sign of an amount between -1 and 0 is written in front
// of the 0 that the integer part gives.
void formatCurrency(KXCmnString& out, const CY& value, bool always) {
  // Division truncates toward zero, so quotient and remainder both carry the sign: -12345 gives -1
  // and -2345, and only the remainder's sign is dropped before printing "-1.2345".
  const LONGLONG q = value.int64 / 10000;
  const LONGLONG r = value.int64 % 10000;
  if (r == 0 && !always) {
    out.printf(L"%I64d", q);
    return;
  }
  const auto fraction = static_cast<unsigned>(r < 0 ? -r : r);
  // The amount -500 has the quotient 0, which prints without a sign; the first format adds it and
  // gives "-0.0500".
  out.printf(value.int64 < 0 && q == 0 ? L"-%I64d.%4.4u" : L"%I64d.%4.4u", q, fraction);
}

void formatDate(KXCmnString& out, DATE date) {
  KXCmnDateTime time;
  time.fromDATE(&date);
  time.toXMLDateTime(out);
}

// A null BSTR counts as an empty string in COM, so the callers can pass the result on as ordinary
// text.
const wchar_t* bstrText(BSTR text) { return text ? text : L""; }

// Accessed data of a one-dimensional view of an array: the elements of
// dimension 1 in index order. Empty when bounds or data cannot be had.
class ArrayData {
 public:
  // Locks the array on success. On each failure m_data stays or becomes null, which valid()
  // reports and which keeps the destructor from unlocking what was not locked.
  explicit ArrayData(SAFEARRAY* array) : m_array(array) {
    LONG lower = 0;
    LONG upper = 0;
    if (!array || FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
      return;
    if (FAILED(SafeArrayAccessData(array, &m_data))) {
      m_data = nullptr;
      return;
    }
    m_lower = lower;
    // Computed in 64 bits because the distance between two LONG bounds can exceed a LONG. An empty
    // array has its upper bound one below the lower and gives 0.
    m_count = upper >= lower ? static_cast<ULONG>(static_cast<LONGLONG>(upper) - lower + 1) : 0;
    m_elementSize = SafeArrayGetElemsize(array);
  }
  // SafeArrayDestroy refuses a locked array, so an ArrayData object has to go out of scope before
  // its array is destroyed.
  ~ArrayData() {
    if (m_data) SafeArrayUnaccessData(m_array);
  }
  // A copy would release the same lock a second time.
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;

  bool valid() const { return m_data != nullptr; }
  // Also checks that the elements are as large as the type says.
  bool valid(size_t elementSize) const { return m_data && m_elementSize >= elementSize; }
  ULONG count() const { return m_count; }
  LONG lower() const { return m_lower; }
  ULONG elementSize() const { return m_elementSize; }
  template <class T>
  T* at(ULONG index) const {
    // The index counts from 0 whatever the lower bound is, and is not checked. Steps use the
    // array's real element size, so a caller first confirms with valid(size) that T fits.
    return reinterpret_cast<T*>(static_cast<BYTE*>(m_data) + static_cast<size_t>(index) * m_elementSize);
  }

 private:
  SAFEARRAY* m_array;
  void* m_data = nullptr;
  LONG m_lower = 0;
  ULONG m_count = 0;
  ULONG m_elementSize = 0;
};

// The size of one element of the types that arrays are written for; 0 for
// the others.
size_t elementSizeOf(VARTYPE type) {
  // Zero is also the sign for an unsupported type: arrayToXMLText then writes nothing, readArray
  // fails and changeArray reports DISP_E_BADVARTYPE for such a target.
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Expects that the caller has checked the element size. Elements are tagged with the local type
// name, so a LONG 5 gives <int>5</int>. VT_UI1 has no case because toXMLText sends byte arrays
// through base64.
void appendArrayElement(KXCmnStringBuilder& out, VARTYPE type, const ArrayData& data, ULONG i) {
  KXCmnString text;
  switch (type) {
    case VT_I2:
      text.printf(L"<short>%d</short>", *data.at<SHORT>(i));
      break;
    case VT_I4:
    case VT_INT:
      text.printf(L"<int>%ld</int>", *data.at<LONG>(i));
      break;
    case VT_R4: {
      KXCmnString number;
      formatReal(number, *data.at<FLOAT>(i), true);
      text.printf(L"<float>%s</float>", number.c_str());
      break;
    }
    case VT_R8: {
      KXCmnString number;
      formatReal(number, *data.at<DOUBLE>(i), false);
      text.printf(L"<double>%s</double>", number.c_str());
      break;
    }
    case VT_CY: {
      KXCmnString number;
      // Array elements always show four decimals: the amount 2 is written as 2.0000 here and as 2
      // by scalarToXMLText.
      formatCurrency(number, *data.at<CY>(i), true);
      text.printf(L"<decimal>%s</decimal>", number.c_str());
      break;
    }
    case VT_DATE: {
      KXCmnString date;
      formatDate(date, *data.at<DATE>(i));
      text.printf(L"<dateTime>%s</dateTime>", date.c_str());
      break;
    }
    case VT_BSTR: {
      KXCmnStringBuilder escaped;
      text.printf(L"<string>%s</string>", xmlEscapeText(bstrText(*data.at<BSTR>(i)), escaped));
      break;
    }
    case VT_BOOL:
      // Any nonzero VARIANT_BOOL counts as true, not just VARIANT_TRUE.
      text.printf(L"<boolean>%s</boolean>", *data.at<VARIANT_BOOL>(i) ? L"true" : L"false");
      break;
    case VT_VARIANT: {
      KXCmnStringBuilder typeName;
      KXCmnStringBuilder valueText;
      // Elements of a VARIANT array can differ in type, so each carries its own xsi:type. The
      // element may itself be an array, whose markup is then nested inside this one. The document
      // around it has to bind the xsi prefix.
      kxcmn::toXMLText(*data.at<VARIANT>(i), typeName, valueText);
      text.printf(L"<anyType xsi:type=\"%s\">%s</anyType>", typeName.c_str(), valueText.c_str());
      break;
    }
    case VT_I1:
      text.printf(L"<byte>%d</byte>", *data.at<CHAR>(i));
      break;
    case VT_UI2:
      text.printf(L"<unsignedShort>%u</unsignedShort>", *data.at<USHORT>(i));
      break;
    case VT_UI4:
    case VT_UINT:
      text.printf(L"<unsignedInt>%lu</unsignedInt>", *data.at<ULONG>(i));
      break;
    case VT_I8:
      text.printf(L"<long>%I64d</long>", *data.at<LONGLONG>(i));
      break;
    case VT_UI8:
      text.printf(L"<unsignedLong>%I64u</unsignedLong>", *data.at<ULONGLONG>(i));
      break;
    default:
      return;
  }
  out += text.c_str();
}

void arrayToXMLText(const VARIANT& value, KXCmnStringBuilder& valueText) {
  const auto type = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  const size_t size = elementSizeOf(type);
  if (size == 0) return;
  ArrayData data(value.parray);
  // An array that cannot be locked, or whose elements are smaller than the type requires, leaves
  // the value text empty while the type name stays set.
  if (!data.valid(size)) return;
  for (ULONG i = 0; i < data.count(); ++i) appendArrayElement(valueText, type, data, i);
}

void scalarToXMLText(const VARIANT& value, KXCmnStringBuilder& typeName, KXCmnStringBuilder& valueText) {
  KXCmnString text;
  switch (value.vt) {
    case VT_I2:
      text.printf(L"%i", value.iVal);
      break;
    case VT_I4:
      text.printf(L"%li", value.lVal);
      break;
    case VT_INT:
      text.printf(L"%li", value.intVal);
      break;
    case VT_R4:
      formatReal(text, value.fltVal, true);
      break;
    case VT_R8:
      formatReal(text, value.dblVal, false);
      break;
    case VT_CY:
      formatCurrency(text, value.cyVal, false);
      break;
    case VT_DATE:
      formatDate(text, value.date);
      break;
    case VT_BSTR:
      // Written straight to the result, hence the return: the assignment after the switch would
      // replace it with the empty local text.
      xmlEscapeText(bstrText(value.bstrVal), valueText);
      return;
    case VT_BOOL:
      text = value.boolVal ? L"true" : L"false";
      break;
    case VT_I1:
      text.printf(L"%i", static_cast<int>(value.cVal));
      break;
    case VT_UI1:
      text.printf(L"%u", static_cast<unsigned>(value.bVal));
      break;
    case VT_UI2:
      text.printf(L"%u", static_cast<unsigned>(value.uiVal));
      break;
    case VT_UI4:
      text.printf(L"%lu", value.ulVal);
      break;
    case VT_UINT:
      text.printf(L"%lu", value.uintVal);
      break;
    case VT_I8:
      text.printf(L"%I64d", value.llVal);
      break;
    case VT_UI8:
      text.printf(L"%I64u", value.ullVal);
      break;
    default:
      // Reached by types without a text form of their own here, and by arrays passed by reference.
      // The value is sent as readable text, so the type name set by toXMLText is replaced to agree
      // with it.
      variantToText(text, value, LOCALE_SYSTEM_DEFAULT, FALSE);
      typeName = L"xsd:string";
      break;
  }
  valueText = text.c_str();
}

// --- reading ---

// Arrays of values nest only a few levels in XML-DA; a deeper record comes
// from a peer that wants the stack to overflow.
constexpr int kMaxValueDepth = 64;

bool hasKnownNamespace(const wchar_t* typeName) {
  // The XML-DA namespace counts without its final '/', so that "URI|name" of
  // a name in it matches whether or not the peer wrote the '/'.
  static const KXCmnString xmlDa = KXCmnString(KXCMN_XMLDA_NAMESPACE).left(std::wcslen(KXCMN_XMLDA_NAMESPACE) - 1);
  return std::wcsstr(typeName, xmlDa) || std::wcsstr(typeName, KXCMN_XMLSCHEMA_NAMESPACE);
}

// Ignores case, so "True" is accepted as well as "true". Other text, surrounding spaces included,
// fails and leaves the VARIANT untouched.
bool readBoolean(const wchar_t* text, VARIANT* value) {
  KXCmnString upper(text);
  upper.makeUpper();
  if (upper == L"TRUE" || upper == L"1")
    value->boolVal = VARIANT_TRUE;
  else if (upper == L"FALSE" || upper == L"0")
    value->boolVal = VARIANT_FALSE;
  else
    return false;
  value->vt = VT_BOOL;
  return true;
}

bool readString(const wchar_t* text, VARIANT* value) {
  KXCmnStringBuilder decoded;
  xmlUnescapeText(text, decoded);
  BSTR copy = SysAllocStringLen(decoded.c_str(), static_cast<UINT>(decoded.getLength()));
  // The type is set only once the copy exists; with VT_BSTR set earlier, the cleanup in readValue
  // would free an undefined pointer.
  if (!copy) return false;
  value->vt = VT_BSTR;
  value->bstrVal = copy;
  return true;
}

// Expects a cleared VARIANT from readValue and sets its type only after the text was read. Names
// are compared with case, and an unknown name gives false.
bool readSimpleValue(const wchar_t* localName, const wchar_t* text, VARIANT* value) {
  const auto is = [localName](const wchar_t* name) { return std::wcscmp(localName, name) == 0; };
  if (is(L"boolean")) return readBoolean(text, value);
  if (is(L"byte") || is(L"short") || is(L"int")) {
    LONGLONG number = 0;
    if (!readSigned(text, 0x7FFFFFFF, &number)) return false;
    if (is(L"byte")) {
      value->vt = VT_I1;
      value->cVal = static_cast<CHAR>(number);
    } else if (is(L"short")) {
      value->vt = VT_I2;
      value->iVal = static_cast<SHORT>(number);
    } else {
      value->vt = VT_I4;
      value->lVal = static_cast<LONG>(number);
    }
    return true;
  }
  if (is(L"unsignedByte") || is(L"unsignedShort") || is(L"unsignedInt")) {
    ULONGLONG number = 0;
    if (!readUnsigned(text, 0xFFFFFFFFull, &number)) return false;
    if (is(L"unsignedByte")) {
      value->vt = VT_UI1;
      value->bVal = static_cast<BYTE>(number);
    } else if (is(L"unsignedShort")) {
      value->vt = VT_UI2;
      value->uiVal = static_cast<USHORT>(number);
    } else {
      value->vt = VT_UI4;
      value->ulVal = static_cast<ULONG>(number);
    }
    return true;
  }
  if (is(L"long")) {
    LONGLONG number = 0;
    if (!readSigned(text, 0x7FFFFFFFFFFFFFFFull, &number)) return false;
    value->vt = VT_I8;
    value->llVal = number;
    return true;
  }
  if (is(L"unsignedLong")) {
    ULONGLONG number = 0;
    // The limit is the full 64-bit range, so too large a number is caught by the overflow flag of
    // parseInteger alone.
    if (!readUnsigned(text, ULLONG_MAX, &number)) return false;
    value->vt = VT_UI8;
    value->ullVal = number;
    return true;
  }
  if (is(L"float") || is(L"double")) {
    DOUBLE number = 0;
    if (!readDouble(text, &number)) return false;
    if (is(L"float")) {
      value->vt = VT_R4;
      // "1e39" read as float becomes infinity, whereas "1e400" has already failed in readDouble.
      value->fltVal = narrowToFloat(number);
    } else {
      value->vt = VT_R8;
      value->dblVal = number;
    }
    return true;
  }
  if (is(L"decimal")) {
    CY amount{};
    if (!readDecimal(text, &amount)) return false;
    value->vt = VT_CY;
    value->cyVal = amount;
    return true;
  }
  if (is(L"dateTime")) {
    KXCmnDateTime time;
    DATE date = 0;
    if (!time.fromXMLDateTime(text) || !time.toDATE(&date)) return false;
    value->vt = VT_DATE;
    value->date = date;
    return true;
  }
  if (is(L"string") || is(L"QName")) return readString(text, value);
  if (is(L"base64Binary")) {
    base64Decode(text, value);
    return true;
  }
  return false;
}

// Declared ahead because readArray and readValue call each other.
bool readValue(VARIANT* value, KXCmnXmlValue& record, int depth);

// Moves the VARIANT's value into an array element of the type.
void moveIntoElement(VARIANT& from, VARTYPE type, void* element, size_t size) {
  // Moves bits without copying what they point to, so the element becomes the owner of a string or
  // nested array. The element must be fresh, as its old content is not released. For plain types
  // the first size bytes of the union are taken, where its members all begin.
  if (type == VT_VARIANT) {
    std::memcpy(element, &from, sizeof(VARIANT));
  } else if (type == VT_BSTR) {
    std::memcpy(element, &from.bstrVal, sizeof(BSTR));
  } else {
    std::memcpy(element, &from.llVal, size);
  }
  // Gives up ownership; clearing the source later would otherwise free what the element now holds.
  from.vt = VT_EMPTY;
}

bool readArray(VARIANT* value, KXCmnXmlValue& record, int depth) {
  const VARTYPE type = record.getArrayElementType();
  const bool anyType = type == VT_VARIANT;
  const size_t size = elementSizeOf(type);
  if (type == VT_EMPTY || size == 0) return false;

  SAFEARRAYBOUND bound{record.getChildCount(), 0};
  SAFEARRAY* array = KXCmnVariant::safeArrayCreate(type, 1, &bound);
  if (!array) return false;
  // The array belongs to value before the elements are read, so on a failure further down
  // readValue frees it together with the elements already stored.
  value->vt = static_cast<VARTYPE>(VT_ARRAY | type);
  value->parray = array;
  // Has to come before the child list is used, because getChildren returns null for a record that
  // never had a child.
  if (bound.cElements == 0) return true;

  ArrayData data(array);
  if (!data.valid(size)) return false;
  KXCmnList* children = record.getChildren();
  KXCmnListPosition position = children->getStartPosition();
  for (ULONG i = 0; position && i < data.count(); ++i) {
    KXCmnXmlValue* child = KXCmnXmlValue::getNextChild(*children, position);
    VARIANT element;
    VariantInit(&element);
    // One bad child rejects the whole array. Except in an ArrayOfAnyType, the child's own type
    // must match exactly: an xsd:short inside an ArrayOfInt fails, although its value would fit.
    if (!child || !readValue(&element, *child, depth + 1) || (!anyType && element.vt != type)) {
      KXCmnVariant::variantClear(&element);
      return false;
    }
    moveIntoElement(element, type, data.at<void>(i), size);
  }
  return true;
}

bool readValue(VARIANT* value, KXCmnXmlValue& record, int depth) {
  // The VARIANT must be initialised by the caller, since its old content is released here. On
  // failure it ends up empty.
  KXCmnVariant::variantClear(value);
  // The outermost record has depth 0 and readArray adds one per level, so 65 nested levels are
  // read and the next one fails.
  if (depth > kMaxValueDepth) return false;
  const wchar_t* typeName = record.getTypeName();
  if (!hasKnownNamespace(typeName)) return false;
  bool ok;
  // A record whose kind was never set is read as a simple value too.
  if (record.getKind() != KXCMN_XMLVALUE_ARRAY)
    ok = readSimpleValue(localNameOf(typeName), record.getValueText(), value);
  else
    ok = readArray(value, record, depth);
  if (!ok) KXCmnVariant::variantClear(value);
  return ok;
}

// --- datatype change ---

void setError(HRESULT* error, HRESULT code) {
  if (error) *error = code;
}

// Hands the result over to the destination.
void replaceWith(VARIANT* destination, VARIANT& result) {
  // Called only when the new value is complete, so a failed change leaves the destination as it
  // was. Marking the result empty passes on the ownership that the raw copy has duplicated.
  KXCmnVariant::variantClear(destination);
  std::memcpy(static_cast<void*>(destination), &result, sizeof(VARIANT));
  result.vt = VT_EMPTY;
}

// The value other means that no result was made here and the system's change should be tried.
enum class Change { done, overflow, other };

// The pairs that the OPC rules treat apart from the system's change.
Change changeSpecialPair(const VARIANT& source, VARTYPE target, VARIANT& result) {
  const VARTYPE from = source.vt;
  if (target == VT_I2 && from == VT_UI2) {
    // Types of equal width differ in the top bit alone: 32767 passes unchanged, and 32768 has the
    // bit set and overflows. The pairs below follow the same rule, with a sign test where the
    // source is signed.
    if (source.uiVal & 0x8000) return Change::overflow;
    result.vt = VT_I2;
    result.iVal = static_cast<SHORT>(source.uiVal);
    return Change::done;
  }
  if (target == VT_I1 && from == VT_UI1) {
    if (source.bVal & 0x80) return Change::overflow;
    result.vt = VT_I1;
    result.cVal = static_cast<CHAR>(source.bVal);
    return Change::done;
  }
  if (target == VT_UI1 && from == VT_I1) {
    if (source.cVal < 0) return Change::overflow;
    result.vt = VT_UI1;
    result.bVal = static_cast<BYTE>(source.cVal);
    return Change::done;
  }
  if (target == VT_UI2 && from == VT_I2) {
    if (source.iVal < 0) return Change::overflow;
    result.vt = VT_UI2;
    result.uiVal = static_cast<USHORT>(source.iVal);
    return Change::done;
  }
  if ((target == VT_I4 || target == VT_INT) && (from == VT_UI4 || from == VT_UINT)) {
    // ulVal and uintVal share their storage, so one test serves both source types.
    if (source.ulVal >= 0x80000000u) return Change::overflow;
    result.vt = VT_I4;
    result.lVal = static_cast<LONG>(source.ulVal);
    return Change::done;
  }
  if ((target == VT_UI4 || target == VT_UINT) && (from == VT_I4 || from == VT_INT)) {
    if (source.lVal < 0) return Change::overflow;
    result.vt = VT_UI4;
    result.ulVal = static_cast<ULONG>(source.lVal);
    return Change::done;
  }
  if (target == VT_DATE && from == VT_BSTR) {
    KXCmnDateTime time;
    DATE date = 0;
    // Text that is no XML dateTime is not refused yet: the system's change gets it next, with the
    // caller's locale.
    if (!time.fromXMLDateTime(bstrText(source.bstrVal)) || !time.toDATE(&date)) return Change::other;
    result.vt = VT_DATE;
    result.date = date;
    return Change::done;
  }
  if (target == VT_BSTR && from == VT_BOOL) {
    // The text is the numeric value of the VARIANT_BOOL, unlike the words true and false used in
    // XML.
    BSTR text = SysAllocString(source.boolVal ? L"-1" : L"0");
    if (!text) return Change::other;
    result.vt = VT_BSTR;
    result.bstrVal = text;
    return Change::done;
  }
  return Change::other;
}

// The new value is built in a local VARIANT first, so source and destination may be the same
// object.
BOOL changeScalar(const VARIANT* source, VARTYPE target, LCID lcid, VARIANT* destination, HRESULT* error) {
  VARIANT result;
  VariantInit(&result);
  switch (changeSpecialPair(*source, target, result)) {
    case Change::overflow:
      setError(error, DISP_E_OVERFLOW);
      return FALSE;
    case Change::done:
      break;
    case Change::other: {
      const HRESULT hr = KXCmnVariant::variantChangeType(&result, source, lcid, 0, target);
      if (FAILED(hr)) {
        KXCmnVariant::variantClear(&result);
        setError(error, hr);
        return FALSE;
      }
      break;
    }
  }
  replaceWith(destination, result);
  setError(error, S_OK);
  return TRUE;
}

// One source element as a VARIANT of its own (a VARIANT element is used as it
// is, through `use`).
HRESULT elementAsVariant(VARTYPE type, const ArrayData& data, ULONG i, VARIANT& own, const VARIANT*& use) {
  // After return, use points either to own or into the locked array. The caller clears own and
  // must not clear what use refers to, since a VARIANT element still belongs to the source array.
  use = &own;
  if (type == VT_VARIANT) {
    use = data.at<VARIANT>(i);
    return S_OK;
  }
  if (type == VT_BSTR) {
    BSTR text = *data.at<BSTR>(i);
    own.vt = VT_BSTR;
    // Copied by length, so a string with embedded zero characters keeps its full text.
    own.bstrVal = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
    return text && !own.bstrVal ? E_OUTOFMEMORY : S_OK;
  }
  // setRaw refuses types that own what they point to and sizes above 8 bytes; such an array ends
  // in DISP_E_BADVARTYPE.
  if (!kxcmn::setRaw(&own, data.at<void>(i), type, static_cast<WORD>(data.elementSize()))) return DISP_E_BADVARTYPE;
  return S_OK;
}

// Stores the converted value in the target element.
HRESULT storeElement(const VARIANT& value, VARTYPE type, void* element, size_t size) {
  // Unlike moveIntoElement this makes deep copies, so the caller keeps its value and still has to
  // clear it.
  if (type == VT_VARIANT) return KXCmnVariant::variantCopy(static_cast<VARIANT*>(element), &value);
  if (type == VT_BSTR) {
    BSTR text = value.bstrVal ? SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)) : nullptr;
    if (value.bstrVal && !text) return E_OUTOFMEMORY;
    std::memcpy(element, &text, sizeof(BSTR));
    return S_OK;
  }
  std::memcpy(element, &value.llVal, size);
  return S_OK;
}

BOOL changeArray(const VARIANT* source, VARTYPE target, LCID lcid, VARIANT* destination, HRESULT* error) {
  const auto sourceType = static_cast<VARTYPE>(source->vt & ~VT_ARRAY);
  const auto targetType = static_cast<VARTYPE>(target & ~VT_ARRAY);
  ArrayData from(source->parray);
  if (!from.valid()) {
    setError(error, E_INVALIDARG);
    return FALSE;
  }
  // Elements smaller than their type claims would be read past their end.
  if (from.elementSize() < elementSizeOf(sourceType)) {
    setError(error, DISP_E_BADVARTYPE);
    return FALSE;
  }
  // Target elements are stored from a VARIANT's value area (8 bytes), a BSTR
  // or a VARIANT; other element types cannot be filled.
  const size_t targetSize = elementSizeOf(targetType);
  if (targetSize == 0) {
    setError(error, DISP_E_BADVARTYPE);
    return FALSE;
  }
  // The new array keeps the source's lower bound, so an element is found under the same index
  // after the change.
  SAFEARRAYBOUND bound{from.count(), from.lower()};
  SAFEARRAY* array = KXCmnVariant::safeArrayCreate(targetType, 1, &bound);
  if (!array) {
    setError(error, E_OUTOFMEMORY);
    return FALSE;
  }
  HRESULT hr = S_OK;
  {
    // The inner block ends before SafeArrayDestroy can run, because that call fails while this
    // object holds the lock.
    ArrayData to(array);
    if (!to.valid(targetSize)) hr = E_OUTOFMEMORY;
    for (ULONG i = 0; SUCCEEDED(hr) && i < from.count(); ++i) {
      VARIANT own;
      VariantInit(&own);
      const VARIANT* element = nullptr;
      hr = elementAsVariant(sourceType, from, i, own, element);
      if (SUCCEEDED(hr)) {
        // A VARIANT can hold each source type as it is, so the elements are stored without
        // conversion.
        if (targetType == VT_VARIANT) {
          hr = storeElement(*element, targetType, to.at<void>(i), targetSize);
        } else {
          VARIANT converted;
          VariantInit(&converted);
          // Applies the scalar rules to each element. An array held inside a VARIANT element
          // cannot become a scalar and gives OPC_E_BADTYPE. The first failure ends the loop and
          // rejects the whole array.
          if (!kxcmn::changeDatatypeEx(element, targetType, lcid, &converted, &hr))
            hr = FAILED(hr) ? hr : E_FAIL;
          else
            hr = storeElement(converted, targetType, to.at<void>(i), targetSize);
          KXCmnVariant::variantClear(&converted);
        }
      }
      KXCmnVariant::variantClear(&own);
    }
  }
  if (FAILED(hr)) {
    // Also releases the strings and VARIANTs that were stored before the failure.
    SafeArrayDestroy(array);
    setError(error, hr);
    return FALSE;
  }
  VARIANT result;
  VariantInit(&result);
  result.vt = static_cast<VARTYPE>(VT_ARRAY | targetType);
  result.parray = array;
  replaceWith(destination, result);
  setError(error, S_OK);
  return TRUE;
}

// --- base64 ---

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet: 'a' gives 26 and '0' gives 52. The padding '=' is no digit and
// gives -1, so base64Decode looks for it first.
int base64Digit(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

}  // namespace

namespace kxcmn {

// The default stays when no entry matches, which includes types with VT_BYREF. VT_ARRAY | VT_I4
// gives "ArrayOfInt". The returned text is that of name.
const wchar_t* vartypeToXMLType(VARTYPE type, KXCmnString& name) {
  name = kAnyType;
  if (type & VT_ARRAY) {
    const auto element = static_cast<VARTYPE>(type & ~VT_ARRAY);
    for (const TypeName& entry : kWrittenArrays)
      if (entry.type == element) name = entry.name;
  } else {
    for (const TypeName& entry : kWrittenScalars)
      if (entry.type == type) name = entry.name;
  }
  return name;
}

// Looks at the local name alone and does not check the namespace as readValue does. A null type
// pointer is allowed when just the existence of the name matters; "any" succeeds with VT_EMPTY.
BOOL xmlTypeToVartype(const wchar_t* typeName, VARTYPE* type) {
  if (!typeName) return FALSE;
  const wchar_t* local = localNameOf(typeName);
  for (const TypeName& entry : kReadNames) {
    if (std::wcscmp(local, entry.name) == 0) {
      if (type) *type = entry.type;
      return TRUE;
    }
  }
  return FALSE;
}

void toXMLText(const VARIANT& value, KXCmnStringBuilder& typeName, KXCmnStringBuilder& valueText) {
  KXCmnString name;
  // Set before the value is written, because scalarToXMLText may replace the type name.
  typeName = vartypeToXMLType(value.vt, name);
  valueText.clear();
  // Byte arrays have to be caught before the general array branch. Arrays by reference are kept
  // out of that branch, since their union member points to an array pointer and not to an array.
  if (value.vt == (VT_ARRAY | VT_UI1))
    valueText = base64Encode(value);
  else if ((value.vt & VT_ARRAY) && !(value.vt & VT_BYREF))
    arrayToXMLText(value, valueText);
  else
    scalarToXMLText(value, typeName, valueText);
}

BOOL fromXMLValue(VARIANT* value, KXCmnXmlValue& record) {
  if (!value) return FALSE;
  return readValue(value, record, 0) ? TRUE : FALSE;
}

BOOL changeDatatypeEx(const VARIANT* source, VARTYPE target, LCID lcid, VARIANT* destination, HRESULT* error) {
  // The exclusive or leaves the VT_ARRAY bit set when just one side is an array: VT_I4 to VT_ARRAY
  // | VT_I4 is refused, and scalar to scalar or array to array goes on.
  if (!source || !destination || ((source->vt ^ target) & VT_ARRAY)) {
    setError(error, OPC_E_BADTYPE);
    return FALSE;
  }
  if (target & VT_ARRAY) return changeArray(source, target, lcid, destination, error);
  return changeScalar(source, target, lcid, destination, error);
}

BOOL changeDatatype(const VARIANT* source, VARTYPE target, VARIANT* destination, HRESULT* error) {
  return changeDatatypeEx(source, target, LOCALE_SYSTEM_DEFAULT, destination, error);
}

void setBSTR(VARIANT* value, const wchar_t* text) {
  if (!value || !text) return;
  // Copied before the old value is cleared, so the text may come from the very BSTR being
  // replaced. If the copy fails, the value ends up empty; a null text leaves it unchanged.
  BSTR copy = SysAllocString(text);
  KXCmnVariant::variantClear(value);
  if (!copy) return;
  value->vt = VT_BSTR;
  value->bstrVal = copy;
}

// Each setter first releases the old content, so the VARIANT has to be initialised, and then
// stores type and number.
#define KXCMN_TYPED_SETTER(function, argument, type, field) \
  void function(VARIANT* value, argument number) {          \
    if (!value) return;                                     \
    KXCmnVariant::variantClear(value);                      \
    value->vt = type;                                       \
    value->field = number;                                  \
  }

KXCMN_TYPED_SETTER(setI1, CHAR, VT_I1, cVal)
KXCMN_TYPED_SETTER(setUI1, BYTE, VT_UI1, bVal)
KXCMN_TYPED_SETTER(setI2, SHORT, VT_I2, iVal)
KXCMN_TYPED_SETTER(setUI2, USHORT, VT_UI2, uiVal)
KXCMN_TYPED_SETTER(setI4, LONG, VT_I4, lVal)
KXCMN_TYPED_SETTER(setUI4, ULONG, VT_UI4, ulVal)
KXCMN_TYPED_SETTER(setI8, LONGLONG, VT_I8, llVal)
KXCMN_TYPED_SETTER(setUI8, ULONGLONG, VT_UI8, ullVal)
KXCMN_TYPED_SETTER(setR8, DOUBLE, VT_R8, dblVal)

#undef KXCMN_TYPED_SETTER

BOOL setRaw(VARIANT* value, const void* bytes, VARTYPE type, WORD size) {
  // Raw bytes of a type that owns what it points to would be freed twice.
  const VARTYPE base = type & VT_TYPEMASK;
  // References pass because clearing a VARIANT does not free what it refers to. VT_DECIMAL owns
  // nothing, but it fills the whole VARIANT and would not fit the 8-byte value area.
  const bool owning = !(type & VT_BYREF) && (base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH ||
                                             base == VT_VARIANT || base == VT_RECORD || base == VT_DECIMAL);
  if (!value || (type & VT_ARRAY) || owning || size > sizeof(value->llVal) || (size && !bytes)) return FALSE;
  KXCmnVariant::variantClear(value);
  // Zeroed so that the bytes beyond a short value are defined: with size 2, six bytes remain zero.
  value->llVal = 0;
  if (size) std::memcpy(&value->llVal, bytes, size);
  value->vt = type;
  return TRUE;
}

const wchar_t* getBSTRText(const VARIANT& value, KXCmnString& text) {
  text = value.bstrVal;
  return text;
}

KXCmnString base64EncodeBytes(const BYTE* bytes, DWORD count) {
  KXCmnString text;
  if (!bytes || count == 0) return text;
  // Rounds up to whole groups of three bytes: 4 bytes make 2 groups and 8 characters.
  const DWORD length = (count + 2) / 3 * 4;
  wchar_t* out = text.getBuffer(static_cast<LONG>(length));
  if (!out) return text;
  DWORD o = 0;
  for (DWORD i = 0; i < count; i += 3) {
    const DWORD rest = count - i;
    // Missing bytes count as zero. The bytes 0x41 0x42 give 0x414200, whose six-bit groups 16, 20
    // and 8 become "QUI", and the absent third byte becomes '='.
    const DWORD triple = (static_cast<DWORD>(bytes[i]) << 16) | (rest > 1 ? static_cast<DWORD>(bytes[i + 1]) << 8 : 0) |
                         (rest > 2 ? bytes[i + 2] : 0);
    out[o++] = static_cast<wchar_t>(kBase64Alphabet[(triple >> 18) & 0x3F]);
    out[o++] = static_cast<wchar_t>(kBase64Alphabet[(triple >> 12) & 0x3F]);
    out[o++] = rest > 1 ? static_cast<wchar_t>(kBase64Alphabet[(triple >> 6) & 0x3F]) : L'=';
    out[o++] = rest > 2 ? static_cast<wchar_t>(kBase64Alphabet[triple & 0x3F]) : L'=';
  }
  out[o] = 0;
  return text;
}

}  // namespace kxcmn

KXCmnString base64Encode(const VARIANT& value) {
  if (value.vt != (VT_ARRAY | VT_UI1)) return KXCmnString();
  ArrayData data(value.parray);
  // The size must be exactly 1 because the encoder reads the data as one unbroken run of bytes.
  if (!data.valid(1) || data.elementSize() != 1) return KXCmnString();
  return kxcmn::base64EncodeBytes(data.at<BYTE>(0), data.count());
}

// Returns the number of bytes, which is 0 for an empty text as well as for a failure; the type of
// the value tells them apart, since it stays empty on failure.
DWORD base64Decode(const wchar_t* text, VARIANT* value) {
  if (!value) return 0;
  KXCmnVariant::variantClear(value);
  if (!text) return 0;
  size_t digits = 0;
  while (text[digits] && text[digits] != L'=') {
    if (base64Digit(text[digits]) < 0) return 0;
    ++digits;
  }
  // After the first '=' only padding may follow; counting the characters
  // after it against the data would make the count negative.
  for (const wchar_t* rest = text + digits; *rest; ++rest)
    if (*rest != L'=') return 0;
  // Cuts the bits that fill no whole byte: the 3 digits of "QUI=" hold 18 bits and give 2 bytes.
  const size_t count = digits * 6 / 8;
  if (count > 0xFFFFFFFFu) return 0;

  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
  if (!array) return 0;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    return 0;
  }
  BYTE* out = static_cast<BYTE*>(data);
  DWORD bits = 0;
  int pending = 0;
  size_t o = 0;
  for (size_t i = 0; i < digits && o < count; ++i) {
    // For "QUI=" the digits 16 and 20 give 1044 with 12 bits pending. Shifted by 4 that is the
    // byte 65, and 4 remains; with the digit 8 it becomes 264, and shifted by 2 the byte 66.
    bits = (bits << 6) | static_cast<DWORD>(base64Digit(text[i]));
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out[o++] = static_cast<BYTE>(bits >> pending);
      // Drops the bits already written, so the accumulator stays small however long the text is.
      bits &= (1u << pending) - 1;
    }
  }
  // Unlocked before it is handed over, or the owner could not destroy the array later.
  SafeArrayUnaccessData(array);
  value->vt = VT_ARRAY | VT_UI1;
  value->parray = array;
  return static_cast<DWORD>(count);
}
