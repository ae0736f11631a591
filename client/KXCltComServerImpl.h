// The COM half that every COM server class mixes in: the server's CLSID and
// class context, the task allocator, the holders of the server object's
// IUnknown, IOPCCommon and IOPCSecurityPrivate (filled by the DA or AE COM
// transport after it created the object), the IOPCCommon and
// IOPCSecurityPrivate services and the shutdown sink.
#pragma once

#include <atomic>

#include "client/KXCltInterfaceHolder.h"
#include "client/KXCltServer.h"
#include "common/KXCmnList.h"
#include "common/KXCmnString.h"
#include "platform/opc.h"
#include "platform/win.h"

class KXCltShutdown;

// Toolkit codes of the COM server services.
constexpr DWORD KXCLT_E_INVALID_OUTPUT = 0xE0000400;
constexpr DWORD KXCLT_E_QUERY_LOCALE_IDS = 0xE0000405;
constexpr DWORD KXCLT_E_SERVER_ERROR_STRING = 0xE0000406;
constexpr DWORD KXCLT_E_LOGON = 0xE0000407;
constexpr DWORD KXCLT_E_LOGOFF = 0xE0000408;
constexpr DWORD KXCLT_E_IS_AVAILABLE_PRIV = 0xE0000409;

// In-process, local and remote server.
constexpr DWORD KXCLT_DEFAULT_CLSCTX = 0x15;

using KXCltUnknownHolder = KXCltInterfaceHolder<IUnknown, IID_IUnknown>;
using KXCltCommonHolder = KXCltInterfaceHolder<IOPCCommon, IID_IOPCCommon>;
using KXCltSecurityPrivateHolder = KXCltInterfaceHolder<IOPCSecurityPrivate, IID_IOPCSecurityPrivate>;

class KXCltComServerImpl : public virtual KXCltServerICommunication {
 public:
  KXCltComServerImpl();
  // Runs exitCommunication.
  ~KXCltComServerImpl() override;

  // The server's locale ids, in its order, appended to LCIDs (made a list
  // of DWORD values when it is not one yet).
  virtual HRESULT queryAvailableLocaleIDs(KXCmnList& LCIDs);
  // TRUE when IOPCSecurityPrivate::Logon succeeded.
  virtual BOOL logon(const wchar_t* user, const wchar_t* password);
  // With the owning server's stored credentials; FALSE, without a call,
  // when its user name is empty.
  virtual BOOL logonStored();
  virtual BOOL logoff();
  // The server's answer; FALSE when the call failed.
  virtual BOOL isAvailablePriv();

  // Builds the shutdown sink for the owning server; throws KXCmnException
  // "Out of memory" when it cannot.
  void initCommunication() override;
  // Drops the allocator, empties the holders and detaches the sink. The
  // communication may end (on the GUI thread) while the worker is still in
  // a transition that uses the sink, so the detached sink is released only
  // by the destructor or the next exit.
  void exitCommunication() override;
  // The server's text for an error code; E_INVALIDARG for a null text.
  HRESULT getServerErrorString(HRESULT code, KXCmnString* text) override;
  BOOL setClassID(REFCLSID clsid) override;
  CLSID getClassID() override { return m_clsid; }
  BOOL setClsctx(DWORD clsctx) override;
  DWORD getClsctx() override { return m_clsctx; }

  // Not referenced; null after exitCommunication or when CoGetMalloc failed.
  IMalloc* getMalloc() const { return m_malloc.load(); }
  KXCltUnknownHolder& getUnknownHolder() { return m_unknown; }
  KXCltCommonHolder& getCommonHolder() { return m_common; }
  KXCltSecurityPrivateHolder& getSecurityPrivateHolder() { return m_securityPrivate; }
  // Not referenced; null before initCommunication and after
  // exitCommunication.
  KXCltShutdown* getShutdown() const { return m_shutdown.load(); }

 private:
  void retireShutdown(KXCltShutdown* sink);
  void traceCall(KXCltServer* server, const wchar_t* format, HRESULT hr);
  void recordError(KXCltServer* server, HRESULT hr, DWORD code);

  CLSID m_clsid = CLSID_NULL;
  DWORD m_clsctx = KXCLT_DEFAULT_CLSCTX;
  std::atomic<IMalloc*> m_malloc{nullptr};
  KXCltUnknownHolder m_unknown;
  KXCltCommonHolder m_common;
  KXCltSecurityPrivateHolder m_securityPrivate;
  std::atomic<KXCltShutdown*> m_shutdown{nullptr};
  // Detached by the last exit, released by the next one or the destructor.
  KXCltShutdown* m_retiredShutdown = nullptr;
};
