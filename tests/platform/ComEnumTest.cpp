// The standard enumerators, as the Next/Skip/Reset/Clone contract says:
// Next gives S_FALSE when fewer than asked remain, copies leave as the
// caller's own (task memory, references), clones keep the position.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/com/enum.h"

namespace {

// Lives on the test's stack, so Release counts without deleting and the count can still be read at
// the end.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The comma clears *ppv first and then yields E_NOINTERFACE as the returned value.
    if (riid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  std::atomic<ULONG> references{1};
};

// The caller owns the enumerator and must release it. If creation fails the pointer may be null,
// as EXPECT does not stop the test.
IEnumString* threeNames() {
  IEnumString* names = nullptr;
  EXPECT_EQ(kxcom::createEnumString({L"Alpha", L"Beta", L"Gamma"}, &names), S_OK);
  return names;
}

TEST(ComEnum, NextFetchesUpToCeltAndSaysWhenItRanShort) {
  IEnumString* names = threeNames();
  ASSERT_NE(names, nullptr);
  LPOLESTR batch[4] = {};
  ULONG fetched = 99;
  EXPECT_EQ(names->Next(2, batch, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  EXPECT_STREQ(batch[0], L"Alpha");
  EXPECT_STREQ(batch[1], L"Beta");
  // Writes behind the first two entries so they stay available for freeing. Four are asked for but
  // only one is left.
  EXPECT_EQ(names->Next(4, batch + 2, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_STREQ(batch[2], L"Gamma");
  EXPECT_EQ(names->Next(1, batch + 3, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  for (int i = 0; i < 3; ++i) CoTaskMemFree(batch[i]);  // each text is the caller's task memory
  names->Release();
}

TEST(ComEnum, FetchedCountMayBeOmittedOnlyForOneElement) {
  IEnumString* names = threeNames();
  LPOLESTR one = nullptr;
  EXPECT_EQ(names->Next(1, &one, nullptr), S_OK);
  EXPECT_STREQ(one, L"Alpha");
  CoTaskMemFree(one);
  LPOLESTR two[2] = {};
  // Without a count the caller could not tell how many entries were filled, so null is accepted
  // only when asking for one.
  EXPECT_EQ(names->Next(2, two, nullptr), E_POINTER);
  EXPECT_EQ(two[0], nullptr);
  ULONG fetched = 5;
  // Asking for nothing succeeds, because as many as asked for were delivered.
  EXPECT_EQ(names->Next(0, two, &fetched), S_OK);
  EXPECT_EQ(fetched, 0u);
  // A refused call did not move the position.
  EXPECT_EQ(names->Next(1, &one, nullptr), S_OK);
  EXPECT_STREQ(one, L"Beta");
  CoTaskMemFree(one);
  names->Release();
}

TEST(ComEnum, SkipResetAndClone) {
  IEnumString* names = threeNames();
  EXPECT_EQ(names->Skip(1), S_OK);
  IEnumString* clone = nullptr;
  // Cloned at position 1, before the original moves on to the end.
  ASSERT_EQ(names->Clone(&clone), S_OK);
  EXPECT_EQ(names->Skip(5), S_FALSE);  // past the end: stays at the end

  LPOLESTR name = nullptr;
  EXPECT_EQ(names->Next(1, &name, nullptr), S_FALSE);
  EXPECT_EQ(clone->Next(1, &name, nullptr), S_OK);  // the clone kept its own position
  EXPECT_STREQ(name, L"Beta");
  CoTaskMemFree(name);

  EXPECT_EQ(names->Reset(), S_OK);
  EXPECT_EQ(names->Next(1, &name, nullptr), S_OK);
  EXPECT_STREQ(name, L"Alpha");
  CoTaskMemFree(name);
  names->Release();
  // The clone outlives its original.
  EXPECT_EQ(clone->Next(1, &name, nullptr), S_OK);
  EXPECT_STREQ(name, L"Gamma");
  CoTaskMemFree(name);
  clone->Release();
}

TEST(ComEnum, GuidsComeOutByValue) {
  // IEnumCLSID is another name for IEnumGUID, which is why createEnumGUID can fill it.
  IEnumCLSID* classes = nullptr;
  ASSERT_EQ(kxcom::createEnumGUID({IID_IUnknown, IID_IMalloc}, &classes), S_OK);
  GUID out[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(classes->Next(3, out, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(out[0], IID_IUnknown);
  EXPECT_EQ(out[1], IID_IMalloc);
  // The entry past the fetched count holds no GUID from the list.
  EXPECT_EQ(out[2], GUID_NULL);
  classes->Release();
}

TEST(ComEnum, EmptyListEndsAtOnce) {
  IEnumGUID* none = nullptr;
  ASSERT_EQ(kxcom::createEnumGUID({}, &none), S_OK);
  // May stay uninitialised, as nothing is fetched and it is never read.
  GUID out;
  ULONG fetched = 1;
  EXPECT_EQ(none->Next(1, &out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(none->Skip(1), S_FALSE);
  none->Release();
}

TEST(ComEnum, InterfacesAreHeldAndHandedOutWithReferences) {
  Counted a, b;
  IEnumUnknown* objects = nullptr;
  ASSERT_EQ(kxcom::createEnumUnknown({&a, &b}, &objects), S_OK);
  // One for the local and one for the list.
  EXPECT_EQ(a.references, 2u);
  IEnumUnknown* clone = nullptr;
  ASSERT_EQ(objects->Clone(&clone), S_OK);
  EXPECT_EQ(a.references, 2u);  // clones share the list

  IUnknown* out[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(objects->Next(2, out, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(out[0], &a);
  EXPECT_EQ(out[1], &b);
  // The local, the shared list and the copy just fetched. The clone adds none, otherwise this
  // would be 4.
  EXPECT_EQ(a.references, 3u);
  out[0]->Release();
  out[1]->Release();
  objects->Release();
  EXPECT_EQ(b.references, 2u);  // the clone still holds the list
  clone->Release();
  EXPECT_EQ(a.references, 1u);
  EXPECT_EQ(b.references, 1u);
}

// Each successful query adds a reference that is released right after its check.
TEST(ComEnum, QueryInterfaceKnowsItsOwnInterfaceOnly) {
  IEnumString* names = threeNames();
  void* out = nullptr;
  EXPECT_EQ(names->QueryInterface(IID_IEnumString, &out), S_OK);
  EXPECT_EQ(out, names);
  names->Release();
  EXPECT_EQ(names->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(names));
  names->Release();
  EXPECT_EQ(names->QueryInterface(IID_IEnumGUID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Zero proves that the two queries were balanced and that the refused one added no reference.
  EXPECT_EQ(names->Release(), 0u);
}

}  // namespace
