/*
 * Checks the functions that turn VARTYPEs, quality words, access rights, VARIANT values and
 * interface IDs into display text. Table-driven tests pair inputs with the exact text expected;
 * each function gets a KXCmnString from the caller and returns the text, which is compared as a
 * std::wstring. VARIANT values are tested in a plain form and in a typed form that names the type,
 * with the cuts for long texts and long arrays. The interface name tests share a fixture that sets
 * KX_REGISTRY_DIR to a temporary directory before a name is registered or looked up, and removes
 * the directory afterwards.
 */
#include "common/KXCmnValueText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>

#include "common/KXCmnVariant.h"

namespace {

// Copies the characters, so that EXPECT_EQ compares contents and not pointers, and so that the
// result stays valid when the same KXCmnString is used for the next call. The pointer must not be
// null.
std::wstring text(const wchar_t* t) { return t; }

TEST(KXCmnValueTextTest, VartypeNames) {
  // The array flag becomes a suffix: VT_ARRAY | VT_I2 gives "I2 ARRAY". A type without a name
  // gives its whole number in eight hex digits, so VT_ERROR (10) ends in 0000000A, and VT_EMPTY
  // loses its name once the array flag is set.
  struct Case {
    VARTYPE type;
    const wchar_t* name;
  };
  const Case cases[] = {
      {VT_EMPTY, L"EMPTY"},
      {VT_I4, L"I4"},
      {VT_BSTR, L"BSTR"},
      {VT_VARIANT, L"VARIANT"},
      {VT_UI8, L"UI8"},
      {VT_UINT, L"UINT"},
      {VT_ARRAY | VT_I2, L"I2 ARRAY"},
      {VT_ARRAY | VT_VARIANT, L"VARIANT ARRAY"},
      {VT_ARRAY | VT_UINT, L"UINT ARRAY"},
      {VT_NULL, L"VARTYPE 0x00000001"},
      {VT_ERROR, L"VARTYPE 0x0000000A"},
      {VT_BYREF | VT_I4, L"VARTYPE 0x00004003"},  // looked up by the whole word
      {VT_ARRAY | VT_EMPTY, L"VARTYPE 0x00002000"},
  };
  for (const Case& c : cases) {
    KXCmnString out;
    EXPECT_EQ(text(vartypeToText(out, c.type)), c.name) << c.type;
  }
}

TEST(KXCmnValueTextTest, QualityInEnglishAndGerman) {
  // In the low byte the top two bits choose the main word, the next four the detail in brackets
  // and the last two are limit bits. 0xD8 is 11 0110 00: GOOD with detail 6, local override.
  struct Case {
    WORD quality;
    LCID lcid;
    const wchar_t* text;
  };
  // LCIDs 0, 1024 and 2048 give the same English as 1033, 1031 gives German, and 1036 gives just
  // the number. A detail without a text, as in 0x48, leaves the main word with its trailing blank.
  // The main bits 10 have no word, so the number is shown whole, this time with its limit bits:
  // 0x83 stays 0x0083.
  const Case cases[] = {
      {0xC0, 1033, L"GOOD "},
      {0xC3, 1033, L"GOOD "},  // limit bits are not shown
      {0xD8, 1033, L"GOOD (local override)"},
      {0xD8, 1031, L"GUT (Lokal \u00fcberschrieben)"},
      {0x1C, 1031, L"SCHLECHT (Nicht aktualisiert)"},
      {0x1C, 0, L"BAD (out of service)"},
      {0x00, 1033, L"BAD "},
      {0x04, 1024, L"BAD (config error)"},
      {0x0C, 1031, L"SCHLECHT (Ger\u00e4tefehler)"},
      {0x20, 2048, L"BAD (waiting for initial data)"},
      {0x48, 1033, L"UNCERTAIN "},
      {0x54, 1031, L"UNSICHER (EGU-\u00dcberschritten)"},
      {0x57, 1033, L"UNCERTAIN (egu exceeded)"},
      {0x83, 0, L"QUALITY 0x0083"},
      {0x80, 1031, L"QUALIT\u00c4T 0x0080"},
      {0xC0, 1036, L"0x00C0"},
      {0x1C, 1036, L"0x001C"},
  };
  for (const Case& c : cases) {
    KXCmnString out;
    EXPECT_EQ(text(qualityToText(out, c.quality, c.lcid)), c.text) << c.quality << " " << c.lcid;
  }
}

TEST(KXCmnValueTextTest, AccessRights) {
  struct Case {
    DWORD rights;
    LCID lcid;
    const wchar_t* text;
  };
  // Bit 1 is read and bit 2 is write, so 3 gives both joined by the word of the language. No
  // rights and a language without texts both give an empty text, unlike qualityToText, which falls
  // back to a number.
  const Case cases[] = {
      {1, 1033, L"read"},        {2, 1033, L"write"},  {3, 1033, L"read and write"}, {3, 1031, L"lesbar und schreibbar"},
      {2, 1031, L"schreibbar"},  {0, 1033, L""},       {3, 1036, L""},
  };
  for (const Case& c : cases) {
    // The string starts with other content, so the cases that expect an empty text also show that
    // old content is replaced and not left standing.
    KXCmnString out = L"previous";
    EXPECT_EQ(text(accessRightsToText(out, c.rights, c.lcid)), c.text) << c.rights << " " << c.lcid;
  }
}

// ---------------------------------------------------------------------------
// VARIANT values as text.

VARIANT scalar(VARTYPE vt) {
  // Zeroing the whole VARIANT gives the value a defined content even for types whose payload no
  // test sets, such as VT_NULL.
  VARIANT v{};
  v.vt = vt;
  return v;
}

// Builds a one-dimensional array whose first index is `lower`. T must be the C type belonging to
// `type`, because SafeArrayPutElement reads one element of the array's own size from the address:
// LONG for VT_I4, VARIANT_BOOL for VT_BOOL. The elements are copied in and the caller owns the
// returned array.
template <class T>
SAFEARRAY* vector(VARTYPE type, LONG lower, std::initializer_list<T> values) {
  SAFEARRAY* array = SafeArrayCreateVector(type, lower, static_cast<ULONG>(values.size()));
  LONG index = lower;
  for (T value : values) {
    // A BSTR element is passed as the text itself, every other by address.
    if constexpr (std::is_same_v<T, BSTR>)
      SafeArrayPutElement(array, &index, value);
    else
      SafeArrayPutElement(array, &index, &value);
    ++index;
  }
  return array;
}

TEST(KXCmnValueTextTest, ScalarValues) {
  struct Case {
    VARIANT value;
    const wchar_t* plain;
    const wchar_t* typed;
  };
  // Sets the type first and then lets the setter fill the matching union member. The values made
  // this way own no memory, so the table needs no clearing.
  auto with = [](VARTYPE vt, auto setter) {
    VARIANT v = scalar(vt);
    setter(v);
    return v;
  };
  // The limits of the integer types show that signed and unsigned members are read at their own
  // width. Currency counts ten-thousandths, so 12345 is 1.2345. Any nonzero boolVal is tested with
  // both -1 and 1, and each is written as -1. Types without a text give the same "VARIANT vt" line
  // in both forms.
  const Case cases[] = {
      {scalar(VT_EMPTY), L"", L"EMPTY"},
      {with(VT_I2, [](VARIANT& v) { v.iVal = -12; }), L"-12", L"I2(-12)"},
      {with(VT_I4, [](VARIANT& v) { v.lVal = -2147483647 - 1; }), L"-2147483648", L"I4(-2147483648)"},
      {with(VT_I1, [](VARIANT& v) { v.cVal = -5; }), L"-5", L"I1(-5)"},
      {with(VT_UI1, [](VARIANT& v) { v.bVal = 250; }), L"250", L"UI1(250)"},
      {with(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), L"65535", L"UI2(65535)"},
      {with(VT_UI4, [](VARIANT& v) { v.ulVal = 4294967295u; }), L"4294967295", L"UI4(4294967295)"},
      {with(VT_INT, [](VARIANT& v) { v.intVal = -3; }), L"-3", L"INT(-3)"},
      {with(VT_UINT, [](VARIANT& v) { v.uintVal = 3; }), L"3", L"UINT(3)"},
      {with(VT_I8, [](VARIANT& v) { v.llVal = -9223372036854775807LL - 1; }), L"-9223372036854775808",
       L"I8(-9223372036854775808)"},
      {with(VT_UI8, [](VARIANT& v) { v.ullVal = 18446744073709551615ULL; }), L"18446744073709551615",
       L"UI8(18446744073709551615)"},
      {with(VT_R8, [](VARIANT& v) { v.dblVal = 2.5; }), L"2.5", L"R8(2.5)"},
      {with(VT_R4, [](VARIANT& v) { v.fltVal = 0.25f; }), L"0.25", L"R4(0.25)"},
      {with(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 12345; }), L"1.2345", L"CY(1.2345)"},
      {with(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), L"-1", L"BOOL(-1)"},
      {with(VT_BOOL, [](VARIANT& v) { v.boolVal = 1; }), L"-1", L"BOOL(-1)"},
      {with(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), L"0", L"BOOL(0)"},
      // 0.75 of a day after 30 December 1899: the time only.
      {with(VT_DATE, [](VARIANT& v) { v.date = 40000.75; }), L"18:00:00", L"DATE(18:00:00)"},
      {scalar(VT_NULL), L"VARIANT vt; 0x00000001", L"VARIANT vt; 0x00000001"},
      {with(VT_BYREF | VT_I4, [](VARIANT& v) { v.plVal = nullptr; }), L"VARIANT vt; 0x00004003",
       L"VARIANT vt; 0x00004003"},
  };
  for (const Case& c : cases) {
    KXCmnString out;
    // Both calls share one KXCmnString, so the typed text must replace the plain one and not be
    // appended to it.
    EXPECT_EQ(text(variantToText(out, c.value, 1033, TRUE)), c.plain) << c.value.vt;
    EXPECT_EQ(text(variantToTypedText(out, c.value, 1033)), c.typed) << c.value.vt;
  }
}

