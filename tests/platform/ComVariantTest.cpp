/*
 * Checks how VARIANTs own what they hold, through VariantInit, VariantClear, VariantCopy,
 * VariantCopyInd and VariantChangeType. Text, interface pointers and arrays belong to the VARIANT
 * and go away with it, while VT_BYREF values only point at something the caller owns. The text
 * helper builds an owning string VARIANT, and Counted shows on its public counter when a VARIANT
 * takes or drops a reference. Memory mistakes that no expectation can see are left to
 * AddressSanitizer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win.h"

namespace {

// An interface that counts its references, to see VARIANTs AddRef and Release.
class Counted final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = this;
      // A successful query hands out a reference, so the count rises by one here and the receiver
      // has to Release it.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Returns the new count but does not delete, so a Counted can live on the stack and refs can
  // still be read after the last Release.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // Starts at 1 for the test itself, so a balanced test ends with 1 and not 0.
  ULONG refs = 1;
};

// The VARIANT is returned bit for bit, and with it the ownership of the string: the caller has to
// VariantClear it exactly once.
VARIANT text(const wchar_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

}  // namespace

TEST(ComVariant, InitAndClearOfPlainValues) {
  VARIANT v;
  // Fills the bytes with junk first, so VT_EMPTY below can come only from VariantInit and not from
  // memory that happened to be zero.
  std::memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_R8;
  v.dblVal = 2.5;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  static_assert(sizeof(VARIANT) == 16);
}

TEST(ComVariant, ClearFreesTextReleasesInterfacesDestroysArrays) {
  VARIANT s = text(L"owned");
  EXPECT_EQ(VariantClear(&s), S_OK);  // AddressSanitizer reports a leak otherwise
  EXPECT_EQ(s.vt, VT_EMPTY);

  Counted object;
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = &object;
  // Gives the VARIANT a reference of its own: the count goes from 1 to 2, and VariantClear must
  // bring it back to 1.
  object.AddRef();
  EXPECT_EQ(VariantClear(&d), S_OK);
  EXPECT_EQ(object.refs, 1u);

  VARIANT a;
  VariantInit(&a);
  a.vt = VT_ARRAY | VT_BSTR;
  a.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG index = 0;
  BSTR element = SysAllocString(L"in the array");
  SafeArrayPutElement(a.parray, &index, element);
  // The array stored its own copy of the string, so the local one is freed here and the array's
  // copy is left to VariantClear.
  SysFreeString(element);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
}

TEST(ComVariant, ClearOfALockedArrayFailsAndKeepsIt) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_ARRAY | VT_I4;
  a.parray = SafeArrayCreateVector(VT_I4, 0, 3);
  // A locked array may be in use through its data pointer, so the clear has to fail until the
  // matching unlock.
  SafeArrayLock(a.parray);
  EXPECT_EQ(VariantClear(&a), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(a.vt, VT_ARRAY | VT_I4);
  SafeArrayUnlock(a.parray);
  EXPECT_EQ(VariantClear(&a), S_OK);
}

TEST(ComVariant, ClearOfReferencesFreesNothing) {
  BSTR owned = SysAllocString(L"stays");
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR | VT_BYREF;
  r.pbstrVal = &owned;
  EXPECT_EQ(VariantClear(&r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  EXPECT_STREQ(owned, L"stays");
  SysFreeString(owned);
}

TEST(ComVariant, BadVartypesAreRefused) {
  for (VARTYPE vt : {VARTYPE(15), VARTYPE(VT_VOID), VARTYPE(0x7FF), VARTYPE(VT_EMPTY | VT_ARRAY),
                     VARTYPE(VT_NULL | VT_BYREF), VARTYPE(VT_I4 | VT_VECTOR), VARTYPE(VT_I4 | VT_RESERVED)}) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    // A refused clear must leave the type as it was; resetting it to VT_EMPTY would hide the bad
    // value from the caller.
    EXPECT_EQ(v.vt, vt);
    EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE) << vt;
  }
}

TEST(ComVariant, CopyIsDeep) {
  VARIANT s = text(L"deep");
  // The target already owns a string, which VariantCopy has to free before it stores the new one.
  VARIANT copy = text(L"overwritten and freed");
  ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
  EXPECT_EQ(copy.vt, VT_BSTR);
  EXPECT_NE(copy.bstrVal, s.bstrVal);
  EXPECT_STREQ(copy.bstrVal, L"deep");
  // Clearing the source first shows that the copy does not share its memory.
  VariantClear(&s);
  EXPECT_STREQ(copy.bstrVal, L"deep");
  EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);  // copying onto itself changes nothing
  EXPECT_STREQ(copy.bstrVal, L"deep");
  VariantClear(&copy);

  // Embedded nulls and odd byte lengths survive the copy.
  VARIANT bytes;
  VariantInit(&bytes);
  bytes.vt = VT_BSTR;
  bytes.bstrVal = SysAllocStringByteLen("a\0b", 3);
  VARIANT bytesCopy;
  VariantInit(&bytesCopy);
  ASSERT_EQ(VariantCopy(&bytesCopy, &bytes), S_OK);
  EXPECT_EQ(SysStringByteLen(bytesCopy.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(bytesCopy.bstrVal, "a\0b", 3), 0);
  VariantClear(&bytes);
  VariantClear(&bytesCopy);

  Counted object;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  // No AddRef here: u borrows the test's own reference and is not cleared. The count therefore
  // goes 1, 2 after the copy, and 1 after clearing the copy.
  u.punkVal = &object;
  VARIANT uCopy;
  VariantInit(&uCopy);
  ASSERT_EQ(VariantCopy(&uCopy, &u), S_OK);
  EXPECT_EQ(object.refs, 2u);
  VariantClear(&uCopy);
  EXPECT_EQ(object.refs, 1u);

  VARIANT dec;
  VariantInit(&dec);
  dec.decVal.Lo64 = 15;
  dec.decVal.scale = 1;
  // A DECIMAL fills the whole VARIANT and its reserved first word lies over vt. The value 15 with
  // scale 1 means 1.5.
  dec.vt = VT_DECIMAL;
  VARIANT decCopy;
  VariantInit(&decCopy);
  ASSERT_EQ(VariantCopy(&decCopy, &dec), S_OK);
  EXPECT_EQ(decCopy.vt, VT_DECIMAL);
  EXPECT_EQ(decCopy.decVal.Lo64, 15u);
  EXPECT_EQ(decCopy.decVal.scale, 1);
}

TEST(ComVariant, CopyOfAnArrayDuplicatesIt) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_ARRAY | VT_I8;
  a.parray = SafeArrayCreateVector(VT_I8, 0, 2);
  LONG index = 1;
  LONGLONG value = -5;
  SafeArrayPutElement(a.parray, &index, &value);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &a), S_OK);
  EXPECT_NE(copy.parray, a.parray);
  VariantClear(&copy);  // the first array stays intact
  LONGLONG back = 0;
  ASSERT_EQ(SafeArrayGetElement(a.parray, &index, &back), S_OK);
  EXPECT_EQ(back, -5);
  VariantClear(&a);
}

TEST(ComVariant, CopyKeepsReferencesCopyIndFollowsThem) {
  BSTR owned = SysAllocString(L"referenced");
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR | VT_BYREF;
  r.pbstrVal = &owned;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &r), S_OK);
  EXPECT_EQ(copy.vt, VT_BSTR | VT_BYREF);
  EXPECT_EQ(copy.pbstrVal, &owned);
  ASSERT_EQ(VariantCopyInd(&copy, &r), S_OK);
  EXPECT_EQ(copy.vt, VT_BSTR);
  EXPECT_NE(copy.bstrVal, owned);
  EXPECT_STREQ(copy.bstrVal, L"referenced");
  VariantClear(&copy);

  SHORT number = -3;
  VARIANT n;
  VariantInit(&n);
  n.vt = VT_I2 | VT_BYREF;
  n.piVal = &number;
  // Source and target are the same VARIANT, so the number must be read through the pointer before
  // the union is overwritten.
  ASSERT_EQ(VariantCopyInd(&n, &n), S_OK);  // in place
  EXPECT_EQ(n.vt, VT_I2);
  EXPECT_EQ(n.iVal, -3);

  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  VARIANT ar;
  VariantInit(&ar);
  ar.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
  ar.pparray = &array;
  ASSERT_EQ(VariantCopyInd(&copy, &ar), S_OK);
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(copy.parray, array);
  VariantClear(&copy);

  // A plain assignment is enough because a VT_I2 owns nothing.
  VARIANT inner = n;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_VARIANT | VT_BYREF;
  v.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(&copy, &v), S_OK);
  EXPECT_EQ(copy.vt, VT_I2);
  EXPECT_EQ(copy.iVal, -3);
  VARIANT loop;
  VariantInit(&loop);
  loop.vt = VT_VARIANT | VT_BYREF;
  // One level of VT_VARIANT reference is followed, as v to inner gives -3 above; loop to v to
  // inner would be two levels and is refused.
  loop.pvarVal = &v;  // a reference to a VARIANT reference
  EXPECT_EQ(VariantCopyInd(&copy, &loop), E_INVALIDARG);

  SafeArrayDestroy(array);
  SysFreeString(owned);
}

TEST(ComVariant, InterfacesChangeThroughQueryInterface) {
  Counted object;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &object;
  VARIANT d;
  VariantInit(&d);
  ASSERT_EQ(VariantChangeType(&d, &u, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(d.vt, VT_DISPATCH);
  EXPECT_EQ(object.refs, 2u);
  VariantClear(&d);
  EXPECT_EQ(object.refs, 1u);
  EXPECT_EQ(VariantChangeType(&d, &u, 0, VT_I4), DISP_E_TYPEMISMATCH);
}
