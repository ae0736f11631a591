/*
 * Checks the conversions between VARIANT values and XML Schema text in both directions, together
 * with datatype changes, the VARIANT setters and base64. Write tests fill a VARIANT, send it
 * through toXml and compare type name and text. Read tests build value records by hand, so no XML
 * parser takes part, and pass them to fromXMLValue. A round-trip test joins the two paths and
 * undoes the escapes itself in between. Tests that depend on the time zone or the decimal
 * separator hold a guard object, because both settings belong to the whole process and must be put
 * back at the end of the scope.
 */
#include "common/KXCmnXmlSchema.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/KXCmnVariant.h"
#include "common/KXCmnXmlMethod.h"
#include "platform/opc.h"
#include "support/KXGermanLocale.h"


namespace {

constexpr const wchar_t* kXsd = L"http://www.w3.org/2001/XMLSchema|";
constexpr const wchar_t* kXmlDa = L"http://opcfoundation.org/webservices/XMLDA/1.0/|";

// A null BSTR is a legal empty string, so null becomes L"" here instead of reaching the
// std::wstring constructor, which must not be given null. The copy ends at the first zero
// character, so the helper suits texts without embedded zeros.
std::wstring text(const wchar_t* s) { return std::wstring(s ? s : L""); }

// A VARIANT that clears itself.
struct Var : VARIANT {
  // Sets the type to VT_EMPTY, so that the destructor and the helpers that clear before filling
  // find a defined type even if the test has not assigned a value yet.
  Var() { VariantInit(this); }
  // Clearing goes by vt, so a test that writes the fields by hand must leave vt and the value in
  // agreement when the scope ends.
  ~Var() { KXCmnVariant::variantClear(this); }
  // A copy would hold the same BSTR or SAFEARRAY pointer, and both destructors would then free it.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

// T must be the C type that matches the element type, such as LONG for VT_I4, because
// SafeArrayPutElement takes an untyped pointer and copies as many bytes as the array's element
// size. The caller owns the returned array; in these tests it always goes into a VARIANT that
// frees it. An empty vector gives an array with no elements.
template <class T>
SAFEARRAY* makeArray(VARTYPE type, const std::vector<T>& values, LONG lower = 0) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lower};
  SAFEARRAY* array = SafeArrayCreate(type, 1, &bound);
  for (size_t i = 0; i < values.size(); ++i) {
    // Indices count from the lower bound, not from zero: with lower 5 and two values they are 5
    // and 6.
    LONG index = lower + static_cast<LONG>(i);
    // SafeArrayPutElement takes a pointer to non-const data, while the vector is const, hence the
    // local copy.
    T value = values[i];
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns something.
    EXPECT_EQ(SafeArrayPutElement(array, &index, &value), S_OK);
  }
  return array;
}

// Releases the old value first, so one Var can serve a whole series of cases in a test. The
// VARIANT owns the new array afterwards.
template <class T>
void setArray(VARIANT& v, VARTYPE type, const std::vector<T>& values, LONG lower = 0) {
  KXCmnVariant::variantClear(&v);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | type);
  v.parray = makeArray(type, values, lower);
}

// Strings need their own helper: for VT_BSTR, SafeArrayPutElement expects the BSTR itself and not
// a pointer to it, so makeArray's &value would be wrong.
void setStringArray(VARIANT& v, const std::vector<const wchar_t*>& values, LONG lower = 0) {
  KXCmnVariant::variantClear(&v);
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lower};
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreate(VT_BSTR, 1, &bound);
  for (size_t i = 0; i < values.size(); ++i) {
    LONG index = lower + static_cast<LONG>(i);
    BSTR s = SysAllocString(values[i]);
    EXPECT_EQ(SafeArrayPutElement(v.parray, &index, s), S_OK);
    // The array stored its own copy of the string, so the temporary one has to be freed here.
    SysFreeString(s);
  }
}

// Returns the elements from lower to upper bound and, on request, the lower bound. T must match
// the element type as in makeArray. For BSTR elements SafeArrayGetElement hands out copies which
// the caller has to free, as stringArrayValues does.
template <class T>
std::vector<T> arrayValues(const VARIANT& v, LONG* lower = nullptr) {
  std::vector<T> values;
  LONG lb = 0;
  // With -1 below the lower bound of 0 the loop does not run if the bounds cannot be read. An
  // empty array that starts at 0 reports the same pair, 0 and -1.
  LONG ub = -1;
  EXPECT_EQ(SafeArrayGetLBound(v.parray, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(v.parray, 1, &ub), S_OK);
  if (lower) *lower = lb;
  for (LONG i = lb; i <= ub; ++i) {
    T value{};
    EXPECT_EQ(SafeArrayGetElement(v.parray, &i, &value), S_OK);
    values.push_back(value);
  }
  return values;
}

// Frees each string after copying its text, because arrayValues returns separate BSTR copies that
// the array no longer knows about.
std::vector<std::wstring> stringArrayValues(const VARIANT& v) {
  std::vector<std::wstring> values;
  for (BSTR s : arrayValues<BSTR>(v)) {
    values.push_back(text(s));
    SysFreeString(s);
  }
  return values;
}

// The bytes of the value area that a scalar of the type uses.
size_t valueSize(VARTYPE type) {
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
    case VT_R4:
    case VT_INT:
    case VT_UINT:
      return 4;
    // Covers the 8-byte types used here: VT_I8, VT_UI8, VT_R8, VT_CY and VT_DATE. A VT_BSTR would
    // land here too, but comparing its bytes would compare pointers, so the callers compare
    // strings by their text.
    default:
      return 8;
  }
}

// Compares type and raw bits, so there is no rounding tolerance, and 0.0 and -0.0 count as
// different. The comparison stops at the type's own size because the rest of the 8-byte area may
// hold bytes of an earlier value. Not for strings or arrays, where equal contents sit behind
// different pointers.
bool sameValue(const VARIANT& a, const VARIANT& b) {
  return a.vt == b.vt && std::memcmp(&a.llVal, &b.llVal, valueSize(a.vt)) == 0;
}

struct XmlText {
  std::wstring type;
  std::wstring value;
};

// Runs the writer and copies both results out of the builders, which end with this function, into
// plain strings that can be compared with literals.
XmlText toXml(const VARIANT& v) {
  KXCmnStringBuilder type;
  KXCmnStringBuilder value;
  kxcmn::toXMLText(v, type, value);
  return {text(type), text(value)};
}

// Value records as the reply reader makes them.
std::unique_ptr<KXCmnXmlValue> simple(const std::wstring& typeName, const wchar_t* value) {
  // The type name is the full one with namespace and bar, and the value is the text as a parser
  // would deliver it, with entities such as &amp;lt; already decoded.
  auto record = std::make_unique<KXCmnXmlValue>();
  record->setKind(KXCMN_XMLVALUE_SIMPLE);
  record->setTypeName(typeName.c_str());
  record->setValueText(value);
  return record;
}

// Makes an array record without children. As it stands it describes an empty array; elements are
// attached with add().
std::unique_ptr<KXCmnXmlValue> array(const std::wstring& typeName) {
  auto record = std::make_unique<KXCmnXmlValue>();
  record->setKind(KXCMN_XMLVALUE_ARRAY);
  record->setTypeName(typeName.c_str());
  return record;
}

// Hands the child over: release() gives up the unique_ptr's claim, so the parent is the one
// holding the child from then on. ASSERT_TRUE is possible because the function returns void, but a
// failure leaves this helper and not the calling test.
void add(KXCmnXmlValue& parent, std::unique_ptr<KXCmnXmlValue> child) { ASSERT_TRUE(parent.appendChild(child.release())); }

// Local time of a day as an OLE DATE: days since 30 December 1899.
DATE oleDate(int days, int hour, int minute, int second, int milliseconds) {
  // The day is the integer part and the time of day the fraction. For 11:20:30.500 that is 40830.5
  // seconds / 86400 = 0.472575..., so 8 February 2010 gives 40217.472575... The plain sum holds
  // for days from zero on; in OLE dates before that, the fraction is not simply added.
  return days + (hour * 3600.0 + minute * 60.0 + second + milliseconds / 1000.0) / 86400.0;
}
// One day in winter and one in summer, so that the tests meet both offsets of Central European
// time, +01:00 and +02:00.
constexpr int k8Feb2010 = 40217;
constexpr int k1Jul2010 = 40360;

// Central European time by its POSIX rule, so that no zone database is needed.
class BerlinTime {
 public:
  BerlinTime() {
    // Copied into a string of our own, because the pointer from getenv may no longer be valid
    // after the setenv below.
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
    // POSIX counts offsets westwards, so CET-1 means one hour ahead of UTC. Summer time runs from
    // the last Sunday in March, at the default hour of two, to the last Sunday in October at
    // three.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take over the new TZ. Not every time function reads the variable again
    // by itself, so without this call the old zone could stay in use.
    tzset();
  }
  ~BerlinTime() {
    // A variable that was not set before is removed again instead of being set to an empty string,
    // which is a different setting for the C library.
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Holds no value if TZ was not set when the object was made, which keeps that case apart from a
  // TZ set to an empty string.
  std::optional<std::string> m_saved;
};

// The process switched to a German locale (decimal comma); switched back at
// the end.
class GermanProcessLocale {
 public:
  GermanProcessLocale() {
    // With a null name setlocale only reports the current locale. The returned text may be
    // overwritten by the next setlocale call, so it is copied before the switch.
    m_saved = std::setlocale(LC_ALL, nullptr);
    KXLibcLocaleAllocations libc;
    // The switch is tried only if the locale object could be made; if either step fails, m_active
    // stays false and the test has to skip. As a member, m_german exists before this body runs and
    // is destroyed after the destructor's body, so it outlives the time the process locale is
    // German.
    m_active = m_german.get() && std::setlocale(LC_ALL, KXGermanLocale::kName) != nullptr;
  }
  ~GermanProcessLocale() {
    KXLibcLocaleAllocations libc;
    // Also runs when the switch did not succeed. The saved locale is then still the current one,
    // and setting it again changes nothing.
    std::setlocale(LC_ALL, m_saved.c_str());
  }
  // A test must ask this before relying on the decimal comma, because the machine may have no
  // German locale.
  bool active() const { return m_active; }

