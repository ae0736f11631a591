// The tunnel protocol's wire format: KXCmnTP_Marshaler builds one message,
// KXCmnTP_UnMarshaler reads one received message.
//
// Every value sits at an offset from the message start that is a multiple of
// its alignment (1, 2 or 4; 8-byte values align to 4); integers are
// big-endian. Texts go as UTF-8, or under the option KXCMN_TP_OPTION_UTF16 as
// UTF-16LE code units; VARIANTs and SAFEARRAYs follow the Windows layout of
// their values, written value by value and never copied from our own memory.
#pragma once

#include <string>

#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnList;

// Marshaling option: STRING and BSTR values as raw UTF-16LE.
constexpr WORD KXCMN_TP_OPTION_UTF16 = 0x0100;

// Every request and reply begins with this header; a reply's HRESULT follows
// it at offset 16.
constexpr DWORD KXCMN_TP_HEADER_LENGTH = 16;
constexpr BYTE KXCMN_TP_FLAG_REPLY = 0x01;

// The largest message either side accepts (16 MiB). A peer that declares a
// longer one is broken or hostile, and buffering it would let it make us
// allocate whatever it likes, so the connection treats it as a framing error
// (isTPMessageLengthAllowed); the writer refuses to grow past it as well, and
// the reader does not collect more.
constexpr DWORD KXCMN_TP_MAX_MESSAGE_LENGTH = 0x01000000;

// How deep arrays of VARIANTs may hold further arrays on the wire. Each level
// is one recursion of the reader; without a limit a small message of nested
// array headers would exhaust the stack.
constexpr DWORD KXCMN_TP_MAX_ARRAY_NESTING = 8;

// TRUE when a message of the declared total length may be received.
BOOL isTPMessageLengthAllowed(DWORD declaredLength);

class KXCmnTP_Marshaler : public KXCmnObject {
 public:
  explicit KXCmnTP_Marshaler(WORD options = 0);
  ~KXCmnTP_Marshaler() override;

  // Frees the buffer and allocates a new one of (at least) the given size;
  // position and length 0. FALSE when the allocation fails.
  BOOL reset(DWORD size);
  // Aligns the position for a value of `size` bytes, reserves the room and
  // records its offset (getLastOffset). FALSE without a buffer: the value is
  // then not written.
  BOOL prepareWrite(DWORD size, DWORD alignment);

  BOOL marshalBYTE(BYTE value);
  BOOL marshalWORD(WORD value);
  BOOL marshalDWORD(DWORD value);
  // High DWORD first on the wire.
  BOOL marshalInt64(DWORD low, DWORD high);
  BOOL marshalBytes(const void* bytes, DWORD count);
  // Microseconds since 1601; the zero FILETIME as all ones.
  BOOL marshalDateTime(const FILETIME& time);
  // The DATE as local time, sent as its FILETIME.
  BOOL marshalDATE(DATE date);
  // Null counts as empty.
  BOOL marshalString(const wchar_t* text);
  // Every character the BSTR holds, embedded NULs included.
  BOOL marshalBSTR(BSTR text);
  BOOL marshalVariant(const VARIANT* value);
  // The element type announced is `elementType` when it fits the array, else
  // the one its element size gives.
  BOOL marshalSafeArray(SAFEARRAY* array, VARTYPE elementType);

  // Null once the buffer could not be allocated or grown: the message is then
  // incomplete and must not be sent.
  const BYTE* getBuffer() const { return m_buffer; }
  BOOL isValid() const { return m_buffer != nullptr; }
  DWORD getLength() const { return m_length; }
  DWORD getCapacity() const { return m_capacity; }
  DWORD getPosition() const { return m_position; }
  // The header's length and invoke id are written last, by moving back.
  void setPosition(DWORD position) { m_position = position; }
  DWORD getLastOffset() const { return m_lastOffset; }
  WORD getOptions() const { return m_options; }
  void setOptions(WORD options) { m_options = options; }

 private:
  BOOL marshalText(const wchar_t* text, size_t count);
  BOOL marshalElements(SAFEARRAY* array, VARTYPE elementType, ULONGLONG count);
  void fail();

