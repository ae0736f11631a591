/*
 * Checks a wide string class, its growing builder and two XML text functions by comparing results
 * with literal texts. Strings and builders convert to a const wchar_t pointer, which is how they
 * reach EXPECT_STREQ. The cases share no state and can run in any order, but inside a case many
 * steps edit the text left by the step before, so inserting or moving one changes later
 * expectations. The XML functions write into a builder supplied by the caller and return the
 * resulting text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/KXCmnString.h"

// A default-constructed string has no text of its own but still converts to a valid pointer to
// L"". Comparisons treat both states alike; isNull() is what tells them apart.
TEST(KXCmnString, NullAndEmptyBufferAreBothEmpty) {
  KXCmnString null;
  KXCmnString empty(L"");
  ASSERT_NE(static_cast<const wchar_t*>(null), nullptr);
  EXPECT_STREQ(null, L"");
  EXPECT_TRUE(null.isEmpty());
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isNull());
  EXPECT_TRUE(null == empty);
  EXPECT_TRUE(null == L"");
  EXPECT_TRUE(empty == static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(isEqualText(nullptr, L""));
  EXPECT_FALSE(isEqualText(L"a", L"A"));
  EXPECT_EQ(null.getLength(), 0);
  KXCmnString assigned(L"x");
  assigned = static_cast<const wchar_t*>(nullptr);
  EXPECT_TRUE(assigned.isNull());
  EXPECT_TRUE(KXCmnString(static_cast<const KXCmnString*>(nullptr)).isEmpty());
}

// Counts are clipped rather than refused: a negative count gives an empty text and an excessive
// one stops at the end. A negative start becomes 0 without shortening the count, so mid(-2, 2) is
// "ab".
TEST(KXCmnString, PiecesOfAText) {
  const KXCmnString abc(L"abc");
  const KXCmnString null;
  const struct {
    KXCmnString result;
    const wchar_t* expected;
  } cases[] = {
      {abc.left(-3), L""},     {abc.left(2), L"ab"},     {abc.left(3), L"abc"},   {abc.left(9), L"abc"},
      {abc.right(100), L"abc"}, {abc.right(1), L"c"},    {abc.right(-1), L""},    {abc.mid(5, 2), L""},
      {abc.mid(3, 1), L""},     {abc.mid(1, 5), L"bc"},  {abc.mid(-2, 2), L"ab"}, {abc.mid(1, -1), L""},
      {abc.mid(1), L"bc"},      {null.left(2), L""},     {null.mid(0, 1), L""},   {null.right(2), L""},
  };
  // The streamed index names the failing row, since the compared texts alone may repeat between
  // rows.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) EXPECT_STREQ(cases[i].result, cases[i].expected) << i;
}

TEST(KXCmnString, Searches) {
  const KXCmnString text(L"a.b.c");
  EXPECT_EQ(text.find(L'.'), 1);
  EXPECT_EQ(text.find(L'.', 2), 3);
  EXPECT_EQ(text.find(L'.', 4), -1);
  // A start of 6 lies beyond the length of 5 and still means "not found".
  EXPECT_EQ(text.find(L'.', 6), -1);
  EXPECT_EQ(text.find(L"b.c"), 2);
  EXPECT_EQ(text.find(L"b", 9), -1);
  EXPECT_EQ(text.reverseFind(L'.'), 3);
  EXPECT_EQ(text.reverseFind(L'x'), -1);
  // The earliest position in the text wins, not the order of the set: 'b' at 2 comes before 'c' at
  // 4.
  EXPECT_EQ(text.findOneOf(L"cb"), 2);
  EXPECT_EQ(text.findOneOf(L""), -1);
  EXPECT_EQ(text.findOneOf(L"xyz"), -1);
  EXPECT_EQ(KXCmnString().findOneOf(L"a"), -1);
  EXPECT_EQ(KXCmnString().find(L'a'), -1);
}

TEST(KXCmnString, ReplaceIsLeftToRightWithoutOverlap) {
  KXCmnString text(L"aaa");
  // The match at 0 uses up two characters and the search goes on at 2, where the single "a" left
  // cannot match.
  EXPECT_EQ(text.replace(L"aa", L"b"), 1);
  EXPECT_STREQ(text, L"ba");
  KXCmnString many(L"x-y-z");
  // Inserted text is not searched again; otherwise each new "--" would offer further matches
  // without end.
  EXPECT_EQ(many.replace(L"-", L"--"), 2);
  EXPECT_STREQ(many, L"x--y--z");
  // An empty or null search text matches nothing, whereas a null replacement deletes the matches.
  EXPECT_EQ(many.replace(L"", L"q"), 0);
  EXPECT_EQ(many.replace(nullptr, L"q"), 0);
  EXPECT_EQ(many.replace(L"--", nullptr), 2);
  EXPECT_STREQ(many, L"xyz");
  KXCmnString null;
  EXPECT_EQ(null.replace(L"a", L"b"), 0);
}

TEST(KXCmnString, EditingOperations) {
  KXCmnString text(L"abc");
  text += L"de";
  text += L'f';
  text += KXCmnString(L"g");
  text += static_cast<const wchar_t*>(nullptr);
  EXPECT_STREQ(text, L"abcdefg");
  EXPECT_STREQ(KXCmnString(L"x") + L"y" + L'z', L"xyz");
  EXPECT_STREQ(L"<" + KXCmnString(L"a") + KXCmnString(L">"), L"<a>");
  // The arguments are a start and an exclusive end, followed by the text and how much of it to
  // use. Positions 1 and 2 ("bc") give way to "XY", and the 'd' at 3 stays.
  EXPECT_TRUE(text.replace(1, 3, L"XYZ", 2));
  EXPECT_STREQ(text, L"aXYdefg");
  // An empty range is refused, so this overload cannot serve as an insert; an end past the text is
  // refused too.
  EXPECT_FALSE(text.replace(3, 3, L"Q", 1));
  EXPECT_FALSE(text.replace(2, 99, L"Q", 1));
  text.assign(L"hello", 3);
  EXPECT_STREQ(text, L"hel");
  // The buffer keeps the current text, and the length is right after a direct write without any
  // call to hand the buffer back.
  wchar_t* buffer = text.getBuffer(20);
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, L"hel");
  wcscpy(buffer, L"0123456789");
  EXPECT_EQ(text.getLength(), 10);
}

TEST(KXCmnString, CaseMappingCoversMoreThanAscii) {
  KXCmnString text(L"straße äöü");
  // The argument is the first index to change. Index 7 is the 'ä', so the word before it stays in
  // lower case.
  text.makeUpper(7);
  EXPECT_STREQ(text, L"straße ÄÖÜ");
  text.makeUpper();
  text.makeLower(3);
  EXPECT_STREQ(text, L"STRaße äöü");
}

// In this dialect %s in a wide format takes wide text, and the l modifier means 32 bits, as the
// unsigned int arguments show.
TEST(KXCmnString, FormatsInTheWindowsDialect) {
  KXCmnString text;
  EXPECT_STREQ(text.format(L"[%s|%8.8lX|]", L"GRP", 0x2Au), L"[GRP|0000002A|]");
  EXPECT_STREQ(text.format(L"[%s|%8.8lX| %s]", L"ITM", 0xDEADBEEFu, L"Tag 1"), L"[ITM|DEADBEEF| Tag 1]");
  EXPECT_STREQ(text.format(L"addRef %li", static_cast<LONG>(-3)), L"addRef -3");
  EXPECT_STREQ(text.format(L"refCount %lu", 4000000000u), L"refCount 4000000000");
  text.printf(L"%-6.6s|", L"abcdefgh");
  EXPECT_STREQ(text, L"abcdef|");
}

TEST(KXCmnString, FormattingGrowsBeyondTheFirstHundredCharacters) {
  const std::wstring longText(5000, L'x');
  KXCmnString text;
  text.printf(L"<%s>", longText.c_str());
  // 5000 characters plus the two brackets.
  EXPECT_EQ(text.getLength(), 5002);
  EXPECT_EQ(std::wstring(text), L"<" + longText + L">");
  KXCmnStringBuilder builder;
  builder.format(L"%s%s", longText.c_str(), L"!");
  EXPECT_EQ(builder.getLength(), 5001);
  EXPECT_EQ(builder.c_str()[5000], L'!');
}

// A format that fails costs the old text: the string ends up empty, and the builder also returns
// null.
TEST(KXCmnString, ABadFormatEndsWithAnEmptyTextInsteadOfGrowing) {
  KXCmnString text(L"old");
  int count = 0;
  text.printf(L"%n", &count);
  EXPECT_TRUE(text.isEmpty());
  KXCmnStringBuilder builder;
  builder = L"old";
  EXPECT_EQ(builder.format(L"%n", &count), nullptr);
  EXPECT_EQ(builder.getLength(), 0);
}

TEST(KXCmnString, NarrowTextIsTheAnsiCodePage) {
  KXCmnString text;
  // The literal is split before the 'e' because a hex escape takes every hex digit that follows,
  // and 'e' is one.
  const char utf8[] = "Gr\xC3\xBC\xC3\x9F" "e";
  text.setNarrowText(utf8, sizeof(utf8));
  EXPECT_STREQ(text, L"Grüße");
  // The count is in bytes and an upper limit; an embedded terminator ends the text earlier, as
  // "ab\0cd" shows.
  text.setNarrowText(utf8, 2);
  EXPECT_STREQ(text, L"Gr");
  text.setNarrowText("ab\0cd", 5);
  EXPECT_STREQ(text, L"ab");
  text.setNarrowText(nullptr, 4);
  EXPECT_TRUE(text.isEmpty());
}

TEST(KXCmnString, CopyInTaskMemoryIsZeroFilled) {
  KXCmnString text(L"abc");
  wchar_t* copy = text.toCoTaskMem();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, L"abc");
  CoTaskMemFree(copy);
  // Even a null string yields an allocated buffer holding a terminator, which the caller must
  // free.
  wchar_t* empty = KXCmnString().toCoTaskMem();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  CoTaskMemFree(empty);
}

TEST(KXCmnStringBuilder, CapacityRules) {
  KXCmnStringBuilder builder;
  EXPECT_EQ(builder.getLength(), 0);
  EXPECT_EQ(builder.getCapacity(), 0u);
  builder = L"abc";
  EXPECT_EQ(builder.getCapacity(), 4u);  // exactly the length + 1
  // The new length is 3 + 2 = 5, so 2 * (5 + 1) = 12. Capacity includes the terminator, and
  // shorter texts or clear() do not shrink it.
  builder += L"de";
  EXPECT_EQ(builder.getCapacity(), 12u);  // twice (new length + 1)
  EXPECT_STREQ(builder, L"abcde");
  builder += L"fg";
  EXPECT_EQ(builder.getCapacity(), 12u);
  builder = L"x";
  EXPECT_EQ(builder.getCapacity(), 12u);
  // The source is the builder's own buffer, so appending must cope with source and target being
  // the same text.
  builder += builder;
  EXPECT_STREQ(builder, L"xx");
  builder = static_cast<const wchar_t*>(nullptr);
  EXPECT_EQ(builder.getLength(), 0);
  builder.setText(L"text");
  builder.clear();
  EXPECT_STREQ(builder, L"");
  EXPECT_EQ(builder.getCapacity(), 12u);
  wchar_t* buffer = builder.getBuffer(40);
  wcscpy(buffer, L"written");
  EXPECT_EQ(builder.getLength(), 7);
  EXPECT_GE(builder.getCapacity(), 41u);
}

TEST(KXCmnStringBuilder, EditingAndSearching) {
  KXCmnStringBuilder builder;
  builder = L"one two one";
  EXPECT_EQ(builder.find(L"one", 1), 8);
  EXPECT_EQ(builder.find(L"one", 20), -1);
  EXPECT_EQ(builder.replace(L"one", L"1"), 2);
  EXPECT_STREQ(builder, L"1 two 1");
  EXPECT_TRUE(builder.replace(2, 5, L"2", 1));
  EXPECT_STREQ(builder, L"1 2 1");
  EXPECT_FALSE(builder.replace(4, 2, L"x", 1));
  builder.setNarrowText("\xC3\xA4x", 10);
  EXPECT_STREQ(builder, L"äx");
}

TEST(KXCmnStringBuilder, Utf8AndNarrowCopies) {
  KXCmnStringBuilder builder;
  // Starting at -1 proves that the count is written even for an empty text.
  LONG count = -1;
  char* empty = builder.toUTF8(&count);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(count, 0);
  std::free(empty);

  // Characters that take two, three and four bytes need more than length + 1.
  builder = L"ä€\U0001F600";
  // 2 + 3 + 4 = 9 bytes. These copies are released with std::free, unlike the one from
  // toCoTaskMem().
  char* utf8 = builder.toUTF8(&count);
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(count, 9);
  EXPECT_STREQ(utf8, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::free(utf8);

  builder = L"abc";
  LONG length = 0;
  char* narrow = builder.toNarrow(&length);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(length, 3);
  std::free(narrow);

  wchar_t* task = builder.toCoTaskMem();
  EXPECT_STREQ(task, L"abc");
  CoTaskMemFree(task);
}

// The input counts as raw text, so an existing "&amp;" is escaped again. Control characters become
// _x, four lower-case hex digits and an underscore.
TEST(KXCmnXml, Escapes) {
  const struct {
    const wchar_t* text;
    const wchar_t* escaped;
  } cases[] = {
      {L"a<b&c", L"a&lt;b&amp;c"},
      {L"<&>'\"", L"&lt;&amp;&gt;&apos;&quot;"},
      {L"&amp;", L"&amp;amp;"},
      {L"page\x0Cvtab\x0B", L"page_x000c_vtab_x000b_"},
      {L"a&\x0C", L"a&amp;_x000c_"},
      {L"plain text", L"plain text"},
      {L"", L""},
  };
  KXCmnStringBuilder builder;
  for (const auto& c : cases) EXPECT_STREQ(xmlEscapeText(c.text, builder), c.escaped) << c.text;
}

// A code is exactly _xHHHH_. In "__x0041_" the first underscore is kept and the match starts at
// the second; entities are left alone.
TEST(KXCmnXml, UnescapesOnlyTheSevenCharacterCodes) {
  const struct {
    const wchar_t* text;
    const wchar_t* unescaped;
  } cases[] = {
      {L"_x0041_", L"A"},
      {L"a_x0042_c_x000c_", L"aBc\x0C"},
      {L"_xZZZZ_", L"_xZZZZ_"},
      {L"_x12", L"_x12"},
      {L"__x0041_", L"_A"},
      {L"_x00e4__x", L"ä_x"},
      {L"&amp;", L"&amp;"},
  };
  KXCmnStringBuilder builder;
  for (const auto& c : cases) EXPECT_STREQ(xmlUnescapeText(c.text, builder), c.unescaped) << c.text;
}
