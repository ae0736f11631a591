// The global interface table. Everything lives in this process, so a
// registration keeps the pointer itself and every thread gets it back with a
// reference of its own.
#include <mutex>
#include <unordered_map>

#include "platform/com/com.h"
#include "platform/com/runtime.h"

namespace {

struct Registration {
  IUnknown* object;  // referenced while registered
  IID iid;
};

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One table for the process's whole life.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (!pdwCookie) return E_INVALIDARG;
    *pdwCookie = 0;
    if (!pUnk) return E_INVALIDARG;
    pUnk->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD cookie;
    do {
      cookie = nextCookie_++;
    } while (cookie == 0 || registrations_.count(cookie) != 0);
    registrations_.emplace(cookie, Registration{pUnk, riid});
    *pdwCookie = cookie;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) override {
    IUnknown* object;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = registrations_.find(dwCookie);
      if (it == registrations_.end()) return E_INVALIDARG;
      object = it->second.object;
      registrations_.erase(it);
    }
    // Outside the lock: the last release may run code that uses the table.
    object->Release();
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* object;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = registrations_.find(dwCookie);
      if (it == registrations_.end()) return E_INVALIDARG;
      object = it->second.object;
      // Held across the query so that a revoke on another thread cannot
      // destroy the object under us.
      object->AddRef();
    }
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<DWORD, Registration> registrations_;
  DWORD nextCookie_ = 0x100;
};

}  // namespace

namespace kxcom {

IGlobalInterfaceTable* globalInterfaceTable() {
  // Never destroyed: registrations may still be revoked by static
  // destructors of other objects at exit.
  static auto* table = new GlobalInterfaceTable;
  return table;
}

}  // namespace kxcom
