/*
 * Carries the result of a client call to the onError hook and finds the texts of toolkit codes.
 * The store variant saves the pair before it runs the base version, so getLastError already
 * answers when the hook runs. Both text lookups end in getToolkitMessage, which makes sure the
 * message table is registered before it asks for a text.
 */
#include "client/KXCltElementIError.h"

#include "client/KXCltCallback.h"

namespace {

// The longest text of the table is far below this.
constexpr DWORD kMessageBufferSize = 2048;

}  // namespace

HRESULT KXCltElementIError::getLastError(DWORD* /*code*/) { return E_NOTIMPL; }

BOOL KXCltElementIError::setLastError(HRESULT result, DWORD code) {
  if (FAILED(result)) {
    if (KXCmnObject* owner = getErrorOwner()) {
      KXCltCallback record = KXCltCallback::forMethod<KXCltElementIError, &KXCltElementIError::onError>(
          this, result, code, owner);
      postCallback(record);
    }
  }
  return FALSE;
}

BOOL KXCltElementIError::getErrorString(DWORD code, KXCmnString& text) {
  return getToolkitMessage(code, LANG_USER_DEFAULT, text);
}

const wchar_t* KXCltElementIError::getErrorOwnerTraceId() {
  KXCmnObject* owner = getErrorOwner();
  return owner ? owner->getObjTraceId() : L"";
}

HRESULT KXCltElementErrorStore::getLastError(DWORD* code) {
  if (code) *code = m_lastCode.load(std::memory_order_relaxed);
  return m_lastResult.load(std::memory_order_relaxed);
}

BOOL KXCltElementErrorStore::setLastError(HRESULT result, DWORD code) {
  m_lastResult.store(result, std::memory_order_relaxed);
  m_lastCode.store(code, std::memory_order_relaxed);
  // The base's FALSE is dropped, because the pair was kept even where a success posts nothing.
  KXCltElementIError::setLastError(result, code);
  return TRUE;
}

BOOL getToolkitMessage(DWORD code, LANGID language, KXCmnString& text) {
  // 0x80004005 has bit 29 clear and stops here; 0xE00003F5 has it set and goes on.
  if (!(code & KXCLT_CUSTOMER_CODE)) return FALSE;
  kxclt::registerMessageTable();
  wchar_t buffer[kMessageBufferSize];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      language, buffer, kMessageBufferSize, nullptr);
  if (length == 0) return FALSE;
  text = buffer;
  return TRUE;
}
