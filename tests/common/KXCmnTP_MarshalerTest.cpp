// The tunnel wire format byte for byte. Every expected vector below is written
// by hand from the layout the peer implements (big-endian, values aligned from
// the message start, Windows element layouts); none is produced by the writer.
#include "common/KXCmnTP_Marshaler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/KXCmnList.h"
#include "common/KXCmnVariant.h"

namespace {

using Bytes = std::vector<BYTE>;

// Turns a test vector into bytes. Blanks and bars are dropped first, so the bars in the vectors
// merely group fields for the eye: "00 14 | 01" gives the three bytes 00, 14 and 01.
Bytes hex(const char* text) {
  Bytes bytes;
  std::string digits;
  for (const char* p = text; *p; ++p)
    if (*p != ' ' && *p != '|') digits += *p;
  // Stops while a full pair is left, so a lone last digit is dropped without notice. A vector
  // typed with an odd number of digits comes out one byte short or shifted, not as an error.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The form in which results are compared: upper-case pairs with one blank between them and none in
// front. Comparing text instead of byte vectors makes a failing test print both messages readably.
std::string toHex(const BYTE* data, size_t count) {
  std::string text;
  // Room for the longest piece: a blank, two digits and the terminating NUL.
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", data[i]);
    text += digits;
  }
  return text;
}

// Brings a vector from hex() into the same form as the bytes of a writer, without its bars.
std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// A writer positioned at offset 16, behind the place of a header, as every
// request and reply value is.
KXCmnPointer<KXCmnTP_Marshaler> writerAt16(WORD options = 0) {
  // The options go in at construction and decide, among other things, whether strings are written
  // as UTF-8 or UTF-16.
  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler(options));
  // A writer has no buffer until reset and refuses all writes before it. The 16 is a starting
  // capacity, not a limit, since the buffer grows with the writes that follow. Offset 16 is a
  // multiple of 4, so padding falls as it would at offset 0.
  writer->reset(16);
  writer->setPosition(16);
  return writer;
}

// The bytes from offset 16 to the end of the message.
std::string bodyHex(KXCmnTP_Marshaler& writer) {
  // A writer that failed has no buffer, and a length below 16 would wrap in the unsigned
  // subtraction below. The marker is no hex text, so a comparison with expected bytes fails
  // plainly.
  if (!writer.isValid() || writer.getLength() < 16) return "<none>";
  return toHex(writer.getBuffer() + 16, writer.getLength() - 16);
}

// A reader over 16 bytes of header and then the given body, at offset 16.
KXCmnPointer<KXCmnTP_UnMarshaler> readerAt16(const char* body, WORD options = 0) {
  // The header bytes are zeros because the body tests start reading at 16; what counts is that
  // they move the body to its true offset and add 16 to the message length that counts are checked
  // against.
  Bytes bytes(16, 0);
  Bytes tail = hex(body);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler(options));
  // The local vector dies when this function returns while the reader goes on being used, so the
  // helper relies on setData keeping the bytes itself.
  reader->setData(bytes.data(), static_cast<DWORD>(bytes.size()));
  reader->setPosition(16);
  return reader;
}

// Switches the time zone of the process for the length of a scope. DATE values are converted
// through local time, so tests with fixed DATE bytes need a fixed zone. The destructor also runs
// when a failed ASSERT leaves the test early, which keeps the zone from leaking into the next
// test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string before setenv, since the pointer from getenv may no longer hold the old
    // text once the variable changes.
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ now; changing the variable alone does not guarantee
    // that for all its time functions.
    tzset();
  }
  ~ZoneScope() {
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    // Needed again after the restore, or the library could go on with the zone of the finished
    // test.
    tzset();
  }

 private:
  // Stays empty when TZ was not set at all. That differs from a TZ set to empty text, so the
  // destructor knows whether to unset the variable or write it back.
  std::optional<std::string> m_saved;
};

// Both zones are POSIX rule strings, so they work on a machine without a time zone database.
constexpr const char* kUtc = "UTC0";
// The sign in a POSIX rule counts westward: CET-1 is one hour ahead of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October, so the January dates used here fall in
// plain CET.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2010-01-01 00:00 UTC: 12,906,777,600,000,000 microseconds since 1601.
constexpr const char* k2010Micro = "00 2D DA A5 56 0B 00 00";
// The same instant in FILETIME units of 100 ns, hence ten times the number of microseconds above.
constexpr ULONGLONG k2010FileTime = 129067776000000000ULL;

// Takes the raw bits of the value, not its number, and stores them through the widest union
// member. On a little-endian machine the narrower members read the low bytes: 0xFFFE with VT_I2 is
// read as -2.
VARIANT scalar(VARTYPE vt, ULONGLONG bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.ullVal = bits;
  return v;
}

// Floating values need their own helpers: passed to scalar(), 1.0 would be converted to the
// integer 1 instead of keeping its bit pattern.
VARIANT real8(DOUBLE value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

VARIANT real4(FLOAT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = value;
  return v;
}

// A DATE counts days from 1899-12-30 with the time of day as the fraction, so 40179.5 is noon on
// 2010-01-01.
VARIANT dateValue(DATE value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = value;
  return v;
}

// The length is given apart from the text so that a NUL inside counts as a character. The result
// owns a new BSTR, which the caller must release with VariantClear.
VARIANT text(const wchar_t* value, UINT length) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(value, length);
  return v;
}

// Puts the array into the VARIANT without copying it or checking that its elements match vt. The
// test of announced element types depends on being able to make such mismatched pairs.
VARIANT arrayValue(VARTYPE vt, SAFEARRAY* array) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.parray = array;
  return v;
}

// T must have the size of the element type named by type, because SafeArrayPutElement copies as
// many bytes from the given address as the array's elements take. The caller owns the array.
template <class T>
SAFEARRAY* vector(VARTYPE type, LONG lowerBound, std::initializer_list<T> values) {
  SAFEARRAY* array = SafeArrayCreateVector(type, lowerBound, static_cast<ULONG>(values.size()));
  LONG index = lowerBound;
  // A copy for each element gives SafeArrayPutElement an address of exactly type T.
  for (T value : values) {
    SafeArrayPutElement(array, &index, &value);
    ++index;
  }
  return array;
}

SAFEARRAY* bstrVector(std::initializer_list<const wchar_t*> values) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size()));
  LONG index = 0;
  for (const wchar_t* value : values) {
    BSTR copy = SysAllocString(value);
    // For VT_BSTR the call takes the BSTR itself, not the address of the variable as for plain
    // elements.
    SafeArrayPutElement(array, &index, copy);  // copies the text
    SysFreeString(copy);
    ++index;
  }
  return array;
}

// ---------------------------------------------------------------------------
// Alignment and the header

struct AlignCase {
  DWORD position;
  DWORD size;
  // 0 leaves the choice to the size of the value; otherwise the alignment asked for, which the
  // code may still lower.
  DWORD alignment;
  // Where the value must begin, after padding. The position afterwards has to be this plus size.
  DWORD offset;
};

// Runs one table through prepareWrite and prepareRead, because both sides must skip the same
// padding or all later fields of a message shift. The offset is the position rounded up to the
// effective alignment: from 5 with alignment 4 to 8, so a DWORD ends at 12.
TEST(KXCmnTP_Marshaler, AlignsEachValueFromTheMessageStart) {
  const AlignCase cases[] = {
      {5, 4, 4, 8},   // DWORD
      {5, 2, 2, 6},   // WORD
      {6, 8, 4, 8},   // INT64: 8-byte values align to 4
      {5, 1, 1, 5},   // BYTE
      {5, 8, 0, 8},   // alignment 0 takes the size, capped at 4
      {5, 3, 0, 5},   // size 3: alignment 1
      {5, 16, 3, 5},  // alignment 3 counts as 1
      {6, 4, 8, 8},   // above 4: 4
      {8, 4, 4, 8},   // already aligned
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position << " size " << c.size << " alignment " << c.alignment);
    KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
    // The highest end in the table is 5 + 16 = 21, so 64 bytes suffice for writer and reader and
    // no case depends on growth or on a bounds check.
    writer->reset(64);
    writer->setPosition(c.position);
    ASSERT_TRUE(writer->prepareWrite(c.size, c.alignment));
    EXPECT_EQ(writer->getLastOffset(), c.offset);
    EXPECT_EQ(writer->getPosition(), c.offset + c.size);
    EXPECT_EQ(writer->getLength(), c.offset + c.size);

    Bytes data(64, 0);
    KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler());
    reader->setData(data.data(), 64);
    reader->setPosition(c.position);
    ASSERT_TRUE(reader->prepareRead(c.size, c.alignment));
    EXPECT_EQ(reader->getLastOffset(), c.offset);
    EXPECT_EQ(reader->getPosition(), c.offset + c.size);
  }
}

