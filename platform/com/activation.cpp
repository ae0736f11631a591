// Activation: the class table, the built-in classes, CoGetClassObject,
// CoCreateInstance and CoCreateInstanceEx, and CoDisconnectObject.
#include <mutex>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/connection.h"
#include "platform/com/runtime.h"
#include "platform/opc/common.h"
#include "platform/opc/serverlist.h"

namespace {

// Every context that names a server; activation serves all of them in this
// process.
constexpr DWORD kServerContexts = CLSCTX_ALL;

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// Creates nothing: the caller gets an interface of the table that the runtime already keeps. An
// existing object cannot take on an outer unknown, hence the refusal to aggregate.
HRESULT createGlobalInterfaceTable(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  return kxcom::globalInterfaceTable()->QueryInterface(riid, ppv);
}

// The class object of a class that the runtime itself provides.
class BuiltInFactory final : public IClassFactory {
 public:
  explicit constexpr BuiltInFactory(CreateFunction create) : create_(create) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factories are namespace-scope objects that no count destroys, so the results are constants
  // and QueryInterface can hand out the pointer without counting.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    return create_(pUnkOuter, riid, ppvObject);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  CreateFunction create_;
};

// The constexpr constructor lets both factories be initialized at compile time, so they are usable
// even from static constructors elsewhere.
BuiltInFactory globalInterfaceTableFactory(createGlobalInterfaceTable);
BuiltInFactory serverListFactory(kxopc::createServerList);

IClassFactory* builtInFactory(REFCLSID clsid) {
  if (clsid == CLSID_StdGlobalInterfaceTable) return &globalInterfaceTableFactory;
  if (clsid == CLSID_OpcServerList) return &serverListFactory;
  return nullptr;
}

// One successful CoRegisterClassObject call. A class may have several entries; lookup takes the
// first that is not used up.
struct ClassRegistration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // referenced until revoked
  DWORD flags;
  bool used;
};

struct ClassTable {
  std::mutex mutex;
  std::vector<ClassRegistration> entries;
  DWORD nextCookie = 1;
};

ClassTable& classTable() {
  static ClassTable table;
  return table;
}

// The registered class object with a reference, or null.
IUnknown* findRegisteredClass(REFCLSID clsid) {
  // The reference is added under the lock; otherwise a revoke on another thread could release the
  // object between finding it and using it.
  std::lock_guard<std::mutex> lock(classTable().mutex);
  for (auto& entry : classTable().entries) {
    // Used entries stay in the table until revoked and are passed over. With two single-use
    // registrations of a class, two activations succeed here and the third gets null.
    if (entry.clsid != clsid || entry.used) continue;
    // A single-use class object serves one activation only.
    if (entry.flags == REGCLS_SINGLEUSE) entry.used = true;
    entry.object->AddRef();
    return entry.object;
  }
  return nullptr;
}

