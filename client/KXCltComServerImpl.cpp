/*
 * Makes the IOPCCommon and IOPCSecurityPrivate calls of a COM server and looks after the COM
 * resources behind them. The services share one path: take a referenced interface from its holder,
 * bracket the call with the owner's beginServerCall and endServerCall, release the interface, then
 * trace the result and pass it to the owner. When the holder cannot supply the interface, the
 * service ends before any trace or error record. initCommunication installs the shutdown sink;
 * exitCommunication detaches it and drops the allocator and the holders' contents.
 */
#include "client/KXCltComServerImpl.h"

#include <new>

#include "client/KXCltShutdown.h"
#include "common/KXCmnException.h"
#include "common/KXCmnTrace.h"

namespace {

constexpr DWORD kTraceGroupCalls = KXCMN_TRACE_GROUP_OPC_CALL;
constexpr WORD kLcidListConfig = 0x4011;

}  // namespace

KXCltComServerImpl::KXCltComServerImpl() {
  IMalloc* allocator = nullptr;
  const HRESULT hr = CoGetMalloc(1, &allocator);
  // A failure is only traced; construction goes on with a null allocator.
  m_malloc = SUCCEEDED(hr) ? allocator : nullptr;
  if (FAILED(hr)) {
    if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, kTraceGroupCalls))
      trace->write(KXCMN_TRACE_ERROR, kTraceGroupCalls, L"KXCltComServerImpl",
                   trace->expand(L"ctor CoGetMalloc() cailure [0x%X]", static_cast<DWORD>(hr)));
  }
}

KXCltComServerImpl::~KXCltComServerImpl() {
  KXCltComServerImpl::exitCommunication();
  // Must follow the exit, which may just have moved the live sink into m_retiredShutdown.
  if (m_retiredShutdown) m_retiredShutdown->Release();
}

// The format must have exactly one place for a DWORD, since the result is its only argument.
void KXCltComServerImpl::traceCall(KXCltServer* server, const wchar_t* format, HRESULT hr) {
  // A failed call is an error line, a successful one an info line.
  const WORD level = SUCCEEDED(hr) ? KXCMN_TRACE_INFO : KXCMN_TRACE_ERROR;
  if (KXCmnTrace* trace = kxcmnTraceOn(level, kTraceGroupCalls))
    trace->write(level, kTraceGroupCalls, server ? server->getObjTraceId() : L"KXCltComServerImpl",
                 trace->expand(format, static_cast<DWORD>(hr)));
}

// Successful results are passed on too, together with the code of the service that made the call.
void KXCltComServerImpl::recordError(KXCltServer* server, HRESULT hr, DWORD code) {
  if (server) server->setLastError(hr, code);
}

void KXCltComServerImpl::initCommunication() {
  KXCltShutdown* sink = nullptr;
  try {
    // Built before the exchange, so a failed allocation leaves the current sink in place.
    sink = new KXCltShutdown(getCommunicationOwner());
  } catch (const std::bad_alloc&) {
    kxcmnThrowOutOfMemory();
  }
  // A second set-up replaces the first sink rather than leaking it.
  if (KXCltShutdown* old = m_shutdown.exchange(sink)) retireShutdown(old);
}

// Takes over the caller's reference and keeps at most one detached sink. With init, exit, init,
// exit, the first sink is released when the second one is retired, and the second by the
// destructor.
void KXCltComServerImpl::retireShutdown(KXCltShutdown* sink) {
  // A request arriving from now on finds no server.
  sink->setServer(nullptr);
  if (m_retiredShutdown) m_retiredShutdown->Release();
  m_retiredShutdown = sink;
}

void KXCltComServerImpl::exitCommunication() {
  // Taking each pointer out by exchange makes a repeated exit harmless: the second one finds null
  // and releases nothing, so the destructor can run it after an explicit exit.
  if (IMalloc* allocator = m_malloc.exchange(nullptr)) allocator->Release();
  m_unknown.clear();
  m_common.clear();
  m_securityPrivate.clear();
  if (KXCltShutdown* sink = m_shutdown.exchange(nullptr)) retireShutdown(sink);
}

BOOL KXCltComServerImpl::setClassID(REFCLSID clsid) {
  m_clsid = clsid;
  return TRUE;
}

BOOL KXCltComServerImpl::setClsctx(DWORD clsctx) {
  m_clsctx = clsctx;
  return TRUE;
}