// Fills in the length the way a sender has to: a placeholder first, then the fields, then back to
// offset 0. The fields take 4 + 4 + 4 + 2 + 1 + 1 bytes and so need no padding, and the HRESULT
// starts at 16.
TEST(KXCmnTP_Marshaler, WritesTheHeaderAndReplyHRESULTBigEndian) {
  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
  writer->reset(16);
  writer->marshalDWORD(0);  // length, written last
  writer->marshalDWORD(0x01020304);
  writer->marshalDWORD(0xA0B0C0D0);
  writer->marshalWORD(0x0003);
  writer->marshalBYTE(0x05);
  writer->marshalBYTE(KXCMN_TP_FLAG_REPLY);
  writer->marshalDWORD(0x80004001);
  // Taken before the position moves back, though patching would not change it: the length marks
  // the furthest byte written, not the current position.
  const DWORD length = writer->getLength();
  writer->setPosition(0);
  writer->marshalDWORD(length);
  EXPECT_EQ(writer->getLength(), 20u);
  EXPECT_EQ(toHex(writer->getBuffer(), writer->getLength()),
            toHex(hex("00 00 00 14 | 01 02 03 04 | A0 B0 C0 D0 | 00 03 | 05 | 01 | 80 00 40 01")));
}

// Uses the bytes of the writer test in the other direction, so the two tests together pin both
// sides to one header layout.
TEST(KXCmnTP_UnMarshaler, ReadsTheHeaderFields) {
  const Bytes message = hex("00 00 00 14 | 01 02 03 04 | A0 B0 C0 D0 | 00 03 | 05 | 01 | 80 00 40 01");
  KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler());
  ASSERT_TRUE(reader->setData(message.data(), static_cast<DWORD>(message.size())));
  DWORD length = 0, invokeId = 0, handle = 0, result = 0;
  WORD interfaceId = 0;
  BYTE function = 0, flags = 0;
  // The && chain reads strictly from left to right, which is the field order on the wire, and
  // stops at the first failure.
  ASSERT_TRUE(reader->unmarshalDWORD(&length) && reader->unmarshalDWORD(&invokeId) &&
              reader->unmarshalDWORD(&handle) && reader->unmarshalWORD(&interfaceId) &&
              reader->unmarshalBYTE(&function) && reader->unmarshalBYTE(&flags) && reader->unmarshalDWORD(&result));
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(invokeId, 0x01020304u);
  EXPECT_EQ(handle, 0xA0B0C0D0u);
  EXPECT_EQ(interfaceId, 3);
  EXPECT_EQ(function, 5);
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(result, 0x80004001u);
  // The 20 bytes are used up, so even a single byte more must be refused.
  EXPECT_FALSE(reader->unmarshalBYTE(&flags));
}

TEST(KXCmnTP_UnMarshaler, SignedReadersAndTheOpeningRecord) {
  // The 00 after FF is padding: CHAR at 16, SHORT at 18, LONG at 20, LONGLONG at 24. The values
  // are negative to show that the sign survives in each width.
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("FF | 00 | FF FE | FF FF FF FD | FF FF FF FF FF FF FF FC");
  CHAR c = 0;
  SHORT s = 0;
  LONG l = 0;
  LONGLONG ll = 0;
  EXPECT_TRUE(reader->unmarshalChar(&c));
  EXPECT_TRUE(reader->unmarshalShort(&s));
  EXPECT_TRUE(reader->unmarshalInt(&l));
  EXPECT_TRUE(reader->unmarshalInt64(&ll));
  EXPECT_EQ(c, -1);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(l, -3);
  EXPECT_EQ(ll, -4);

  // The client's record without credentials (the credentials WORD 0 follows).
  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
  writer->reset(216);
  KXCmnTPInitData init;
  // The record takes 16 bytes and the credentials WORD written after it two more; the length field
  // counts both, 18 or 0x12.
  init.length = 18;
  init.protocol = KXCMN_TP_PROTOCOL;
  init.version = 1;
  init.flags = 0x8001;
  EXPECT_TRUE(marshalTPInitData(*writer, init));
  writer->marshalWORD(0);
  EXPECT_EQ(toHex(writer->getBuffer(), writer->getLength()),
            toHex(hex("00 00 00 12 | 54 50 76 31 | 00 01 | 80 01 | 00 00 00 00 | 00 00")));

  const Bytes server = hex("00 00 00 10 | 54 50 76 31 | 00 01 | 01 01 | 00 00 00 00");
  KXCmnPointer<KXCmnTP_UnMarshaler> record(new KXCmnTP_UnMarshaler());
  record->setData(server.data(), static_cast<DWORD>(server.size()));
  KXCmnTPInitData read;
  ASSERT_TRUE(unmarshalTPInitData(*record, read));
  EXPECT_EQ(read.length, 16u);
  EXPECT_EQ(read.protocol, 0x54507631u);
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.flags, 0x0101);
  // With 14 bytes the last DWORD, at offset 12, has half its bytes, so the record as a whole must
  // be refused.
  record->setData(server.data(), 14);
  EXPECT_FALSE(unmarshalTPInitData(*record, read));
}

// ---------------------------------------------------------------------------
// Plain values, strings and times, written at offset 16

struct WriteCase {
  // Shown through SCOPED_TRACE, so that a failure inside the loop names its case.
  const char* name;
  WORD options;
  // Gets a writer already at offset 16. It may write several values, which is how the padding
  // between them is tested.
  std::function<void(KXCmnTP_Marshaler&)> write;
  const char* expected;  // the bytes from offset 16 on
};