TEST(KXCmnValueTextTest, NumbersFollowTheLcid) {
  KXCmnVariant value;
  value.vt = VT_R8;
  value.dblVal = 1.5;
  KXCmnString out;
  // The decimal sign comes from the LCID passed with each call: a comma for 1031, a point for
  // 1033, and the number inside the typed form follows it as well.
  EXPECT_EQ(text(variantToText(out, value, 1031, TRUE)), L"1,5");
  EXPECT_EQ(text(variantToTypedText(out, value, 1031)), L"R8(1,5)");
  EXPECT_EQ(text(variantToText(out, value, 1033, TRUE)), L"1.5");
}

TEST(KXCmnValueTextTest, LongTextsAreCut) {
  const std::wstring long200(200, L'x');
  KXCmnVariant value;
  value = long200.c_str();
  KXCmnString out;
  // A single text is cut after 90 characters without any mark. In the typed form the limit counts
  // the text alone, so the name and the parentheses come on top of the 90.
  EXPECT_EQ(text(variantToText(out, value, 1033, TRUE)), long200.substr(0, 90));
  EXPECT_EQ(text(variantToTypedText(out, value, 1033)), L"BSTR(" + long200.substr(0, 90) + L")");

  // Typed arrays show at most 80 characters of each text.
  BSTR element = SysAllocString(long200.c_str());
  KXCmnVariant array;
  array.vt = VT_ARRAY | VT_BSTR;
  array.parray = vector<BSTR>(VT_BSTR, 0, {element});
  // SafeArrayPutElement stored its own copy of the text, so the original BSTR must still be freed
  // here.
  SysFreeString(element);
  EXPECT_EQ(text(variantToTypedText(out, array, 1033)), L"BSTR[0,0] (" + long200.substr(0, 80) + L")");
  EXPECT_EQ(text(variantToText(out, array, 1033, TRUE)), L"[0,0] (" + long200.substr(0, 90) + L")");
}

