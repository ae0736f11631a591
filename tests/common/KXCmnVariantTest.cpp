/*
 * Checks the static conversion, copy, clear and array functions of KXCmnVariant together with its
 * behaviour as an owning wrapper, above all for the 64-bit types VT_I8 and VT_UI8. The conversion
 * tests compare the result code, the resulting type and the value, and use __int128 so that both
 * 64-bit ranges and the values just outside them fit one type. The version tests replace the
 * system version and capture the trace. Because the answer about VT_I8 arrays is cached for the
 * process, they reset it before the first question and again after each test.
 */
#include "common/KXCmnVariant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/TraceCapture.h"

namespace {

VARIANT i8(LONGLONG value) {
  VARIANT v{};
  v.vt = VT_I8;
  v.llVal = value;
  return v;
}

VARIANT ui8(ULONGLONG value) {
  VARIANT v{};
  v.vt = VT_UI8;
  v.ullVal = value;
  return v;
}

// The integer a converted VARIANT holds, whatever its integer type.
__int128 integerOf(const VARIANT& v) {
  // The wide return type holds VT_I8 and VT_UI8 values without a change of sign, so one comparison
  // serves both. Currency is returned as stored, in ten-thousandths, so its expected value has to
  // be scaled as well.
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_INT: return v.intVal;
    case VT_UINT: return v.uintVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return v.ullVal;
    case VT_CY: return v.cyVal.int64;
    // Marks a type that holds no integer. No case in these tests expects -999, so such a result
    // cannot pass as a match.
    default: return -999;
  }
}

// Builds an array from index 0 with the values copied in. The caller owns it until it is put into
// a VARIANT that is cleared later.
SAFEARRAY* i8Array(std::initializer_list<LONGLONG> values) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I8, 0, static_cast<ULONG>(values.size()));
  LONG index = 0;
  for (LONGLONG value : values) {
    SafeArrayPutElement(array, &index, &value);
    ++index;
  }
  return array;
}

// ---------------------------------------------------------------------------
// The range table: from VT_I8 and VT_UI8 to each narrower type, the first
// value inside and the first outside each end of the target's range.

struct RangeCase {
  // The limits below are in units of the source value. For VT_CY that means whole amounts before
  // they are multiplied by 10000.
  VARTYPE target;
  __int128 low;   // smallest value that fits
  __int128 high;  // largest value that fits
};

// The largest whole amount whose ten-thousandths fit 64 signed bits: 9223372036854775807 / 10000
// is 922337203685477.58, so ...477 fits and ...478 does not. The negative end has the same limit.
constexpr __int128 kCyHigh = 922337203685477LL;

const RangeCase kRangeCases[] = {
    {VT_I1, INT8_MIN, INT8_MAX},     {VT_UI1, 0, UINT8_MAX},         {VT_I2, INT16_MIN, INT16_MAX},
    {VT_UI2, 0, UINT16_MAX},         {VT_I4, INT32_MIN, INT32_MAX},  {VT_INT, INT32_MIN, INT32_MAX},
    {VT_UI4, 0, UINT32_MAX},         {VT_UINT, 0, UINT32_MAX},       {VT_CY, -kCyHigh, kCyHigh},
    {VT_UI8, 0, UINT64_MAX},         {VT_I8, INT64_MIN, INT64_MAX},
};