TEST(KXCmnTP_Marshaler, EncodesPlainValuesStringsAndTimes) {
  // The DATE cases below are converted from local time; with UTC their bytes equal those of the
  // matching FILETIME.
  ZoneScope zone(kUtc);
  // String counts are bytes after encoding, not characters: the three characters of the UTF-8 case
  // take 2 + 3 + 4 = 9. Times go out as FILETIME divided by 10, so 10 and 19 both give 1, and a
  // FILETIME of zero becomes all ones. Noon adds 43,200,000,000 microseconds to the value for
  // midnight.
  const WriteCase cases[] = {
      {"BYTE", 0, [](KXCmnTP_Marshaler& w) { w.marshalBYTE(0xAB); }, "AB"},
      {"WORD", 0, [](KXCmnTP_Marshaler& w) { w.marshalWORD(0x1234); }, "12 34"},
      {"DWORD", 0, [](KXCmnTP_Marshaler& w) { w.marshalDWORD(0x12345678); }, "12 34 56 78"},
      {"INT64 high DWORD first", 0, [](KXCmnTP_Marshaler& w) { w.marshalInt64(0x55667788, 0x11223344); },
       "11 22 33 44 55 66 77 88"},
      {"BYTE then DWORD pads", 0,
       [](KXCmnTP_Marshaler& w) {
         // The BYTE lands at 16 and the DWORD moves up to 20. The three bytes skipped must be zero
         // on the wire, not leftovers from the buffer.
         w.marshalBYTE(1);
         w.marshalDWORD(2);
       },
       "01 00 00 00 | 00 00 00 02"},
      {"bytes unaligned", 0,
       [](KXCmnTP_Marshaler& w) {
         // Raw bytes are not aligned: after the BYTE at 16 they start at 17.
         w.marshalBYTE(9);
         const BYTE raw[] = {1, 2, 3};
         w.marshalBytes(raw, 3);
       },
       "09 01 02 03"},
      {"empty string then DWORD", 0,
       [](KXCmnTP_Marshaler& w) {
         // An empty string is its count alone, with no terminator, so the next DWORD follows
         // directly at 20.
         w.marshalString(L"");
         w.marshalDWORD(7);
       },
       "00 00 00 00 | 00 00 00 07"},
      {"null string", 0, [](KXCmnTP_Marshaler& w) { w.marshalString(nullptr); }, "00 00 00 00"},
      {"three ASCII characters then DWORD", 0,
       [](KXCmnTP_Marshaler& w) {
         // The count is at 16, the text at 20 to 22, and one zero byte brings the DWORD to 24.
         // Strings add no padding of their own; the next value does.
         w.marshalString(L"abc");
         w.marshalDWORD(1);
       },
       "00 00 00 03 | 61 62 63 | 00 | 00 00 00 01"},
      {"UTF-8 beyond ASCII and the BMP", 0, [](KXCmnTP_Marshaler& w) { w.marshalString(L"\u00E4\u20AC\U0001D11E"); },
       "00 00 00 09 | C3 A4 | E2 82 AC | F0 9D 84 9E"},
      {"UTF-16 two characters", KXCMN_TP_OPTION_UTF16, [](KXCmnTP_Marshaler& w) { w.marshalString(L"ab"); },
       "00 00 00 04 | 61 00 62 00"},
      {"UTF-16 surrogate pair, little-endian units", KXCMN_TP_OPTION_UTF16,
       [](KXCmnTP_Marshaler& w) { w.marshalString(L"\u00E4\U0001D11E"); }, "00 00 00 06 | E4 00 | 34 D8 1E DD"},
      {"BSTR keeps embedded NUL", 0,
       [](KXCmnTP_Marshaler& w) {
         // The writer has to take the length from the BSTR, since a search for the NUL would send
         // just the "a".
         BSTR b = SysAllocStringLen(L"a\0b", 3);
         w.marshalBSTR(b);
         SysFreeString(b);
       },
       "00 00 00 03 | 61 00 62"},
      {"UTF-16 BSTR with embedded NUL", KXCMN_TP_OPTION_UTF16,
       [](KXCmnTP_Marshaler& w) {
         // Two UTF-16 units, one of them NUL, give a byte count of 4.
         BSTR b = SysAllocStringLen(L"a\0", 2);
         w.marshalBSTR(b);
         SysFreeString(b);
       },
       "00 00 00 04 | 61 00 00 00"},
      {"null BSTR", 0, [](KXCmnTP_Marshaler& w) { w.marshalBSTR(nullptr); }, "00 00 00 00"},
      {"TIME zero FILETIME is all ones", 0, [](KXCmnTP_Marshaler& w) { w.marshalDateTime(FILETIME{0, 0}); },
       "FF FF FF FF FF FF FF FF"},
      {"TIME of FILETIME 10", 0, [](KXCmnTP_Marshaler& w) { w.marshalDateTime(FILETIME{10, 0}); },
       "00 00 00 00 00 00 00 01"},
      {"TIME rounds down", 0, [](KXCmnTP_Marshaler& w) { w.marshalDateTime(FILETIME{19, 0}); },
       "00 00 00 00 00 00 00 01"},
      {"TIME of 2010-01-01 UTC", 0,
       [](KXCmnTP_Marshaler& w) { w.marshalDateTime(kxwin::fileTimeFromUInt64(k2010FileTime)); }, k2010Micro},
      {"TIME after a WORD aligns to 4", 0,
       [](KXCmnTP_Marshaler& w) {
         // Eight-byte values align to 4, so the time starts at 20 and two padding bytes follow the
         // WORD. Alignment to 8 would put it at 24.
         w.marshalWORD(1);
         w.marshalDateTime(FILETIME{10, 0});
       },
       "00 01 00 00 | 00 00 00 00 00 00 00 01"},
      {"DATE 2010-01-01 in UTC", 0, [](KXCmnTP_Marshaler& w) { w.marshalDATE(40179.0); }, k2010Micro},
      {"DATE noon", 0, [](KXCmnTP_Marshaler& w) { w.marshalDATE(40179.5); }, "00 2D DA AF 64 F6 B0 00"},
      {"DATE -109205 is the zero FILETIME", 0, [](KXCmnTP_Marshaler& w) { w.marshalDATE(-109205.0); },
       "FF FF FF FF FF FF FF FF"},
      {"DATE before 1601", 0, [](KXCmnTP_Marshaler& w) { w.marshalDATE(-200000.0); }, "FF FF FF FF FF FF FF FF"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case: options are fixed at construction, and a failed writer would
    // spoil the cases after it.
    KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16(c.options);
    c.write(*writer);
    EXPECT_EQ(bodyHex(*writer), toHex(hex(c.expected)));
  }
}

// Checks the zone conversion in both directions against fixed bytes. A mere round trip would also
// pass if writer and reader both left the conversion out.
TEST(KXCmnTP_Marshaler, DATEIsTakenAsLocalTime) {
  ZoneScope zone(kBerlin);
  KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
  writer->marshalDATE(40179.0);  // midnight in Berlin is 23:00 UTC the day before
  EXPECT_EQ(bodyHex(*writer), toHex(hex("00 2D DA A4 7F 77 5C 00")));

  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("00 2D DA A4 7F 77 5C 00");
  DATE date = 0;
  ASSERT_TRUE(reader->unmarshalDATE(&date));
  EXPECT_DOUBLE_EQ(date, 40179.0);
}

// The reader multiplies by 10 what the writer divided. A result of 0 means no time; it comes from
// all ones, from a negative value and from values whose product would not fit into 64 bits.
TEST(KXCmnTP_UnMarshaler, ReadsTimes) {
  struct Case {
    const char* wire;
    ULONGLONG fileTime;
  } cases[] = {
      {"FF FF FF FF FF FF FF FF", 0},
      {"00 00 00 00 00 00 00 01", 10},
      {k2010Micro, k2010FileTime},
      {"80 00 00 00 00 00 00 00", 0},  // negative high DWORD
      // The largest value a writer produces (all ones / 10) multiplies back.
      {"19 99 99 99 99 99 99 99", 0xFFFFFFFFFFFFFFFAULL},
      // Beyond it the product would wrap: taken as no time rather than a
      // wrong one.
      {"19 99 99 99 99 99 99 9A", 0},
      {"7F FF FF FF FF FF FF FF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire);
    // Starts as a value that no case expects, so a reader that reports success without storing the
    // zero is caught.
    FILETIME time{1, 1};
    ASSERT_TRUE(reader->unmarshalDateTime(&time));
    EXPECT_EQ(kxwin::fileTimeToUInt64(time), c.fileTime);
  }

  // The FILETIME cases above need no zone; from here on DATEs are read, and these come out in
  // local time.
  ZoneScope zone(kUtc);
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("FF FF FF FF FF FF FF FF | 00 2D DA AF 64 F6 B0 00");
  DATE date = 1;
  ASSERT_TRUE(reader->unmarshalDATE(&date));
  EXPECT_DOUBLE_EQ(date, -109205.0);  // the DATE of the zero FILETIME
  ASSERT_TRUE(reader->unmarshalDATE(&date));
  EXPECT_DOUBLE_EQ(date, 40179.5);

  // One byte short of a time. The read fails and must leave the caller's variable as it was.
  KXCmnPointer<KXCmnTP_UnMarshaler> shortReader = readerAt16("00 00 00 00 00 00 00");
  FILETIME untouched{5, 6};
  EXPECT_FALSE(shortReader->unmarshalDateTime(&untouched));
  EXPECT_EQ(untouched.dwLowDateTime, 5u);
  EXPECT_EQ(untouched.dwHighDateTime, 6u);
}

TEST(KXCmnTP_UnMarshaler, ReadsStringsInBothForms) {
  struct Case {
    const char* name;
    WORD options;
    const char* wire;
    // A wstring built with an explicit length can hold the text behind a NUL, so the two columns
    // can differ where STRING and BSTR do.
    std::wstring stringText;  // what a STRING keeps
    std::wstring bstrText;    // what a BSTR keeps
  } cases[] = {
      {"empty", 0, "00 00 00 00", L"", L""},
      {"ASCII", 0, "00 00 00 03 | 61 62 63", L"abc", L"abc"},
      {"UTF-8", 0, "00 00 00 09 | C3 A4 | E2 82 AC | F0 9D 84 9E", L"\u00E4\u20AC\U0001D11E",
       L"\u00E4\u20AC\U0001D11E"},
      {"STRING ends at NUL, BSTR keeps it", 0, "00 00 00 03 | 61 00 62", L"a", std::wstring(L"a\0b", 3)},
      {"invalid UTF-8 becomes U+FFFD", 0, "00 00 00 01 | FF", L"\uFFFD", L"\uFFFD"},
      {"UTF-16", KXCMN_TP_OPTION_UTF16, "00 00 00 06 | E4 00 | 34 D8 1E DD", L"\u00E4\U0001D11E",
       L"\u00E4\U0001D11E"},
      {"UTF-16 odd last byte ignored", KXCMN_TP_OPTION_UTF16, "00 00 00 03 | 61 00 62", L"a", L"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content makes sure that reading replaces the text, also where the wire holds an empty
    // string.
    KXCmnString value(L"before");
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire, c.options);
    ASSERT_TRUE(reader->unmarshalString(value));
    EXPECT_EQ(std::wstring(value.c_str()), c.stringText);
    // The position moves by the count on the wire, not by what was decoded. The odd last byte and
    // the text behind a NUL are consumed too, or the next value would be read from the wrong
    // place.
    EXPECT_EQ(reader->getPosition(), reader->getLength());

    BSTR bstr = nullptr;
    reader = readerAt16(c.wire, c.options);
    ASSERT_TRUE(reader->unmarshalBSTR(&bstr));
    // An empty string arrives as a BSTR of length 0, not as a null pointer.
    ASSERT_NE(bstr, nullptr);
    EXPECT_EQ(std::wstring(bstr, SysStringLen(bstr)), c.bstrText);
    SysFreeString(bstr);
  }
}

TEST(KXCmnTP_UnMarshaler, RefusesStringCountsBeyondTheMessage) {
  // 16 bytes of header, a count of 0x10000 and 20 more bytes: 40 in all.
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("00 01 00 00 | 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61");
  ASSERT_EQ(reader->getLength(), 40u);
  KXCmnString value(L"kept");
  // 0x10000 is more than the 40 bytes of the message, so the count alone is refused and the old
  // text stays.
  EXPECT_FALSE(reader->unmarshalString(value));
  EXPECT_EQ(std::wstring(value.c_str()), L"kept");
  EXPECT_EQ(reader->getPosition(), 40u);

  // A count within the message but beyond the bytes left.
  reader = readerAt16("00 00 00 05 | 61 62 63");
  BSTR bstr = SysAllocString(L"x");
  // A failed read sets the caller's pointer to null without releasing the old BSTR, so the test
  // keeps a second pointer to free it.
  BSTR held = bstr;
  // The count of 5 is below the message length of 23 and passes the first check; the read then
  // fails because just three bytes are left.
  EXPECT_FALSE(reader->unmarshalBSTR(&bstr));
  EXPECT_EQ(bstr, nullptr);
  SysFreeString(held);

  // A count is checked against the length of the whole message, not the bytes left: with a 20-byte
  // message 20 passes although nothing follows, and 21 is refused and stored as 0. Whoever reads
  // on must still check the bytes left.
  DWORD count = 99;
  reader = readerAt16("00 00 00 15");  // 21 > 20 bytes of message
  EXPECT_FALSE(reader->unmarshalLength(&count));
  EXPECT_EQ(count, 0u);
  reader = readerAt16("00 00 00 14");
  EXPECT_TRUE(reader->unmarshalLength(&count));
  EXPECT_EQ(count, 20u);
}

// The list stores pointer-sized items, and DWORDs are kept in them as numbers. They are cast back
// through ULONG_PTR, and none of them may be dereferenced.
std::vector<DWORD> values(KXCmnList& list) {
  std::vector<DWORD> result;
  KXCmnListPosition position = list.getStartPosition();
  while (position) result.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(list.getNext(position))));
  return result;
}

