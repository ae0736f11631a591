/*
 * Connects a client-side server object to the shutdown notifications of its COM server. The advise
 * method looks up the connection point and stores the cookie that unadvise later hands back, while
 * an incoming ShutdownRequest is traced and passed through forwardShutdownRequest to the server
 * object. These paths share a back-pointer that can be cleared at any time, so each takes its own
 * counted reference under the mutex and then works without holding the lock. Advise and unadvise
 * also record their outcome on the server object through setLastError.
 */
#include "client/KXCltShutdown.h"

#include "client/KXCltServer.h"
#include "common/KXCmnTrace.h"

namespace {

constexpr DWORD kTraceGroupCalls = KXCMN_TRACE_GROUP_OPC_CALL;
constexpr DWORD kTraceGroupCallbacks = KXCMN_TRACE_GROUP_OPA_CALLBACK;

}  // namespace

KXCltShutdown::KXCltShutdown(KXCltServer* server) : m_server(server) {}

KXCltShutdown::~KXCltShutdown() = default;

HRESULT KXCltShutdown::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IOPCShutdown) {
    *ppv = static_cast<IOPCShutdown*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG KXCltShutdown::AddRef() { return ++m_refCount; }

// The count is kept in a local because the object, and m_refCount with it, is gone after the
// delete. The count starts at 1, so the creator owns a reference that it must give up with
// Release.
ULONG KXCltShutdown::Release() {
  const ULONG count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

void KXCltShutdown::setServer(KXCltServer* server) {
  std::lock_guard<std::mutex> guard(m_serverLock);
  m_server = server;
}

KXCltServer* KXCltShutdown::getServer() {
  std::lock_guard<std::mutex> guard(m_serverLock);
  return m_server;
}

// Test and addRef happen under one lock, so setServer(nullptr) cannot slip in between them. The
// callers here put the result in a KXCmnPointer, which holds the reference until the end of its
// scope.
KXCltServer* KXCltShutdown::referenceServer() {
  std::lock_guard<std::mutex> guard(m_serverLock);
  if (m_server) m_server->addRef();
  return m_server;
}

// The server must not be null, and the format must hold exactly one placeholder for the 32-bit
// result.
void KXCltShutdown::traceCall(KXCltServer* server, const wchar_t* format, HRESULT hr) {
  // A failed call is an error line, a successful one an info line.
  const WORD level = SUCCEEDED(hr) ? KXCMN_TRACE_INFO : KXCMN_TRACE_ERROR;
  if (KXCmnTrace* trace = kxcmnTraceOn(level, kTraceGroupCalls))
    trace->write(level, kTraceGroupCalls, server->getObjTraceId(),
                 trace->expand(format, static_cast<DWORD>(hr)));
}

HRESULT KXCltShutdown::ShutdownRequest(LPCWSTR szReason) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, kTraceGroupCallbacks)) {
    KXCmnPointer<KXCltServer> server(referenceServer());
    trace->write(KXCMN_TRACE_INFO, kTraceGroupCallbacks, server ? server->getObjTraceId() : L"",
                 trace->expand(L"Recieved shutdown request : %s", szReason ? szReason : L""));
  }
  forwardShutdownRequest(szReason);
  return S_OK;
}

void KXCltShutdown::forwardShutdownRequest(const wchar_t* reason) {
  // Held for the whole disconnect: the server may lose its parent (and its
  // COM part clear this pointer) on another thread meanwhile.
  KXCmnPointer<KXCltServer> server(referenceServer());
  if (server) server->handleShutdownRequest(reason);
}

HRESULT KXCltShutdown::advise() {
  KXCmnPointer<KXCltServer> server(referenceServer());
  if (!server) return E_FAIL;
  IConnectionPointContainer* container = nullptr;
  HRESULT hr = server->queryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  // A success code with a null pointer is turned into a failure, so the steps below can rely on
  // SUCCEEDED(hr) alone before they use the pointer.
  if (SUCCEEDED(hr) && !container) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    IConnectionPoint* point = nullptr;
    server->beginServerCall();
    hr = container->FindConnectionPoint(IID_IOPCShutdown, &point);
    // The bracket is closed before the result is looked at, so a failed call cannot leave it open.
    server->endServerCall();
    traceCall(server, L"IConnectionPointContainer::FindConnectionPoint [0x%X] ", hr);
    if (SUCCEEDED(hr) && !point) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
      DWORD cookie = 0;
      server->beginServerCall();
      hr = point->Advise(static_cast<IOPCShutdown*>(this), &cookie);
      server->endServerCall();
      traceCall(server, L"IConnectionPoint::Advise [0x%X] ", hr);
      if (SUCCEEDED(hr)) {
        // The cookie is stored before the flag, so that an unadvise on another thread that sees
        // the flag set also finds the matching cookie.
        m_cookie = cookie;
        m_advised = 1;
      }
    }
    if (point) point->Release();
  }
  if (container) container->Release();
  server->setLastError(hr, KXCLT_E_ADVISE_SHUTDOWN);
  return hr;
}

HRESULT KXCltShutdown::unadvise() {
  if (!m_advised.load()) return S_OK;
  KXCmnPointer<KXCltServer> server(referenceServer());
  if (!server) return E_FAIL;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  HRESULT hr = server->queryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr) && !container) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    server->beginServerCall();
    hr = container->FindConnectionPoint(IID_IOPCShutdown, &point);
    server->endServerCall();
    traceCall(server, L"IConnectionPointContainer::FindConnectionPoint [0x%X] ", hr);
    if (SUCCEEDED(hr) && !point) hr = E_NOINTERFACE;
  }
  if (SUCCEEDED(hr)) {
    server->beginServerCall();
    hr = point->Unadvise(m_cookie.load());
    server->endServerCall();
    traceCall(server, L"IConnectionPoint::Unadvise [0x%X] ", hr);
  }
  // Reached by a failure of any step above, not just of Unadvise. The result is then replaced: if
  // Unadvise fails but the disconnect succeeds, the method returns and records success.
  if (FAILED(hr)) {
    // The server cannot let go of the sink itself (it died, or refuses):
    // cut its references so that it calls the sink no more.
    hr = CoDisconnectObject(static_cast<IOPCShutdown*>(this), 0);
    traceCall(server, L"::CoDisconnectObject() [0x%X] ", hr);
  }
  if (point) point->Release();
  if (container) container->Release();
  m_cookie = 0;
  m_advised = 0;
  server->setLastError(hr, KXCLT_E_UNADVISE_SHUTDOWN);
  return hr;
}