 private:
  KXGermanLocale m_german;
  std::string m_saved;
  bool m_active = false;
};

// ---------------------------------------------------------------- type names

TEST(XmlTypeNameTest, WrittenNameOfEveryType) {
  // Several types share a written name: VT_I4 and VT_INT both become xsd:int, VT_UI4 and VT_UINT
  // both xsd:unsignedInt. The name alone therefore cannot bring VT_INT or VT_UINT back. Byte
  // arrays are the one array type with an xsd: name, since they travel as base64 and not as
  // elements. Types without a rule, including by-reference ones, get xsd:anyType.
  const struct {
    VARTYPE type;
    const wchar_t* name;
  } cases[] = {
      {VT_I2, L"xsd:short"},
      {VT_I4, L"xsd:int"},
      {VT_INT, L"xsd:int"},
      {VT_R4, L"xsd:float"},
      {VT_R8, L"xsd:double"},
      {VT_CY, L"xsd:decimal"},
      {VT_DATE, L"xsd:dateTime"},
      {VT_BSTR, L"xsd:string"},
      {VT_BOOL, L"xsd:boolean"},
      {VT_I1, L"xsd:byte"},
      {VT_UI1, L"xsd:unsignedByte"},
      {VT_UI2, L"xsd:unsignedShort"},
      {VT_UI4, L"xsd:unsignedInt"},
      {VT_UINT, L"xsd:unsignedInt"},
      {VT_I8, L"xsd:long"},
      {VT_UI8, L"xsd:unsignedLong"},
      {VT_ARRAY | VT_I2, L"ArrayOfShort"},
      {VT_ARRAY | VT_I4, L"ArrayOfInt"},
      {VT_ARRAY | VT_INT, L"ArrayOfInt"},
      {VT_ARRAY | VT_R4, L"ArrayOfFloat"},
      {VT_ARRAY | VT_R8, L"ArrayOfDouble"},
      {VT_ARRAY | VT_CY, L"ArrayOfDecimal"},
      {VT_ARRAY | VT_DATE, L"ArrayOfDateTime"},
      {VT_ARRAY | VT_BSTR, L"ArrayOfString"},
      {VT_ARRAY | VT_BOOL, L"ArrayOfBoolean"},
      {VT_ARRAY | VT_I1, L"ArrayOfByte"},
      {VT_ARRAY | VT_UI1, L"xsd:base64Binary"},
      {VT_ARRAY | VT_UI2, L"ArrayOfUnsignedShort"},
      {VT_ARRAY | VT_UI4, L"ArrayOfUnsignedInt"},
      {VT_ARRAY | VT_UINT, L"ArrayOfUnsignedInt"},
      {VT_ARRAY | VT_I8, L"ArrayOfLong"},
      {VT_ARRAY | VT_UI8, L"ArrayOfUnsignedLong"},
      {VT_ARRAY | VT_VARIANT, L"ArrayOfAnyType"},
      {VT_EMPTY, L"xsd:anyType"},
      {VT_ERROR, L"xsd:anyType"},
      {VT_VARIANT, L"xsd:anyType"},
      {VT_ARRAY | VT_ERROR, L"xsd:anyType"},
      {VT_BYREF | VT_I4, L"xsd:anyType"},
  };
  for (const auto& c : cases) {
    KXCmnString name;
    // The name comes back twice, as the return value and in the string passed in, and callers may
    // use either, so both are checked.
    EXPECT_EQ(text(kxcmn::vartypeToXMLType(c.type, name)), c.name) << "VARTYPE 0x" << std::hex << c.type;
    EXPECT_EQ(text(name), c.name);
  }
}

TEST(XmlTypeNameTest, ReadNameOfEveryTypeWhateverTheNamespace) {
  // The reverse table is not a mirror image of the written names: QName also reads as a string,
  // and "any" is a known name that maps to VT_EMPTY.
  const struct {
    const wchar_t* local;
    VARTYPE type;
  } cases[] = {
      {L"boolean", VT_BOOL},
      {L"byte", VT_I1},
      {L"unsignedByte", VT_UI1},
      {L"short", VT_I2},
      {L"unsignedShort", VT_UI2},
      {L"int", VT_I4},
      {L"unsignedInt", VT_UI4},
      {L"long", VT_I8},
      {L"unsignedLong", VT_UI8},
      {L"float", VT_R4},
      {L"double", VT_R8},
      {L"decimal", VT_CY},
      {L"dateTime", VT_DATE},
      {L"string", VT_BSTR},
      {L"QName", VT_BSTR},
      {L"base64Binary", VT_ARRAY | VT_UI1},
      {L"any", VT_EMPTY},
      {L"ArrayOfBoolean", VT_ARRAY | VT_BOOL},
      {L"ArrayOfByte", VT_ARRAY | VT_I1},
      {L"ArrayOfShort", VT_ARRAY | VT_I2},
      {L"ArrayOfUnsignedShort", VT_ARRAY | VT_UI2},
      {L"ArrayOfInt", VT_ARRAY | VT_I4},
      {L"ArrayOfUnsignedInt", VT_ARRAY | VT_UI4},
      {L"ArrayOfLong", VT_ARRAY | VT_I8},
      {L"ArrayOfUnsignedLong", VT_ARRAY | VT_UI8},
      {L"ArrayOfFloat", VT_ARRAY | VT_R4},
      {L"ArrayOfDouble", VT_ARRAY | VT_R8},
      {L"ArrayOfDecimal", VT_ARRAY | VT_CY},
      {L"ArrayOfDateTime", VT_ARRAY | VT_DATE},
      {L"ArrayOfString", VT_ARRAY | VT_BSTR},
      {L"ArrayOfAnyType", VT_ARRAY | VT_VARIANT},
  };
  // The local name is what follows the last bar. "a|b|int" shows this: cutting at the first bar
  // would leave "b|int", which is no known name. The namespace is not judged here; fromXMLValue is
  // the one that refuses foreign namespaces.
  const std::wstring prefixes[] = {L"", kXsd, kXmlDa, L"urn:anything|", L"a|b|"};
  for (const auto& c : cases) {
    for (const std::wstring& prefix : prefixes) {
      // A start value that occurs nowhere in the table, so a call that returns true without
      // storing a type is noticed.
      VARTYPE type = 0xFFFF;
      const std::wstring name = prefix + c.local;
      EXPECT_TRUE(kxcmn::xmlTypeToVartype(name.c_str(), &type)) << name;
      EXPECT_EQ(type, c.type) << name;
    }
  }
}

TEST(XmlTypeNameTest, UnknownNamesLeaveTheTypeAlone) {
  // Names are matched with regard to case, so "Int" and "unsignedbyte" are unknown. "int|" has an
  // empty local name after its last bar. ArrayOfUnsignedByte is missing from the known names
  // because byte arrays go by base64Binary.
  const wchar_t* unknown[] = {L"anyType",      L"xsd:anyType", L"http://www.w3.org/2001/XMLSchema|anyType",
                              L"Int",          L"INT",         L"ArrayOfUnsignedByte",
                              L"int|",         L"",            L"unsignedbyte"};
  for (const wchar_t* name : unknown) {
    // A marker that must survive: a failed lookup may not touch the caller's variable.
    VARTYPE type = 0x1234;
    EXPECT_FALSE(kxcmn::xmlTypeToVartype(name, &type)) << name;
    EXPECT_EQ(type, 0x1234) << name;
  }
  // With both pointers null the call must report failure and not write through the second one.
  EXPECT_FALSE(kxcmn::xmlTypeToVartype(nullptr, nullptr));
}

// ---------------------------------------------------------------- writing

TEST(XmlWriteTest, IntegersAndBooleans) {
  // The type is compared as well as the text, because the same digits may belong to several types.
  const auto check = [](VARIANT& v, const wchar_t* type, const wchar_t* value) {
    const XmlText xml = toXml(v);
    EXPECT_EQ(xml.type, type) << value;
    EXPECT_EQ(xml.value, value);
  };
  Var v;
  kxcmn::setI2(&v, -32768);
  check(v, L"xsd:short", L"-32768");
  kxcmn::setI4(&v, 2147483647);
  check(v, L"xsd:int", L"2147483647");
  // Written as a subtraction because 2147483648 does not fit an int, so the literal with a minus
  // sign would have a wider type.
  kxcmn::setI4(&v, -2147483647 - 1);
  check(v, L"xsd:int", L"-2147483648");
  // The type is set by hand here, as for the other cases that assign vt directly. That is fine as
  // long as the old value is a plain number; a string or array would have to be cleared first.
  v.vt = VT_INT;
  v.intVal = -7;
  check(v, L"xsd:int", L"-7");
  kxcmn::setI1(&v, -128);
  check(v, L"xsd:byte", L"-128");
  kxcmn::setUI1(&v, 255);
  check(v, L"xsd:unsignedByte", L"255");
  kxcmn::setUI2(&v, 65535);
  check(v, L"xsd:unsignedShort", L"65535");
  kxcmn::setUI4(&v, 4294967295u);
  check(v, L"xsd:unsignedInt", L"4294967295");
  v.vt = VT_UINT;
  v.uintVal = 4000000000u;
  check(v, L"xsd:unsignedInt", L"4000000000");
  // The two ends of the 64-bit range. Formatting through a double would fail here, since a double
  // has just 53 bits of precision.
  kxcmn::setI8(&v, std::numeric_limits<LONGLONG>::min());
  check(v, L"xsd:long", L"-9223372036854775808");
  kxcmn::setUI8(&v, std::numeric_limits<ULONGLONG>::max());
  check(v, L"xsd:unsignedLong", L"18446744073709551615");
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  check(v, L"xsd:boolean", L"true");
  v.boolVal = 1;  // any non-zero value is true
  check(v, L"xsd:boolean", L"true");
  v.boolVal = VARIANT_FALSE;
  check(v, L"xsd:boolean", L"false");
}

TEST(XmlWriteTest, FloatsAndDoublesCarryEnoughDigitsToReadBack) {
  const struct {
    // Float cases are kept as double too. Each float value has an exact double, so the cast back
    // to FLOAT below restores the same bits, and 0.1f stays distinct from 0.1.
    double value;
    bool isFloat;
    const wchar_t* expected;
  } cases[] = {
      // The shortest texts that name the nearest float or double, as 9 and 17
      // significant digits.
      {0.1f, true, L"0.100000001"},
      {1.5f, true, L"1.5"},
      {FLT_MAX, true, L"3.40282347e+38"},
      {16777216.0f, true, L"16777216"},
      {0.1, false, L"0.10000000000000001"},
      {1.0 / 3.0, false, L"0.33333333333333331"},
      {0.25, false, L"0.25"},
      {-2.5e-300, false, L"-2.5e-300"},
      {DBL_MIN, false, L"2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), false, L"4.9406564584124654e-324"},
      {123456.789, false, L"123456.789"},
      {1e21, false, L"1e+21"},
      {DBL_MAX, false, L"1.7976931348623157e+308"},
      // XML Schema's special values.
      {HUGE_VAL, false, L"INF"},
      {-HUGE_VAL, false, L"-INF"},
      {std::nan(""), false, L"NaN"},
      {HUGE_VAL, true, L"INF"},
      {-HUGE_VAL, true, L"-INF"},
      {std::nan(""), true, L"NaN"},
  };
  for (const auto& c : cases) {
    Var v;
    if (c.isFloat) {
      v.vt = VT_R4;
      v.fltVal = static_cast<FLOAT>(c.value);
    } else {
      kxcmn::setR8(&v, c.value);
    }
    const XmlText xml = toXml(v);
    EXPECT_EQ(xml.type, c.isFloat ? L"xsd:float" : L"xsd:double");
    EXPECT_EQ(xml.value, c.expected);
    // The special values are left out of the reading check because NaN compares unequal to
    // everything, itself included.
    if (std::isfinite(c.value)) {
      // The C library reads the text back to the same value.
      if (c.isFloat)
        EXPECT_EQ(std::wcstof(xml.value.c_str(), nullptr), v.fltVal) << c.expected;
      else
        EXPECT_EQ(std::wcstod(xml.value.c_str(), nullptr), v.dblVal) << c.expected;
    }
  }
}

TEST(XmlWriteTest, CurrencyAsDecimalWithFourDecimalsOrNone) {
  // The amount is a whole number of ten-thousandths. 15000 is 1.5 and is written with four
  // decimals, "1.5000"; 30000 divides evenly by 10000 and becomes "3". The smallest amount is a
  // case of its own, because its magnitude, 9223372036854775808, does not fit a signed 64-bit
  // integer and cannot simply be negated.
  const struct {
    LONGLONG amount;  // ten-thousandths
    const wchar_t* expected;
  } cases[] = {
      {15000, L"1.5000"},       {30000, L"3"},     {-2500, L"-0.2500"},
      {-15000, L"-1.5000"},     {-30000, L"-3"},   {1, L"0.0001"},
      {0, L"0"},                {-1, L"-0.0001"},
      {std::numeric_limits<LONGLONG>::max(), L"922337203685477.5807"},
      {std::numeric_limits<LONGLONG>::min(), L"-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    Var v;
    v.vt = VT_CY;
    v.cyVal.int64 = c.amount;
    const XmlText xml = toXml(v);
    EXPECT_EQ(xml.type, L"xsd:decimal");
    EXPECT_EQ(xml.value, c.expected);
  }
}

TEST(XmlWriteTest, DateTimeIsLocalTimeWithOffsetAndMilliseconds) {
  // Fixes the zone for this test; the expected offsets below would otherwise depend on the
  // machine.
  BerlinTime berlin;
  Var v;
  v.vt = VT_DATE;
  v.date = oleDate(k8Feb2010, 11, 20, 30, 500);
  XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"xsd:dateTime");
  EXPECT_EQ(xml.value, L"2010-02-08T11:20:30.500+01:00");
  // The offset belongs to the written date and not to the day the test runs, so a July date gets
  // +02:00 whatever the season.
  v.date = oleDate(k1Jul2010, 12, 0, 0, 250);  // summer time
  EXPECT_EQ(toXml(v).value, L"2010-07-01T12:00:00.250+02:00");
}

TEST(XmlWriteTest, StringsAreEscaped) {
  Var v;
  kxcmn::setBSTR(&v, L"a<b&c>\"d\"");
  XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"xsd:string");
  EXPECT_EQ(xml.value, L"a&lt;b&amp;c&gt;&quot;d&quot;");
  // A vertical tab may not appear in XML 1.0 at all, not even as a character reference, so it is
  // written as _x, four hexadecimal digits and _. The reader turns this form back into the
  // character.
  kxcmn::setBSTR(&v, L"tab\x0B");
  EXPECT_EQ(toXml(v).value, L"tab_x000b_");
  // The string has to be freed before bstrVal is overwritten with null by hand, or nothing would
  // point to it any more. A null BSTR is then written like an empty string.
  KXCmnVariant::variantClear(&v);
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  EXPECT_EQ(toXml(v).value, L"");
}

TEST(XmlWriteTest, OtherTypesAreWrittenAsStrings) {
  // The fresh Var is VT_EMPTY. toXMLText gives it the type xsd:string and an empty text, while
  // vartypeToXMLType on its own answers xsd:anyType for the same type.
  Var v;
  const XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"xsd:string");
  EXPECT_EQ(xml.value, L"");
}