TEST(KXCmnTP_UnMarshaler, ReadsDWORDLists) {
  KXCmnList list;
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("00 00 00 02 | 00 00 00 07 | 00 00 00 09");
  // The count says how many DWORDs follow, here two.
  ASSERT_TRUE(reader->unmarshalDWORDList(list));
  EXPECT_EQ(values(list), (std::vector<DWORD>{7, 9}));

  // Emptied first; the values read before a missing one stay.
  reader = readerAt16("00 00 00 03 | 00 00 04 09 | 00 00 00 01");
  EXPECT_FALSE(reader->unmarshalDWORDList(list));
  EXPECT_EQ(values(list), (std::vector<DWORD>{0x409, 1}));

  // The count exceeds the message length and is refused before any value is read, although one
  // value would be there. The list is empty because it was cleared first.
  reader = readerAt16("7F FF FF FF | 00 00 00 01");
  EXPECT_FALSE(reader->unmarshalDWORDList(list));
  EXPECT_TRUE(list.isEmpty());
}

// ---------------------------------------------------------------------------
// VARIANTs

struct VariantCase {
  const char* name;
  // A function and not a VARIANT, since a VARIANT may own a BSTR or an array. A call builds a new
  // value that the caller has to clear, so one table can serve several tests.
  std::function<VARIANT()> make;
  const char* wire;  // from offset 16
};

// The case's value, owned by the test.
KXCmnVariant madeValue(const VariantCase& c) {
  // The plain VARIANT from the case is cleared once it is assigned, so the result must hold its
  // own copy of any text or array.
  VARIANT made = c.make();
  KXCmnVariant value;
  value = made;
  VariantClear(&made);
  return value;
}

// Writing the case's value at offset 16 gives the case's wire bytes.
void expectEncodes(const VariantCase& c) {
  // Serves the scalar and the array tests. The caller sets the time zone beforehand, because the
  // bytes of a DATE depend on it.
  const KXCmnVariant value = madeValue(c);
  KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
  EXPECT_TRUE(writer->marshalVariant(&value));
  EXPECT_EQ(bodyHex(*writer), toHex(hex(c.wire)));
}

// Used for encoding and decoding alike. The type takes the WORD at 16. One- and two-byte values
// follow at 18; four- and eight-byte values start at 20, which is why two zero bytes stand before
// them. VT_CY holds ten-thousandths, so 1.0000 is 10000 or 0x2710.
std::vector<VariantCase> scalarVariants() {
  return {
      {"VT_EMPTY", [] { return scalar(VT_EMPTY, 0); }, "00 00"},
      {"VT_I2 -2", [] { return scalar(VT_I2, 0xFFFE); }, "00 02 | FF FE"},
      {"VT_BOOL TRUE", [] { return scalar(VT_BOOL, 0xFFFF); }, "00 0B | FF FF"},
      {"VT_UI2", [] { return scalar(VT_UI2, 0x8001); }, "00 12 | 80 01"},
      {"VT_I4 -1", [] { return scalar(VT_I4, 0xFFFFFFFF); }, "00 03 | 00 00 | FF FF FF FF"},
      {"VT_R4 1.0", [] { return real4(1.0f); }, "00 04 | 00 00 | 3F 80 00 00"},
      {"VT_UI4", [] { return scalar(VT_UI4, 0x89ABCDEF); }, "00 13 | 00 00 | 89 AB CD EF"},
      {"VT_INT", [] { return scalar(VT_INT, 0x00000102); }, "00 16 | 00 00 | 00 00 01 02"},
      {"VT_UINT", [] { return scalar(VT_UINT, 0x80000000); }, "00 17 | 00 00 | 80 00 00 00"},
      {"VT_R8 1.0", [] { return real8(1.0); }, "00 05 | 00 00 | 3F F0 00 00 00 00 00 00"},
      {"VT_CY 1.0000", [] { return scalar(VT_CY, 10000); }, "00 06 | 00 00 | 00 00 00 00 00 00 27 10"},
      {"VT_I8 -2", [] { return scalar(VT_I8, 0xFFFFFFFFFFFFFFFEULL); }, "00 14 | 00 00 | FF FF FF FF FF FF FF FE"},
      {"VT_UI8", [] { return scalar(VT_UI8, 0x0102030405060708ULL); }, "00 15 | 00 00 | 01 02 03 04 05 06 07 08"},
      {"VT_DATE 2010-01-01", [] { return dateValue(40179.0); }, "00 07 | 00 00 | 00 2D DA A5 56 0B 00 00"},
      {"VT_BSTR", [] { return text(L"hi", 2); }, "00 08 | 00 00 | 00 00 00 02 | 68 69"},
      {"VT_BSTR empty", [] { return text(L"", 0); }, "00 08 | 00 00 | 00 00 00 00"},
      {"VT_I1 -1", [] { return scalar(VT_I1, 0xFF); }, "00 10 | FF"},
      {"VT_UI1", [] { return scalar(VT_UI1, 0x7F); }, "00 11 | 7F"},
  };
}

// Same type and the same value bits (texts by content).
void expectSameVariant(const VARIANT& actual, const VARIANT& expected) {
  // A failed ASSERT leaves this helper, not the calling test. Here that is enough: with different
  // types the wrong union member would be compared below.
  ASSERT_EQ(actual.vt, expected.vt);
  if (expected.vt == VT_BSTR) {
    ASSERT_NE(actual.bstrVal, nullptr);
    EXPECT_EQ(std::wstring(actual.bstrVal, SysStringLen(actual.bstrVal)),
              std::wstring(expected.bstrVal, SysStringLen(expected.bstrVal)));
    return;
  }
  // Compares just the bytes that belong to the type, as the rest of the union may hold anything.
  // Floating values are compared as integers of the same size, hence bit by bit. VT_EMPTY has no
  // value and ends in the default branch.
  switch (expected.vt) {
    case VT_I1: case VT_UI1:
      EXPECT_EQ(actual.bVal, expected.bVal);
      break;
    case VT_I2: case VT_BOOL: case VT_UI2:
      EXPECT_EQ(actual.uiVal, expected.uiVal);
      break;
    case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT:
      EXPECT_EQ(actual.ulVal, expected.ulVal);
      break;
    case VT_R8: case VT_CY: case VT_I8: case VT_UI8: case VT_DATE:
      EXPECT_EQ(actual.ullVal, expected.ullVal);
      break;
    default:
      break;
  }
}

