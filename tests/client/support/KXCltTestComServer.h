// The pieces of the server, COM server and shutdown tests: a small
// in-process OPC server object (IOPCCommon, IOPCSecurityPrivate, a
// connection point for IOPCShutdown and a liveness answer a test can
// switch), a COM server element that holds it as a COM transport does, a
// plain child element (a group or item), and an entry whose creator builds
// connection monitors.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/KXCltComServerImpl.h"
#include "client/KXCltCreator.h"
#include "client/KXCltElementIError.h"
#include "client/KXCltEntry.h"
#include "client/KXCltServer.h"
#include "client/KXCltShutdown.h"
#include "common/KXCmnElement.h"
#include "platform/com/connection.h"
#include "platform/opc.h"
#include "platform/win.h"

namespace kxtest {

constexpr DWORD kComServerType = 0x80004401;
constexpr DWORD kGroupType = 0x80004002;
constexpr DWORD kItemType = 0x80001001;
// RPC server unavailable: what a client sees of a server process that died.
constexpr HRESULT kRpcServerUnavailable = kxHr(0x800706BA);

// An OPC server object as a COM server would hand it out. Every call
// answers `dead` instead while that is a failure, as the proxy of a
// server whose process died does.
class FakeOpcServer final : public IOPCCommon, public IOPCSecurityPrivate {
 public:
  FakeOpcServer() : m_shutdownPoint(unknown(), IID_IOPCShutdown), m_container(this) {}

  IUnknown* unknown() { return static_cast<IOPCCommon*>(this); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == KXCLT_IID_CONNECTION_PROBE) ++probes;
    if (FAILED(dead.load())) return dead.load();
    if (riid == IID_IUnknown || riid == IID_IOPCCommon) {
      *ppv = static_cast<IOPCCommon*>(this);
    } else if (riid == IID_IOPCSecurityPrivate) {
      *ppv = static_cast<IOPCSecurityPrivate*>(this);
    } else if (riid == IID_IConnectionPointContainer && offersContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(&m_container);
    } else if (riid == KXCLT_IID_CONNECTION_PROBE) {
      if (FAILED(probeAnswer.load())) return probeAnswer.load();
      *ppv = static_cast<IOPCCommon*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG count = --m_refs;
    if (count == 0) delete this;
    return count;
  }
  ULONG refs() const { return m_refs.load(); }

