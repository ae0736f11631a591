/*
 * Checks the BSTR functions against the layout that Windows gives such strings: a 4-byte length in
 * bytes, the characters, and a wide null that the length leaves out. The tests go from plain
 * allocation through null input, embedded nulls and raw bytes to reallocation. Strings are freed
 * with SysFreeString or replaced through SysReAllocString, which takes over the old one. Sizes are
 * written with sizeof(OLECHAR), so they hold for whatever width the character type has.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win.h"

TEST(ComBstr, AllocStringKeepsLengthPrefixAndTerminator) {
  BSTR text = SysAllocString(L"Kestrel");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 7u);
  EXPECT_EQ(SysStringByteLen(text), 7u * sizeof(OLECHAR));
  // The prefix sits right before the characters and counts bytes, not characters.
  EXPECT_EQ(*reinterpret_cast<DWORD*>(reinterpret_cast<char*>(text) - 4), 7u * sizeof(OLECHAR));
  EXPECT_STREQ(text, L"Kestrel");
  SysFreeString(text);
}

TEST(ComBstr, NullInputsAsWindows) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR blank = SysAllocStringLen(nullptr, 3);  // room for three characters
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 3u);
  EXPECT_EQ(blank[3], L'\0');
  SysFreeString(blank);
}

TEST(ComBstr, AllocStringLenKeepsEmbeddedNulls) {
  const OLECHAR source[] = {L'a', L'\0', L'b', L'c'};
  BSTR text = SysAllocStringLen(source, 4);
  EXPECT_EQ(SysStringLen(text), 4u);
  EXPECT_EQ(std::memcmp(text, source, sizeof source), 0);
  EXPECT_EQ(text[4], L'\0');
  // A length of 0 gives an empty string and not a null pointer, and the source is not copied.
  BSTR empty = SysAllocStringLen(L"ignored", 0);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(text);
  SysFreeString(empty);
}

TEST(ComBstr, ByteLenStoresExactBytesAndAWideNull) {
  BSTR bytes = SysAllocStringByteLen("abcde", 5);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(SysStringByteLen(bytes), 5u);
  // The division rounds down: 5 bytes are 2 whole characters of 2 bytes, or 1 of 4 bytes.
  EXPECT_EQ(SysStringLen(bytes), 5u / sizeof(OLECHAR));
  EXPECT_EQ(std::memcmp(bytes, "abcde", 5), 0);
  EXPECT_EQ(reinterpret_cast<char*>(bytes)[5], '\0');
  // The first whole character after the bytes is a wide null.
  EXPECT_EQ(bytes[(5 + sizeof(OLECHAR) - 1) / sizeof(OLECHAR)], L'\0');
  SysFreeString(bytes);
  BSTR zeroed = SysAllocStringByteLen(nullptr, 8);
  EXPECT_EQ(SysStringByteLen(zeroed), 8u);
  EXPECT_EQ(reinterpret_cast<char*>(zeroed)[7], '\0');
  SysFreeString(zeroed);
}

TEST(ComBstr, ReAllocStringReplacesAndFreesTheOld) {
  BSTR text = SysAllocString(L"old");
  EXPECT_TRUE(SysReAllocString(&text, L"a longer text"));
  EXPECT_STREQ(text, L"a longer text");
  EXPECT_EQ(SysStringLen(text), 13u);
  // A source inside the old text stays valid until the new one is made.
  EXPECT_TRUE(SysReAllocString(&text, text + 2));
  EXPECT_STREQ(text, L"longer text");
  // A null source frees the old text and counts as success, while a null address of the variable
  // gives FALSE.
  EXPECT_TRUE(SysReAllocString(&text, nullptr));
  EXPECT_EQ(text, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
}

TEST(ComBstr, ReAllocStringLenCopiesOrKeepsTheOldCharacters) {
  BSTR text = SysAllocString(L"abcdef");
  EXPECT_TRUE(SysReAllocStringLen(&text, L"xyz", 2));
  EXPECT_EQ(SysStringLen(text), 2u);
  EXPECT_STREQ(text, L"xy");
  // A null source keeps what the old text had and pads with nulls.
  EXPECT_TRUE(SysReAllocStringLen(&text, nullptr, 4));
  EXPECT_EQ(SysStringLen(text), 4u);
  EXPECT_EQ(text[0], L'x');
  EXPECT_EQ(text[1], L'y');
  EXPECT_EQ(text[4], L'\0');
  // The source lies inside the string being replaced, so it has to be copied before the old text
  // is freed.
  EXPECT_TRUE(SysReAllocStringLen(&text, text + 1, 1));
  EXPECT_STREQ(text, L"y");
  SysFreeString(text);
  BSTR fresh = nullptr;
  EXPECT_TRUE(SysReAllocStringLen(&fresh, L"new", 3));
  EXPECT_STREQ(fresh, L"new");
  SysFreeString(fresh);
}