TEST(KXCmnTP_Marshaler, EncodesEveryVariantType) {
  ZoneScope zone(kUtc);
  for (const VariantCase& c : scalarVariants()) {
    SCOPED_TRACE(c.name);
    expectEncodes(c);
  }
}

// Reads the wire bytes of the encoding test and compares with the same source values, so a type
// handled on one side alone shows up.
TEST(KXCmnTP_UnMarshaler, DecodesEveryVariantType) {
  ZoneScope zone(kUtc);
  for (const VariantCase& c : scalarVariants()) {
    SCOPED_TRACE(c.name);
    const KXCmnVariant expected = madeValue(c);
    KXCmnVariant value;
    // Leaves a BSTR in the variable, so the test shows that the old type and text are replaced,
    // also by VT_EMPTY.
    value = L"stale";
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire);
    ASSERT_TRUE(reader->unmarshalVariant(&value));
    expectSameVariant(value, expected);
    EXPECT_EQ(reader->getPosition(), reader->getLength());
  }
}

// For these types nothing follows the type word. The reader refuses them in turn, as the next test
// shows, so such a value ends in a failed read and not in misread fields behind it.
TEST(KXCmnTP_Marshaler, WritesTypesWithoutEncodingAsTheTypeAlone) {
  const VARTYPE types[] = {VT_NULL, VT_ERROR, VT_DECIMAL, VT_VARIANT, VT_DISPATCH, VT_BYREF | VT_I4,
                           VT_BYREF | VT_ARRAY | VT_I4};
  for (VARTYPE vt : types) {
    SCOPED_TRACE(vt);
    // The zeroed union keeps the pointers of the VT_BYREF and VT_DISPATCH cases null.
    VARIANT value{};
    value.vt = vt;
    KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
    // The result is left unchecked; the test pins the bytes alone.
    writer->marshalVariant(&value);
    char expected[8];
    // High byte first, as on the wire: VT_BYREF | VT_I4 is 0x4003 and gives "40 03".
    std::snprintf(expected, sizeof expected, "%02X %02X", vt >> 8, vt & 0xFF);
    EXPECT_EQ(bodyHex(*writer), expected);
  }
}

TEST(KXCmnTP_UnMarshaler, RefusesVariantsItCannotDecode) {
  struct Case {
    const char* name;
    const char* wire;
    // For a type that cannot be decoded this is 18, right behind the type word. For a value cut
    // short it is where the value would have ended: a VT_I4 starts at 20 and leaves 24, although
    // the data ends at 22.
    DWORD position;  // where the reader stands afterwards
  } cases[] = {
      {"VT_NULL consumes nothing more", "00 01 | 00 00 00 00", 18},
      {"VT_ERROR", "00 0A | 00 00 00 00", 18},
      {"VT_DECIMAL", "00 0E | 00 00 00 00", 18},
      {"VT_VARIANT alone", "00 0C | 00 00", 18},
      {"VT_BYREF", "40 03 | 00 00 00 00", 18},
      {"VT_BYREF array", "60 03 | 00 03 00 01", 18},
      {"VT_VECTOR", "10 03 | 00 00 00 00", 18},
      {"unknown", "FF FF | 00 00", 18},
      {"type word cut short", "00", 18},
      {"VT_I4 cut short", "00 03 | 00 00 | FF FF", 24},
      {"VT_R8 cut short", "00 05 | 00 00 | 3F F0 00 00", 28},
      {"VT_BSTR count beyond the message", "00 08 | 00 00 | 00 00 01 00 | 68 69", 26},
      {"VT_BSTR text cut short", "00 08 | 00 00 | 00 00 00 04 | 68 69", 28},
      {"VT_DATE cut short", "00 07 | 00 00 | 00 2D", 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KXCmnVariant value;
    // An old text that must be gone after the failure, or a caller that ignored the result would
    // take it for the value received.
    value = L"stale";
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire);
    EXPECT_FALSE(reader->unmarshalVariant(&value));
    // No type without its value.
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(reader->getPosition(), c.position);
  }
}

// ---------------------------------------------------------------------------
// SAFEARRAYs

std::vector<VariantCase> arrayVariants() {
  // After the variant type come the element type, the number of dimensions, and a count and lower
  // bound for each dimension. The first count is a DWORD and so has two padding bytes before it.
  // Elements are aligned one by one, which is why a text of one byte is followed by three zeros
  // before the next count. A null array is an element type of 0 and nothing more.
  return {
      {"1-D VT_I4, lower bound 0",
       [] { return arrayValue(VT_ARRAY | VT_I4, vector<LONG>(VT_I4, 0, {1, 2, 3})); },
       // 16 vt, 18 element type, 20 dimensions, 24 count, 28 lower bound, 32.. elements
       "20 03 | 00 03 | 00 01 | 00 00 | 00 00 00 03 | 00 00 00 00 | 00 00 00 01 | 00 00 00 02 | 00 00 00 03"},
      {"VT_UI1 as one block, lower bound 5",
       [] { return arrayValue(VT_ARRAY | VT_UI1, vector<BYTE>(VT_UI1, 5, {1, 2, 3})); },
       "20 11 | 00 11 | 00 01 | 00 00 | 00 00 00 03 | 00 00 00 05 | 01 02 03"},
      {"VT_I1 block", [] { return arrayValue(VT_ARRAY | VT_I1, vector<CHAR>(VT_I1, 0, {-1, 2})); },
       "20 10 | 00 10 | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | FF 02"},
      {"VT_BOOL", [] { return arrayValue(VT_ARRAY | VT_BOOL, vector<VARIANT_BOOL>(VT_BOOL, 0, {-1, 0})); },
       "20 0B | 00 0B | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | FF FF 00 00"},
      {"negative lower bound",
       [] { return arrayValue(VT_ARRAY | VT_I2, vector<SHORT>(VT_I2, -1, {0x0102})); },
       "20 02 | 00 02 | 00 01 | 00 00 | 00 00 00 01 | FF FF FF FF | 01 02"},
      {"VT_R8", [] { return arrayValue(VT_ARRAY | VT_R8, vector<DOUBLE>(VT_R8, 0, {1.0, -2.0})); },
       "20 05 | 00 05 | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 3F F0 00 00 00 00 00 00 | C0 00 00 00 00 00 00 00"},
      {"VT_I8", [] { return arrayValue(VT_ARRAY | VT_I8, vector<LONGLONG>(VT_I8, 0, {-2})); },
       "20 14 | 00 14 | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | FF FF FF FF FF FF FF FE"},
      {"VT_DATE", [] { return arrayValue(VT_ARRAY | VT_DATE, vector<DATE>(VT_DATE, 0, {40179.0})); },
       "20 07 | 00 07 | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | 00 2D DA A5 56 0B 00 00"},
      {"VT_BSTR", [] { return arrayValue(VT_ARRAY | VT_BSTR, bstrVector({L"a", L"bc"})); },
       // 32 count, 36 "a", 3 padding bytes, 40 count, 44 "bc"
       "20 08 | 00 08 | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 00 00 00 01 | 61 | 00 00 00 | 00 00 00 02 | 62 63"},
      {"VT_VARIANT",
       [] {
         SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
         LONG index = 0;
         VARIANT first = scalar(VT_I2, 7);
         // The array takes a copy of the VARIANT. The VT_I2 owns nothing and needs no clearing,
         // unlike the text below.
         SafeArrayPutElement(array, &index, &first);
         index = 1;
         VARIANT second = text(L"x", 1);
         SafeArrayPutElement(array, &index, &second);
         // Frees the text made here; the array holds its own copy.
         VariantClear(&second);
         return arrayValue(VT_ARRAY | VT_VARIANT, array);
       },
       // 32 first element (vt, WORD), 36 second element (vt, padding, count at 40, "x" at 44)
       "20 0C | 00 0C | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 00 02 | 00 07 | 00 08 | 00 00 | 00 00 00 01 | 78"},
      {"null array", [] { return arrayValue(VT_ARRAY | VT_I4, nullptr); }, "20 03 | 00 00"},
  };
}

TEST(KXCmnTP_Marshaler, EncodesArrays) {
  ZoneScope zone(kUtc);
  for (const VariantCase& c : arrayVariants()) {
    SCOPED_TRACE(c.name);
    expectEncodes(c);
  }
}