  // IOPCCommon
  HRESULT SetLocaleID(LCID lcid) override {
    if (FAILED(dead.load())) return dead.load();
    locale = lcid;
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* lcid) override {
    if (FAILED(dead.load())) return dead.load();
    if (!lcid) return E_INVALIDARG;
    *lcid = locale;
    return S_OK;
  }
  HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) override {
    if (FAILED(dead.load())) return dead.load();
    if (!count || !lcids) return E_INVALIDARG;
    *count = 0;
    *lcids = nullptr;
    if (FAILED(localesResult)) return localesResult;
    *lcids = static_cast<LCID*>(CoTaskMemAlloc(sizeof(LCID) * (locales.size() + 1)));
    for (size_t i = 0; i < locales.size(); ++i) (*lcids)[i] = locales[i];
    *count = static_cast<DWORD>(locales.size());
    return S_OK;
  }
  HRESULT GetErrorString(HRESULT code, LPWSTR* text) override {
    if (FAILED(dead.load())) return dead.load();
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    askedErrorCode = code;
    if (FAILED(errorStringResult)) return errorStringResult;
    *text = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(wchar_t) * (errorText.size() + 1)));
    wcscpy(*text, errorText.c_str());
    return S_OK;
  }
  HRESULT SetClientName(LPCWSTR name) override {
    if (FAILED(dead.load())) return dead.load();
    clientName = name ? name : L"";
    return S_OK;
  }

  // IOPCSecurityPrivate
  HRESULT IsAvailablePriv(BOOL* available) override {
    if (FAILED(dead.load())) return dead.load();
    if (!available) return E_INVALIDARG;
    *available = privateAvailable;
    return S_OK;
  }
  HRESULT Logon(LPCWSTR user, LPCWSTR password) override {
    ++logons;
    if (FAILED(dead.load())) return dead.load();
    loggedUser = user ? user : L"";
    loggedPassword = password ? password : L"";
    return logonResult;
  }
  HRESULT Logoff() override {
    ++logoffs;
    if (FAILED(dead.load())) return dead.load();
    return logoffResult;
  }

  // Calls ShutdownRequest on every advised sink, on the calling thread.
  void requestShutdown(const wchar_t* reason) {
    m_shutdownPoint.forEachSink<IOPCShutdown>([&](IOPCShutdown* sink) { sink->ShutdownRequest(reason); });
  }
  size_t shutdownSinks() const { return m_shutdownPoint.connectionCount(); }

  // Switches
  std::atomic<HRESULT> dead{S_OK};
  std::atomic<HRESULT> probeAnswer{E_NOINTERFACE};
  std::atomic<int> probes{0};
  bool offersContainer = true;
  HRESULT findPointResult = S_OK;
  std::vector<LCID> locales;
  HRESULT localesResult = S_OK;
  LCID locale = 1033;
  std::wstring errorText = L"server text";
  HRESULT errorStringResult = S_OK;
  HRESULT askedErrorCode = 0;
  std::wstring clientName;
  BOOL privateAvailable = TRUE;
  HRESULT logonResult = S_OK;
  HRESULT logoffResult = S_OK;
  std::atomic<int> logons{0};
  std::atomic<int> logoffs{0};
  std::wstring loggedUser;
  std::wstring loggedPassword;

 private:
  ~FakeOpcServer() { m_shutdownPoint.disconnectAll(); }

  // The container answers as the server does: dead when the server is.
  class Container final : public IConnectionPointContainer {
   public:
    explicit Container(FakeOpcServer* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_owner->AddRef(); }
    ULONG Release() override { return m_owner->Release(); }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
      if (ppEnum) *ppEnum = nullptr;
      return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
      if (!ppCP) return E_POINTER;
      *ppCP = nullptr;
      if (FAILED(m_owner->dead.load())) return m_owner->dead.load();
      if (FAILED(m_owner->findPointResult)) return m_owner->findPointResult;
      if (riid != IID_IOPCShutdown) return CONNECT_E_NOCONNECTION;
      *ppCP = &m_owner->m_shutdownPoint;
      (*ppCP)->AddRef();
      return S_OK;
    }

   private:
    FakeOpcServer* m_owner;
  };

  std::atomic<ULONG> m_refs{1};
  kxcom::ConnectionPoint m_shutdownPoint;
  Container m_container;
};

// A child of a server (a group, or an item of a group).
class TestChild : public KXCltElement, public KXCmnElementNameString, public KXCmnElementListLeafBranch {
 public:
  TestChild(const wchar_t* name, DWORD type)
      : KXCltElement(type), KXCmnElementListLeafBranch(0x4000, 0x4000) {
    storeName(name);
  }
  HRESULT doStateTransition(BOOL deep, BYTE stateToReach) override {
    ++transitions;
    const BYTE target = getTargetObjectState();
    if (target == KXCLT_STATE_DISCONNECTED) {
      transitionChildren(getLeafList(), KXCLT_STATE_DISCONNECTED);
      transitionChildren(getBranchList(), KXCLT_STATE_DISCONNECTED);
    }
    setObjectState(target);
    if (deep && target != KXCLT_STATE_DISCONNECTED) {
      transitionChildren(getLeafList(), stateToReach);
      transitionChildren(getBranchList(), stateToReach);
    }
    return S_OK;
  }
  HRESULT doDisconnect() override {
    ++disconnects;
    return KXCltElement::doDisconnect();
  }
  std::atomic<int> transitions{0};
  std::atomic<int> disconnects{0};
};