TEST(KXCmnValueTextTest, ArraysWithAndWithoutBrackets) {
  KXCmnVariant ints;
  ints.vt = VT_ARRAY | VT_I4;
  ints.parray = vector<LONG>(VT_I4, 0, {1, 2, 3});
  KXCmnString out;
  // With TRUE the bounds come first and the elements stand in parentheses, separated by commas.
  // With FALSE the bounds are dropped and semicolons separate the elements. The typed form has
  // brackets too and puts the element type in front.
  EXPECT_EQ(text(variantToText(out, ints, 1033, TRUE)), L"[0,2] (1, 2, 3)");
  EXPECT_EQ(text(variantToText(out, ints, 1033, FALSE)), L"1; 2; 3");
  EXPECT_EQ(text(variantToTypedText(out, ints, 1033)), L"I4[0,2] (1, 2, 3)");

  KXCmnVariant reals;
  reals.vt = VT_ARRAY | VT_R8;
  // Two elements starting at index -1 end at index 0, hence the bounds [-1,0]. With 1031 the
  // decimal sign and the separator are both commas, and just the blank after the separator tells
  // them apart.
  reals.parray = vector<DOUBLE>(VT_R8, -1, {0.5, -1.25});
  EXPECT_EQ(text(variantToText(out, reals, 1031, TRUE)), L"[-1,0] (0,5, -1,25)");
  EXPECT_EQ(text(variantToTypedText(out, reals, 1033)), L"R8[-1,0] (0.5, -1.25)");

  KXCmnVariant longs;
  longs.vt = VT_ARRAY | VT_UI8;
  longs.parray = vector<ULONGLONG>(VT_UI8, 0, {18446744073709551615ULL});
  EXPECT_EQ(text(variantToTypedText(out, longs, 1033)), L"UI8[0,0] (18446744073709551615)");

  KXCmnVariant bools;
  bools.vt = VT_ARRAY | VT_BOOL;
  bools.parray = vector<VARIANT_BOOL>(VT_BOOL, 0, {VARIANT_TRUE, VARIANT_FALSE});
  EXPECT_EQ(text(variantToText(out, bools, 1033, FALSE)), L"-1; 0");

  KXCmnVariant empty;
  empty.vt = VT_ARRAY | VT_I2;
  // Zero elements from lower bound 0 give the upper bound -1, so an empty array is written as
  // [0,-1] with nothing in the parentheses.
  empty.parray = SafeArrayCreateVector(VT_I2, 0, 0);
  EXPECT_EQ(text(variantToText(out, empty, 1033, TRUE)), L"[0,-1] ()");
}