// Compares element by element through the SAFEARRAY functions, so it does not depend on how the
// reader lays out the array in memory.
TEST(KXCmnTP_UnMarshaler, DecodesArrays) {
  ZoneScope zone(kUtc);
  for (const VariantCase& c : arrayVariants()) {
    SCOPED_TRACE(c.name);
    const KXCmnVariant expected = madeValue(c);
    KXCmnVariant value;
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire);
    ASSERT_TRUE(reader->unmarshalVariant(&value));
    EXPECT_EQ(reader->getPosition(), reader->getLength());
    ASSERT_EQ(value.vt, expected.vt);
    if (!expected.parray) {
      EXPECT_EQ(value.parray, nullptr);
      // There are no bounds or elements to compare. The type was checked above: it stays VT_ARRAY
      // | VT_I4 although the wire gives no element type.
      continue;
    }
    ASSERT_NE(value.parray, nullptr);
    SAFEARRAY* got = value.parray;
    SAFEARRAY* want = expected.parray;
    ASSERT_EQ(SafeArrayGetDim(got), SafeArrayGetDim(want));
    // Only dimension 1 is compared, since the arrays of the table have just one. Two dimensions
    // have their own test below.
    LONG gotLower = 0, wantLower = 0, gotUpper = 0, wantUpper = 0;
    SafeArrayGetLBound(got, 1, &gotLower);
    SafeArrayGetLBound(want, 1, &wantLower);
    SafeArrayGetUBound(got, 1, &gotUpper);
    SafeArrayGetUBound(want, 1, &wantUpper);
    EXPECT_EQ(gotLower, wantLower);
    EXPECT_EQ(gotUpper, wantUpper);
    for (LONG i = wantLower; i <= wantUpper; ++i) {
      if ((expected.vt & VT_TYPEMASK) == VT_BSTR) {
        // SafeArrayGetElement hands out a new copy of a BSTR, so both must be freed here.
        BSTR a = nullptr, b = nullptr;
        SafeArrayGetElement(got, &i, &a);
        SafeArrayGetElement(want, &i, &b);
        EXPECT_EQ(std::wstring(a, SysStringLen(a)), std::wstring(b, SysStringLen(b)));
        SysFreeString(a);
        SysFreeString(b);
      } else if ((expected.vt & VT_TYPEMASK) == VT_VARIANT) {
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        SafeArrayGetElement(got, &i, &a);
        SafeArrayGetElement(want, &i, &b);
        expectSameVariant(a, b);
        VariantClear(&a);
        VariantClear(&b);
      } else {
        // SafeArrayGetElement writes as many bytes as an element has. Both variables start at
        // zero, so the unused high bytes agree and one comparison serves all sizes up to 8.
        ULONGLONG a = 0, b = 0;
        SafeArrayGetElement(got, &i, &a);
        SafeArrayGetElement(want, &i, &b);
        EXPECT_EQ(a, b) << "index " << i;
      }
    }
  }
}

// SafeArrayCreate (2 elements from 1, 3 elements from 10): the descriptor
// stores the bounds reversed, (3, 10) first, and the first dimension varies
// fastest in the data.
SAFEARRAY* twoByThree() {
  // A bound is the count and then the lower bound, in the order of the indices: the first index
  // runs from 1 to 2, the second from 10 to 12.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 10}};
  SAFEARRAY* array = SafeArrayCreate(VT_I2, 2, bounds);
  for (LONG j = 10; j <= 12; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG indices[2] = {i, j};
      // The value tells its own indices, so a swapped order shows in the bytes: (2,11) holds 201,
      // or 0xC9.
      SHORT value = static_cast<SHORT>(i * 100 + (j - 10));
      SafeArrayPutElement(array, indices, &value);
    }
  return array;
}

// Bounds in descriptor order, then the elements in memory order:
// (1,10) (2,10) (1,11) (2,11) (1,12) (2,12).
constexpr const char* kTwoByThree =
    "20 02 | 00 02 | 00 02 | 00 00 | 00 00 00 03 | 00 00 00 0A | 00 00 00 02 | 00 00 00 01 | "
    "00 64 00 C8 00 65 00 C9 00 66 00 CA";

TEST(KXCmnTP_Marshaler, WritesTwoDimensionalArraysInDescriptorOrder) {
  KXCmnVariant value;
  value.vt = VT_ARRAY | VT_I2;
  value.parray = twoByThree();
  // The expected bytes rest on this reversed order in the descriptor. If it did not hold, the
  // fault would lie in the array and not in the writer.
  ASSERT_EQ(value.parray->rgsabound[0].cElements, 3u);
  KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
  EXPECT_TRUE(writer->marshalVariant(&value));
  EXPECT_EQ(bodyHex(*writer), toHex(hex(kTwoByThree)));
}

TEST(KXCmnTP_UnMarshaler, TwoDimensionalArraysKeepTheirShape) {
  KXCmnVariant value;
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(kTwoByThree);
  ASSERT_TRUE(reader->unmarshalVariant(&value));
  ASSERT_EQ(value.vt, VT_ARRAY | VT_I2);
  SAFEARRAY* array = value.parray;
  // Checked first because the descriptor and the index pairs below assume two dimensions.
  ASSERT_EQ(SafeArrayGetDim(array), 2u);
  // The descriptor as the peer's was.
  EXPECT_EQ(array->rgsabound[0].cElements, 3u);
  EXPECT_EQ(array->rgsabound[0].lLbound, 10);
  EXPECT_EQ(array->rgsabound[1].cElements, 2u);
  EXPECT_EQ(array->rgsabound[1].lLbound, 1);
  // The functions number dimensions from 1 in index order, the reverse of the descriptor:
  // dimension 1 is rgsabound[1], with bounds 1 to 2.
  LONG lower = 0, upper = 0;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 2);
  SafeArrayGetLBound(array, 2, &lower);
  SafeArrayGetUBound(array, 2, &upper);
  EXPECT_EQ(lower, 10);
  EXPECT_EQ(upper, 12);
  for (LONG j = 10; j <= 12; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG indices[2] = {i, j};
      SHORT element = 0;
      ASSERT_EQ(SafeArrayGetElement(array, indices, &element), S_OK);
      EXPECT_EQ(element, i * 100 + (j - 10)) << i << "," << j;
    }

  // Written again, the same bytes.
  KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
  // Sending a received array on must not turn its dimensions round. A reader and writer that
  // disagreed about the order would show here.
  writer->marshalVariant(&value);
  EXPECT_EQ(bodyHex(*writer), toHex(hex(kTwoByThree)));
}

