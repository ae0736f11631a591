// The runtime's one exception type: thrown only when memory runs out (id 1,
// "Out of memory") or a document stream is read short (id 2, "Serialization
// error"). Thrown and caught by value.
#pragma once

#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnException {
 public:
  KXCmnException(DWORD id, const wchar_t* text) : m_id(id), m_description(text) {}

  DWORD getId() const { return m_id; }
  // Never null. Copying the exception never throws: when memory has run out,
  // a copy may carry an empty text.
  const wchar_t* getText() const { return m_description; }

 private:
  DWORD m_id;
  KXCmnString m_description;
};

constexpr DWORD KXCMN_EXCEPTION_OUT_OF_MEMORY = 1;
constexpr DWORD KXCMN_EXCEPTION_SERIALIZATION = 2;

[[noreturn]] inline void kxcmnThrowOutOfMemory() {
  throw KXCmnException(KXCMN_EXCEPTION_OUT_OF_MEMORY, L"Out of memory");
}