// VARIANT elements are written in the form of the whole, with brackets.
TEST(KXCmnValueTextTest, VariantArraysRecurse) {
  SAFEARRAY* inner = vector<SHORT>(VT_I2, 1, {7, 8});
  KXCmnVariant outer;
  outer.vt = VT_ARRAY | VT_VARIANT;
  outer.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  KXCmnVariant element;
  element.vt = VT_I4;
  element.lVal = 5;
  LONG index = 0;
  // For a VARIANT array SafeArrayPutElement stores a copy of the element, so `element` can be
  // given a new value for the next index and `nested` keeps its own array.
  SafeArrayPutElement(outer.parray, &index, &element);
  element = L"ab";
  index = 1;
  SafeArrayPutElement(outer.parray, &index, &element);
  KXCmnVariant nested;
  nested.vt = VT_ARRAY | VT_I2;
  nested.parray = inner;
  index = 2;
  SafeArrayPutElement(outer.parray, &index, &nested);

  KXCmnString out;
  // The outer array is written without brackets, yet the inner one keeps its bounds and commas:
  // FALSE applies to the outermost level alone.
  EXPECT_EQ(text(variantToText(out, outer, 1033, FALSE)), L"5; ab; [1,2] (7, 8)");
  EXPECT_EQ(text(variantToText(out, outer, 1033, TRUE)), L"[0,2] (5, ab, [1,2] (7, 8))");
  EXPECT_EQ(text(variantToTypedText(out, outer, 1033)), L"VARIANT[0,2] (I4(5), BSTR(ab), I2[1,2] (7, 8))");
}