  BYTE* m_buffer = nullptr;
  DWORD m_capacity = 0;
  DWORD m_position = 0;
  DWORD m_length = 0;
  DWORD m_lastOffset = 0;
  WORD m_options;
};

class KXCmnTP_UnMarshaler : public KXCmnObject {
 public:
  explicit KXCmnTP_UnMarshaler(WORD options = 0);
  ~KXCmnTP_UnMarshaler() override;

  // Appends received bytes; FALSE when memory runs out or the message would
  // pass KXCMN_TP_MAX_MESSAGE_LENGTH (nothing is appended then).
  BOOL appendData(const void* bytes, DWORD count);
  // Replaces the held bytes; position 0.
  BOOL setData(const void* bytes, DWORD count);

  const BYTE* getData() const { return m_data; }
  DWORD getLength() const { return m_length; }
  DWORD getPosition() const { return m_position; }
  // Replies and requests are read from offset 16 on.
  void setPosition(DWORD position) { m_position = position; }
  DWORD getLastOffset() const { return m_lastOffset; }
  WORD getOptions() const { return m_options; }
  void setOptions(WORD options) { m_options = options; }

  // Aligns and advances the position as the writer does; FALSE (the position
  // advanced all the same) when the value would end beyond the data.
  BOOL prepareRead(DWORD size, DWORD alignment);

  // Each gives TRUE when the value was read completely; a failed read leaves
  // the out value as it was (or empty, as each says).
  BOOL unmarshalBYTE(BYTE* value);
  BOOL unmarshalChar(CHAR* value);
  BOOL unmarshalWORD(WORD* value);
  BOOL unmarshalShort(SHORT* value);
  BOOL unmarshalDWORD(DWORD* value);
  BOOL unmarshalInt(LONG* value);
  BOOL unmarshalInt64(LONGLONG* value);
  BOOL unmarshalBytes(void* buffer, DWORD count);
  // A DWORD count; one larger than the message fails, with the count 0 and
  // the position at the end.
  BOOL unmarshalLength(DWORD* count);
  BOOL unmarshalDateTime(FILETIME* time);
  BOOL unmarshalDATE(DATE* date);
  // The text up to its first NUL; unchanged on failure.
  BOOL unmarshalString(KXCmnString& text);
  // A new BSTR with every character; null on failure.
  BOOL unmarshalBSTR(BSTR* text);
  // Plain DWORD values; the list is created when needed and emptied first.
  BOOL unmarshalDWORDList(KXCmnList& list);
  // Cleared first; VT_EMPTY unless the whole value was read.
  BOOL unmarshalVariant(VARIANT* value);
  // A new array, null for element type 0 and on failure. `elementType`
  // receives the type the array was created with (0 for none).
  BOOL unmarshalSafeArray(SAFEARRAY** array, VARTYPE* elementType = nullptr);

 private:
  BOOL reserve(DWORD capacity);
  void moveToEnd() { m_position = m_length; }
  BOOL unmarshalText(std::wstring& text);
  BOOL unmarshalVariantAt(VARIANT* value, DWORD depth);
  BOOL unmarshalSafeArrayAt(SAFEARRAY** array, VARTYPE* elementType, DWORD depth);
  BOOL unmarshalElements(SAFEARRAY* array, VARTYPE wireType, VARTYPE arrayType, ULONGLONG count,
                         DWORD depth);

  BYTE* m_data = nullptr;
  DWORD m_capacity = 0;
  DWORD m_length = 0;
  DWORD m_position = 0;
  DWORD m_lastOffset = 0;
  WORD m_options;
};

// The opening record's fixed part, as each side sends it first.
struct KXCmnTPInitData {
  DWORD length = 0;
  DWORD protocol = 0;
  WORD version = 0;
  WORD flags = 0;
  DWORD reserved = 0;
};

constexpr DWORD KXCMN_TP_PROTOCOL = 0x54507631;  // "TPv1"

BOOL marshalTPInitData(KXCmnTP_Marshaler& writer, const KXCmnTPInitData& data);
BOOL unmarshalTPInitData(KXCmnTP_UnMarshaler& reader, KXCmnTPInitData& data);