TEST(KXCmnTP_Marshaler, AnnouncesTheElementTypeThatFitsTheArray) {
  // The VARIANT's own type is sent as it stands, and the element type behind it describes what the
  // array really holds. A type that fits the element size is kept, as VT_DATE over doubles;
  // otherwise the size decides, so VT_I4 over 8-byte elements gives VT_R8. Arrays of BSTRs or
  // VARIANTs announce themselves, and an array that cannot be encoded goes out like a null array.
  struct Case {
    const char* name;
    VARTYPE variantType;
    std::function<SAFEARRAY*()> make;
    const char* head;  // vt and element type
  } cases[] = {
      {"VT_I4 over doubles: from the size, VT_R8", VT_ARRAY | VT_I4,
       [] { return vector<DOUBLE>(VT_R8, 0, {1.0}); }, "20 03 | 00 05"},
      {"VT_DATE over doubles: kept", VT_ARRAY | VT_DATE, [] { return vector<DOUBLE>(VT_R8, 0, {1.0}); },
       "20 07 | 00 07"},
      {"VT_BOOL over shorts: kept", VT_ARRAY | VT_BOOL, [] { return vector<SHORT>(VT_I2, 0, {1}); },
       "20 0B | 00 0B"},
      {"VT_UI2 over bytes: VT_UI1", VT_ARRAY | VT_UI2, [] { return vector<BYTE>(VT_UI1, 0, {1}); },
       "20 12 | 00 11"},
      {"VT_BSTR over longs: VT_I4", VT_ARRAY | VT_BSTR, [] { return vector<LONG>(VT_I4, 0, {1}); },
       "20 08 | 00 03"},
      {"VT_I4 over BSTRs: VT_BSTR, never the pointers as numbers", VT_ARRAY | VT_I4,
       [] { return bstrVector({L"a"}); }, "20 03 | 00 08"},
      {"VT_I2 over VARIANTs: VT_VARIANT", VT_ARRAY | VT_I2,
       [] { return SafeArrayCreateVector(VT_VARIANT, 0, 1); }, "20 02 | 00 0C"},
      {"VT_DECIMAL: no array", VT_ARRAY | VT_DECIMAL, [] { return SafeArrayCreateVector(VT_DECIMAL, 0, 1); },
       "20 0E | 00 00"},
      {"VT_UNKNOWN: no array", VT_ARRAY | VT_UNKNOWN, [] { return SafeArrayCreateVector(VT_UNKNOWN, 0, 1); },
       "20 0D | 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT value = arrayValue(c.variantType, c.make());
    KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
    writer->marshalVariant(&value);
    // The VARIANT is a plain one that releases nothing by itself, and the array is no longer
    // needed once the bytes are written.
    SafeArrayDestroy(value.parray);
    // Eleven characters are the first four bytes, the two type words. What follows differs with
    // the array and is not tested here.
    EXPECT_EQ(bodyHex(*writer).substr(0, 11), toHex(hex(c.head)));
  }
}

TEST(KXCmnTP_UnMarshaler, AnArrayVariantTakesTheArraysElementType) {
  KXCmnVariant value;
  KXCmnPointer<KXCmnTP_UnMarshaler> reader =
      readerAt16("20 03 | 00 05 | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | 3F F0 00 00 00 00 00 00");
  // The outer type says VT_I4 while the elements are doubles. Keeping VT_I4 would make later users
  // of the value misread the elements, so the element type wins.
  ASSERT_TRUE(reader->unmarshalVariant(&value));
  EXPECT_EQ(value.vt, VT_ARRAY | VT_R8);
  LONG index = 0;
  DOUBLE element = 0;
  SafeArrayGetElement(value.parray, &index, &element);
  EXPECT_EQ(element, 1.0);

  // Not null and not a real array, so the test shows that the reader overwrites the pointer
  // without looking at what it held.
  SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(1);
  VARTYPE type = VT_I4;
  reader = readerAt16("00 00");
  EXPECT_TRUE(reader->unmarshalSafeArray(&array, &type));
  EXPECT_EQ(array, nullptr);
  // An element type of 0 counts as a successful read of a null array, and VT_EMPTY tells the
  // caller that no element type came with it.
  EXPECT_EQ(type, VT_EMPTY);
}

// An array of VARIANTs holding an array of VARIANTs ... `levels` deep, with a
// VT_I2 at the bottom; laid out from the wire rules.
Bytes nestedArrays(DWORD levels) {
  // The header bytes are part of the vector, so aligning by its size is aligning from the message
  // start.
  Bytes bytes(16, 0);
  auto align = [&](size_t a) {
    while (bytes.size() % a) bytes.push_back(0);
  };
  auto word = [&](WORD w) {
    align(2);
    bytes.push_back(static_cast<BYTE>(w >> 8));
    bytes.push_back(static_cast<BYTE>(w));
  };
  auto dword = [&](DWORD d) {
    align(4);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<BYTE>(d >> shift));
  };
  // One level is three WORDs, two padding bytes and two DWORDs, 16 bytes in all: one dimension
  // with one element from index 0. That element is the next level, which starts right behind.
  for (DWORD level = 0; level < levels; ++level) {
    word(VT_ARRAY | VT_VARIANT);
    word(VT_VARIANT);
    word(1);
    dword(1);
    dword(0);
  }
  word(VT_I2);
  word(0x0102);
  return bytes;
}

TEST(KXCmnTP_UnMarshaler, LimitsTheNestingOfVariantArrays) {
  // The deepest nesting allowed, one level more, and a depth far beyond it. The reader goes down
  // one level for each array, so the limit also bounds how deep that descent can get.
  for (DWORD levels : {KXCMN_TP_MAX_ARRAY_NESTING, KXCMN_TP_MAX_ARRAY_NESTING + 1, DWORD{20000}}) {
    SCOPED_TRACE(levels);
    const Bytes message = nestedArrays(levels);
    KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler());
    reader->setData(message.data(), static_cast<DWORD>(message.size()));
    reader->setPosition(16);
    KXCmnVariant value;
    const BOOL read = reader->unmarshalVariant(&value);
    EXPECT_EQ(read, levels <= KXCMN_TP_MAX_ARRAY_NESTING ? TRUE : FALSE);
    if (!read) {
      EXPECT_EQ(value.vt, VT_EMPTY);
      // A refusal for depth skips the rest of the message, so nothing is read from the middle of
      // the nested data.
      EXPECT_EQ(reader->getPosition(), reader->getLength());
      continue;
    }
    // Down to the VT_I2 at the bottom.
    VARIANT* level = &value;
    for (DWORD i = 0; i < levels; ++i) {
      ASSERT_EQ(level->vt, VT_ARRAY | VT_VARIANT);
      // Each array has one element, so pvData points straight at the VARIANT of the next level.
      level = static_cast<VARIANT*>(level->parray->pvData);
    }
    EXPECT_EQ(level->vt, VT_I2);
    EXPECT_EQ(level->iVal, 0x0102);
  }
}

TEST(KXCmnTP_UnMarshaler, RefusesMalformedArrays) {
  struct Case {
    const char* name;
    const char* wire;
    // Where this is false the position is simply not checked; the case does not claim that it
    // stays before the end.
    bool toEnd;  // the position moves to the end of the data
  } cases[] = {
      {"cut after the element type", "20 03 | 00 03", true},
      {"zero dimensions", "20 03 | 00 03 | 00 00 | 00 00 00 00 00 00 00 00", true},
      {"more dimensions than the message has bytes", "20 03 | 00 03 | FF FF | 00 00 00 00 00 01", true},
      {"bounds cut short", "20 03 | 00 03 | 00 02 | 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 01", true},
      {"zero elements", "20 03 | 00 03 | 00 01 | 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00", true},
      {"count beyond the message", "20 11 | 00 11 | 00 01 | 00 00 | 00 01 00 00 | 00 00 00 00 | 01 02", true},
      // 0x10001 x 0xFFFF0001 is 2^48 + 1: 1 in 32 bits.
      {"count product that wraps 32 bits",
       "20 11 | 00 11 | 00 02 | 00 00 | 00 01 00 01 | 00 00 00 00 | FF FF 00 01 | 00 00 00 00 | 01", true},
      // 0x10000 x 0x10000 is 0 in 32 bits.
      {"count product that wraps to zero",
       "20 11 | 00 11 | 00 02 | 00 00 | 00 01 00 00 | 00 00 00 00 | 00 01 00 00 | 00 00 00 00 | 01", true},
      {"product of counts beyond the message",
       "20 11 | 00 11 | 00 02 | 00 00 | 00 00 00 08 | 00 00 00 00 | 00 00 00 08 | 00 00 00 00 | 01 02 03 04", true},
      {"more doubles than bytes left",
       "20 05 | 00 05 | 00 01 | 00 00 | 00 00 00 04 | 00 00 00 00 | 3F F0 00 00 00 00 00 00", true},
      {"element VT_DECIMAL", "20 0E | 00 0E | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 00", true},
      {"element type with VT_ARRAY", "20 03 | 20 03 | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 00",
       true},
      {"element VT_NULL", "20 01 | 00 01 | 00 01 | 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 00", true},
      {"an element missing",
       "20 03 | 00 03 | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 00 00 00 01 | 00 00", false},
      {"a BSTR element cut short",
       "20 08 | 00 08 | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 00 00 00 01 | 61 | 00 00 00 | 00 00 00 09 | 62",
       false},
      {"a VARIANT element without encoding",
       "20 0C | 00 0C | 00 01 | 00 00 | 00 00 00 02 | 00 00 00 00 | 00 02 | 00 07 | 00 01 | 00 00", false},
      {"null array of VT_EMPTY", "20 00 | 00 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KXCmnVariant value;
    value = L"stale";
    KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(c.wire);
    // Whatever part of the array is at fault, the whole VARIANT is refused and comes back as
    // VT_EMPTY, without the elements read before the fault.
    EXPECT_FALSE(reader->unmarshalVariant(&value));
    EXPECT_EQ(value.vt, VT_EMPTY);
    if (c.toEnd) {
      EXPECT_EQ(reader->getPosition(), reader->getLength());
    }

    SAFEARRAY* array = nullptr;
    reader = readerAt16(c.wire);
    reader->setPosition(18);  // the SAFEARRAY alone, after the VARIANT's type
    // Success is allowed here: in the last case the two bytes after the VARIANT's type are a valid
    // null array, and only its combination with VT_EMPTY is refused above. On failure the pointer
    // must be null, so no half-filled array is left to the caller.
    if (!reader->unmarshalSafeArray(&array)) {
      EXPECT_EQ(array, nullptr);
    }
    if (array) SafeArrayDestroy(array);
  }
}

// An array with one dimension and no elements is still an array to the
// writer: its type and bounds go out with a count of 0. A peer's reader takes
// zero elements as a malformed array, and so does ours: such a value cannot
// cross the tunnel, and the failure shows as a failed call, never as a value
// read wrongly.
TEST(KXCmnTP_Marshaler, AnEmptyArrayIsWrittenWithCountZeroAndRefusedOnReading) {
  // One vector for both halves of the test: what the writer produces is exactly what the reader
  // refuses.
  const char* const kEmptyI4 = "20 03 | 00 03 | 00 01 | 00 00 | 00 00 00 00 | 00 00 00 00";
  KXCmnVariant value;
  value.vt = VT_ARRAY | VT_I4;
  value.parray = SafeArrayCreateVector(VT_I4, 0, 0);
  ASSERT_NE(value.parray, nullptr);
  KXCmnPointer<KXCmnTP_Marshaler> writer = writerAt16();
  EXPECT_TRUE(writer->marshalVariant(&value));
  EXPECT_EQ(bodyHex(*writer), toHex(hex(kEmptyI4)));

  KXCmnVariant read;
  read = L"stale";
  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16(kEmptyI4);
  EXPECT_FALSE(reader->unmarshalVariant(&read));
  EXPECT_EQ(read.vt, VT_EMPTY);
  EXPECT_EQ(reader->getPosition(), reader->getLength());
}

TEST(KXCmnTP_UnMarshaler, ComputesTheElementCountWithoutWrapping) {
  // Four counts, each smaller than the 70,000-byte message, whose product
  // (2^32 - 1)^2 is 1 in 32-bit arithmetic: one element would seem to follow.
  Bytes message(16, 0);
  const Bytes head = hex(
      "20 11 | 00 11 | 00 04 | 00 00 | 00 01 00 01 | 00 00 00 00 | 00 00 FF FF | 00 00 00 00 | "
      "00 01 00 01 | 00 00 00 00 | 00 00 FF FF | 00 00 00 00 | 2A");
  message.insert(message.end(), head.begin(), head.end());
  // Makes the message longer than the largest count, 0x10001 or 65,537. No count is then refused
  // by itself, and the test reaches the multiplication.
  message.resize(70000, 0);
  KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler());
  reader->setData(message.data(), static_cast<DWORD>(message.size()));
  reader->setPosition(16);
  KXCmnVariant value;
  EXPECT_FALSE(reader->unmarshalVariant(&value));
  EXPECT_EQ(value.vt, VT_EMPTY);
  // The refusal moves to the end of the message, so the stray 2A is not taken for the next value.
  EXPECT_EQ(reader->getPosition(), 70000u);
}

