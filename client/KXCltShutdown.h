// The IOPCShutdown sink of one COM server object: advised at the server's
// connection point after connecting, unadvised before disconnecting. A
// shutdown request is traced, then the server is disconnected from the
// delivering thread and its onShutdown hook is posted to the GUI thread.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/opc.h"
#include "platform/win.h"

class KXCltServer;

// Toolkit codes of the sink.
constexpr DWORD KXCLT_E_ADVISE_SHUTDOWN = 0xE00003F2;
constexpr DWORD KXCLT_E_UNADVISE_SHUTDOWN = 0xE00003F3;

class KXCltShutdown : public IOPCShutdown {
 public:
  // The server is not referenced: its COM part owns the sink and clears
  // the back-pointer before it goes.
  explicit KXCltShutdown(KXCltServer* server);
  KXCltShutdown(const KXCltShutdown&) = delete;
  KXCltShutdown& operator=(const KXCltShutdown&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Always S_OK; ignored (after its trace line) once the server is cleared.
  HRESULT ShutdownRequest(LPCWSTR szReason) override;

  virtual ~KXCltShutdown();
  virtual void forwardShutdownRequest(const wchar_t* reason);

  // At the server's IConnectionPointContainer; E_FAIL without server.
  HRESULT advise();
  // S_OK when not advised; a failing server is cut off with
  // CoDisconnectObject. Not advised afterwards, whatever happened.
  HRESULT unadvise();

  void setServer(KXCltServer* server);
  // Not referenced.
  KXCltServer* getServer();
  BOOL isAdvised() const { return m_advised.load() ? TRUE : FALSE; }
  DWORD getCookie() const { return m_cookie.load(); }

 private:
  // The server, referenced, while the back-pointer is set; null otherwise.
  KXCltServer* referenceServer();
  void traceCall(KXCltServer* server, const wchar_t* format, HRESULT hr);

  std::atomic<ULONG> m_refCount{1};
  // Guards the back-pointer against a clear while a request takes its
  // reference on the server.
  std::mutex m_serverLock;
  KXCltServer* m_server;
  std::atomic<DWORD> m_cookie{0};
  std::atomic<BYTE> m_advised{0};
};