HRESULT KXCltComServerImpl::getServerErrorString(HRESULT code, KXCmnString* text) {
  KXCltServer* server = getCommunicationOwner();
  if (!text) {
    recordError(server, E_INVALIDARG, KXCLT_E_INVALID_OUTPUT);
    return E_INVALIDARG;
  }
  IOPCCommon* common = nullptr;
  HRESULT hr = m_common.get(&common);
  if (FAILED(hr)) return hr;
  LPWSTR serverText = nullptr;
  // The communication may have no owner; the call is then made without the bracket.
  if (server) server->beginServerCall();
  hr = common->GetErrorString(code, &serverText);
  if (server) server->endServerCall();
  common->Release();
  traceCall(server, L"IOPCCommon::GetErrorString [0x%X]", hr);
  recordError(server, hr, KXCLT_E_SERVER_ERROR_STRING);
  if (SUCCEEDED(hr)) *text = serverText;
  // Memory returned by a COM call belongs to the caller, so it is freed whatever the result was.
  if (serverText) CoTaskMemFree(serverText);
  return hr;
}

HRESULT KXCltComServerImpl::queryAvailableLocaleIDs(KXCmnList& LCIDs) {
  KXCltServer* server = getCommunicationOwner();
  // Done before the interface is fetched, so the list is set up even for a caller whose query
  // fails.
  if (!LCIDs.isCreated()) LCIDs.create(kLcidListConfig);
  IOPCCommon* common = nullptr;
  HRESULT hr = m_common.get(&common);
  if (FAILED(hr)) return hr;
  DWORD count = 0;
  LCID* lcids = nullptr;
  if (server) server->beginServerCall();
  hr = common->QueryAvailableLocaleIDs(&count, &lcids);
  if (server) server->endServerCall();
  common->Release();
  traceCall(server, L"IOPCCommon::QueryAvailableLocaleIDs [0x%X]", hr);
  recordError(server, hr, KXCLT_E_QUERY_LOCALE_IDS);
  if (SUCCEEDED(hr) && lcids) {
    // The id itself is stored in the pointer slot: 0x0409 becomes the pointer value 0x409. Entries
    // are numbers and must never be dereferenced or freed.
    for (DWORD i = 0; i < count; ++i) LCIDs.add(reinterpret_cast<void*>(static_cast<ULONG_PTR>(lcids[i])));
  }
  if (lcids) CoTaskMemFree(lcids);
  return hr;
}

BOOL KXCltComServerImpl::logon(const wchar_t* user, const wchar_t* password) {
  KXCltServer* server = getCommunicationOwner();
  IOPCSecurityPrivate* security = nullptr;
  if (FAILED(m_securityPrivate.get(&security))) return FALSE;
  if (server) server->beginServerCall();
  // A null user or password is sent as an empty string.
  const HRESULT hr = security->Logon(user ? user : L"", password ? password : L"");
  if (server) server->endServerCall();
  security->Release();
  // Only the result: the credentials never reach the trace.
  traceCall(server, L"IOPCSecurityPrivate::Logon [0x%X]", hr);
  recordError(server, hr, KXCLT_E_LOGON);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL KXCltComServerImpl::logonStored() {
  KXCltServer* server = getCommunicationOwner();
  if (!server) return FALSE;
  const KXCmnString user = server->getUserName();
  if (user.isEmpty()) return FALSE;
  const KXCmnString password = server->getPassword();
  // An empty password is passed on; only an empty user name stops the logon. The local strings
  // keep both texts alive during the call.
  return logon(user, password);
}

BOOL KXCltComServerImpl::logoff() {
  KXCltServer* server = getCommunicationOwner();
  IOPCSecurityPrivate* security = nullptr;
  if (FAILED(m_securityPrivate.get(&security))) return FALSE;
  if (server) server->beginServerCall();
  const HRESULT hr = security->Logoff();
  if (server) server->endServerCall();
  security->Release();
  traceCall(server, L"IOPCSecurityPrivate::Logoff [0x%X]", hr);
  recordError(server, hr, KXCLT_E_LOGOFF);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL KXCltComServerImpl::isAvailablePriv() {
  KXCltServer* server = getCommunicationOwner();
  IOPCSecurityPrivate* security = nullptr;
  if (FAILED(m_securityPrivate.get(&security))) return FALSE;
  BOOL available = FALSE;
  if (server) server->beginServerCall();
  const HRESULT hr = security->IsAvailablePriv(&available);
  if (server) server->endServerCall();
  security->Release();
  traceCall(server, L"IOPCSecurityPrivate::IsAvailablePriv [0x%X]", hr);
  recordError(server, hr, KXCLT_E_IS_AVAILABLE_PRIV);
  // The server's answer counts only when the call itself succeeded.
  return SUCCEEDED(hr) ? available : FALSE;
}