// ---------------------------------------------------------------------------
// Buffers and limits

TEST(KXCmnTP_Marshaler, WritesNothingWithoutABufferAndGrowsAsNeeded) {
  // No reset, hence no buffer: writes fail and the length stays 0.
  KXCmnPointer<KXCmnTP_Marshaler> empty(new KXCmnTP_Marshaler());
  EXPECT_FALSE(empty->marshalDWORD(1));
  EXPECT_FALSE(empty->marshalString(L"x"));
  EXPECT_EQ(empty->getLength(), 0u);

  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
  // Room for a single DWORD, so the loop forces the buffer to grow with earlier values in it.
  ASSERT_TRUE(writer->reset(4));
  for (DWORD i = 0; i < 100; ++i) ASSERT_TRUE(writer->marshalDWORD(i));
  EXPECT_EQ(writer->getLength(), 400u);
  EXPECT_GE(writer->getCapacity(), 400u);
  // The last value, 99 or 0x63, lies at 99 x 4 = 396.
  EXPECT_EQ(toHex(writer->getBuffer() + 396, 4), "00 00 00 63");

  // Moving back to patch the header keeps the length.
  writer->setPosition(0);
  // 400 is 0x190. The DWORD behind it must still be 1, as patching replaces four bytes and no
  // more.
  writer->marshalDWORD(400);
  EXPECT_EQ(writer->getLength(), 400u);
  EXPECT_EQ(toHex(writer->getBuffer(), 8), "00 00 01 90 00 00 00 01");

  // reset empties it.
  ASSERT_TRUE(writer->reset(16));
  EXPECT_EQ(writer->getLength(), 0u);
  EXPECT_EQ(writer->getPosition(), 0u);
}

TEST(KXCmnTP_Marshaler, AMessageBeyondTheMaximumFailsTheWriter) {
  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
  writer->reset(16);
  // Moves close to the limit without writing 16 MiB. The next DWORD ends exactly at the maximum
  // and is still allowed; the byte after it is one too many.
  writer->setPosition(KXCMN_TP_MAX_MESSAGE_LENGTH - 4);
  EXPECT_TRUE(writer->marshalDWORD(1));
  EXPECT_FALSE(writer->marshalBYTE(1));
  // Incomplete: it must not be sent, and nothing more is written.
  EXPECT_FALSE(writer->isValid());
  EXPECT_EQ(writer->getBuffer(), nullptr);
  // Moving back to where there would be room does not revive the writer. The failure lasts, so a
  // caller may write a whole message and check isValid once at the end.
  writer->setPosition(0);
  EXPECT_FALSE(writer->marshalDWORD(1));
}

TEST(KXCmnTP_UnMarshaler, BoundsEveryReadByTheData) {
  KXCmnPointer<KXCmnTP_UnMarshaler> empty(new KXCmnTP_UnMarshaler());
  // The starting values here and below show that a failed read leaves the caller's variable alone.
  BYTE byte = 7;
  EXPECT_FALSE(empty->unmarshalBYTE(&byte));
  EXPECT_EQ(byte, 7);

  KXCmnPointer<KXCmnTP_UnMarshaler> reader = readerAt16("01 02 03");
  DWORD dword = 5;
  EXPECT_FALSE(reader->unmarshalDWORD(&dword));
  EXPECT_EQ(dword, 5u);
  EXPECT_EQ(reader->getPosition(), 20u);  // advanced all the same
  BYTE buffer[4] = {9, 9, 9, 9};
  // The failed read has moved the position to 20, so it is set back before each new attempt.
  reader->setPosition(16);
  EXPECT_FALSE(reader->unmarshalBytes(buffer, 4));
  // Three of the four bytes were there, but none is copied: a read gives the full count or
  // nothing.
  EXPECT_EQ(buffer[0], 9);
  reader->setPosition(16);
  EXPECT_TRUE(reader->unmarshalBytes(buffer, 3));
  EXPECT_EQ(buffer[2], 3);

  // A position far beyond the end never wraps back into the data.
  reader->setPosition(0xFFFFFFFE);
  // Rounding 0xFFFFFFFE up to a multiple of 4 gives 0 in 32 bits, which would read the header as
  // the value. In the last check below the position plus the count would wrap in the same way.
  EXPECT_FALSE(reader->unmarshalDWORD(&dword));
  EXPECT_FALSE(reader->unmarshalBYTE(&byte));
  EXPECT_FALSE(reader->unmarshalBytes(buffer, 0xFFFFFFFF));
}

TEST(KXCmnTP_UnMarshaler, DeclaredLengthsAboveSixteenMebibytesAreRefused) {
  EXPECT_TRUE(isTPMessageLengthAllowed(16));
  // 0x01000000 is 16 MiB exactly and still allowed; the next check is one byte above it.
  EXPECT_TRUE(isTPMessageLengthAllowed(0x01000000));
  EXPECT_FALSE(isTPMessageLengthAllowed(0x01000001));
  EXPECT_FALSE(isTPMessageLengthAllowed(0xFFFFFFFF));

  KXCmnPointer<KXCmnTP_UnMarshaler> reader(new KXCmnTP_UnMarshaler());
  const Bytes piece = hex("00 00 00 14 01 02");
  // The length field arrives in two pieces, as a stream may deliver it; the reader has to join
  // them before the DWORD can be read.
  ASSERT_TRUE(reader->appendData(piece.data(), 2));
  ASSERT_TRUE(reader->appendData(piece.data() + 2, 4));
  DWORD length = 0;
  EXPECT_TRUE(reader->unmarshalDWORD(&length));
  EXPECT_EQ(length, 20u);
  // With the 6 bytes already held this makes one byte more than the maximum. The four bytes read
  // above still count, since reading moves the position and removes nothing.
  std::vector<BYTE> big(KXCMN_TP_MAX_MESSAGE_LENGTH - 5, 0);
  EXPECT_FALSE(reader->appendData(big.data(), static_cast<DWORD>(big.size())));
  // The piece is refused as a whole, so the data held before stays usable.
  EXPECT_EQ(reader->getLength(), 6u);
  // One byte less fills the buffer exactly to the maximum.
  EXPECT_TRUE(reader->appendData(big.data(), static_cast<DWORD>(big.size() - 1)));
  EXPECT_EQ(reader->getLength(), KXCMN_TP_MAX_MESSAGE_LENGTH);
}

}  // namespace
