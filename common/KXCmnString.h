// Wide texts of the toolkit: KXCmnString (one heap buffer, for names, keys
// and short texts) and KXCmnStringBuilder (growable, cached length, for long
// texts built piece by piece), the shared printf-style formatting and the
// XML escapes.
#pragma once

#include <cstdarg>

#include "platform/win.h"

class KXCmnString;

// Compares character by character; a null text equals the empty text.
BOOL isEqualText(const wchar_t* a, const wchar_t* b);

namespace kxcmn {

// The shared format loop: formats into `buffer` (heap, malloc family) of
// `capacity` characters, growing it as needed. Returns the length, or -1 with
// the buffer freed and nulled when the format fails or memory runs out.
LONG formatInto(wchar_t*& buffer, DWORD& capacity, const wchar_t* format, va_list args);

// The shared empty text the accessors give for a null buffer.
extern const wchar_t kEmptyText[1];

}  // namespace kxcmn

class KXCmnString {
 public:
  KXCmnString() = default;
  KXCmnString(const wchar_t* text);  // NOLINT: texts convert as on Windows
  explicit KXCmnString(wchar_t character);
  explicit KXCmnString(const KXCmnString* other);
  KXCmnString(const KXCmnString& other);
  KXCmnString(KXCmnString&& other) noexcept;
  ~KXCmnString();

  KXCmnString& operator=(const KXCmnString& other);
  KXCmnString& operator=(KXCmnString&& other) noexcept;
  KXCmnString& operator=(const wchar_t* text);

  operator const wchar_t*() const { return m_buffer ? m_buffer : kxcmn::kEmptyText; }
  const wchar_t* c_str() const { return *this; }
  LONG getLength() const;
  BOOL isEmpty() const { return !m_buffer || m_buffer[0] == 0; }
  BOOL isNull() const { return m_buffer == nullptr; }

  void setText(const wchar_t* text) { *this = text; }
  // Becomes a copy of the first n characters of the text.
  void assign(const wchar_t* text, LONG n);
  BOOL replace(LONG first, LONG end, const wchar_t* text, LONG count);
  // At most n bytes (up to a zero byte), in the thread's ANSI code page.
  void setNarrowText(const char* bytes, LONG n);

  KXCmnString& operator+=(const KXCmnString& other) { return append(other.m_buffer); }
  KXCmnString& operator+=(const wchar_t* text) { return append(text); }
  KXCmnString& operator+=(wchar_t character);

  void makeLower(LONG start = 0);
  void makeUpper(LONG start = 0);

  LONG find(wchar_t character, LONG start = 0) const;
  LONG find(const wchar_t* text, LONG start = 0) const;
  LONG findOneOf(const wchar_t* set) const;
  LONG reverseFind(wchar_t character) const;
  KXCmnString left(LONG n) const;
  KXCmnString right(LONG n) const;
  KXCmnString mid(LONG start, LONG count) const;
  KXCmnString mid(LONG start) const;
  LONG replace(const wchar_t* oldText, const wchar_t* newText);

  // Room for n characters and the terminator, keeping the text; null when
  // memory runs out.
  wchar_t* getBuffer(LONG n);

  void printf(const wchar_t* format, ...);
  const wchar_t* format(const wchar_t* format, ...);
  void formatV(const wchar_t* format, va_list args);

  // Copy in COM task memory, zero-filled to length + 1; the caller frees it
  // with CoTaskMemFree. Null when the allocation fails.
  wchar_t* toCoTaskMem() const;

 private:
  KXCmnString& append(const wchar_t* text);
  void adopt(wchar_t* buffer);

  wchar_t* m_buffer = nullptr;
};

KXCmnString operator+(const KXCmnString& a, const KXCmnString& b);
KXCmnString operator+(const KXCmnString& a, const wchar_t* b);
KXCmnString operator+(const wchar_t* a, const KXCmnString& b);
KXCmnString operator+(const KXCmnString& a, wchar_t b);

inline bool operator==(const KXCmnString& a, const KXCmnString& b) { return isEqualText(a, b); }
inline bool operator==(const KXCmnString& a, const wchar_t* b) { return isEqualText(a, b); }
inline bool operator==(const wchar_t* a, const KXCmnString& b) { return isEqualText(a, b); }
inline bool operator!=(const KXCmnString& a, const KXCmnString& b) { return !isEqualText(a, b); }
inline bool operator!=(const KXCmnString& a, const wchar_t* b) { return !isEqualText(a, b); }
inline bool operator!=(const wchar_t* a, const KXCmnString& b) { return !isEqualText(a, b); }

class KXCmnStringBuilder {
 public:
  KXCmnStringBuilder() = default;
  KXCmnStringBuilder(const KXCmnStringBuilder& other) { *this = other; }
  ~KXCmnStringBuilder();

  operator const wchar_t*() const { return m_buffer ? m_buffer : kxcmn::kEmptyText; }
  const wchar_t* c_str() const { return *this; }
  LONG getLength();
  DWORD getCapacity() const { return m_capacity; }
  void clear();
  // Capacity of at least n + 1; the caller may write into the buffer, so the
  // length is counted again on next use.
  wchar_t* getBuffer(DWORD n);

  KXCmnStringBuilder& operator=(const KXCmnStringBuilder& other);
  KXCmnStringBuilder& operator=(const KXCmnString& text) { return assignText(text); }
  KXCmnStringBuilder& operator=(const wchar_t* text) { return assignText(text); }
  void setText(const wchar_t* text) { assignText(text); }
  void setNarrowText(const char* bytes, LONG n);

  KXCmnStringBuilder& operator+=(const KXCmnStringBuilder& other);
  KXCmnStringBuilder& operator+=(const wchar_t* text);

  const wchar_t* format(const wchar_t* format, ...);

  LONG find(const wchar_t* text, LONG start = 0);
  LONG replace(const wchar_t* oldText, const wchar_t* newText);
  BOOL replace(LONG first, LONG end, const wchar_t* text, LONG count);

  // Heap copies (free them with free()); the out-parameters get the length in
  // bytes without the terminator. Null on failure.
  char* toNarrow(LONG* length);
  char* toUTF8(LONG* byteCount);
  // Copy in COM task memory, freed by the caller with CoTaskMemFree.
  wchar_t* toCoTaskMem();

 private:
  KXCmnStringBuilder& assignText(const wchar_t* text);
  BOOL reserve(DWORD capacity);
  char* toMultiByte(UINT codePage, LONG* length);

  wchar_t* m_buffer = nullptr;
  DWORD m_capacity = 0;
  LONG m_length = 0;
};

void xmlEscape(KXCmnStringBuilder& builder);
const wchar_t* xmlEscapeText(const wchar_t* text, KXCmnStringBuilder& builder);
const wchar_t* xmlUnescapeText(const wchar_t* text, KXCmnStringBuilder& builder);
