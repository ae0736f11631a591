/*
 * Keeps a document's bytes in one heap block, with a position shared by reads and writes and a
 * data length that may be smaller than the capacity. The typed methods build on read and write and
 * assemble numbers byte by byte in little-endian order, so the stored form does not depend on the
 * processor. Writes go through ensureCapacity, which may move the block, so a pointer from getData
 * must be fetched again after a write. Reads of strings and fixed-size values throw when data is
 * short, whereas plain read returns a smaller count.
 */
#include "client/KXCltStorage.h"

#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/KXCmnException.h"
#include "platform/win/utf.h"

namespace kxclt {

void throwSerializationError() {
  throw KXCmnException(KXCMN_EXCEPTION_SERIALIZATION, L"Serialization error");
}

}  // namespace kxclt

namespace {

// Each byte is widened to DWORD before the shift, since a byte of 0x80 or more shifted by 24 would
// not fit a signed int. The bytes 78 56 34 12 give 0x12345678.
DWORD littleEndian32(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

WORD littleEndian16(const BYTE* bytes) { return static_cast<WORD>(bytes[0] | bytes[1] << 8); }

void putLittleEndian32(BYTE* bytes, DWORD value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

void putLittleEndian16(BYTE* bytes, WORD value) {
  bytes[0] = static_cast<BYTE>(value);
  bytes[1] = static_cast<BYTE>(value >> 8);
}

}  // namespace

KXCltStorage::KXCltStorage(DWORD size) {
  // malloc(0) may give null, which is no shortage of memory.
  if (size == 0) return;
  // In a constructor this calls the class's own allocate, not a subclass's override. The bytes are
  // uninitialized until the caller fills them, and the position stays 0, so reading starts at the
  // front.
  m_buffer = allocate(size);
  m_capacity = size;
  m_dataLength = size;
}

KXCltStorage::~KXCltStorage() {
  if (m_buffer) std::free(m_buffer);
}

LONG KXCltStorage::seek(LONG offset, DWORD origin) {
  LONGLONG base = 0;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = m_position;
      break;
    case 2:
      base = m_dataLength;
      break;
    default:
      return -1;
  }
  // Computed wide so that a large offset cannot wrap into a valid position.
  const LONGLONG result = base + offset;
  // With the position at 10, an offset of 0x7FFFFFFF is refused, as the result would not fit the
  // LONG that is returned.
  if (result < 0 || result > std::numeric_limits<LONG>::max()) return -1;
  m_position = static_cast<DWORD>(result);
  return static_cast<LONG>(result);
}

DWORD KXCltStorage::read(void* out, DWORD n) {
  if (n == 0 || m_position >= m_dataLength) return 0;
  const DWORD count = n < remaining() ? n : remaining();
  copy(static_cast<BYTE*>(out), m_buffer + m_position, count);
  m_position += count;
  return count;
}

void KXCltStorage::write(const void* bytes, DWORD n) {
  // Returning here means that an empty write after a seek past the data neither fills the gap nor
  // extends the data.
  if (n == 0) return;
  const ULONGLONG end = static_cast<ULONGLONG>(m_position) + n;
  if (end > 0xFFFFFFFFull) kxcmnThrowOutOfMemory();
  ensureCapacity(static_cast<DWORD>(end));
  // A write after a seek past the data would otherwise carry whatever the
  // heap held there into the document file.
  if (m_position > m_dataLength) std::memset(m_buffer + m_dataLength, 0, m_position - m_dataLength);
  copy(m_buffer + m_position, static_cast<const BYTE*>(bytes), n);
  m_position = static_cast<DWORD>(end);
  // Overwriting bytes inside the data leaves the length alone. With 4 bytes of data and the
  // position at 10, writing 2 bytes zeroes bytes 4 to 9 and makes the length 12.
  if (m_dataLength < m_position) m_dataLength = m_position;
}

void KXCltStorage::release() {
  // Inside the class this name means the virtual member, not std::free, so a subclass's override
  // is used.
  if (m_buffer) free(m_buffer);
  m_buffer = nullptr;
  m_position = 0;
  m_capacity = 0;
  m_dataLength = 0;
}

BYTE* KXCltStorage::allocate(DWORD n) {
  BYTE* block = static_cast<BYTE*>(std::malloc(n));
  if (!block) kxcmnThrowOutOfMemory();
  return block;
}

BYTE* KXCltStorage::reallocate(BYTE* block, DWORD n) {
  BYTE* grown = static_cast<BYTE*>(std::realloc(block, n));
  // When realloc fails the old block stays valid and m_buffer still points to it, so the storage
  // keeps its data after the exception.
  if (!grown) kxcmnThrowOutOfMemory();
  return grown;
}

void KXCltStorage::free(BYTE* block) { std::free(block); }

void KXCltStorage::copy(BYTE* destination, const BYTE* source, DWORD n) { std::memcpy(destination, source, n); }

void KXCltStorage::ensureCapacity(DWORD n) {
  if (m_capacity >= n) return;
  // A grow step of 0 fixes the capacity: writes that fit still work, and the first one that does
  // not throws. The check also guards the division below.
  if (m_growStep == 0) kxcmnThrowOutOfMemory();
  // The capacity grows by as many whole steps as it takes to hold n bytes on
  // their own (10 bytes into an empty storage give 1024; 2000 more, 3072):
  // each growth at least doubles the buffer, so reallocations stay rare.
  const ULONGLONG steps = (static_cast<ULONGLONG>(n) + m_growStep - 1) / m_growStep;
  const ULONGLONG capacity = m_capacity + steps * m_growStep;
  if (capacity > 0xFFFFFFFFull) kxcmnThrowOutOfMemory();
  m_buffer = m_buffer ? reallocate(m_buffer, static_cast<DWORD>(capacity)) : allocate(static_cast<DWORD>(capacity));
  m_capacity = static_cast<DWORD>(capacity);
}

void KXCltStorage::writeString(const wchar_t* text) {
  const std::u16string units = kxwin::toUtf16(text ? text : L"");
  // The limit of 0x7FFFFFFF code units keeps the byte count, at most 0xFFFFFFFE, within a DWORD.
  if (units.size() > 0xFFFFFFFFull / 2) kxcmnThrowOutOfMemory();
  const DWORD count = static_cast<DWORD>(units.size());
  BYTE head[5] = {KXCLT_STORAGE_TAG_UTF16};
  putLittleEndian32(head + 1, count);
  // The text "AB" is stored as 77 02 00 00 00 41 00 42 00. Head and characters are two writes, so
  // if the second runs out of memory the head is already in the data.
  write(head, sizeof head);
  if (count == 0) return;
  std::string bytes(static_cast<size_t>(count) * 2, '\0');
  for (DWORD i = 0; i < count; ++i) putLittleEndian16(reinterpret_cast<BYTE*>(&bytes[2 * i]), units[i]);
  write(bytes.data(), static_cast<DWORD>(bytes.size()));
}

void KXCltStorage::readString(KXCmnString& text) {
  BYTE tag = 0;
  DWORD count = 0;
  readByte(tag);
  readUInt32(count);
  if (tag != KXCLT_STORAGE_TAG_UTF16 && tag != KXCLT_STORAGE_TAG_ANSI) return;
  // Counted in 64 bits: a crafted count of 0x80000001 code units must not
  // wrap to 2 bytes and pass the check.
  const ULONGLONG byteCount = tag == KXCLT_STORAGE_TAG_UTF16 ? static_cast<ULONGLONG>(count) * 2 : count;
  if (byteCount > remaining()) kxclt::throwSerializationError();
  const BYTE* bytes = m_buffer + m_position;
  // The position moves past the characters before they are converted, so the next read starts at
  // the following value even if the conversion yields nothing. The pointer stays good because
  // reading never reallocates the buffer.
  m_position += static_cast<DWORD>(byteCount);
  if (count == 0) {
    text = L"";
    return;
  }
  if (tag == KXCLT_STORAGE_TAG_UTF16) {
    std::u16string units(count, u'\0');
    for (DWORD i = 0; i < count; ++i) units[i] = littleEndian16(bytes + 2 * i);
    const std::wstring wide = kxwin::fromUtf16(units);
    text.assign(wide.c_str(), static_cast<LONG>(wide.size()));
    return;
  }
  // The conversion takes an int count; no text of the format is that long.
  if (count > INT_MAX) kxclt::throwSerializationError();
  const char* narrow = reinterpret_cast<const char*>(bytes);
  // The first call only measures the length and the second converts. The code page is that of the
  // running system, so bytes above 0x7F can read differently on another computer.
  const int length = MultiByteToWideChar(GetACP(), 0, narrow, static_cast<int>(count), nullptr, 0);
  if (length <= 0) {
    text = L"";
    return;
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(GetACP(), 0, narrow, static_cast<int>(count), wide.data(), length);
  text.assign(wide.c_str(), length);
}

// A short read still consumes what was there: with 2 bytes left, readUInt32 throws with the
// position at the end of the data and the caller's value unchanged.
void KXCltStorage::readExactly(void* out, DWORD n) {
  if (read(out, n) != n) kxclt::throwSerializationError();
}

void KXCltStorage::readUInt32(DWORD& value) {
  BYTE bytes[4];
  readExactly(bytes, sizeof bytes);
  value = littleEndian32(bytes);
}

void KXCltStorage::readByte(BYTE& value) { readExactly(&value, 1); }

void KXCltStorage::readWord(WORD& value) {
  BYTE bytes[2];
  readExactly(bytes, sizeof bytes);
  value = littleEndian16(bytes);
}

void KXCltStorage::readGUID(GUID& value) {
  BYTE bytes[16];
  readExactly(bytes, sizeof bytes);
  value.Data1 = littleEndian32(bytes);
  value.Data2 = littleEndian16(bytes + 4);
  value.Data3 = littleEndian16(bytes + 6);
  std::memcpy(value.Data4, bytes + 8, 8);
}

// The first three fields are stored little-endian and the last eight bytes as they stand, so
// {00112233-4455-6677-8899-AABBCCDDEEFF} begins 33 22 11 00 55 44 77 66 88 99. The order must
// match readGUID.
void KXCltStorage::writeGUID(const GUID& value) {
  BYTE bytes[16];
  putLittleEndian32(bytes, value.Data1);
  putLittleEndian16(bytes + 4, value.Data2);
  putLittleEndian16(bytes + 6, value.Data3);
  std::memcpy(bytes + 8, value.Data4, 8);
  write(bytes, sizeof bytes);
}