TEST(XmlWriteTest, ArraysAsTypedElementsInIndexOrder) {
  BerlinTime berlin;
  Var v;
  // Each element's tag is the local type name without a prefix, and the tags stand side by side
  // without white space between them.
  setArray<LONG>(v, VT_I4, {1, 2, 3});
  XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"ArrayOfInt");
  EXPECT_EQ(xml.value, L"<int>1</int><int>2</int><int>3</int>");

  // Takes v by reference, so each call sees the array that the setArray just before it has stored.
  const auto check = [&v](const wchar_t* type, const wchar_t* value) {
    const XmlText written = toXml(v);
    EXPECT_EQ(written.type, type);
    EXPECT_EQ(written.value, value);
  };
  setArray<SHORT>(v, VT_I2, {-5, 7});
  check(L"ArrayOfShort", L"<short>-5</short><short>7</short>");
  setArray<FLOAT>(v, VT_R4, {0.5f, 0.1f});
  check(L"ArrayOfFloat", L"<float>0.5</float><float>0.100000001</float>");
  setArray<DOUBLE>(v, VT_R8, {0.25, 0.1});
  check(L"ArrayOfDouble", L"<double>0.25</double><double>0.10000000000000001</double>");
  // Array elements keep their four decimals even for whole amounts: 30000 is "3.0000" here but "3"
  // as a single value. Both forms read back to the same amount.
  setArray<CY>(v, VT_CY, {CY{.int64 = 15000}, CY{.int64 = 30000}, CY{.int64 = -2500}});
  check(L"ArrayOfDecimal", L"<decimal>1.5000</decimal><decimal>3.0000</decimal><decimal>-0.2500</decimal>");
  setArray<DATE>(v, VT_DATE, {oleDate(k8Feb2010, 11, 20, 30, 500)});
  check(L"ArrayOfDateTime", L"<dateTime>2010-02-08T11:20:30.500+01:00</dateTime>");
  setStringArray(v, {L"a<b", L""});
  check(L"ArrayOfString", L"<string>a&lt;b</string><string></string>");
  setArray<VARIANT_BOOL>(v, VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE});
  check(L"ArrayOfBoolean", L"<boolean>true</boolean><boolean>false</boolean>");
  setArray<CHAR>(v, VT_I1, {-1, 127});
  check(L"ArrayOfByte", L"<byte>-1</byte><byte>127</byte>");
  setArray<USHORT>(v, VT_UI2, {65535});
  check(L"ArrayOfUnsignedShort", L"<unsignedShort>65535</unsignedShort>");
  setArray<ULONG>(v, VT_UI4, {4294967295u});
  check(L"ArrayOfUnsignedInt", L"<unsignedInt>4294967295</unsignedInt>");
  setArray<LONGLONG>(v, VT_I8, {std::numeric_limits<LONGLONG>::min()});
  check(L"ArrayOfLong", L"<long>-9223372036854775808</long>");
  setArray<ULONGLONG>(v, VT_UI8, {std::numeric_limits<ULONGLONG>::max()});
  check(L"ArrayOfUnsignedLong", L"<unsignedLong>18446744073709551615</unsignedLong>");
  // The lower bound does not matter: lower to upper bound in order.
  setArray<LONG>(v, VT_I4, {8, 9}, 5);
  check(L"ArrayOfInt", L"<int>8</int><int>9</int>");
  // An empty array keeps its type name and has an empty text, so the reader can still tell what
  // kind of array it is.
  setArray<LONG>(v, VT_I4, {});
  check(L"ArrayOfInt", L"");
}

