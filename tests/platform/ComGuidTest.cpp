// GUID texts and task memory, as Windows' ole32 answers them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/com.h"
#include "platform/com/enum.h"

namespace {

// The last eight bytes all differ and one is 03, so a swapped byte or a dropped leading zero
// changes the text. The first two of them form the fourth group, 9A03, and the other six form the
// fifth.
constexpr GUID kMixed = {0x8C2ACBDA, 0xB19A, 0x45A6, {0x9A, 0x03, 0xDD, 0xDA, 0x1F, 0xB8, 0x6D, 0x9F}};

TEST(ComGuid, StringFromGUID2WritesBracedUpperCaseText) {
  struct Case {
    GUID guid;
    const wchar_t* text;
  } cases[] = {
      {IID_IUnknown, L"{00000000-0000-0000-C000-000000000046}"},
      {IID_IGlobalInterfaceTable, L"{00000146-0000-0000-C000-000000000046}"},
      {CLSID_StdGlobalInterfaceTable, L"{00000323-0000-0000-C000-000000000046}"},
      {IID_IEnumGUID, L"{0002E000-0000-0000-C000-000000000046}"},
      {kMixed, L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}"},
      {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
  };
  for (const auto& c : cases) {
    wchar_t text[40];
    // The filler makes a missing terminator visible: the 38 characters end at index 37, so index
    // 38 must have been overwritten with the null for the comparison below to hold.
    std::wmemset(text, L'#', 40);
    EXPECT_EQ(StringFromGUID2(c.guid, text, 40), 39);  // characters with the terminator
    EXPECT_STREQ(text, c.text);
  }
}

TEST(ComGuid, StringFromGUID2NeedsRoomForTheTerminator) {
  // 32 digits, four dashes and two braces make 38 characters, and the terminator makes 39. A
  // buffer of 38 therefore gives 0 rather than a shortened text.
  wchar_t text[39];
  EXPECT_EQ(StringFromGUID2(kMixed, text, 38), 0);
  EXPECT_EQ(StringFromGUID2(kMixed, text, 39), 39);
  EXPECT_EQ(StringFromGUID2(kMixed, nullptr, 39), 0);
}

TEST(ComGuid, StringFromCLSIDAndIIDGiveTaskMemory) {
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kMixed, &text), S_OK);
  EXPECT_STREQ(text, L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}");
  // The string belongs to the caller once the call succeeds, so it is freed here before the next
  // call stores a new pointer in the same variable.
  CoTaskMemFree(text);
  ASSERT_EQ(StringFromIID(IID_IClassFactory, &text), S_OK);
  EXPECT_STREQ(text, L"{00000001-0000-0000-C000-000000000046}");
  CoTaskMemFree(text);
  EXPECT_EQ(StringFromCLSID(kMixed, nullptr), E_INVALIDARG);
}

TEST(ComGuid, BracedTextsRoundTripInEitherCase) {
  const wchar_t* texts[] = {
      L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}",
      L"{8c2acbda-b19a-45a6-9a03-ddda1fb86d9f}",
      L"{8C2acBDA-b19A-45a6-9A03-dDDa1FB86d9F}",
  };
  for (const wchar_t* text : texts) {
    // Starting from zeros proves that the call wrote the value, since a parser that returned S_OK
    // without storing anything would fail the comparison.
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromString(text, &clsid), S_OK) << text;
    EXPECT_EQ(clsid, kMixed) << text;
    IID iid = GUID_NULL;
    EXPECT_EQ(IIDFromString(text, &iid), S_OK) << text;
    EXPECT_EQ(iid, kMixed) << text;
  }
  wchar_t text[39];
  StringFromGUID2(IID_IMalloc, text, 39);
  IID back;
  ASSERT_EQ(IIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, IID_IMalloc);
}

