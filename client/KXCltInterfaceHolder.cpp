/*
 * Lends one COM pointer to many threads. Storing it registers it in the global interface table and
 * notes the storing thread; a later get compares thread ids and hands out either the pointer
 * itself or what the table gives for the cookie. Sets run one after another under m_setLock, while
 * m_fieldLock covers just the field accesses.
 */
#include "client/KXCltInterfaceHolder.h"

namespace kxclt {

HRESULT createGlobalInterfaceTable(IGlobalInterfaceTable** table) {
  return CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                          reinterpret_cast<void**>(table));
}

}  // namespace kxclt

KXCltInterfaceHolderBase::~KXCltInterfaceHolderBase() {
  if (SUCCEEDED(setInterface(nullptr))) return;
  // The registration cannot be revoked from here; the own reference at
  // least must not leak.
  if (m_interface) m_interface->Release();
  m_interface = nullptr;
}

BOOL KXCltInterfaceHolderBase::isEmpty() const {
  std::lock_guard<std::mutex> guard(m_fieldLock);
  return m_interface ? FALSE : TRUE;
}

DWORD KXCltInterfaceHolderBase::getCookie() const {
  std::lock_guard<std::mutex> guard(m_fieldLock);
  return m_cookie;
}

DWORD KXCltInterfaceHolderBase::getOwnerThreadId() const {
  std::lock_guard<std::mutex> guard(m_fieldLock);
  return m_ownerThread;
}

HRESULT KXCltInterfaceHolderBase::getInterface(IUnknown** direct, void** proxy) {
  DWORD cookie;
  {
    std::lock_guard<std::mutex> guard(m_fieldLock);
    if (!m_interface) return E_NOINTERFACE;
    if (m_ownerThread == GetCurrentThreadId()) {
      m_interface->AddRef();
      *direct = m_interface;
      return S_OK;
    }
    cookie = m_cookie;
  }
  // The field lock is already given up, so these COM calls cannot hold up other readers.
  IGlobalInterfaceTable* table = nullptr;
  HRESULT hr = kxclt::createGlobalInterfaceTable(&table);
  if (FAILED(hr)) return hr;
  // A cookie revoked meanwhile is refused by the table itself.
  hr = table->GetInterfaceFromGlobal(cookie, m_iid, proxy);
  table->Release();
  return hr;
}

HRESULT KXCltInterfaceHolderBase::setInterface(IUnknown* itf) {
  std::lock_guard<std::mutex> setGuard(m_setLock);
  DWORD oldCookie;
  {
    std::lock_guard<std::mutex> guard(m_fieldLock);
    oldCookie = m_cookie;
  }
  // This path lets a holder that was never filled be destroyed on a thread without COM.
  if (oldCookie == 0 && !itf) {
    // Nothing registered: clearing needs no table.
    IUnknown* old;
    {
      std::lock_guard<std::mutex> guard(m_fieldLock);
      old = m_interface;
      m_interface = nullptr;
      m_ownerThread = 0;
    }
    if (old) old->Release();
    return S_OK;
  }
  IGlobalInterfaceTable* table = nullptr;
  HRESULT hr = kxclt::createGlobalInterfaceTable(&table);
  if (FAILED(hr)) return hr;
  IUnknown* old;
  {
    std::lock_guard<std::mutex> guard(m_fieldLock);
    old = m_interface;
    m_interface = nullptr;
    m_cookie = 0;
    m_ownerThread = 0;
  }
  // The fields were emptied first, so a reader arriving now gets E_NOINTERFACE instead of a dying
  // cookie.
  if (oldCookie != 0) table->RevokeInterfaceFromGlobal(oldCookie);
  if (old) old->Release();
  hr = S_OK;
  if (itf) {
    DWORD cookie = 0;
    // On failure the holder stays empty; the former pointer is already gone.
    hr = table->RegisterInterfaceInGlobal(itf, m_iid, &cookie);
    if (SUCCEEDED(hr)) {
      // The holder's own reference, taken before readers can see the pointer.
      itf->AddRef();
      std::lock_guard<std::mutex> guard(m_fieldLock);
      m_interface = itf;
      m_cookie = cookie;
      m_ownerThread = GetCurrentThreadId();
    }
  }
  table->Release();
  return hr;
}