// Behind 250 characters the rest of the elements is left out.
TEST(KXCmnValueTextTest, LongArraysAreCutBehind250Characters) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 100);
  for (LONG i = 0; i < 100; ++i) {
    LONG value = 1000000 + i;  // seven digits: each element adds nine characters
    SafeArrayPutElement(array, &i, &value);
  }
  KXCmnVariant value;
  value.vt = VT_ARRAY | VT_I4;
  value.parray = array;
  KXCmnString out;
  const std::wstring plain = variantToText(out, value, 1033, TRUE);
  // "[0,99] (" is 8 characters; before element i (with its separator) the
  // text has 8 + 9i, which passes 250 first at i = 27: 27 elements are shown.
  std::wstring expected = L"[0,99] (";
  for (int i = 0; i < 27; ++i) expected += std::to_wstring(1000000 + i) + L", ";
  expected += L"...)";
  EXPECT_EQ(plain, expected);
  const std::wstring typed = variantToTypedText(out, value, 1033);
  // The typed form starts with "I4[0,99] (", 10 characters, so 10 + 9i also passes 250 first at i
  // = 27. The text then has 253 characters plus "...)", 257 in all, which is below the bound of
  // 270.
  EXPECT_EQ(typed.substr(typed.size() - 6), L", ...)");
  EXPECT_LT(typed.size(), 270u);
}

TEST(KXCmnValueTextTest, MultiDimensionalArraysAreOtherTypes) {
  // Each bound is an element count followed by a lower index, so this is a 2 by 2 array. It gives
  // the line for types without a text: 0x2003 is VT_ARRAY (0x2000) with VT_I4 (3).
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  KXCmnVariant value;
  value.vt = VT_ARRAY | VT_I4;
  value.parray = SafeArrayCreate(VT_I4, 2, bounds);
  KXCmnString out;
  EXPECT_EQ(text(variantToText(out, value, 1033, TRUE)), L"VARIANT vt; 0x00002003");
}

// ---------------------------------------------------------------------------
// Interface names from HKEY_CLASSES_ROOT\Interface.

class KXCmnValueTextRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kxvaluetext-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    setenv("KX_REGISTRY_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    // The variable goes first, so that it does not name a directory that has been removed.
    unsetenv("KX_REGISTRY_DIR");
    std::filesystem::remove_all(m_dir);
  }
  void registerName(const wchar_t* key, const wchar_t* name) {
    const std::wstring path = std::wstring(L"Interface\\") + key;
    // RegSetValueW creates the key if needed and sets its default value. For REG_SZ it takes the
    // length from the terminator, so the size may be 0. A failing ASSERT leaves this helper but
    // not the calling test.
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, path.c_str(), REG_SZ, name, 0), ERROR_SUCCESS);
  }
  std::string m_dir;
};

// The same ID as the registry keys below: the first two bytes of the last member form the fourth
// group, 9675, and the other six the fifth.
constexpr IID kIid = {0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

TEST_F(KXCmnValueTextRegistryTest, UnregisteredGivesTheIidText) {
  KXCmnString out;
  EXPECT_EQ(text(iidToText(out, kIid)), L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
}

TEST_F(KXCmnValueTextRegistryTest, RegisteredGivesItsName) {
  registerName(L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}", L"IOPCServer");
  KXCmnString out;
  EXPECT_EQ(text(iidToText(out, kIid)), L"IOPCServer");
}

// The name is read into 100 bytes of Windows text: 49 characters and the
// terminator fit, a longer name does not and the IID text stays.
TEST_F(KXCmnValueTextRegistryTest, NamesBeyondTheBufferAreNotUsed) {
  const std::wstring fits(49, L'n');
  registerName(L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}", fits.c_str());
  KXCmnString out;
  EXPECT_EQ(text(iidToText(out, kIid)), fits);
  // With the terminator, 50 characters need 51 * 2 = 102 bytes, two more than the buffer holds.
  // Registering again under the same key replaces the name that fitted.
  const std::wstring tooLong(50, L'n');
  registerName(L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}", tooLong.c_str());
  EXPECT_EQ(text(iidToText(out, kIid)), L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
}

TEST_F(KXCmnValueTextRegistryTest, AnEmptyNameGivesTheIidText) {
  // The lookup succeeds here but yields no characters, and that counts as no name, so the caller
  // does not get an empty text.
  registerName(L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}", L"");
  KXCmnString out;
  EXPECT_EQ(text(iidToText(out, kIid)), L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
}

}  // namespace