// Converts `value` from VT_I8 (when it fits) and VT_UI8 (when it fits) and
// checks the outcome against the range.
void checkRange(const RangeCase& c, __int128 value) {
  const bool fits = value >= c.low && value <= c.high;
  // Currency stores ten-thousandths, so 5 is expected as 50000. The product is formed in 128 bits
  // and cannot overflow for a value that is outside the range.
  const __int128 expected = c.target == VT_CY ? value * 10000 : value;
  for (VARTYPE source : {VT_I8, VT_UI8}) {
    // Source and target of the same type would test no conversion, so VT_I8 is reached from VT_UI8
    // alone and the other way round.
    if (source == c.target) continue;
    VARIANT src{};
    if (source == VT_I8) {
      // A value the source type cannot hold is skipped, as the cast would change it. For target
      // VT_UI8, the value -1 is tried from VT_I8 and must overflow, while 2^64 fits neither source
      // and is not tried at all.
      if (value < INT64_MIN || value > INT64_MAX) continue;
      src = i8(static_cast<LONGLONG>(value));
    } else {
      if (value < 0 || value > UINT64_MAX) continue;
      src = ui8(static_cast<ULONGLONG>(value));
    }
    KXCmnVariant dest;
    const HRESULT hr = KXCmnVariant::variantChangeType(&dest, &src, 1033, 0, c.target);
    // std::to_string has no overload for __int128, hence the detour over long double. The text
    // serves the failure message and no comparison.
    const std::string where = "target " + std::to_string(c.target) + " source " + std::to_string(source) +
                              " value " + std::to_string(static_cast<long double>(value));
    if (fits) {
      // A failed ASSERT leaves this function and so skips the second source type, but the loop in
      // the calling test goes on with the next value.
      ASSERT_EQ(hr, S_OK) << where;
      EXPECT_EQ(dest.vt, c.target) << where;
      EXPECT_TRUE(integerOf(dest) == expected) << where;
    } else {
      EXPECT_EQ(hr, DISP_E_OVERFLOW) << where;
      // The destination was empty before the call, so this shows that a failed conversion leaves
      // no partial result in it.
      EXPECT_EQ(dest.vt, VT_EMPTY) << where;
    }
  }
}

TEST(KXCmnVariantTest, I8AndUI8RangeTable) {
  for (const RangeCase& c : kRangeCases) {
    // The neighbours low - 1 and high + 1 exist even for the 64-bit limits because the arithmetic
    // is done in __int128. Zero lies inside each range; where it is also the low end, it is merely
    // checked twice.
    for (__int128 value : {c.low - 1, c.low, c.high, c.high + 1, __int128{0}}) checkRange(c, value);
  }
}

TEST(KXCmnVariantTest, I8ToCurrencyScalesByTenThousand) {
  KXCmnVariant dest;
  VARIANT five = i8(5);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &five, 1033, 0, VT_CY), S_OK);
  EXPECT_EQ(dest.cyVal.int64, 50000);
  VARIANT minusFive = i8(-5);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &minusFive, 1033, 0, VT_CY), S_OK);
  EXPECT_EQ(dest.cyVal.int64, -50000);
  VARIANT tooLarge = i8(922337203685478LL);
  // The destination still holds -50000 from the call before, so the check after this one shows
  // that an overflow empties it and does not leave the old amount.
  EXPECT_EQ(KXCmnVariant::variantChangeType(&dest, &tooLarge, 1033, 0, VT_CY), DISP_E_OVERFLOW);
  EXPECT_EQ(dest.vt, VT_EMPTY);
}

TEST(KXCmnVariantTest, I8ToOtherTargets) {
  KXCmnVariant dest;
  VARIANT minusFive = i8(-5);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &minusFive, 1033, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(dest.bstrVal, L"-5");
  // All 64 bits are set, so any step that read the value as signed would turn it into -1 in the
  // text or in the floating-point number.
  VARIANT big = ui8(UINT64_MAX);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &big, 1033, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(dest.bstrVal, L"18446744073709551615");
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &big, 1033, 0, VT_R8), S_OK);
  EXPECT_DOUBLE_EQ(dest.dblVal, 18446744073709551615.0);  // as unsigned, not -1
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &minusFive, 1033, 0, VT_R4), S_OK);
  EXPECT_FLOAT_EQ(dest.fltVal, -5.0f);
  // A nonzero integer becomes VARIANT_TRUE, which is -1, and not the low bits of -5.
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &minusFive, 1033, 0, VT_BOOL), S_OK);
  EXPECT_EQ(dest.boolVal, VARIANT_TRUE);
  VARIANT zero = ui8(0);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &zero, 1033, 0, VT_BOOL), S_OK);
  EXPECT_EQ(dest.vt, VT_BOOL);
  EXPECT_EQ(dest.boolVal, VARIANT_FALSE);
  // These targets are refused as a type mismatch whatever the value is. The first round also shows
  // that the VT_BOOL value left in the destination is cleared.
  for (VARTYPE unlisted : {VT_DATE, VT_EMPTY, VT_DECIMAL, VT_VARIANT}) {
    EXPECT_EQ(KXCmnVariant::variantChangeType(&dest, &minusFive, 1033, 0, unlisted), DISP_E_TYPEMISMATCH) << unlisted;
    EXPECT_EQ(dest.vt, VT_EMPTY);
  }
}