TEST(XmlWriteTest, VariantArrayElementsCarryTheirOwnType) {
  Var v;
  SAFEARRAYBOUND bound{3, 0};
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  VARIANT* elements = nullptr;
  // The elements are filled in place. SafeArrayCreate delivers them zeroed, which is VT_EMPTY, so
  // the setters can clear them before storing. The string and the nested array then belong to the
  // outer array and are freed with it.
  ASSERT_EQ(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&elements)), S_OK);
  kxcmn::setI4(&elements[0], 7);
  kxcmn::setBSTR(&elements[1], L"x&y");
  elements[2].vt = VT_ARRAY | VT_UI1;
  elements[2].parray = makeArray<BYTE>(VT_UI1, {0xFF});
  // Has to come before v is cleared, since an array that is still locked cannot be destroyed.
  SafeArrayUnaccessData(v.parray);
  const XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"ArrayOfAnyType");
  // The elements share the tag anyType and differ in the xsi:type attribute, which names the type
  // of each one. The single byte 0xFF splits into 111111 and 11 filled up to 110000, which are 63
  // and 48, '/' and 'w', followed by two padding characters.
  EXPECT_EQ(xml.value,
            L"<anyType xsi:type=\"xsd:int\">7</anyType>"
            L"<anyType xsi:type=\"xsd:string\">x&amp;y</anyType>"
            L"<anyType xsi:type=\"xsd:base64Binary\">/w==</anyType>");
}

TEST(XmlWriteTest, ByteArraysAsBase64AndUnwritableArraysEmpty) {
  Var v;
  // The first three bytes split into the 6-bit groups 62, 63, 62, 63 and give "+/+/", the two
  // characters of the alphabet that are neither letters nor digits. The last zero byte stands
  // alone and becomes "AA==".
  setArray<BYTE>(v, VT_UI1, {0xFB, 0xFF, 0xBF, 0x00});
  XmlText xml = toXml(v);
  EXPECT_EQ(xml.type, L"xsd:base64Binary");
  EXPECT_EQ(xml.value, L"+/+/AA==");

  // Error codes have no written form as array elements, so the result is the general type name and
  // no text.
  setArray<SCODE>(v, VT_ERROR, {1});
  xml = toXml(v);
  EXPECT_EQ(xml.type, L"xsd:anyType");
  EXPECT_EQ(xml.value, L"");

  KXCmnVariant::variantClear(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = nullptr;  // bounds and data cannot be had
  xml = toXml(v);
  EXPECT_EQ(xml.type, L"ArrayOfInt");
  EXPECT_EQ(xml.value, L"");
  // Drops the hand-made array type, so that the destructor finds a plain empty value.
  v.vt = VT_EMPTY;
}

TEST(XmlWriteTest, NumbersIgnoreTheProcessLocale) {
  GermanProcessLocale german;
  if (!german.active()) GTEST_SKIP() << "no German locale available";
  // Proves that the comma is really in force. Without this check the test could pass in a locale
  // with a decimal point and show nothing.
  ASSERT_EQ(std::wcstod(L"2,75", nullptr), 2.75);  // the C library does read commas now
  Var v;
  kxcmn::setR8(&v, 1.5);
  EXPECT_EQ(toXml(v).value, L"1.5");
  setArray<FLOAT>(v, VT_R4, {0.25f});
  EXPECT_EQ(toXml(v).value, L"<float>0.25</float>");
  // The reading direction under the same locale: the C library's own wcstod would stop at the
  // point here and yield 2.
  auto record = simple(std::wstring(kXsd) + L"double", L"2.75");
  ASSERT_TRUE(kxcmn::fromXMLValue(&v, *record));
  EXPECT_EQ(v.dblVal, 2.75);
}

// ---------------------------------------------------------------- reading

class XmlReadTest : public ::testing::Test {
 protected:
  // Reads a simple value of the XML Schema type into m_value.
  BOOL read(const wchar_t* local, const wchar_t* value) {
    // Every call works on the same m_value, so a test also shows that a new result replaces the
    // old one, whatever type was held before.
    auto record = simple(std::wstring(kXsd) + local, value);
    return kxcmn::fromXMLValue(&m_value, *record);
  }
  Var m_value;
};

TEST_F(XmlReadTest, NamespaceMustBeXmlDaOrXmlSchema) {
  // Reading checks the namespace, unlike xmlTypeToVartype. The XML-DA one is accepted with or
  // without its final slash. A name without a bar has no namespace and is refused, as is an empty
  // one.
  const struct {
    std::wstring typeName;
    BOOL result;
  } cases[] = {
      {std::wstring(kXmlDa) + L"int", TRUE},
      {L"http://opcfoundation.org/webservices/XMLDA/1.0|int", TRUE},  // without the final '/'
      {std::wstring(kXsd) + L"int", TRUE},
      {L"urn:other|int", FALSE},
      {L"http://www.w3.org/1999/XMLSchema|int", FALSE},
      {L"int", FALSE},
      {L"|int", FALSE},
  };
  for (const auto& c : cases) {
    // Puts an owning value in place before each case. After a refusal m_value must be VT_EMPTY, so
    // a caller cannot mistake the old string for the new result.
    kxcmn::setBSTR(&m_value, L"left over");
    auto record = simple(c.typeName, L"42");
    EXPECT_EQ(kxcmn::fromXMLValue(&m_value, *record), c.result) << c.typeName;
    if (c.result) {
      EXPECT_EQ(m_value.vt, VT_I4);
      EXPECT_EQ(m_value.lVal, 42);
    } else {
      EXPECT_EQ(m_value.vt, VT_EMPTY) << c.typeName;
    }
  }
}

TEST_F(XmlReadTest, IntegersWithTheirRanges) {
  const struct {
    const wchar_t* local;
    const wchar_t* value;
    BOOL result;
    VARTYPE type;
    // unsignedLong's largest value appears as -1 because the check below reads it through the
    // signed member: the same 64 bits.
    LONGLONG expected;  // the value as its type holds it
  } cases[] = {
      {L"int", L"42", TRUE, VT_I4, 42},
      {L"int", L"2147483647", TRUE, VT_I4, 2147483647},
      {L"int", L"-2147483648", TRUE, VT_I4, -2147483648LL},
      {L"int", L"2147483648", FALSE, 0, 0},  // beyond 32 bits although C's long is 64-bit
      {L"int", L"-2147483649", FALSE, 0, 0},
      {L"int", L"99999999999999999999999", FALSE, 0, 0},
      {L"int", L" +17", TRUE, VT_I4, 17},
      {L"short", L"-32768", TRUE, VT_I2, -32768},
      {L"short", L"40000", TRUE, VT_I2, 40000 - 65536},  // the low 16 bits
      {L"short", L"3000000000", FALSE, 0, 0},
      {L"byte", L"300", TRUE, VT_I1, 44},  // the low byte
      {L"byte", L"-1", TRUE, VT_I1, -1},
      {L"unsignedByte", L"255", TRUE, VT_UI1, 255},
      {L"unsignedByte", L"256", TRUE, VT_UI1, 0},
      {L"unsignedShort", L"65535", TRUE, VT_UI2, 65535},
      {L"unsignedInt", L"4294967295", TRUE, VT_UI4, 4294967295LL},
      {L"unsignedInt", L"4294967296", FALSE, 0, 0},
      {L"unsignedInt", L"-1", FALSE, 0, 0},  // no negative unsigned values
      {L"unsignedInt", L"-0", TRUE, VT_UI4, 0},
      {L"long", L"9223372036854775807", TRUE, VT_I8, std::numeric_limits<LONGLONG>::max()},
      {L"long", L"-9223372036854775808", TRUE, VT_I8, std::numeric_limits<LONGLONG>::min()},
      {L"long", L"9223372036854775808", FALSE, 0, 0},
      {L"unsignedLong", L"18446744073709551615", TRUE, VT_UI8, -1},
      {L"unsignedLong", L"18446744073709551616", FALSE, 0, 0},
      {L"unsignedLong", L"-5", FALSE, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.local, c.value), c.result) << c.local << " " << c.value;
    EXPECT_EQ(m_value.vt, c.result ? c.type : VARTYPE{VT_EMPTY}) << c.local << " " << c.value;
    if (!c.result) continue;
    LONGLONG held = 0;
    // The member has to match the type, so that narrow values are widened with the right sign: the
    // same byte 0xFF is -1 through cVal and 255 through bVal.
    switch (m_value.vt) {
      case VT_I1: held = m_value.cVal; break;
      case VT_UI1: held = m_value.bVal; break;
      case VT_I2: held = m_value.iVal; break;
      case VT_UI2: held = m_value.uiVal; break;
      case VT_I4: held = m_value.lVal; break;
      case VT_UI4: held = m_value.ulVal; break;
      default: held = m_value.llVal; break;
    }
    EXPECT_EQ(held, c.expected) << c.local << " " << c.value;
  }
}