void setAllResults(DWORD count, MULTI_QI* results, HRESULT hr) {
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = hr;
  }
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  if (!pUnk || (dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
  if (!kxcom::apartmentReady()) return CO_E_NOTINITIALIZED;
  // This reference belongs to the table entry; CoRevokeClassObject gives it back.
  pUnk->AddRef();
  std::lock_guard<std::mutex> lock(classTable().mutex);
  auto& table = classTable();
  DWORD cookie = table.nextCookie++;
  // Zero is what a failed call leaves in *lpdwRegister, so it is never issued: when the counter
  // wraps to 0, the entry gets 1.
  if (cookie == 0) cookie = table.nextCookie++;
  // The suspended bit is dropped, which makes the entry available at once and lets lookup compare
  // flags with REGCLS_SINGLEUSE, which is 0. Flags 5 are stored as 1 (multiple use), flags 4 as 0
  // (single use).
  table.entries.push_back({cookie, rclsid, pUnk, flags & ~static_cast<DWORD>(REGCLS_SUSPENDED), false});
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(classTable().mutex);
    auto& entries = classTable().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->cookie != dwRegister) continue;
      object = it->object;
      entries.erase(it);
      break;
    }
  }
  // Null means only that the cookie was not found, since registration refuses a null object.
  if (!object) return CO_E_OBJNOTREG;
  // Released after the lock is gone: the last release may run a destructor that calls back into
  // the class table, and std::mutex is not recursive.
  object->Release();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if ((dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
  if (!kxcom::apartmentReady()) return CO_E_NOTINITIALIZED;
  // What a Windows client sees for a computer it cannot reach.
  if (pServerInfo && !kxcom::isReachableNode(pServerInfo->pwszName))
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  // Built-in classes come first, so a registration under one of their CLSIDs is not reached.
  if (IClassFactory* factory = builtInFactory(rclsid)) return factory->QueryInterface(riid, ppv);
  if (IUnknown* object = findRegisteredClass(rclsid)) {
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Gives back the lookup's reference; the interface returned by QueryInterface carries its own.
    object->Release();
    return hr;
  }
  return kxcom::getModuleClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults) {
  if (dwCount == 0 || !pResults) return E_INVALIDARG;
  // Checked before anything is created, so a missing IID leaves the whole result array untouched.
  for (DWORD i = 0; i < dwCount; ++i)
    if (!pResults[i].pIID) return E_INVALIDARG;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsCtx, pServerInfo, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    setAllResults(dwCount, pResults, hr);
    return hr;
  }
  IUnknown* object = nullptr;
  // One object serves every requested interface. It is created through IUnknown, the only
  // interface COM lets an aggregating caller ask for at creation.
  hr = factory->CreateInstance(punkOuter, IID_IUnknown, reinterpret_cast<void**>(&object));
  factory->Release();
  if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
  if (FAILED(hr)) {
    setAllResults(dwCount, pResults, hr);
    return hr;
  }
  DWORD obtained = 0;
  for (DWORD i = 0; i < dwCount; ++i) {
    void* itf = nullptr;
    pResults[i].hr = object->QueryInterface(*pResults[i].pIID, &itf);
    // Success with a null pointer is turned into a failure, so pItf is set exactly when hr reports
    // success.
    if (SUCCEEDED(pResults[i].hr) && !itf) pResults[i].hr = E_NOINTERFACE;
    pResults[i].pItf = SUCCEEDED(pResults[i].hr) ? static_cast<IUnknown*>(itf) : nullptr;
    if (pResults[i].pItf) ++obtained;
  }
  // Drops the creation's reference. The interfaces obtained now keep the object alive; if there
  // are none, nothing here holds it any longer.
  object->Release();
  // Two of three interfaces give CO_S_NOTALLINTERFACES, which is a success code, so callers must
  // look at each hr. None of three gives E_NOINTERFACE.
  if (obtained == dwCount) return S_OK;
  return obtained > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // With a single request the partial result cannot occur: the call either fails, and *ppv stays
  // null, or yields the interface.
  MULTI_QI result = {&riid, nullptr, S_OK};
  const HRESULT hr = CoCreateInstanceEx(rclsid, pUnkOuter, dwClsContext, nullptr, 1, &result);
  if (FAILED(hr)) return hr;
  *ppv = result.pItf;
  return result.hr;
}

// Two kinds of reference are cut: those the object itself drops through its hook, then those our
// connection points hold on it. The caller must hold its own reference, because pUnk is still used
// after the hook is released. The answer is S_OK even if there was nothing to cut.
HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD) {
  if (!pUnk) return E_INVALIDARG;
  IKXDisconnect* hook = nullptr;
  if (SUCCEEDED(pUnk->QueryInterface(IID_IKXDisconnect, reinterpret_cast<void**>(&hook))) && hook) {
    hook->disconnectOutsideReferences();
    hook->Release();
  }
  // There is no stub to cut here: the connections our connection points hold
  // on the object are the outside references a server keeps on a sink.
  kxcom::disconnectAdvisedSink(pUnk);
  return S_OK;
}