// A COM server element: its transition creates a FakeOpcServer (when the
// test lets it be reachable) and keeps its interfaces as the COM
// transports do, on the worker that connects.
class TestComServer : public KXCltServer,
                      public KXCltComServerImpl,
                      public KXCltElementErrorStore,
                      public KXCmnElementNameString,
                      public KXCmnElementListLeafBranch {
 public:
  explicit TestComServer(const wchar_t* name)
      : KXCltServer(kComServerType), KXCmnElementListLeafBranch(0x4000, 0x4000) {
    storeName(name);
  }
  ~TestComServer() override { dropHeldObject(); }

  HRESULT queryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    IUnknown* unknown = nullptr;
    HRESULT hr = getUnknownHolder().get(&unknown);
    if (FAILED(hr)) return hr;
    hr = unknown->QueryInterface(iid, out);
    unknown->Release();
    return hr;
  }

  // Keeps the object's interfaces in the holders, on the calling thread.
  void attach(FakeOpcServer* object) {
    std::lock_guard<std::mutex> guard(m_objectLock);
    if (m_object) m_object->Release();
    m_object = object;
    m_object->AddRef();
    getUnknownHolder().set(object->unknown());
    getCommonHolder().set(object);
    getSecurityPrivateHolder().set(object);
  }
  // The object the last connect made (referenced), null when none.
  FakeOpcServer* object() {
    std::lock_guard<std::mutex> guard(m_objectLock);
    if (m_object) m_object->AddRef();
    return m_object;
  }

  HRESULT doStateTransition(BOOL deep, BYTE stateToReach) override {
    ++transitions;
    const BYTE target = getTargetObjectState();
    if (target == KXCLT_STATE_DISCONNECTED) {
      transitionChildren(getLeafList(), KXCLT_STATE_DISCONNECTED);
      transitionChildren(getBranchList(), KXCLT_STATE_DISCONNECTED);
    }
    HRESULT own = S_OK;
    if (target == KXCLT_STATE_DISCONNECTED) {
      own = doDisconnect();
    } else if (getObjectState() == KXCLT_STATE_DISCONNECTED) {
      own = reachable.load() ? S_OK : kRpcServerUnavailable;
      if (SUCCEEDED(own)) {
        auto* made = new FakeOpcServer;
        attach(made);
        made->Release();
        if (adviseOnConnect) getShutdown()->advise();
      }
    }
    if (SUCCEEDED(own)) setObjectState(target);
    setLastError(own, 0xE00003F6);
    if (deep && SUCCEEDED(own) && target != KXCLT_STATE_DISCONNECTED) {
      transitionChildren(getLeafList(), stateToReach);
      transitionChildren(getBranchList(), stateToReach);
    }
    return own;
  }
  HRESULT doDisconnect() override {
    ++disconnects;
    if (getShutdown()) getShutdown()->unadvise();
    getUnknownHolder().clear();
    getCommonHolder().clear();
    getSecurityPrivateHolder().clear();
    setObjectState(KXCLT_STATE_DISCONNECTED);
    return S_OK;
  }
  BOOL isConnectionLost() override { return connectionLost.load() ? TRUE : FALSE; }
  void beginServerCall() override { ++calls; }
  void endServerCall() override { ++callsEnded; }
  void onShutdown() override {
    shutdownHookThread = GetCurrentThreadId();
    stateAtShutdownHook = getObjectState();
    ++shutdownHooks;
  }

  std::atomic<bool> reachable{true};
  std::atomic<bool> connectionLost{false};
  bool adviseOnConnect = false;
  std::atomic<int> transitions{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> calls{0};
  std::atomic<int> callsEnded{0};
  std::atomic<int> shutdownHooks{0};
  std::atomic<DWORD> shutdownHookThread{0};
  std::atomic<BYTE> stateAtShutdownHook{0xEE};

  // Lets go of the object of the last connect (the holders keep theirs).
  void dropHeldObject() {
    std::lock_guard<std::mutex> guard(m_objectLock);
    if (m_object) m_object->Release();
    m_object = nullptr;
  }

 private:
  std::mutex m_objectLock;
  FakeOpcServer* m_object = nullptr;
};

// Builds the monitors the servers ask for, as every library creator does.
class MonitorCreator : public KXCltCreator {
 public:
  KXCltTaskConnectionMonitor* createConnectionMonitor(KXCltServer* server, DWORD checkCycle) override {
    ++monitorsBuilt;
    return new KXCltTaskConnectionMonitor(server, checkCycle);
  }
  std::atomic<int> monitorsBuilt{0};
};

class MonitorEntry : public KXCltEntry, public KXCltElementErrorStore, public KXCmnElementListBranch {
 public:
  MonitorEntry() : KXCltEntry(0), KXCmnElementListBranch(0x4000), m_creator(new MonitorCreator) {
    setClientEntry(this);
  }
  KXCltCreator* getCreator() override {
    m_creator->addRef();
    return m_creator;
  }
  MonitorCreator* creator() { return m_creator; }

 private:
  KXCmnPointer<MonitorCreator> m_creator;
};

}  // namespace kxtest