TEST_F(XmlReadTest, FloatsAndDoubles) {
  ASSERT_TRUE(read(L"double", L"0.10000000000000001"));
  EXPECT_EQ(m_value.vt, VT_R8);
  EXPECT_EQ(m_value.dblVal, 0.1);
  ASSERT_TRUE(read(L"double", L"-1.5E3"));
  EXPECT_EQ(m_value.dblVal, -1500.0);
  // INF, -INF and NaN are XML Schema's spellings and the ones the writer produces.
  ASSERT_TRUE(read(L"double", L"INF"));
  EXPECT_EQ(m_value.dblVal, HUGE_VAL);
  ASSERT_TRUE(read(L"double", L"-INF"));
  EXPECT_EQ(m_value.dblVal, -HUGE_VAL);
  ASSERT_TRUE(read(L"double", L"NaN"));
  EXPECT_TRUE(std::isnan(m_value.dblVal));
  // A double that overflows is an error and not infinity; infinity comes only from the literal
  // words.
  EXPECT_FALSE(read(L"double", L"1e400"));  // out of range
  EXPECT_EQ(m_value.vt, VT_EMPTY);
  EXPECT_FALSE(read(L"double", L"-1e-400"));  // too small for anything but zero
  EXPECT_EQ(m_value.vt, VT_EMPTY);
  // Subnormal doubles are values like any other, and the writer sends them.
  ASSERT_TRUE(read(L"double", L"4.9406564584124654e-324"));
  // The C library may report a range error for subnormal results as well as for true overflow or
  // underflow, so that report alone must not make the read fail.
  EXPECT_EQ(m_value.dblVal, std::numeric_limits<double>::denorm_min());
  ASSERT_TRUE(read(L"double", L"-2.2250738585072009e-308"));
  // The neighbour of DBL_MIN towards zero, that is the largest subnormal, here with a minus sign.
  EXPECT_EQ(m_value.dblVal, -std::nextafter(DBL_MIN, 0.0));

  ASSERT_TRUE(read(L"float", L"0.100000001"));
  EXPECT_EQ(m_value.vt, VT_R4);
  EXPECT_EQ(m_value.fltVal, 0.1f);
  ASSERT_TRUE(read(L"float", L"3.40282347e+38"));
  EXPECT_EQ(m_value.fltVal, FLT_MAX);
  // Beyond the float range but within the double's: the float is infinite.
  ASSERT_TRUE(read(L"float", L"1e39"));
  EXPECT_EQ(m_value.fltVal, HUGE_VALF);
  ASSERT_TRUE(read(L"float", L"-1e39"));
  EXPECT_EQ(m_value.fltVal, -HUGE_VALF);
}

TEST_F(XmlReadTest, DecimalsBecomeCurrency) {
  const struct {
    // Digits after the fourth decimal are dropped, not rounded: 2.123456 gives 21234 and 0.00019
    // gives 1. "-0.25" checks that the sign survives an integer part of zero. The long texts check
    // that neither leading zeros nor many decimals count as overflow. 18446744073709551616 is 2 to
    // the power of 64 and would wrap to 0 in unsigned 64-bit arithmetic, hence a case of its own.
    const wchar_t* value;
    BOOL result;
    LONGLONG amount;
  } cases[] = {
      {L"1.5", TRUE, 15000},
      {L"2.123456", TRUE, 21234},  // cut to four decimals
      {L"-1.5", TRUE, -15000},
      {L"-0.25", TRUE, -2500},
      {L"3", TRUE, 30000},
      {L"+3.", TRUE, 30000},
      {L".5", TRUE, 5000},
      {L"0.00019", TRUE, 1},
      {L"1.000000000000000000000000000001", TRUE, 10000},
      {L"000000000000000000000000000001", TRUE, 10000},
      {L"922337203685477.5807", TRUE, std::numeric_limits<LONGLONG>::max()},
      {L"-922337203685477.5808", TRUE, std::numeric_limits<LONGLONG>::min()},
      // Amounts beyond the currency's 64 bits.
      {L"922337203685477.5808", FALSE, 0},
      {L"-922337203685477.5809", FALSE, 0},
      {L"922337203685478", FALSE, 0},
      {L"18446744073709551616", FALSE, 0},
      {L"99999999999999999999999999999999", FALSE, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(L"decimal", c.value), c.result) << c.value;
    if (c.result) {
      EXPECT_EQ(m_value.vt, VT_CY) << c.value;
      EXPECT_EQ(m_value.cyVal.int64, c.amount) << c.value;
    } else {
      EXPECT_EQ(m_value.vt, VT_EMPTY) << c.value;
    }
  }
}

TEST_F(XmlReadTest, BooleansInAnyCase) {
  const struct {
    const wchar_t* value;
    BOOL result;
    // Without meaning in the cases that fail; the check below reads it only for accepted texts.
    VARIANT_BOOL expected;
  } cases[] = {
      {L"true", TRUE, VARIANT_TRUE}, {L"TRUE", TRUE, VARIANT_TRUE}, {L"tRuE", TRUE, VARIANT_TRUE},
      {L"1", TRUE, VARIANT_TRUE},    {L"false", TRUE, VARIANT_FALSE}, {L"False", TRUE, VARIANT_FALSE},
      {L"0", TRUE, VARIANT_FALSE},   {L"yes", FALSE, 0},               {L"", FALSE, 0},
      {L"2", FALSE, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(L"boolean", c.value), c.result) << c.value;
    EXPECT_EQ(m_value.vt, c.result ? VT_BOOL : VT_EMPTY) << c.value;
    if (c.result) {
      EXPECT_EQ(m_value.boolVal, c.expected) << c.value;
    }
  }
}

TEST_F(XmlReadTest, StringsDecodeCharacterEscapes) {
  ASSERT_TRUE(read(L"string", L"a_x0041_b_x000c_"));
  EXPECT_EQ(m_value.vt, VT_BSTR);
  // _x0041_ is the letter A and _x000c_ a form feed. The second escape is in lower case, the way
  // the writer produces it.
  EXPECT_EQ(text(m_value.bstrVal), L"aAb\x0C");
  ASSERT_TRUE(read(L"string", L"_xZZZZ_ & <"));  // entities were decoded by the parser
  // Something that merely resembles an escape is kept as it is, because ZZZZ is not a hexadecimal
  // number. The ampersand and the angle bracket must not be decoded a second time either.
  EXPECT_EQ(text(m_value.bstrVal), L"_xZZZZ_ & <");
  ASSERT_TRUE(read(L"QName", L"opc:Item"));
  EXPECT_EQ(m_value.vt, VT_BSTR);
  EXPECT_EQ(text(m_value.bstrVal), L"opc:Item");
  ASSERT_TRUE(read(L"string", L""));
  // An empty text is a string without characters and not a missing value, so the type has to be
  // VT_BSTR. SysStringLen gives 0 for a null BSTR too, so the length check accepts both forms.
  EXPECT_EQ(m_value.vt, VT_BSTR);
  EXPECT_EQ(SysStringLen(m_value.bstrVal), 0u);
}

TEST_F(XmlReadTest, DateTimesWithOffsetsAndMilliseconds) {
  BerlinTime berlin;
  const DATE local = oleDate(k8Feb2010, 11, 20, 30, 500);
  // The three texts name one instant: 11:50:30.5 less 1:30 and 05:20:30.5 plus 5:00 are both
  // 10:20:30.5 UTC, which is 11:20:30.5 in Berlin in winter.
  const wchar_t* sameInstant[] = {L"2010-02-08T10:20:30.5Z", L"2010-02-08T11:50:30.500+01:30",
                                  L"2010-02-08T05:20:30.500-05:00"};
  for (const wchar_t* value : sameInstant) {
    ASSERT_TRUE(read(L"dateTime", value)) << value;
    EXPECT_EQ(m_value.vt, VT_DATE);
    // The tolerance is a tenth of a millisecond expressed in days. It absorbs the rounding of the
    // day fraction but would show a lost half second or a wrong offset.
    EXPECT_NEAR(m_value.date, local, 0.0001 / 86400) << value;
  }
  // The date and the time must be joined by a T; a blank in its place is refused.
  EXPECT_FALSE(read(L"dateTime", L"2010-02-08 10:20:30Z"));
  EXPECT_EQ(m_value.vt, VT_EMPTY);
}

