/*
 * Tests a growing byte buffer whose reads and writes share one position, so data just written is
 * read back only after a seek to the start. Strings are stored as a tag byte, a four-byte
 * little-endian count and the characters, with 0x77 for UTF-16 and 0x73 for the ANSI code page.
 * Typed reads raise a serialization exception when data runs out, while the plain read returns a
 * smaller count. The remaining tests pin down capacity growth, seek limits, the zero filling of
 * gaps, preset sizes and reuse after a release.
 */
#include "client/KXCltStorage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/KXCmnException.h"

namespace {

// Copies the bytes up to the length, not the capacity, and leaves the position where it is.
std::vector<BYTE> bytesOf(KXCltStorage& storage) {
  return std::vector<BYTE>(storage.getData(), storage.getData() + storage.getLength());
}

// A storage holding exactly these bytes, positioned at the start.
void load(KXCltStorage& storage, const std::vector<BYTE>& bytes) {
  // An empty vector makes this a write of zero bytes, which leaves the storage empty for the cases
  // that read from nothing.
  storage.write(bytes.data(), static_cast<DWORD>(bytes.size()));
  storage.seek(0, 0);
}

// Runs the call and returns the id of the KXCmnException it raised, or 0 if it raised none.
// Exceptions of other types pass through and fail the test.
template <class Read>
DWORD thrownId(Read read) {
  try {
    read();
  } catch (const KXCmnException& e) {
    return e.getId();
  }
  return 0;
}

TEST(KXCltStorageTest, FixedSizeValuesRoundTripInLittleEndianOrder) {
  KXCltStorage storage;
  const BYTE byte = 0xA5;
  const WORD word = 0x1234;
  const DWORD dword = 0x89ABCDEF;
  const float deadband = -1.0f;
  const GUID guid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
  storage.write(&byte, 1);
  storage.write(&word, 2);
  storage.write(&dword, 4);
  storage.write(&deadband, 4);
  storage.writeGUID(guid);

  // The float -1.0 is 0xBF800000 and so ends in 80 BF. In the GUID the first three fields are
  // stored low byte first, while its last eight bytes keep their order.
  const std::vector<BYTE> expected = {0xA5, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0x80, 0xBF,
                                      0x51, 0x6D, 0x48, 0x13, 0x21, 0x48, 0xD2, 0x11, 0xA4, 0x94, 0x3C,
                                      0xB3, 0x06, 0xC1, 0x00, 0x00};
  EXPECT_EQ(bytesOf(storage), expected);

  storage.seek(0, 0);
  BYTE byteRead = 0;
  WORD wordRead = 0;
  DWORD dwordRead = 0;
  float floatRead = 0;
  GUID guidRead = {};
  storage.readByte(byteRead);
  storage.readWord(wordRead);
  storage.readUInt32(dwordRead);
  EXPECT_EQ(storage.read(&floatRead, 4), 4u);
  storage.readGUID(guidRead);
  EXPECT_EQ(byteRead, byte);
  EXPECT_EQ(wordRead, word);
  EXPECT_EQ(dwordRead, dword);
  EXPECT_EQ(floatRead, deadband);
  EXPECT_TRUE(IsEqualGUID(guidRead, guid));
  // The reads must consume exactly the 1 + 2 + 4 + 4 + 16 = 27 bytes written.
  EXPECT_EQ(storage.getPosition(), storage.getLength());
}

struct StringCase {
  const wchar_t* text;
  std::vector<BYTE> encoded;
};

TEST(KXCltStorageTest, StringsAreTaggedUtf16CodeUnits) {
  // The count is in code units, neither bytes nor characters: "AB" counts 2 and takes 4 bytes. The
  // last case holds the first and last code points that need a surrogate pair, so its two
  // characters count 4.
  const StringCase cases[] = {
      {L"", {0x77, 0, 0, 0, 0}},
      {L"AB", {0x77, 2, 0, 0, 0, 0x41, 0, 0x42, 0}},
      {L"\u00C4\u20AC", {0x77, 2, 0, 0, 0, 0xC4, 0x00, 0xAC, 0x20}},
      // U+1F600 is the surrogate pair D83D DE00: two code units counted.
      {L"A\U0001F600", {0x77, 3, 0, 0, 0, 0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}},
      {L"\U00010000\U0010FFFF", {0x77, 4, 0, 0, 0, 0x00, 0xD8, 0x00, 0xDC, 0xFF, 0xDB, 0xFF, 0xDF}},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text length " << wcslen(c.text));
    KXCltStorage storage;
    storage.writeString(c.text);
    EXPECT_EQ(bytesOf(storage), c.encoded);
    storage.seek(0, 0);
    // Starts with a text so that the empty case proves it is replaced and not just left alone.
    KXCmnString read(L"previous");
    storage.readString(read);
    EXPECT_STREQ(read, c.text);
    EXPECT_EQ(storage.getPosition(), storage.getLength());
  }
}

TEST(KXCltStorageTest, NullTextIsWrittenAsEmptyString) {
  KXCltStorage storage;
  storage.writeString(nullptr);
  EXPECT_EQ(bytesOf(storage), (std::vector<BYTE>{0x77, 0, 0, 0, 0}));
}

TEST(KXCltStorageTest, AnsiStringsAreReadInTheAnsiCodePage) {
  // The ANSI code page is UTF-8 here.
  KXCltStorage storage;
  // Three strings back to back, so each read must stop exactly where the next tag begins. With tag
  // 0x73 the count is in bytes: C3 84 counts 2 but decodes to the single character U+00C4.
  load(storage, {0x73, 2, 0, 0, 0, 0x41, 0x42, 0x73, 2, 0, 0, 0, 0xC3, 0x84, 0x73, 0, 0, 0, 0});
  KXCmnString first, second, third(L"x");
  storage.readString(first);
  storage.readString(second);
  storage.readString(third);
  EXPECT_STREQ(first, L"AB");
  EXPECT_STREQ(second, L"\u00C4");
  EXPECT_STREQ(third, L"");
}

TEST(KXCltStorageTest, UnknownTagLeavesTextAndConsumesFiveBytes) {
  KXCltStorage storage;
  // The tag and the count are read, 1 + 4 = 5 bytes, and the two bytes behind them stay unread.
  load(storage, {0x78, 2, 0, 0, 0, 0x41, 0});
  KXCmnString text(L"kept");
  storage.readString(text);
  EXPECT_STREQ(text, L"kept");
  EXPECT_EQ(storage.getPosition(), 5u);
}

TEST(KXCltStorageTest, LoneSurrogateBecomesReplacementCharacter) {
  KXCltStorage storage;
  // D800 is a high surrogate, but 0041 follows instead of a low one. Only the lone unit is
  // replaced, and the "A" after it survives.
  load(storage, {0x77, 2, 0, 0, 0, 0x00, 0xD8, 0x41, 0x00});
  KXCmnString text;
  storage.readString(text);
  EXPECT_STREQ(text, L"\uFFFDA");
}

// The reader is a plain function pointer, which the lambdas below can convert to because they
// capture nothing.
struct ShortReadCase {
  const char* name;
  std::vector<BYTE> bytes;
  void (*read)(KXCltStorage&);
};

TEST(KXCltStorageTest, ShortReadsRaiseSerializationError) {
  // From missing scalar bytes up to counts the data can't satisfy. In the wrapping case two
  // payload bytes are present, just what the doubled count leaves in 32 bits, so a size check on
  // that product alone would accept it.
  const ShortReadCase cases[] = {
      {"byte of nothing", {}, [](KXCltStorage& s) { BYTE v; s.readByte(v); }},
      {"word of one byte", {1}, [](KXCltStorage& s) { WORD v; s.readWord(v); }},
      {"dword of three bytes", {1, 2, 3}, [](KXCltStorage& s) { DWORD v; s.readUInt32(v); }},
      {"guid of fifteen bytes", std::vector<BYTE>(15, 0), [](KXCltStorage& s) { GUID v; s.readGUID(v); }},
      {"string without tag", {}, [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"string with short count", {0x77, 1, 0, 0}, [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"unknown tag with short count", {0x78, 1}, [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"w count beyond the data", {0x77, 3, 0, 0, 0, 0x41, 0, 0x42, 0},
       [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"w half a code unit", {0x77, 1, 0, 0, 0, 0x41}, [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"s count beyond the data", {0x73, 3, 0, 0, 0, 0x41, 0x42},
       [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      // 0x80000001 code units are 2 bytes in 32-bit arithmetic.
      {"w count that wraps when doubled", {0x77, 1, 0, 0, 0x80, 0x41, 0},
       [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"w largest count", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0},
       [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
      {"s largest count", {0x73, 0xFF, 0xFF, 0xFF, 0xFF, 0x41},
       [](KXCltStorage& s) { KXCmnString t; s.readString(t); }},
  };
  for (const ShortReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    KXCltStorage storage;
    load(storage, c.bytes);
    try {
      c.read(storage);
      // Reached only if the read returned normally. It records the failure without ending the
      // loop, so the other cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const KXCmnException& e) {
      EXPECT_EQ(e.getId(), KXCMN_EXCEPTION_SERIALIZATION);
      EXPECT_STREQ(e.getText(), L"Serialization error");
    }
  }
}

TEST(KXCltStorageTest, FailedStringReadLeavesTheText) {
  KXCltStorage storage;
  // Nine code units need 18 bytes and only two are there. The text must not be cleared or partly
  // filled before the read fails.
  load(storage, {0x77, 9, 0, 0, 0, 0x41, 0});
  KXCmnString text(L"kept");
  EXPECT_EQ(thrownId([&] { storage.readString(text); }), KXCMN_EXCEPTION_SERIALIZATION);
  EXPECT_STREQ(text, L"kept");
}

TEST(KXCltStorageTest, PlainReadReturnsWhatIsThere) {
  KXCltStorage storage;
  load(storage, {1, 2, 3});
  BYTE out[8] = {};
  EXPECT_EQ(storage.read(out, 0), 0u);
  EXPECT_EQ(storage.read(out, 8), 3u);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(storage.read(out, 8), 0u);
  // The position may lie past the end; a plain read there returns 0 instead of raising.
  EXPECT_EQ(storage.seek(10, 0), 10);
  EXPECT_EQ(storage.read(out, 1), 0u);
}

TEST(KXCltStorageTest, CapacityGrowsInWholeSteps) {
  KXCltStorage storage;
  EXPECT_EQ(storage.getCapacity(), 0u);
  std::vector<BYTE> bytes(4000, 0x5A);
  storage.write(bytes.data(), 10);
  EXPECT_EQ(storage.getCapacity(), 1024u);
  // 2010 bytes need two whole steps of their own, added to the one there.
  storage.write(bytes.data(), 2000);
  EXPECT_EQ(storage.getCapacity(), 3072u);
  EXPECT_EQ(storage.getLength(), 2010u);
  EXPECT_EQ(std::vector<BYTE>(storage.getData() + 10, storage.getData() + 2010), std::vector<BYTE>(2000, 0x5A));
  // 2010 + 1062 = 3072 fills the capacity exactly, so nothing grows yet.
  storage.write(bytes.data(), 1062);
  EXPECT_EQ(storage.getCapacity(), 3072u);
  // The needed length of 3073 is rounded up to four steps, and these are added to the old
  // capacity: 3072 + 4096 = 7168.
  storage.write(bytes.data(), 1);
  EXPECT_EQ(storage.getCapacity(), 7168u);

  KXCltStorage small;
  small.setGrowStep(100);
  // With a step of 100, 250 bytes need three steps.
  small.write(bytes.data(), 250);
  EXPECT_EQ(small.getCapacity(), 300u);
  small.write(bytes.data(), 50);
  EXPECT_EQ(small.getCapacity(), 300u);
  // A write far past the data still gets room for all of it.
  small.seek(3000, 0);
  small.write(bytes.data(), 1);
  // The length needed is 3001, so 31 steps of 100 are added to the 300 there: 3400.
  EXPECT_EQ(small.getCapacity(), 3400u);
  EXPECT_EQ(small.getLength(), 3001u);
}

TEST(KXCltStorageTest, GrowStepZeroRaisesOutOfMemory) {
  KXCltStorage storage;
  storage.setGrowStep(0);
  const BYTE byte = 1;
  // A step of zero can never give room, so the write raises, and the length stays 0.
  EXPECT_EQ(thrownId([&] { storage.write(&byte, 1); }), KXCMN_EXCEPTION_OUT_OF_MEMORY);
  EXPECT_EQ(storage.getLength(), 0u);
  // Nothing to grow: a zero write needs no step.
  EXPECT_EQ(thrownId([&] { storage.write(&byte, 0); }), 0u);
}

TEST(KXCltStorageTest, SeekOrigins) {
  KXCltStorage storage;
  load(storage, {1, 2, 3, 4, 5, 6});
  // The cases build on each other, since each seek starts from the position the one before left. A
  // refused seek returns -1 and keeps the position: -11 from 10 would be negative, origin 3 is
  // unknown, and 0x7FFFFFFF beyond the end at 6 exceeds a LONG. Going past the data is allowed, as
  // 4 from the end gives 10.
  struct {
    LONG offset;
    DWORD origin;
    LONG result;
    DWORD position;
  } const cases[] = {
      {2, 0, 2, 2},   {-1, 0, -1, 2},  {3, 1, 5, 5},         {-5, 1, 0, 0},  {0, 2, 6, 6},
      {-2, 2, 4, 4},  {4, 2, 10, 10},  {-11, 1, -1, 10},    {0, 3, -1, 10}, {0x7FFFFFFF, 2, -1, 10}, {0x7FFFFFFA, 0, 0x7FFFFFFA, 0x7FFFFFFA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.origin);
    EXPECT_EQ(storage.seek(c.offset, c.origin), c.result);
    EXPECT_EQ(storage.getPosition(), c.position);
  }
}

// Fills fresh memory with 0xEE, as a heap block may hold anything.
class StaleStorage : public KXCltStorage {
 protected:
  BYTE* allocate(DWORD n) override {
    BYTE* block = KXCltStorage::allocate(n);
    std::memset(block, 0xEE, n);
    return block;
  }
  BYTE* reallocate(BYTE* block, DWORD n) override {
    // The capacity must still be the old one at this point. It marks where the kept bytes end, so
    // that only the added part is made stale.
    const DWORD old = getCapacity();
    BYTE* grown = KXCltStorage::reallocate(block, n);
    std::memset(grown + old, 0xEE, n - old);
    return grown;
  }
};

TEST(KXCltStorageTest, WriteOverwritesAndPastTheDataFillsTheGapWithZeros) {
  StaleStorage storage;
  // With a step of 4 the first four bytes fill the block exactly, so the write at position 7 has
  // to go through reallocate.
  storage.setGrowStep(4);
  load(storage, {1, 2, 3, 4});
  const BYTE nine = 9;
  storage.seek(1, 0);
  storage.write(&nine, 1);
  // Overwriting in the middle changes one byte and doesn't cut off the data behind it.
  EXPECT_EQ(bytesOf(storage), (std::vector<BYTE>{1, 9, 3, 4}));
  storage.seek(7, 0);
  storage.write(&nine, 1);
  // Bytes 4 to 6 were never written. They would read 0xEE from the stale block if the gap weren't
  // cleared.
  EXPECT_EQ(bytesOf(storage), (std::vector<BYTE>{1, 9, 3, 4, 0, 0, 0, 9}));
  EXPECT_EQ(storage.getPosition(), 8u);
}

TEST(KXCltStorageTest, SizedStorageHoldsLoadedBytes) {
  const std::vector<BYTE> file = {0x16, 0x00, 0x04, 0x00, 0x77, 0x01, 0, 0, 0, 0x5A, 0x00};
  // The first four bytes are read as one little-endian number, 0x00040016, and the rest is a
  // tagged string of one code unit.
  KXCltStorage storage(static_cast<DWORD>(file.size()));
  EXPECT_EQ(storage.getLength(), file.size());
  EXPECT_EQ(storage.getCapacity(), file.size());
  EXPECT_EQ(storage.getPosition(), 0u);
  // The sized constructor already counts these bytes as data, with the position at 0, so they can
  // be copied in directly and read without a write or seek.
  std::memcpy(storage.getData(), file.data(), file.size());
  DWORD header = 0;
  KXCmnString text;
  storage.readUInt32(header);
  storage.readString(text);
  EXPECT_EQ(header, 0x00040016u);
  EXPECT_STREQ(text, L"Z");

  KXCltStorage empty(0);
  EXPECT_EQ(empty.getLength(), 0u);
}

TEST(KXCltStorageTest, ReleaseEmptiesTheStorage) {
  KXCltStorage storage;
  storage.writeString(L"abc");
  storage.release();
  EXPECT_EQ(storage.getData(), nullptr);
  EXPECT_EQ(storage.getLength(), 0u);
  EXPECT_EQ(storage.getCapacity(), 0u);
  EXPECT_EQ(storage.getPosition(), 0u);
  storage.writeString(L"d");
  // Writing starts again from nothing: a tag byte, four count bytes and one code unit of two bytes
  // make 7.
  EXPECT_EQ(storage.getLength(), 7u);
}

}  // namespace