TEST(ComGuid, MalformedBracedTextsAreRefused) {
  const wchar_t* texts[] = {
      L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F",    // no closing brace
      L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}x",  // trailing character
      L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9}",    // one digit short
      L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9G}",   // not a hex digit
      L"{8C2ACBDAB-19A-45A6-9A03-DDDA1FB86D9F}",   // dash misplaced
      L"{8C2ACBDA-B19A-45A6-9A03DDDA-1FB86D9F}",   // dash misplaced in the last group
      L"{8C2ACBDA B19A 45A6 9A03 DDDA1FB86D9F}",   // blanks instead of dashes
      L"{ 8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}",  // leading blank
      L"{}",
      L"{",
  };
  for (const wchar_t* text : texts) {
    // Preset to a real id rather than zeros, so that a parser which clears its output on failure
    // is caught.
    CLSID clsid = kMixed;
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << text;
    EXPECT_EQ(clsid, kMixed) << text;  // left alone
    IID iid;
    // The same bad text gives a different code here: CO_E_CLASSSTRING from the class id parser,
    // E_INVALIDARG from the interface id parser.
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG) << text;
  }
}

TEST(ComGuid, IIDFromStringTakesOnlyBracedTexts) {
  IID iid;
  EXPECT_EQ(IIDFromString(L"8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F", &iid), E_INVALIDARG);
  EXPECT_EQ(IIDFromString(L"", &iid), E_INVALIDARG);
  EXPECT_EQ(IIDFromString(L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}", nullptr), E_INVALIDARG);
}

TEST(ComGuid, NullTextIsTheNullClass) {
  CLSID clsid = kMixed;
  // A null text succeeds and must overwrite the preset kMixed with zeros, whereas a null output
  // pointer is an error.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_NULL);
  EXPECT_EQ(CLSIDFromString(L"{8C2ACBDA-B19A-45A6-9A03-DDDA1FB86D9F}", nullptr), E_INVALIDARG);
}

TEST(ComTaskMemory, ReallocKeepsContentsAndZeroSizeFrees) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(8));
  ASSERT_NE(block, nullptr);
  // Seven letters and the terminator fill the eight bytes exactly, so losing even the last byte in
  // the resize would show.
  std::memcpy(block, "kestrix", 8);
  block = static_cast<char*>(CoTaskMemRealloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "kestrix");
  // The old pointer is dead after this call and must not be freed again.
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // freed
  void* fresh = CoTaskMemRealloc(nullptr, 16);     // a new block
  ASSERT_NE(fresh, nullptr);
  CoTaskMemFree(fresh);
  CoTaskMemFree(nullptr);
}

TEST(ComTaskMemory, TaskAllocatorSharesBlocksWithTheCoTaskMemFunctions) {
  IMalloc* malloc1 = nullptr;
  IMalloc* malloc2 = nullptr;
  ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc1), S_OK);
  ASSERT_EQ(CoGetMalloc(1, &malloc2), S_OK);
  EXPECT_EQ(malloc1, malloc2);

  void* block = malloc1->Alloc(100);
  ASSERT_NE(block, nullptr);
  // An allocator may round the size up, hence at least 100 and not exactly 100.
  EXPECT_GE(malloc1->GetSize(block), 100u);
  EXPECT_EQ(malloc1->GetSize(nullptr), static_cast<SIZE_T>(-1));
  block = CoTaskMemRealloc(block, 200);
  malloc1->Free(block);  // either road frees either's blocks
  block = CoTaskMemAlloc(10);
  malloc2->Free(block);

  void* same = nullptr;
  EXPECT_EQ(malloc1->QueryInterface(IID_IMalloc, &same), S_OK);
  EXPECT_EQ(same, malloc1);
  // QueryInterface added a reference of its own. With the two from CoGetMalloc that makes three to
  // give back, although the pointers are equal.
  static_cast<IMalloc*>(same)->Release();
  malloc1->Release();
  malloc2->Release();
}

TEST(ComTaskMemory, OnlyTheTaskContextHasAnAllocator) {
  // A junk pointer that is never dereferenced. It shows that a refused call still sets the output
  // to null.
  IMalloc* allocator = reinterpret_cast<IMalloc*>(0x1);
  EXPECT_EQ(CoGetMalloc(MEMCTX_SHARED, &allocator), E_INVALIDARG);
  EXPECT_EQ(allocator, nullptr);
  EXPECT_EQ(CoGetMalloc(0, &allocator), E_INVALIDARG);
  EXPECT_EQ(CoGetMalloc(MEMCTX_TASK, nullptr), E_INVALIDARG);
}

}  // namespace