TEST_F(XmlReadTest, Base64BinaryBecomesBytes) {
  ASSERT_TRUE(read(L"base64Binary", L"AQID"));
  EXPECT_EQ(m_value.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(arrayValues<BYTE>(m_value), (std::vector<BYTE>{1, 2, 3}));
  // Not base64: still TRUE, with an empty value.
  EXPECT_TRUE(read(L"base64Binary", L"AQ ID"));
  // A caller therefore has to look at the type as well as the return value to learn whether bytes
  // arrived.
  EXPECT_EQ(m_value.vt, VT_EMPTY);
}

TEST_F(XmlReadTest, TypesWithoutReadingRuleFail) {
  // ArrayOfInt is a known name, but it needs an array record with children; as a simple value it
  // has no reading. "any" fails too, although xmlTypeToVartype accepts it.
  const wchar_t* locals[] = {L"anyType", L"any", L"Int", L"ArrayOfInt", L"gYear"};
  for (const wchar_t* local : locals) {
    EXPECT_FALSE(read(local, L"1")) << local;
    EXPECT_EQ(m_value.vt, VT_EMPTY) << local;
  }
}

TEST_F(XmlReadTest, ArrayOfEveryElementType) {
  BerlinTime berlin;
  const struct {
    const wchar_t* arrayName;
    const wchar_t* childName;
    const wchar_t* childText;
    VARTYPE type;
  } cases[] = {
      {L"ArrayOfBoolean", L"boolean", L"true", VT_BOOL},
      {L"ArrayOfByte", L"byte", L"-3", VT_I1},
      {L"ArrayOfShort", L"short", L"-300", VT_I2},
      {L"ArrayOfUnsignedShort", L"unsignedShort", L"65535", VT_UI2},
      {L"ArrayOfInt", L"int", L"-70000", VT_I4},
      {L"ArrayOfUnsignedInt", L"unsignedInt", L"4000000000", VT_UI4},
      {L"ArrayOfLong", L"long", L"-5000000000", VT_I8},
      {L"ArrayOfUnsignedLong", L"unsignedLong", L"10000000000000000000", VT_UI8},
      {L"ArrayOfFloat", L"float", L"0.5", VT_R4},
      {L"ArrayOfDouble", L"double", L"0.25", VT_R8},
      {L"ArrayOfDecimal", L"decimal", L"1.5", VT_CY},
      {L"ArrayOfDateTime", L"dateTime", L"2010-02-08T10:20:30.5Z", VT_DATE},
      {L"ArrayOfString", L"string", L"x_x0041_", VT_BSTR},
  };
  for (const auto& c : cases) {
    auto record = array(std::wstring(kXmlDa) + c.arrayName);
    add(*record, simple(std::wstring(kXmlDa) + c.childName, c.childText));
    add(*record, simple(std::wstring(kXmlDa) + c.childName, c.childText));
    ASSERT_TRUE(kxcmn::fromXMLValue(&m_value, *record)) << c.arrayName;
    ASSERT_EQ(m_value.vt, VT_ARRAY | c.type) << c.arrayName;
    // Starts at -1, which is neither of the expected bounds, so a bound that was not delivered
    // does not pass unnoticed.
    LONG lower = -1;
    LONG upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(m_value.parray, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(m_value.parray, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 1);
    // Each element as the simple value of its type reads.
    Var single;
    auto expected = simple(std::wstring(kXmlDa) + c.childName, c.childText);
    // Taking the single read as the expected value ties both paths together: an array element must
    // go through the same conversion, including escapes and time zone, as a value on its own.
    ASSERT_TRUE(kxcmn::fromXMLValue(&single, *expected));
    for (LONG i = 0; i <= 1; ++i) {
      Var element;
      // The type is set before the element is fetched. SafeArrayGetElement fills in just the
      // value, and the destructor needs the type to free the BSTR copy it may contain.
      element.vt = c.type;
      ASSERT_EQ(SafeArrayGetElement(m_value.parray, &i, &element.llVal), S_OK);
      // The two strings are separate allocations, so sameValue would compare their pointers; their
      // texts are compared instead.
      if (c.type == VT_BSTR)
        EXPECT_EQ(text(element.bstrVal), text(single.bstrVal));
      else
        EXPECT_TRUE(sameValue(element, single)) << c.arrayName;
    }
  }
}

TEST_F(XmlReadTest, ArrayOfIntAndEmptyArray) {
  auto record = array(std::wstring(kXmlDa) + L"ArrayOfInt");
  for (const wchar_t* n : {L"1", L"2", L"3"}) add(*record, simple(std::wstring(kXmlDa) + L"int", n));
  ASSERT_TRUE(kxcmn::fromXMLValue(&m_value, *record));
  EXPECT_EQ(m_value.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(arrayValues<LONG>(m_value), (std::vector<LONG>{1, 2, 3}));

  // The element type comes from the array's name and not from its children, so an array without
  // children is still a typed array with no elements.
  auto empty = array(std::wstring(kXmlDa) + L"ArrayOfDouble");
  ASSERT_TRUE(kxcmn::fromXMLValue(&m_value, *empty));
  EXPECT_EQ(m_value.vt, VT_ARRAY | VT_R8);
  EXPECT_TRUE(arrayValues<DOUBLE>(m_value).empty());
}

TEST_F(XmlReadTest, ArrayChildOfWrongTypeOrFailingClearsEverything) {
  auto wrongType = array(std::wstring(kXmlDa) + L"ArrayOfInt");
  add(*wrongType, simple(std::wstring(kXmlDa) + L"int", L"1"));
  // The value 2 would fit an int, but children are not converted: a child whose type differs from
  // the array's element type makes the whole array fail.
  add(*wrongType, simple(std::wstring(kXmlDa) + L"short", L"2"));
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *wrongType));
  EXPECT_EQ(m_value.vt, VT_EMPTY);

  auto failing = array(std::wstring(kXmlDa) + L"ArrayOfString");
  // The first child is read before the second one fails. No partly filled array may come back, and
  // the string already stored has to be released.
  add(*failing, simple(std::wstring(kXmlDa) + L"string", L"kept?"));
  add(*failing, simple(L"urn:other|string", L"x"));
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *failing));
  EXPECT_EQ(m_value.vt, VT_EMPTY);

  auto unknown = array(std::wstring(kXmlDa) + L"ArrayOfUnsignedByte");
  add(*unknown, simple(std::wstring(kXmlDa) + L"unsignedByte", L"1"));
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *unknown));
  EXPECT_EQ(m_value.vt, VT_EMPTY);

  // The namespace rule applies to the array's own name too, even without any children to check.
  auto foreign = array(L"urn:other|ArrayOfInt");
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *foreign));
}

TEST_F(XmlReadTest, ArrayOfAnyTypeHoldsEachChildsOwnType) {
  auto record = array(std::wstring(kXmlDa) + L"ArrayOfAnyType");
  add(*record, simple(std::wstring(kXsd) + L"int", L"5"));
  add(*record, simple(std::wstring(kXsd) + L"string", L"five"));
  // The inner array gets its child before it is moved into the outer record, because the
  // unique_ptr named nested is empty afterwards.
  auto nested = array(std::wstring(kXmlDa) + L"ArrayOfShort");
  add(*nested, simple(std::wstring(kXmlDa) + L"short", L"-1"));
  add(*record, std::move(nested));
  ASSERT_TRUE(kxcmn::fromXMLValue(&m_value, *record));
  ASSERT_EQ(m_value.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* elements = nullptr;
  ASSERT_EQ(SafeArrayAccessData(m_value.parray, reinterpret_cast<void**>(&elements)), S_OK);
  EXPECT_EQ(elements[0].vt, VT_I4);
  EXPECT_EQ(elements[0].lVal, 5);
  EXPECT_EQ(elements[1].vt, VT_BSTR);
  EXPECT_EQ(text(elements[1].bstrVal), L"five");
  EXPECT_EQ(elements[2].vt, VT_ARRAY | VT_I2);
  SafeArrayUnaccessData(m_value.parray);
  EXPECT_EQ(arrayValues<SHORT>(elements[2]), (std::vector<SHORT>{-1}));

  auto bad = array(std::wstring(kXmlDa) + L"ArrayOfAnyType");
  add(*bad, simple(std::wstring(kXsd) + L"int", L"5"));
  // 99999999999 does not fit 32 bits. One unreadable child fails the whole array, although VARIANT
  // elements could have left a single one empty.
  add(*bad, simple(std::wstring(kXsd) + L"int", L"99999999999"));
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *bad));
  EXPECT_EQ(m_value.vt, VT_EMPTY);
}

TEST_F(XmlReadTest, NestingDeeperThanAnyReplyNeedsIsRefused) {
  // Builds depth arrays inside one another with a single int in the innermost: nest(8) is eight
  // array levels and one value.
  const auto nest = [](int depth) {
    auto top = array(std::wstring(kXmlDa) + L"ArrayOfAnyType");
    KXCmnXmlValue* inner = top.get();
    for (int i = 1; i < depth; ++i) {
      auto next = array(std::wstring(kXmlDa) + L"ArrayOfAnyType");
      // Fetched before release(), after which the unique_ptr no longer knows the object. The
      // parent holds it then, and the raw pointer serves to attach the next level.
      KXCmnXmlValue* raw = next.get();
      inner->appendChild(next.release());
      inner = raw;
    }
    inner->appendChild(simple(std::wstring(kXsd) + L"int", L"1").release());
    return top;
  };
  // Only the two ends are fixed, eight levels pass and a thousand fail. The exact limit may move
  // between them without this test noticing.
  auto shallow = nest(8);
  EXPECT_TRUE(kxcmn::fromXMLValue(&m_value, *shallow));
  auto deep = nest(1000);
  EXPECT_FALSE(kxcmn::fromXMLValue(&m_value, *deep));
  EXPECT_EQ(m_value.vt, VT_EMPTY);
}

TEST_F(XmlReadTest, WrittenValuesReadBackTheSame) {
  BerlinTime berlin;
  // VT_INT and VT_UINT are not in the list because they are written like VT_I4 and VT_UI4 and
  // would come back as those. Arrays are missing as well: the loop below makes simple records from
  // names that start with "xsd:".
  std::vector<std::function<void(VARIANT&)>> values = {
      [](VARIANT& v) { kxcmn::setI2(&v, -12345); },
      [](VARIANT& v) { kxcmn::setI4(&v, -2147483647 - 1); },
      [](VARIANT& v) { kxcmn::setUI4(&v, 4294967295u); },
      [](VARIANT& v) { kxcmn::setI1(&v, -100); },
      [](VARIANT& v) { kxcmn::setUI1(&v, 200); },
      [](VARIANT& v) { kxcmn::setUI2(&v, 54321); },
      [](VARIANT& v) { kxcmn::setI8(&v, -1234567890123456789LL); },
      [](VARIANT& v) { kxcmn::setUI8(&v, 12345678901234567890ULL); },
      [](VARIANT& v) { kxcmn::setR8(&v, 0.1); },
      [](VARIANT& v) { kxcmn::setR8(&v, 1.0 / 3.0); },
      [](VARIANT& v) { kxcmn::setR8(&v, -DBL_MIN); },
      [](VARIANT& v) { kxcmn::setR8(&v, DBL_MAX); },
      [](VARIANT& v) { kxcmn::setR8(&v, -std::numeric_limits<double>::denorm_min()); },
      [](VARIANT& v) {
        v.vt = VT_R4;
        v.fltVal = 0.1f;
      },
      [](VARIANT& v) {
        v.vt = VT_R4;
        v.fltVal = 3.14159274f;
      },
      [](VARIANT& v) {
        v.vt = VT_R4;
        v.fltVal = FLT_MIN;
      },
      [](VARIANT& v) {
        v.vt = VT_CY;
        v.cyVal.int64 = -2500;
      },
      [](VARIANT& v) {
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
      },
      [](VARIANT& v) { kxcmn::setBSTR(&v, L"<a & b>"); },
      [](VARIANT& v) {
        v.vt = VT_DATE;
        v.date = oleDate(k1Jul2010, 23, 59, 58, 125);
      },
  };
  for (size_t i = 0; i < values.size(); ++i) {
    Var original;
    values[i](original);
    const XmlText xml = toXml(original);
    // The type name as the reply reader expands it; the text as the XML
    // parser gives it back (the escapes undone).
    std::wstring value = xml.value;
    // The ampersand must come last. If &amp;amp; were undone first, an original text such as
    // "&amp;lt;" written as "&amp;amp;lt;" would turn into the escape again and then into an angle
    // bracket.
    for (const auto& [escaped, plain] :
         {std::pair<std::wstring, std::wstring>{L"&lt;", L"<"}, {L"&gt;", L">"}, {L"&amp;", L"&"}}) {
      for (size_t at = value.find(escaped); at != std::wstring::npos; at = value.find(escaped, at))
        value.replace(at, escaped.size(), plain);
    }
    // substr(4) drops "xsd:", so xsd:int becomes the full name with namespace and bar that
    // fromXMLValue expects.
    auto record = simple(std::wstring(kXsd) + xml.type.substr(4), value.c_str());
    ASSERT_TRUE(kxcmn::fromXMLValue(&m_value, *record)) << "case " << i << ": " << xml.value;
    ASSERT_EQ(m_value.vt, original.vt) << "case " << i;
    // Strings are compared by text because the pointers differ. Dates get a tolerance of half a
    // millisecond, since the text carries whole milliseconds. Everything else has to agree bit for
    // bit, which is what the 9 and 17 digits of the writer are for.
    if (original.vt == VT_BSTR)
      EXPECT_EQ(text(m_value.bstrVal), text(original.bstrVal));
    else if (original.vt == VT_DATE)
      EXPECT_NEAR(m_value.date, original.date, 0.5 / 86400000) << "case " << i;
    else
      EXPECT_TRUE(sameValue(m_value, original)) << "case " << i << ": " << xml.value;
  }
}