// ---------------------------------------------------------------------------
// Other types to VT_I8 and VT_UI8.

TEST(KXCmnVariantTest, NumbersToI8AndUI8) {
  // The value is read for cases with S_OK alone; the 0 in the failing ones is a filler.
  struct Case {
    VARIANT src;
    VARTYPE target;
    HRESULT hr;
    __int128 value;
  };
  auto make = [](VARTYPE vt, auto setter) {
    VARIANT v{};
    v.vt = vt;
    setter(v);
    return v;
  };
  // Floating-point values are cut towards zero, 2.9 to 2 and -2.9 to -2. The lower limit -2^63 is
  // a value of VT_I8, while 2^63 and 2^64 are the first values too large for VT_I8 and VT_UI8. The
  // sign is judged before the cut, so -0.5 overflows for VT_UI8 instead of giving 0. VARIANT_TRUE
  // is the exception among negative sources: its -1 is widened to all bits set. VT_DATE is refused
  // although it is stored as a double.
  const Case cases[] = {
      {make(VT_I2, [](VARIANT& v) { v.iVal = -7; }), VT_I8, S_OK, -7},
      {make(VT_I2, [](VARIANT& v) { v.iVal = -7; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_I1, [](VARIANT& v) { v.cVal = -1; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_I4, [](VARIANT& v) { v.lVal = 123456; }), VT_UI8, S_OK, 123456},
      {make(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFF; }), VT_I8, S_OK, 0xFFFFFFFFLL},
      {make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), VT_I8, S_OK, 200},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = 2.9; }), VT_I8, S_OK, 2},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = -2.9; }), VT_I8, S_OK, -2},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = -9223372036854775808.0; }), VT_I8, S_OK, INT64_MIN},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = 9223372036854775808.0; }), VT_I8, DISP_E_OVERFLOW, 0},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = -9.3e18; }), VT_I8, DISP_E_OVERFLOW, 0},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = 1.8e19; }), VT_UI8, S_OK, static_cast<__int128>(1.8e19)},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = 18446744073709551616.0; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_R8, [](VARIANT& v) { v.dblVal = -0.5; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_R4, [](VARIANT& v) { v.fltVal = 3.75f; }), VT_UI8, S_OK, 3},
      {make(VT_R4, [](VARIANT& v) { v.fltVal = -1.0f; }), VT_UI8, DISP_E_OVERFLOW, 0},
      // Currency: divided by 10000 and truncated; a negative amount has no
      // unsigned value, not even one below a unit.
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 59999; }), VT_I8, S_OK, 5},
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -59999; }), VT_I8, S_OK, -5},
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 50000; }), VT_UI8, S_OK, 5},
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -50000; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -5000; }), VT_UI8, DISP_E_OVERFLOW, 0},
      {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_I8, S_OK, -1},
      {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_UI8, S_OK, UINT64_MAX},
      {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), VT_UI8, S_OK, 0},
      {make(VT_DATE, [](VARIANT& v) { v.date = 1.0; }), VT_I8, DISP_E_TYPEMISMATCH, 0},
      {make(VT_EMPTY, [](VARIANT&) {}), VT_UI8, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    KXCmnVariant dest;
    const HRESULT hr = KXCmnVariant::variantChangeType(&dest, &c.src, 1033, 0, c.target);
    const std::string where = "source vt " + std::to_string(c.src.vt) + " target " + std::to_string(c.target);
    EXPECT_EQ(hr, c.hr) << where;
    if (c.hr == S_OK) {
      EXPECT_EQ(dest.vt, c.target) << where;
      EXPECT_TRUE(integerOf(dest) == c.value) << where;
    } else {
      // Overflow and type mismatch leave the separate destination in the same state, so a caller
      // needs the result code to tell them apart.
      EXPECT_EQ(dest.vt, VT_EMPTY) << where;
    }
  }
}

