/*
 * Exercises the SAFEARRAY functions from creation through element access, copying, resizing and
 * locking to destruction, and also looks at the descriptor and data directly. Strings mostly come
 * in through a helper that builds one-based BSTR arrays, while a stack object with a visible
 * reference count shows when interface elements are retained and released. Ownership is the common
 * thread: putting an element stores a copy, getting one hands the caller a copy to free, and
 * destroying the array releases what it still holds. Several cases destroy the source before
 * reading its copy, so shared storage would show up. Locks must be balanced before an array can be
 * resized or destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win.h"

namespace {

class Counted final : public IUnknown {
 public:
  // Any interface id is accepted, since the tests only need the reference that a successful query
  // adds.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the object lives on the test's stack.
  ULONG Release() override { return --refs; }
  // The initial 1 stands for the test's own reference, so a count of 1 at the end means the arrays
  // have given back all of theirs.
  ULONG refs = 1;
};

// Indices run from 1, so the element at index n sits at position n - 1 in the data. The caller
// owns the returned array and must destroy it or hand it to a VARIANT that will.
SAFEARRAY* bstrArray(std::initializer_list<const wchar_t*> texts) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, static_cast<ULONG>(texts.size()));
  LONG index = 1;
  for (const wchar_t* t : texts) {
    BSTR text = SysAllocString(t);
    // EXPECT is needed here because gtest's ASSERT macros return without a value, which a function
    // returning a pointer does not allow.
    EXPECT_EQ(SafeArrayPutElement(psa, &index, text), S_OK);
    SysFreeString(text);  // the array holds a copy
    ++index;
  }
  return psa;
}

}  // namespace

TEST(ComSafeArray, FeaturesAndVartypeAsWindowsSetsThem) {
  struct Case {
    VARTYPE vt;
    ULONG size;
    USHORT features;
  } cases[] = {
      {VT_I1, 1, FADF_HAVEVARTYPE},
      {VT_UI1, 1, FADF_HAVEVARTYPE},
      {VT_I2, 2, FADF_HAVEVARTYPE},
      {VT_BOOL, 2, FADF_HAVEVARTYPE},
      {VT_I4, 4, FADF_HAVEVARTYPE},
      {VT_R4, 4, FADF_HAVEVARTYPE},
      {VT_ERROR, 4, FADF_HAVEVARTYPE},
      {VT_I8, 8, FADF_HAVEVARTYPE},
      {VT_UI8, 8, FADF_HAVEVARTYPE},
      {VT_R8, 8, FADF_HAVEVARTYPE},
      {VT_CY, 8, FADF_HAVEVARTYPE},
      {VT_DATE, 8, FADF_HAVEVARTYPE},
      {VT_DECIMAL, 16, FADF_HAVEVARTYPE},
      {VT_BSTR, sizeof(BSTR), FADF_HAVEVARTYPE | FADF_BSTR},
      {VT_VARIANT, sizeof(VARIANT), FADF_HAVEVARTYPE | FADF_VARIANT},
      {VT_UNKNOWN, sizeof(void*), FADF_HAVEIID | FADF_UNKNOWN},
      {VT_DISPATCH, sizeof(void*), FADF_HAVEIID | FADF_DISPATCH},
  };
  for (const auto& c : cases) {
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 2);
    ASSERT_NE(psa, nullptr) << c.vt;
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size) << c.vt;
    // The whole flag word is compared rather than single bits, so an unexpected extra flag fails
    // as well.
    EXPECT_EQ(psa->fFeatures, c.features) << c.vt;
    VARTYPE vt = 0;
    // Interface arrays carry no FADF_HAVEVARTYPE, yet their type must still be reported, so it has
    // to come from somewhere other than the hidden DWORD.
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    // Where Windows keeps them: the VARTYPE in the DWORD before the
    // descriptor, the interface id in the 16 bytes before it.
    if (c.features & FADF_HAVEVARTYPE) {
      DWORD hidden = 0;
      // Copying the bytes out avoids reading through a pointer of another type placed in front of
      // the descriptor.
      std::memcpy(&hidden, reinterpret_cast<char*>(psa) - 4, 4);
      EXPECT_EQ(hidden, c.vt);
    } else {
      IID hidden{};
      std::memcpy(&hidden, reinterpret_cast<char*>(psa) - 16, 16);
      EXPECT_TRUE(hidden == (c.vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch));
    }
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
  // One element from index 0 is a valid bound, so the first two refusals below are due to the
  // element type and the third to the dimension count of 0.
  SAFEARRAYBOUND bound{1, 0};
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
}

TEST(ComSafeArray, BoundsAndBadIndex) {
  // Five elements from -2 end at -2 + 5 - 1 = 2. The negative start checks that an index is taken
  // relative to the lower bound.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);
  LONG low = 0, high = 0;
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &low), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &high), S_OK);
  EXPECT_EQ(low, -2);
  EXPECT_EQ(high, 2);
  // Dimensions are numbered from 1, so 0 is as wrong as 2 for this one-dimensional array.
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &low), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &high), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &low), E_INVALIDARG);
  LONG value = 7;
  // These are the nearest indices outside -2..2, one on each side.
  for (LONG index : {-3L, 3L}) {
    EXPECT_EQ(SafeArrayPutElement(psa, &index, &value), DISP_E_BADINDEX) << index;
    EXPECT_EQ(SafeArrayGetElement(psa, &index, &value), DISP_E_BADINDEX) << index;
  }
  for (LONG index = -2; index <= 2; ++index) {
    value = index * 10;
    ASSERT_EQ(SafeArrayPutElement(psa, &index, &value), S_OK);
  }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  // Position 0 holds index -2 and position 4 holds index 2, which gives -20 and 20.
  EXPECT_EQ(data[0], -20);
  EXPECT_EQ(data[4], 20);
  // Gives back the lock that SafeArrayAccessData took, without which the destroy below would be
  // refused.
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  // A zero-element array has the upper bound below the lower one.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I2, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &high), S_OK);
  // The formula for the upper bound still applies with no elements: 0 + 0 - 1 = -1.
  EXPECT_EQ(high, -1);
  LONG index = 0;
  SHORT s = 0;
  EXPECT_EQ(SafeArrayGetElement(empty, &index, &s), DISP_E_BADINDEX);
  SAFEARRAY* emptyCopy = nullptr;
  EXPECT_EQ(SafeArrayCopy(empty, &emptyCopy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(emptyCopy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

// The first bound given to SafeArrayCreate is dimension 1 and rgIndices[0];
// it varies fastest in the data; the descriptor stores the bounds reversed.
TEST(ComSafeArray, TwoDimensionsInWindowsOrder) {
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 10}};  // rows 1..2, columns 10..12
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  // The three columns were passed as the second bound but come first in the descriptor. Code that
  // reads rgsabound directly must reverse the order, while SafeArrayGetLBound and
  // SafeArrayGetUBound do so for their callers.
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 10);
  EXPECT_EQ(psa->rgsabound[1].cElements, 2u);
  LONG low = 0, high = 0;
  SafeArrayGetLBound(psa, 1, &low);
  SafeArrayGetUBound(psa, 1, &high);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 2);
  SafeArrayGetLBound(psa, 2, &low);
  SafeArrayGetUBound(psa, 2, &high);
  EXPECT_EQ(low, 10);
  EXPECT_EQ(high, 12);
  for (LONG row = 1; row <= 2; ++row)
    for (LONG column = 10; column <= 12; ++column) {
      LONG indices[2] = {row, column};
      LONG value = row * 100 + column;
      ASSERT_EQ(SafeArrayPutElement(psa, indices, &value), S_OK);
    }
  auto* data = static_cast<LONG*>(psa->pvData);
  // An element's position is (row - 1) + 2 * (column - 10). Row 2, column 11 gives 1 + 2 = 3,
  // where 211 stands.
  const LONG expected[] = {110, 210, 111, 211, 112, 212};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(data[i], expected[i]) << i;
  LONG outside[2] = {3, 10};
  LONG value = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
  // Dimension 1 covers only 1..2, so a column number in first place is refused rather than read as
  // the other order.
  LONG swapped[2] = {10, 1};
  EXPECT_EQ(SafeArrayGetElement(psa, swapped, &value), DISP_E_BADINDEX);

  // Redim changes the last dimension and keeps the elements both share.
  SAFEARRAYBOUND grow{4, 10};
  // Growing from three to four columns moves no existing element, because the last dimension
  // varies slowest: row 2, column 12 stays at position 1 + 2 * 2 = 5. The new column is appended
  // and must read as zero.
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  SafeArrayGetUBound(psa, 2, &high);
  EXPECT_EQ(high, 13);
  LONG kept[2] = {2, 12};
  ASSERT_EQ(SafeArrayGetElement(psa, kept, &value), S_OK);
  EXPECT_EQ(value, 212);
  LONG added[2] = {2, 13};
  ASSERT_EQ(SafeArrayGetElement(psa, added, &value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(ComSafeArray, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = bstrArray({L"one", L"two"});
  LONG index = 2;
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &index, &out), S_OK);
  EXPECT_STREQ(out, L"two");
  BSTR* cells = static_cast<BSTR*>(psa->pvData);
  // A different address proves that the caller received its own string, which is why it can be
  // freed while the array still holds one.
  EXPECT_NE(out, cells[1]);
  SysFreeString(out);
  // Putting frees the old element; a null BSTR is a valid element.
  ASSERT_EQ(SafeArrayPutElement(psa, &index, nullptr), S_OK);
  EXPECT_EQ(cells[1], nullptr);
  ASSERT_EQ(SafeArrayGetElement(psa, &index, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(ComSafeArray, CopyIsDeepForBstrVariantAndInterfaces) {
  SAFEARRAY* texts = bstrArray({L"alpha", L"beta"});
  SAFEARRAY* textCopy = nullptr;
  ASSERT_EQ(SafeArrayCopy(texts, &textCopy), S_OK);
  // Both arrays must own separate strings. Otherwise destroying the source below would leave the
  // copy with a dangling pointer.
  EXPECT_NE(static_cast<BSTR*>(textCopy->pvData)[0], static_cast<BSTR*>(texts->pvData)[0]);
  EXPECT_EQ(SafeArrayDestroy(texts), S_OK);
  LONG index = 1;
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(textCopy, &index, &out), S_OK);
  EXPECT_STREQ(out, L"alpha");
  SysFreeString(out);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(textCopy, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  EXPECT_EQ(SafeArrayDestroy(textCopy), S_OK);

  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  VARIANT element;
  VariantInit(&element);
  element.vt = VT_BSTR;
  element.bstrVal = SysAllocString(L"in a variant");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(variants, &i, &element), S_OK);
  // The array took its own copy of the string, so the local one can go at once.
  VariantClear(&element);
  VARIANT nested;
  VariantInit(&nested);
  nested.vt = VT_ARRAY | VT_BSTR;
  // The VARIANT now owns this array, and clearing it destroys the array. The element stored in
  // between therefore has to hold a nested copy.
  nested.parray = bstrArray({L"nested"});
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(variants, &i, &nested), S_OK);
  VariantClear(&nested);
  SAFEARRAY* variantCopy = nullptr;
  ASSERT_EQ(SafeArrayCopy(variants, &variantCopy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
  VARIANT got;
  VariantInit(&got);
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(variantCopy, &i, &got), S_OK);
  EXPECT_STREQ(got.bstrVal, L"in a variant");
  VariantClear(&got);
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(variantCopy, &i, &got), S_OK);
  EXPECT_EQ(got.vt, VT_ARRAY | VT_BSTR);
  VariantClear(&got);
  EXPECT_EQ(SafeArrayDestroy(variantCopy), S_OK);

  Counted object;
  // The second slot stays null throughout, so copying and destroying must also cope with an empty
  // interface element.
  SAFEARRAY* unknowns = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  i = 0;
  ASSERT_EQ(SafeArrayPutElement(unknowns, &i, static_cast<IUnknown*>(&object)), S_OK);
  EXPECT_EQ(object.refs, 2u);
  SAFEARRAY* unknownCopy = nullptr;
  ASSERT_EQ(SafeArrayCopy(unknowns, &unknownCopy), S_OK);
  // The count so far is one for the test, one for the source array and one for the copy. Fetching
  // adds a fourth, which the Release below returns.
  EXPECT_EQ(object.refs, 3u);
  IUnknown* fetched = nullptr;
  ASSERT_EQ(SafeArrayGetElement(unknownCopy, &i, &fetched), S_OK);
  EXPECT_EQ(fetched, &object);
  EXPECT_EQ(object.refs, 4u);
  fetched->Release();
  ASSERT_EQ(SafeArrayPutElement(unknowns, &i, nullptr), S_OK);  // releases the old element
  // The test and the copied array remain. The source now holds only nulls, so destroying it
  // changes nothing, and destroying the copy brings the count back to 1.
  EXPECT_EQ(object.refs, 2u);
  EXPECT_EQ(SafeArrayDestroy(unknowns), S_OK);
  EXPECT_EQ(SafeArrayDestroy(unknownCopy), S_OK);
  EXPECT_EQ(object.refs, 1u);

  // Starts as junk so that the null written for a null source can be seen.
  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST(ComSafeArray, LocksGuardDestroyAndRedim) {
  SAFEARRAY* psa = bstrArray({L"x"});
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // SafeArrayAccessData locks as well, so together with the explicit lock the count is 2, and both
  // must be undone before the array can be destroyed.
  EXPECT_EQ(psa->cLocks, 2u);
  // The refusal leaves the array usable, as the unlocking and the successful destroy further down
  // rely on.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND bound{3, 1};
  EXPECT_EQ(SafeArrayRedim(psa, &bound), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(ComSafeArray, RedimFreesDroppedElementsAndZeroesNewOnes) {
  SAFEARRAY* psa = bstrArray({L"a", L"b", L"c"});
  // The element "a" keeps its position in the data but is now reached by index 0 instead of 1.
  SAFEARRAYBOUND shrink{1, 0};  // the lower bound changes too
  ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);  // "b" and "c" freed
  LONG low = 1, high = 0;
  SafeArrayGetLBound(psa, 1, &low);
  SafeArrayGetUBound(psa, 1, &high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 0);
  SAFEARRAYBOUND grow{4, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  // Fetched only after both resizes, since either may move the data.
  auto* cells = static_cast<BSTR*>(psa->pvData);
  EXPECT_STREQ(cells[0], L"a");
  EXPECT_EQ(cells[3], nullptr);
  psa->fFeatures |= FADF_FIXEDSIZE;
  EXPECT_EQ(SafeArrayRedim(psa, &shrink), E_INVALIDARG);
  // Cleared again so that the array is destroyed with the flags it was created with.
  psa->fFeatures &= ~FADF_FIXEDSIZE;
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// A descriptor and data that the caller owns (FADF_STATIC): destroying it
// releases the elements but frees no memory; a copy is an array of our own.
TEST(ComSafeArray, StaticArraysKeepTheirMemory) {
  BSTR cells[2] = {SysAllocString(L"first"), nullptr};
  // Zeroing the descriptor also sets the lock count to 0, without which destroying it would be
  // refused.
  SAFEARRAY descriptor{};
  descriptor.cDims = 1;
  descriptor.fFeatures = FADF_STATIC | FADF_BSTR;
  descriptor.cbElements = sizeof(BSTR);
  descriptor.pvData = cells;
  descriptor.rgsabound[0] = {2, 0};
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(&descriptor, &copy), S_OK);
  // The copy drops FADF_STATIC because it owns its memory. FADF_HAVEVARTYPE is absent since the
  // hand-made source has no hidden type to pass on.
  EXPECT_EQ(copy->fFeatures, FADF_BSTR);
  SAFEARRAYBOUND bound{4, 0};
  EXPECT_EQ(SafeArrayRedim(&descriptor, &bound), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(&descriptor), S_OK);
  // Destroying freed the string and nulled the cell, though the cells themselves live on the
  // stack. The copy still reads "first" afterwards because it has its own string.
  EXPECT_EQ(cells[0], nullptr);
  LONG index = 0;
  BSTR text = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &index, &text), S_OK);
  EXPECT_STREQ(text, L"first");
  SysFreeString(text);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}