// ---------------------------------------------------------------- datatype change

class ChangeDatatypeTest : public ::testing::Test {
 protected:
  Var m_source;
  Var m_destination;
  // Starts as a value that is neither S_OK nor one of the expected errors, so a call that forgets
  // to store its result is noticed.
  HRESULT m_error = 0x12345678;
};

TEST_F(ChangeDatatypeTest, SignedAndUnsignedPairsOverflowByOpcRules) {
  const struct {
    VARTYPE from;
    LONGLONG value;
    VARTYPE to;
    BOOL result;
    // The type found afterwards can differ from the one asked for: VT_INT is delivered as VT_I4
    // and VT_UINT as VT_UI4.
    VARTYPE resultType;
    LONGLONG expected;
  } cases[] = {
      {VT_I2, -1, VT_UI2, FALSE, 0, 0},
      {VT_I2, 32767, VT_UI2, TRUE, VT_UI2, 32767},
      {VT_UI2, 0x8000, VT_I2, FALSE, 0, 0},
      {VT_UI2, 0x7FFF, VT_I2, TRUE, VT_I2, 0x7FFF},
      {VT_UI1, 0x80, VT_I1, FALSE, 0, 0},
      {VT_UI1, 0x7F, VT_I1, TRUE, VT_I1, 0x7F},
      {VT_I1, -1, VT_UI1, FALSE, 0, 0},
      {VT_I1, 5, VT_UI1, TRUE, VT_UI1, 5},
      {VT_UI4, 0x80000000, VT_I4, FALSE, 0, 0},
      {VT_UINT, 0x7FFFFFFF, VT_I4, TRUE, VT_I4, 0x7FFFFFFF},
      {VT_UI4, 5, VT_INT, TRUE, VT_I4, 5},  // VT_I4 also when VT_INT was asked for
      {VT_I4, -1, VT_UI4, FALSE, 0, 0},
      {VT_INT, -1, VT_UINT, FALSE, 0, 0},
      {VT_INT, 7, VT_UINT, TRUE, VT_UI4, 7},
  };
  for (const auto& c : cases) {
    KXCmnVariant::variantClear(&m_source);
    m_source.vt = c.from;
    // Clears the full value area first, since the copy below writes four bytes. Four are enough
    // because no source type in the table is wider than 32 bits.
    m_source.llVal = 0;
    std::memcpy(&m_source.llVal, &c.value, 4);  // little-endian: the low bytes
    // A known value in the destination, so that the failing cases can show it was left alone. This
    // differs from fromXMLValue, which empties its result on failure.
    kxcmn::setI4(&m_destination, 99);
    m_error = 0x12345678;
    EXPECT_EQ(kxcmn::changeDatatype(&m_source, c.to, &m_destination, &m_error), c.result)
        << c.from << " " << c.value << " -> " << c.to;
    if (c.result) {
      EXPECT_EQ(m_error, S_OK);
      EXPECT_EQ(m_destination.vt, c.resultType);
      LONGLONG held = 0;
      switch (m_destination.vt) {
        case VT_I1: held = m_destination.cVal; break;
        case VT_UI1: held = m_destination.bVal; break;
        case VT_I2: held = m_destination.iVal; break;
        case VT_UI2: held = m_destination.uiVal; break;
        case VT_I4: held = m_destination.lVal; break;
        default: held = m_destination.ulVal; break;
      }
      EXPECT_EQ(held, c.expected);
    } else {
      EXPECT_EQ(m_error, DISP_E_OVERFLOW);
      EXPECT_EQ(m_destination.vt, VT_I4);  // unchanged
      EXPECT_EQ(m_destination.lVal, 99);
    }
  }
}

TEST_F(ChangeDatatypeTest, BooleanTextsAndDateTimeTexts) {
  BerlinTime berlin;
  m_source.vt = VT_BOOL;
  m_source.boolVal = VARIANT_TRUE;
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_BSTR, &m_destination, &m_error));
  EXPECT_EQ(m_destination.vt, VT_BSTR);
  // True becomes the number that VARIANT_TRUE holds, -1, and not a word. The value 1 in the next
  // step gives the same text, so what counts is being non-zero and not the stored bits.
  EXPECT_EQ(text(m_destination.bstrVal), L"-1");
  m_source.boolVal = 1;
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_BSTR, &m_destination, &m_error));
  EXPECT_EQ(text(m_destination.bstrVal), L"-1");
  m_source.boolVal = VARIANT_FALSE;
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_BSTR, &m_destination, &m_error));
  EXPECT_EQ(text(m_destination.bstrVal), L"0");

  // The text is read like an xsd:dateTime with its offset: 10:20:30.5 UTC is 11:20:30.5 in the
  // Berlin winter.
  kxcmn::setBSTR(&m_source, L"2010-02-08T10:20:30.5Z");
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_DATE, &m_destination, &m_error));
  EXPECT_EQ(m_destination.vt, VT_DATE);
  EXPECT_NEAR(m_destination.date, oleDate(k8Feb2010, 11, 20, 30, 500), 0.0001 / 86400);

  kxcmn::setBSTR(&m_source, L"no date at all");
  kxcmn::setI4(&m_destination, 3);
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_DATE, &m_destination, &m_error));
  EXPECT_TRUE(FAILED(m_error));
  EXPECT_EQ(m_destination.vt, VT_I4);
}

TEST_F(ChangeDatatypeTest, OtherPairsGoToTheSystemChange) {
  kxcmn::setI4(&m_source, 42);
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_R8, &m_destination, &m_error));
  EXPECT_EQ(m_destination.vt, VT_R8);
  EXPECT_EQ(m_destination.dblVal, 42.0);

  // 1e10 lies beyond the 32-bit range, whose upper end is 2147483647. The destination still holds
  // the VT_R8 from the step before.
  kxcmn::setR8(&m_source, 1e10);
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_I4, &m_destination, &m_error));
  EXPECT_EQ(m_error, DISP_E_OVERFLOW);
  EXPECT_EQ(m_destination.vt, VT_R8);  // unchanged

  // The LCID reaches the system change: a decimal comma in German.
  kxcmn::setR8(&m_source, 1.5);
  ASSERT_TRUE(kxcmn::changeDatatypeEx(&m_source, VT_BSTR, 1031, &m_destination, &m_error));
  EXPECT_EQ(text(m_destination.bstrVal), L"1,5");

  // In place: source and destination the same VARIANT.
  kxcmn::setI4(&m_source, 5);
  // The result has to be complete before the source is cleared, because here clearing the
  // destination destroys the source as well.
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_BSTR, &m_source, &m_error));
  EXPECT_EQ(m_source.vt, VT_BSTR);
  EXPECT_EQ(text(m_source.bstrVal), L"5");
}

TEST_F(ChangeDatatypeTest, ArrayAgainstScalarOrNullIsBadType) {
  setArray<LONG>(m_source, VT_I4, {1});
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_I4, &m_destination, &m_error));
  // Checked once as a number and once by name, which pins the value that OPC_E_BADTYPE must have.
  EXPECT_EQ(m_error, kxHr(0xC0040004));
  EXPECT_EQ(m_error, OPC_E_BADTYPE);
  kxcmn::setI4(&m_source, 1);
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_I4, &m_destination, &m_error));
  EXPECT_EQ(m_error, OPC_E_BADTYPE);
  // A null source or destination is reported through the same error code and must not be
  // dereferenced.
  EXPECT_FALSE(kxcmn::changeDatatype(nullptr, VT_I4, &m_destination, &m_error));
  EXPECT_EQ(m_error, OPC_E_BADTYPE);
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_I4, nullptr, &m_error));
  EXPECT_EQ(m_error, OPC_E_BADTYPE);
}