// Texts are read with automatic base; anything that is not wholly a number
// is a type mismatch, a number outside the range an overflow.
TEST(KXCmnVariantTest, TextToI8AndUI8) {
  struct Case {
    const wchar_t* text;
    VARTYPE target;
    HRESULT hr;
    __int128 value;
  };
  // The prefix sets the base: 0x10 is 16, and 017 is octal, 1 * 8 + 7 = 15, which is why 08 is no
  // number. Blanks are accepted in front but not behind. For VT_UI8 a minus sign is an overflow
  // even in "-0", but "-" and "-abc" stay type mismatches, so the check for a number wins over the
  // sign. Hex digits are not read as a bit pattern: 0x8000000000000000 overflows VT_I8 and does
  // not become negative.
  const Case cases[] = {
      {L"123", VT_I8, S_OK, 123},
      {L"-123", VT_I8, S_OK, -123},
      {L"+7", VT_UI8, S_OK, 7},
      {L"  42", VT_I8, S_OK, 42},
      {L"0x10", VT_I8, S_OK, 16},
      {L"0X1f", VT_UI8, S_OK, 31},
      {L"-0x10", VT_I8, S_OK, -16},
      {L"017", VT_I8, S_OK, 15},
      {L"0", VT_UI8, S_OK, 0},
      {L"9223372036854775807", VT_I8, S_OK, INT64_MAX},
      {L"-9223372036854775808", VT_I8, S_OK, INT64_MIN},
      {L"0x7FFFFFFFFFFFFFFF", VT_I8, S_OK, INT64_MAX},
      {L"18446744073709551615", VT_UI8, S_OK, UINT64_MAX},
      {L"0xFFFFFFFFFFFFFFFF", VT_UI8, S_OK, UINT64_MAX},
      {L"-0", VT_UI8, DISP_E_OVERFLOW, 0},
      {L"9223372036854775808", VT_I8, DISP_E_OVERFLOW, 0},
      {L"-9223372036854775809", VT_I8, DISP_E_OVERFLOW, 0},
      {L"0x8000000000000000", VT_I8, DISP_E_OVERFLOW, 0},
      {L"18446744073709551616", VT_UI8, DISP_E_OVERFLOW, 0},
      {L"99999999999999999999999", VT_UI8, DISP_E_OVERFLOW, 0},
      {L"-1", VT_UI8, DISP_E_OVERFLOW, 0},
      {L"", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {L"abc", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {L"-", VT_UI8, DISP_E_TYPEMISMATCH, 0},
      {L"-abc", VT_UI8, DISP_E_TYPEMISMATCH, 0},
      {L"12abc", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {L"12 ", VT_UI8, DISP_E_TYPEMISMATCH, 0},
      {L"0x", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {L"08", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {L"1.5", VT_I8, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    KXCmnVariant src;
    src = c.text;
    KXCmnVariant dest;
    const HRESULT hr = KXCmnVariant::variantChangeType(&dest, &src, 1033, 0, c.target);
    // The message needs narrow characters. Copying them one by one is enough because the texts in
    // the table are plain ASCII.
    const std::wstring text(c.text);
    EXPECT_EQ(hr, c.hr) << "text \"" << std::string(text.begin(), text.end()) << "\"";
    if (c.hr == S_OK) {
      EXPECT_EQ(dest.vt, c.target);
      EXPECT_TRUE(integerOf(dest) == c.value);
    } else {
      EXPECT_EQ(dest.vt, VT_EMPTY);
    }
  }
  // A null BSTR is often treated like an empty text, but here the two differ: the empty text above
  // is a type mismatch, the null pointer an invalid argument.
  VARIANT nullText{};
  nullText.vt = VT_BSTR;
  KXCmnVariant dest;
  EXPECT_EQ(KXCmnVariant::variantChangeType(&dest, &nullText, 1033, 0, VT_I8), E_INVALIDARG);
}

TEST(KXCmnVariantTest, ChangeInPlaceFreesTheSourceTextAndKeepsItOnFailure) {
  KXCmnVariant value;
  value = L"0x10";
  // Source and destination are the same object, so the text has to be read completely before it is
  // freed and the number takes its place.
  ASSERT_EQ(KXCmnVariant::variantChangeType(&value, &value, 1033, 0, VT_I8), S_OK);
  EXPECT_EQ(value.vt, VT_I8);
  EXPECT_EQ(value.llVal, 16);

  KXCmnVariant text;
  text = L"-1";
  // In place, a failure must keep the source, since clearing the destination would destroy the
  // caller's only value. A separate destination is emptied instead.
  EXPECT_EQ(KXCmnVariant::variantChangeType(&text, &text, 1033, 0, VT_UI8), DISP_E_OVERFLOW);
  ASSERT_EQ(text.vt, VT_BSTR);
  EXPECT_STREQ(text.bstrVal, L"-1");

  KXCmnVariant same;
  same = i8(9);
  // Source and target type are equal and the object is the same, so the value must come through
  // unchanged and must not be cleared on the way.
  EXPECT_EQ(KXCmnVariant::variantChangeType(&same, &same, 1033, 0, VT_I8), S_OK);
  EXPECT_EQ(same.llVal, 9);
}

TEST(KXCmnVariantTest, ChangeReplacesWhatTheDestinationHeld) {
  KXCmnVariant dest;
  dest = L"old text";  // freed by the change (the sanitizer build sees a leak otherwise)
  VARIANT src = i8(3);
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &src, 1033, 0, VT_I2), S_OK);
  EXPECT_EQ(dest.vt, VT_I2);
  EXPECT_EQ(dest.iVal, 3);
}

TEST(KXCmnVariantTest, OtherTypesGoToTheSystem) {
  VARIANT src{};
  src.vt = VT_I4;
  src.lVal = 42;
  KXCmnVariant dest;
  // Neither side is a 64-bit integer here, so the result is that of the system conversion.
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &src, 1033, 0, VT_R8), S_OK);
  EXPECT_EQ(dest.vt, VT_R8);
  EXPECT_DOUBLE_EQ(dest.dblVal, 42.0);
  // The source is a plain VARIANT without memory of its own, so its type can be changed without
  // clearing it.
  src.vt = VT_R8;
  src.dblVal = 1.5;
  ASSERT_EQ(KXCmnVariant::variantChangeType(&dest, &src, 1031, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(dest.bstrVal, L"1,5");  // German decimal comma from the system
  // The target is VT_I8, so the null checks are tested on a 64-bit conversion, once for each
  // pointer.
  EXPECT_EQ(KXCmnVariant::variantChangeType(nullptr, &src, 1033, 0, VT_I8), E_INVALIDARG);
  EXPECT_EQ(KXCmnVariant::variantChangeType(&dest, nullptr, 1033, 0, VT_I8), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Copy and clear.

TEST(KXCmnVariantTest, CopyingAnI8ArrayDuplicatesIt) {
  KXCmnVariant first;
  first.vt = VT_ARRAY | VT_I8;
  first.parray = i8Array({1, -2, 3});
  KXCmnVariant copy;
  ASSERT_EQ(KXCmnVariant::variantCopy(&copy, &first), S_OK);
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_I8);
  // Different pointers mean that the copy has an array of its own; with a shared one, clearing
  // both VARIANTs would free it twice.
  EXPECT_NE(copy.parray, first.parray);
  ASSERT_EQ(KXCmnVariant::variantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  LONG index = 1;
  LONGLONG element = 0;
  // Read after the copy has been cleared: the original array must still exist with its contents.
  // Index 1 is the second element, -2.
  ASSERT_EQ(SafeArrayGetElement(first.parray, &index, &element), S_OK);
  EXPECT_EQ(element, -2);
}

TEST(KXCmnVariantTest, CopyOverAnI8ArrayFreesItFirst) {
  KXCmnVariant dest;
  dest.vt = VT_ARRAY | VT_UI8;
  dest.parray = i8Array({7});
  VARIANT src{};
  src.vt = VT_I4;
  src.lVal = 5;
  ASSERT_EQ(KXCmnVariant::variantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_I4);
  EXPECT_EQ(dest.lVal, 5);
  // A VARIANT may be copied onto itself. A copy that cleared the destination first would lose the
  // value before reading it.
  ASSERT_EQ(KXCmnVariant::variantCopy(&dest, &dest), S_OK);
  VARIANT scalar = ui8(UINT64_MAX);
  ASSERT_EQ(KXCmnVariant::variantCopy(&dest, &scalar), S_OK);
  EXPECT_EQ(dest.vt, VT_UI8);
  // The largest unsigned value shows that all 64 bits are carried over.
  EXPECT_EQ(dest.ullVal, UINT64_MAX);
  EXPECT_EQ(KXCmnVariant::variantCopy(nullptr, &scalar), E_INVALIDARG);
}

TEST(KXCmnVariantTest, ClearOfALockedI8ArrayFailsAndKeepsIt) {
  KXCmnVariant value;
  value.vt = VT_ARRAY | VT_I8;
  value.parray = i8Array({1});
  // The system refuses to destroy an array while its lock count is above zero, which makes the
  // clearing fail on purpose.
  ASSERT_EQ(SafeArrayLock(value.parray), S_OK);
  EXPECT_EQ(KXCmnVariant::variantClear(&value), DISP_E_ARRAYISLOCKED);
  // The type must stay after the failure. If it were set to VT_EMPTY, nothing would lead to the
  // array any more and it could not be freed later.
  EXPECT_EQ(value.vt, VT_ARRAY | VT_I8);
  // Takes the lock count back to zero, so that the array can be destroyed again.
  SafeArrayUnlock(value.parray);
}

TEST(KXCmnVariantTest, WrapperCopiesAndTextAssignment) {
  KXCmnVariant value;
  EXPECT_EQ(value.vt, VT_EMPTY);
  value = L"abc";
  ASSERT_EQ(value.vt, VT_BSTR);
  // Assigning a null text is ignored and the old text stays. The cast gives the null pointer the
  // type of the text assignment.
  value = static_cast<const wchar_t*>(nullptr);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_STREQ(value.bstrVal, L"abc");

  KXCmnVariant copy(value);
  ASSERT_EQ(copy.vt, VT_BSTR);
  // The copy constructor must duplicate the text, because each wrapper frees its own BSTR.
  EXPECT_NE(copy.bstrVal, value.bstrVal);
  EXPECT_STREQ(copy.bstrVal, L"abc");

  // Left uninitialised, so copyTo has to write into it without first clearing what it seems to
  // hold.
  VARIANT out;
  ASSERT_TRUE(value.copyTo(&out));
  EXPECT_STREQ(out.bstrVal, L"abc");
  // A plain VARIANT does not clean up after itself, so the text it received is freed here by hand.
  VariantClear(&out);

  KXCmnVariant arrayValue;
  arrayValue.vt = VT_ARRAY | VT_I8;
  arrayValue.parray = i8Array({4, 5});
  // `copy` still holds a text at this point, so copyFrom has to replace a value of another type
  // and then own a separate array.
  ASSERT_TRUE(copy.copyFrom(&arrayValue));
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_I8);
  EXPECT_NE(copy.parray, arrayValue.parray);
  // Now the destination already holds an array of the same type, which the assignment has to
  // replace.
  copy = arrayValue;
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_I8);
}

// ---------------------------------------------------------------------------
// Arrays of VT_I8 on systems without them.

class KXCmnVariantVersionTest : public ::testing::Test {
 protected:
  // The replaced version and the cached answer both outlive the test object. Without this, later
  // tests would see the system version set here.
  void TearDown() override {
    kxwin::clearVersionOverride();
    kxcmn::resetI8ArraySupport();
  }
};

TEST_F(KXCmnVariantVersionTest, XpAndLaterCreateI8Arrays) {
  // The cached answer must be dropped and the version set before the first question, because that
  // question fixes the answer. Version 5.1 is Windows XP.
  kxcmn::resetI8ArraySupport();
  kxwin::setVersionOverride(5, 1);
  EXPECT_TRUE(KXCmnVariant::supportsI8Arrays());
  SAFEARRAYBOUND bound{3, 0};
  SAFEARRAY* array = KXCmnVariant::safeArrayCreate(VT_I8, 1, &bound);
  ASSERT_NE(array, nullptr);
  // The type is read back from the array itself, since safeArrayCreate may return another element
  // type than the one asked for.
  VARTYPE type = VT_EMPTY;
  SafeArrayGetVartype(array, &type);
  EXPECT_EQ(type, VT_I8);
  SafeArrayDestroy(array);
}

TEST_F(KXCmnVariantVersionTest, Windows2000CreatesR8ArraysAndWarnsOnce) {
  // The second argument is the warning mask. The capture has to exist before the first question
  // about VT_I8 arrays, as the warning is written then and not repeated.
  TraceCapture trace(0, 0x3, 0, 0);
  kxcmn::resetI8ArraySupport();
  kxwin::setVersionOverride(5, 0);
  SAFEARRAYBOUND bound{2, 0};
  // Both types are asked for, so the single line expected below also shows that the second request
  // does not warn again. Each array comes back as VT_R8, so a caller must take the element type
  // from the array before it writes integers into it.
  for (VARTYPE type : {VT_I8, VT_UI8}) {
    SAFEARRAY* array = KXCmnVariant::safeArrayCreate(type, 1, &bound);
    ASSERT_NE(array, nullptr);
    VARTYPE created = VT_EMPTY;
    SafeArrayGetVartype(array, &created);
    EXPECT_EQ(created, VT_R8);
    SafeArrayDestroy(array);
  }
  // The answer is cached: a later system version is not asked.
  kxwin::setVersionOverride(10, 0);
  EXPECT_FALSE(KXCmnVariant::supportsI8Arrays());
  const auto lines = trace.lines();
  // Stops the test if the count differs, so that lines[0] below is not read from an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, KXCMN_TRACE_WARNING);
  EXPECT_EQ(lines[0].group, 0x3u);
  EXPECT_EQ(lines[0].traceId, L"Variant");
  // Compared character by character, so the spelling must match that of the traced message.
  EXPECT_EQ(lines[0].text, L"Is Windows 2000 or earlyer VT_I8 array types are forced to VT_R8");
}

// Either of the two bits in the warning mask lets the line through.
TEST_F(KXCmnVariantVersionTest, Windows2000WarningWithOneOfTheTwoBits) {
  // The warning belongs to group 0x3 and the mask is 0x2; they share one bit, and that is enough.
  TraceCapture trace(0x3, 0x2, 0, 0);
  // Needed for the warning to appear at all: with an answer left from an earlier question nothing
  // would be traced.
  kxcmn::resetI8ArraySupport();
  kxwin::setVersionOverride(5, 0);
  EXPECT_FALSE(KXCmnVariant::supportsI8Arrays());
  EXPECT_EQ(trace.lines().size(), 1u);
}

TEST_F(KXCmnVariantVersionTest, Windows2000WarningOnlyWithTheWarningMask) {
  // The warning mask 0x4 shares no bit with group 0x3. The other three masks hold both bits and
  // still let nothing through, and the answer itself does not depend on the trace.
  TraceCapture trace(0x3, 0x4, 0x3, 0x3);
  kxcmn::resetI8ArraySupport();
  kxwin::setVersionOverride(5, 0);
  EXPECT_FALSE(KXCmnVariant::supportsI8Arrays());
  EXPECT_TRUE(trace.lines().empty());
}

}  // namespace
