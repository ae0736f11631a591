// One interface of an OPC server object, usable from every thread: the
// thread that stored it uses the pointer itself, every other thread gets it
// through the standard global interface table (a proxy on Windows).
//
//   KXCltInterfaceHolder<IOPCCommon, IID_IOPCCommon> common;
//   common.set(pointer);            // on the worker that connected
//   IOPCCommon* itf = nullptr;
//   if (SUCCEEDED(common.get(&itf))) { ...; itf->Release(); }
#pragma once

#include <mutex>

#include "platform/win.h"

namespace kxclt {
// The standard global interface table, referenced, made for one use.
HRESULT createGlobalInterfaceTable(IGlobalInterfaceTable** table);
}  // namespace kxclt

class KXCltInterfaceHolderBase {
 public:
  KXCltInterfaceHolderBase(const KXCltInterfaceHolderBase&) = delete;
  KXCltInterfaceHolderBase& operator=(const KXCltInterfaceHolderBase&) = delete;

  BOOL isEmpty() const;
  // The registration's cookie, 0 when none.
  DWORD getCookie() const;
  // The thread that stored the pointer, 0 when empty.
  DWORD getOwnerThreadId() const;

 protected:
  explicit KXCltInterfaceHolderBase(REFIID iid) : m_iid(iid) {}
  // Revokes and releases what is still held. Where the table cannot be had
  // (a thread without COM), the pointer is released all the same.
  ~KXCltInterfaceHolderBase();

  // On the owner thread *direct gets the stored pointer with a reference;
  // on any other thread *proxy gets the table's answer. E_NOINTERFACE when
  // empty.
  HRESULT getInterface(IUnknown** direct, void** proxy);
  // Revokes and releases the old pointer, then registers and keeps the new
  // one (null only clears); a table that cannot be made changes nothing.
  HRESULT setInterface(IUnknown* itf);

 private:
  const IID m_iid;
  // The fields are read by every thread and written by the setting one;
  // the short lock keeps a reader from taking a reference on a pointer that
  // a concurrent clear is releasing.
  mutable std::mutex m_fieldLock;
  // One set at a time, so that registrations never cross.
  std::mutex m_setLock;
  IUnknown* m_interface = nullptr;
  DWORD m_cookie = 0;
  DWORD m_ownerThread = 0;
};

template <class I, REFIID Iid>
class KXCltInterfaceHolder : public KXCltInterfaceHolderBase {
 public:
  KXCltInterfaceHolder() : KXCltInterfaceHolderBase(Iid) {}

  // out is cleared first; the caller releases what it gets. E_POINTER for a
  // null out.
  HRESULT get(I** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    IUnknown* direct = nullptr;
    const HRESULT hr = getInterface(&direct, reinterpret_cast<void**>(out));
    if (direct) *out = static_cast<I*>(direct);
    return hr;
  }
  // The registration's result; S_OK when only clearing.
  HRESULT set(I* itf) { return setInterface(static_cast<IUnknown*>(itf)); }
  HRESULT clear() { return setInterface(nullptr); }
};