TEST_F(ChangeDatatypeTest, ArraysElementByElementKeepingTheBounds) {
  // Starts at index 1, so a conversion that rebuilt the array from 0 would be found out by the
  // bound check below.
  setArray<LONG>(m_source, VT_I4, {1, -2, 3}, 1);
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_BSTR, &m_destination, &m_error));
  EXPECT_EQ(m_destination.vt, VT_ARRAY | VT_BSTR);
  LONG lower = 0;
  EXPECT_EQ(SafeArrayGetLBound(m_destination.parray, 1, &lower), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(stringArrayValues(m_destination), (std::vector<std::wstring>{L"1", L"-2", L"3"}));

  // Elements follow the same rules as single values: true is "-1" here too.
  setArray<VARIANT_BOOL>(m_source, VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE});
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_BSTR, &m_destination, &m_error));
  EXPECT_EQ(stringArrayValues(m_destination), (std::vector<std::wstring>{L"-1", L"0"}));

  setStringArray(m_source, {L"7", L"8"});
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_I2, &m_destination, &m_error));
  EXPECT_EQ(arrayValues<SHORT>(m_destination), (std::vector<SHORT>{7, 8}));

  // The source is still the string array. Converting to VARIANT elements wraps each string and
  // keeps it a string, instead of choosing a number type for it.
  ASSERT_TRUE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_VARIANT, &m_destination, &m_error));
  ASSERT_EQ(m_destination.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* elements = nullptr;
  ASSERT_EQ(SafeArrayAccessData(m_destination.parray, reinterpret_cast<void**>(&elements)), S_OK);
  EXPECT_EQ(elements[0].vt, VT_BSTR);
  EXPECT_EQ(text(elements[1].bstrVal), L"8");
  SafeArrayUnaccessData(m_destination.parray);

  // And back from VARIANT elements to plain ones.
  Var variants;
  // Each element is converted from the type it carries itself, here VT_BSTR, so the texts "7" and
  // "8" become numbers.
  ASSERT_TRUE(kxcmn::changeDatatype(&m_destination, VT_ARRAY | VT_I4, &variants, &m_error));
  EXPECT_EQ(arrayValues<LONG>(variants), (std::vector<LONG>{7, 8}));
}

TEST_F(ChangeDatatypeTest, FailingElementLeavesTheDestinationAsItWas) {
  // The first element converts and the second overflows. The destination may be replaced only
  // after the last element has succeeded, otherwise the string "before" would be lost.
  setArray<SHORT>(m_source, VT_I2, {1, -1});
  kxcmn::setBSTR(&m_destination, L"before");
  EXPECT_FALSE(kxcmn::changeDatatype(&m_source, VT_ARRAY | VT_UI2, &m_destination, &m_error));
  EXPECT_EQ(m_error, DISP_E_OVERFLOW);
  EXPECT_EQ(m_destination.vt, VT_BSTR);
  EXPECT_EQ(text(m_destination.bstrVal), L"before");
}

// ---------------------------------------------------------------- setters

TEST(XmlSettersTest, SettersClearAndSetRawRefusesOwningTypes) {
  Var v;
  kxcmn::setBSTR(&v, L"text");
  kxcmn::setUI8(&v, 5);  // the BSTR is freed (the sanitizer build sees a leak otherwise)
  EXPECT_EQ(v.vt, VT_UI8);
  kxcmn::setBSTR(&v, nullptr);
  EXPECT_EQ(v.vt, VT_UI8);  // a null text changes nothing

  const LONG bits = -7;
  // setRaw copies plain bytes into the value area, so the size must match what the type needs
  // there.
  ASSERT_TRUE(kxcmn::setRaw(&v, &bits, VT_I4, sizeof bits));
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -7);
  // Types that own memory are refused. A copied pointer would make the VARIANT free something it
  // did not allocate: clearing v would pass this literal to SysFreeString.
  const wchar_t* pointer = L"not owned";
  EXPECT_FALSE(kxcmn::setRaw(&v, &pointer, VT_BSTR, sizeof pointer));
  EXPECT_FALSE(kxcmn::setRaw(&v, &bits, VT_ARRAY | VT_I4, sizeof bits));
  EXPECT_FALSE(kxcmn::setRaw(&v, &pointer, VT_UNKNOWN, sizeof pointer));
  // A DECIMAL takes 16 bytes and does not fit the 8-byte value area. The next call shows the same
  // limit for a plain type with a size of 9.
  const BYTE wide[16] = {};
  EXPECT_FALSE(kxcmn::setRaw(&v, wide, VT_DECIMAL, sizeof wide));
  EXPECT_FALSE(kxcmn::setRaw(&v, wide, VT_R8, 9));
  // Five refusals later the value set by the one successful call is still there, so a refused
  // setRaw neither clears nor changes.
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -7);

  kxcmn::setBSTR(&v, L"copied");
  KXCmnString out;
  EXPECT_EQ(text(kxcmn::getBSTRText(v, out)), L"copied");
  EXPECT_EQ(text(out), L"copied");
}

// ---------------------------------------------------------------- base64

struct Base64Case {
  // A zero-terminated text, so these cases cannot contain a zero byte. The test with all 256 byte
  // values covers that one.
  const char* bytes;
  const wchar_t* encoded;
};

// The test vectors of RFC 4648, section 10.
constexpr Base64Case kRfcVectors[] = {
    {"", L""},         {"f", L"Zg=="},         {"fo", L"Zm8="},        {"foo", L"Zm9v"},
    {"foob", L"Zm9vYg=="}, {"fooba", L"Zm9vYmE="}, {"foobar", L"Zm9vYmFy"},
};

std::vector<BYTE> bytesOf(const char* s) { return std::vector<BYTE>(s, s + std::strlen(s)); }

TEST(Base64Test, RfcVectorsBothWays) {
  for (const Base64Case& c : kRfcVectors) {
    Var v;
    setArray<BYTE>(v, VT_UI1, bytesOf(c.bytes));
    EXPECT_EQ(text(base64Encode(v)), c.encoded) << c.bytes;

    Var decoded;
    // The return value is the number of decoded bytes. It is 0 for an empty text as well as for a
    // malformed one; the type checked next tells them apart, an empty byte array here against
    // VT_EMPTY there.
    EXPECT_EQ(base64Decode(c.encoded, &decoded), std::strlen(c.bytes)) << c.bytes;
    ASSERT_EQ(decoded.vt, VT_ARRAY | VT_UI1);
    LONG lower = -1;
    EXPECT_EQ(arrayValues<BYTE>(decoded, &lower), bytesOf(c.bytes));
    EXPECT_EQ(lower, 0);
  }
}

TEST(Base64Test, EveryByteValueAndBothSpecialCharacters) {
  std::vector<BYTE> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<BYTE>(i);
  Var v;
  setArray<BYTE>(v, VT_UI1, all);
  const KXCmnString encoded = base64Encode(v);
  // 256 bytes are 85 full groups of three and one byte left over, so 86 groups of four characters:
  // 344.
  EXPECT_EQ(encoded.getLength(), 344);
  Var decoded;
  EXPECT_EQ(base64Decode(encoded, &decoded), 256u);
  EXPECT_EQ(arrayValues<BYTE>(decoded), all);

  setArray<BYTE>(v, VT_UI1, {0xFB, 0xFF, 0xBF});
  EXPECT_EQ(text(base64Encode(v)), L"+/+/");
}

TEST(Base64Test, UnpaddedTextAndExtraPaddingAreAccepted) {
  // Padding is not required to complete a group of four, and surplus padding at the end is
  // ignored. Padding alone is valid and yields an array with no bytes, not an empty VARIANT.
  const struct {
    const wchar_t* encoded;
    const char* bytes;
  } cases[] = {{L"Zg", "f"}, {L"Zm8", "fo"}, {L"Zg===", "f"}, {L"====", ""}, {L"Zm9vYg", "foob"}};
  for (const auto& c : cases) {
    Var decoded;
    EXPECT_EQ(base64Decode(c.encoded, &decoded), std::strlen(c.bytes)) << c.encoded;
    ASSERT_EQ(decoded.vt, VT_ARRAY | VT_UI1) << c.encoded;
    EXPECT_EQ(arrayValues<BYTE>(decoded), bytesOf(c.bytes)) << c.encoded;
  }
}

TEST(Base64Test, MalformedTextsLeaveTheValueEmpty) {
  const wchar_t* malformed[] = {
      L"Zg=x",       // data after the padding
      L"Q=AAAAAA",   // would count 6 - 7 bytes
      L"=AAA",
      L"Zm9v=Zm9v",
      L"Zm9v Yg==",  // white space
      L"Zm9v\r\nYg==",
      L"Zg*=",
      L"Zm9v-_",     // the URL-safe alphabet is another one
  };
  for (const wchar_t* text : malformed) {
    Var v;
    // An old string in the output shows that a failed decode clears the value and does not just
    // return 0.
    kxcmn::setBSTR(&v, L"old value");
    EXPECT_EQ(base64Decode(text, &v), 0u) << text;
    EXPECT_EQ(v.vt, VT_EMPTY) << text;
  }
  Var v;
  EXPECT_EQ(base64Decode(nullptr, &v), 0u);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Valid text but nowhere to put the bytes: the result is 0, so the return value never counts
  // bytes that were not delivered.
  EXPECT_EQ(base64Decode(L"Zg==", nullptr), 0u);
}

TEST(Base64Test, OnlyByteArraysAreEncoded) {
  Var v;
  // The elements are one byte wide, but signed. The type decides and not the size, so the result
  // is empty.
  setArray<CHAR>(v, VT_I1, {1, 2});
  EXPECT_EQ(text(base64Encode(v)), L"");
  setArray<LONG>(v, VT_I4, {1});
  EXPECT_EQ(text(base64Encode(v)), L"");
  kxcmn::setBSTR(&v, L"AQID");
  EXPECT_EQ(text(base64Encode(v)), L"");
  setArray<BYTE>(v, VT_UI1, {1, 2, 3}, 7);  // any lower bound
  EXPECT_EQ(text(base64Encode(v)), L"AQID");
}

}  // namespace
