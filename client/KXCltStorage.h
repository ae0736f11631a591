// The growable memory stream a document is written to and read from. It fixes
// the document's text encoding (a tag byte, a DWORD count and the characters
// as UTF-16 code units) and the rule that a short read of a string or of a
// fixed-size value is an error. Used by one thread at a time; no lock.
#pragma once

#include "common/KXCmnString.h"
#include "platform/win.h"

// Tag bytes of a document string.
constexpr BYTE KXCLT_STORAGE_TAG_UTF16 = 0x77;  // 'w'
constexpr BYTE KXCLT_STORAGE_TAG_ANSI = 0x73;   // 's', read only

constexpr DWORD KXCLT_STORAGE_GROW_STEP = 1024;

class KXCltStorage {
 public:
  KXCltStorage() = default;
  // A buffer of size bytes that counts as data (for a file's bytes, written
  // into it through getData); throws "Out of memory" when it cannot be had.
  explicit KXCltStorage(DWORD size);
  KXCltStorage(const KXCltStorage&) = delete;
  KXCltStorage& operator=(const KXCltStorage&) = delete;
  virtual ~KXCltStorage();

  // Origin 0 start, 1 position, 2 data length. -1, position kept, for another
  // origin or a result outside 0..0x7FFFFFFF; the position may pass the data.
  virtual LONG seek(LONG offset, DWORD origin);
  // Copies what is there of n bytes and returns the count; never throws.
  virtual DWORD read(void* out, DWORD n);
  virtual void write(const void* bytes, DWORD n);
  // Frees the buffer; position, capacity and data length become 0.
  virtual void release();
  virtual DWORD getPosition() { return m_position; }

 protected:
  // The buffer's memory; failures throw "Out of memory".
  virtual BYTE* allocate(DWORD n);
  virtual BYTE* reallocate(BYTE* block, DWORD n);
  virtual void free(BYTE* block);
  virtual void copy(BYTE* destination, const BYTE* source, DWORD n);
  // Below n bytes, adds whole grow steps that together hold n.
  virtual void ensureCapacity(DWORD n);

 public:
  // A null text is written as the empty text.
  void writeString(const wchar_t* text);
  // Throws "Serialization error" when the tag, the count or the characters
  // are not all there; an unknown tag leaves the text alone.
  void readString(KXCmnString& text);
  void readUInt32(DWORD& value);
  void readByte(BYTE& value);
  void readWord(WORD& value);
  void readGUID(GUID& value);
  void writeGUID(const GUID& value);

  // The bytes written or loaded so far (getLength of them are data).
  BYTE* getData() { return m_buffer; }
  DWORD getLength() const { return m_dataLength; }
  DWORD getCapacity() const { return m_capacity; }
  DWORD getGrowStep() const { return m_growStep; }
  void setGrowStep(DWORD step) { m_growStep = step; }

 private:
  // Reads exactly n bytes or throws "Serialization error".
  void readExactly(void* out, DWORD n);
  DWORD remaining() const { return m_position < m_dataLength ? m_dataLength - m_position : 0; }

  DWORD m_growStep = KXCLT_STORAGE_GROW_STEP;
  DWORD m_position = 0;
  DWORD m_capacity = 0;
  DWORD m_dataLength = 0;
  BYTE* m_buffer = nullptr;
};

namespace kxclt {
// KXCmnException id 2, "Serialization error".
[[noreturn]] void throwSerializationError();
}  // namespace kxclt
