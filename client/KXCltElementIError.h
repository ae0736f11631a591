// How a client object reports the outcome of each server call: the call's
// HRESULT and a toolkit code that says which operation it was. A failure is
// handed to the GUI thread as the onError hook; the toolkit codes have
// English and German texts in the program's message table. The store mix-in
// also keeps the last pair for getLastError.
#pragma once

#include <atomic>

#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

// Toolkit codes are message ids: bits 31-30 the severity, bit 29 the
// customer flag that every toolkit code carries, the low 16 bits the number.
constexpr DWORD KXCLT_CUSTOMER_CODE = 0x20000000;

constexpr DWORD KXCLT_I_VERSION_10A = 0x600004E4;
constexpr DWORD KXCLT_I_VERSION_20 = 0x600004E6;
constexpr DWORD KXCLT_I_VERSION_30 = 0x600004E7;
constexpr DWORD KXCLT_W_PROPERTY_NOT_MAPPABLE = 0xA00004F8;
constexpr DWORD KXCLT_E_INIT_COM = 0xE00003E8;
constexpr DWORD KXCLT_E_TASK_EXCEPTION = 0xE00003F4;
constexpr DWORD KXCLT_E_OUT_OF_MEMORY = 0xE00003F5;

// Always a virtual base of its owner.
class KXCltElementIError {
 public:
  virtual ~KXCltElementIError() = default;
  // E_NOTIMPL here: only the store keeps the last outcome.
  virtual HRESULT getLastError(DWORD* code);
  // Posts onError (result, code) to the GUI thread, holding a reference on
  // the owner until it has run, when the result is a failure and there is an
  // owner; nothing for a success. FALSE.
  virtual BOOL setLastError(HRESULT result, DWORD code);
  // The message-table text of a toolkit code in the user's language, with
  // its closing "\r\n"; FALSE, leaving text alone, for a code without the
  // customer flag or without a text.
  virtual BOOL getErrorString(DWORD code, KXCmnString& text);
  // Runs on the GUI thread (or at once while no callback window is set).
  virtual void onError(HRESULT /*result*/, DWORD /*code*/) {}
  // The owner's trace id; an empty text without owner.
  virtual const wchar_t* getErrorOwnerTraceId();
  // The object that carries the interface, without a further reference (the
  // caller holds the interface, so the owner lives); null here.
  virtual KXCmnObject* getErrorOwner() { return nullptr; }
};

class KXCltElementErrorStore : public virtual KXCltElementIError {
 public:
  // The stored HRESULT; the stored code goes to code when given.
  HRESULT getLastError(DWORD* code) override;
  // Stores the pair whatever the result (S_OK included), then posts as the
  // bare interface does. TRUE.
  BOOL setLastError(HRESULT result, DWORD code) override;

 private:
  // Written by whichever thread made the call; a reader on another thread may
  // see the result of one call with the code of another.
  std::atomic<HRESULT> m_lastResult{S_OK};
  std::atomic<DWORD> m_lastCode{0};
};

// The text of a toolkit code in a given language (1033 English, 1031 German;
// 0x400 the user's default), with its closing "\r\n"; FALSE when there is
// none. The table is registered with the program on first use.
BOOL getToolkitMessage(DWORD code, LANGID language, KXCmnString& text);

namespace kxclt {
// Registers the English and German texts of the toolkit codes as the
// program's message table (once; later calls do nothing).
void registerMessageTable();
}  // namespace kxclt
