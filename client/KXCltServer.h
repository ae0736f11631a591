// The base of every DA and AE server of every transport: protocol, node,
// URL, display name, the locale and client name to announce, the logon
// credentials, the server's own worker thread and the connection monitor,
// a cyclic task that checks a connected server and brings a server that is
// not in its target state back to it. The transport half is the virtual
// base KXCltServerICommunication, which each transport implements.
#pragma once

#include <atomic>
#include <mutex>

#include "client/KXCltElement.h"
#include "client/KXCltTask.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCltServer;

// The bits every server's type word carries.
constexpr DWORD KXCLT_OBJTYPE_SERVER = 0x80004400;

// Changed-attribute bits; also the what bits of a server's doUpdate.
constexpr DWORD KXCLT_CHANGED_CLIENT_NAME = 0x1;
constexpr DWORD KXCLT_CHANGED_LCID = 0x2;

// Defaults of the monitor a server starts when it gets its parent.
constexpr DWORD KXCLT_MONITOR_CHECK_CYCLE = 5000;
constexpr DWORD KXCLT_MONITOR_CONNECT_ATTEMPTS = 10;
constexpr DWORD KXCLT_MONITOR_CONNECT_CYCLE1 = 10000;
constexpr DWORD KXCLT_MONITOR_CONNECT_CYCLE2 = 300000;

// The interface the COM liveness check asks a server object for. It is our
// own id, which no OPC server implements, so a live server answers exactly
// E_NOINTERFACE and a dead one the error of its broken connection:
// {FA24A0C8-D23B-4BF6-BA24-CA2084C1566E}.
inline constexpr IID KXCLT_IID_CONNECTION_PROBE = {
    0xFA24A0C8, 0xD23B, 0x4BF6, {0xBA, 0x24, 0xCA, 0x20, 0x84, 0xC1, 0x56, 0x6E}};

// The transport half of a server; the defaults are those of a server
// without a transport.
class KXCltServerICommunication {
 public:
  virtual ~KXCltServerICommunication() = default;
  // Once, right after the server object was set up.
  virtual void initCommunication() {}
  // When the server leaves its parent.
  virtual void exitCommunication() {}
  virtual HRESULT getServerErrorString(HRESULT /*code*/, KXCmnString* /*text*/) { return E_FAIL; }
  virtual BOOL setClassID(REFCLSID /*clsid*/) { return FALSE; }
  virtual CLSID getClassID() { return CLSID_NULL; }
  virtual BOOL setClsctx(DWORD /*clsctx*/) { return FALSE; }
  virtual DWORD getClsctx() { return 0; }
  // The server that carries the interface; null for an interface that no
  // server carries.
  virtual KXCltServer* getCommunicationOwner();
};

class KXCltTaskConnectionMonitor;

class KXCltServer : public KXCltElement, public virtual KXCltServerICommunication {
 public:
  explicit KXCltServer(DWORD objectType);
  ~KXCltServer() override;

  // A waiting deep disconnect, then onShutdown on the GUI thread; on the
  // COM thread that delivered the request. The reason is not kept.
  virtual void handleShutdownRequest(const wchar_t* reason);
  virtual BOOL setNodeName(const wchar_t* name);
  virtual KXCmnString getNodeName();
  virtual DWORD getChangedAttributes();
  virtual void resetChangedAttributes();
  // Posts onSetServerName.
  virtual BOOL setServerName(const wchar_t* name);
  virtual KXCmnString getServerName();
  // Marks the LCID changed and posts onSetLCID.
  virtual BOOL setLCID(DWORD lcid);
  virtual DWORD getLCID();
  // Marks the client name changed and posts onSetClientName.
  virtual BOOL setClientName(const wchar_t* name);
  virtual KXCmnString getClientName();
  virtual BOOL setURL(const wchar_t* url);
  virtual KXCmnString getURL();
  // Replaces a running monitor; the result of adding it to the worker.
  // FALSE when no entry or creator is there to build one.
  virtual BOOL startConnectionMonitor(DWORD checkCycle, DWORD connectAttempts, DWORD connectCycle1,
                                      DWORD connectCycle2);
  // FALSE when no monitor runs.
  virtual BOOL stopConnectionMonitor();
  virtual BOOL setUserName(const wchar_t* name);
  virtual KXCmnString getUserName();
  virtual BOOL setPassword(const wchar_t* password);
  virtual KXCmnString getPassword();
  virtual void setProtocol(BYTE protocol);
  virtual BYTE getProtocol();
  // The XML-DA locale name of an LCID: "en-US", "de-DE", "sv-SE", else by
  // the primary language "en", "de", "sv" (TRUE); otherwise "en-US", FALSE.
  virtual BOOL getLocaleName(LCID lcid, KXCmnString& text);
  // By the first two characters "en", "de", "sv" (TRUE); otherwise 1033,
  // FALSE.
  virtual BOOL getLCIDFromLocaleName(const wchar_t* text, LCID* lcid);
  virtual void onSetLCID() {}
  virtual void onSetClientName() {}
  virtual void onSetServerName() {}
  virtual void onShutdown() {}
  // The liveness check of a transport whose connection object outlives a
  // break (the XML-DA server's HTTP connection, a tunnel connection without
  // a bound server): TRUE when that connection broke, so that the monitor
  // marks the subtree disconnected. COM servers are checked by the monitor
  // itself; without a transport nothing is known to be lost.
  virtual BOOL isConnectionLost() { return FALSE; }

  // Gaining a parent starts the default monitor; losing it stops the
  // monitor, the communication and the worker.
  BOOL setParentBranch(KXCmnElement* parent) override;
  KXCltWorkerThread* getWorkerThread() override;

  // The running monitor, not referenced; null when none.
  KXCltTaskConnectionMonitor* getConnectionMonitor() const { return m_monitor.load(); }

 private:
  void postHook(void (*function)(void*));
  void storeText(KXCmnString& field, const wchar_t* text);
  KXCmnString loadText(const KXCmnString& field) const;

  // Text fields are set on the GUI thread and read by the transports on the
  // worker; a copy is taken under the lock so that neither sees a text that
  // the other is replacing.
  mutable std::mutex m_textLock;
  KXCmnString m_url;
  KXCmnString m_nodeName;
  KXCmnString m_clientName;
  KXCmnString m_serverName;
  KXCmnString m_userName;
  KXCmnString m_password;
  std::atomic<DWORD> m_lcid;
  std::atomic<DWORD> m_changedAttributes{0};
  std::atomic<BYTE> m_protocol{1};
  std::atomic<KXCltTaskConnectionMonitor*> m_monitor{nullptr};
  std::mutex m_monitorLock;
  KXCltWorkerThread m_workerThread;
};

// Runs on the server's worker: in phase 0 it checks a connected server
// every check cycle; after a failed COM check it tries to reconnect every
// connect cycle 1 and, after the connect attempts, every connect cycle 2,
// until a check passes again. Each run also brings every element of the
// server's tree that is not in its target state back toward it.
class KXCltTaskConnectionMonitor : public KXCltCyclicTask {
 public:
  static constexpr DWORD kPhaseChecking = 0;
  static constexpr DWORD kPhaseReconnect1 = 1;
  static constexpr DWORD kPhaseReconnect2 = 2;

  KXCltTaskConnectionMonitor(KXCltServer* server, DWORD checkCycle);

  void execute() override;
  // The start tick plus the cycle of the phase.
  DWORD getNextTime() override;
  // Marks the element and its subtree disconnected, children first, without
  // a server call.
  virtual void disconnectTree(KXCltElement* element);
  // Moves an element that is not in its target state toward it and, when
  // that did not fail, its children likewise.
  virtual void reconnect(KXCltElement* element);

  void setConnectAttempts(DWORD attempts) { m_connectAttempts = attempts; }
  DWORD getConnectAttempts() const { return m_connectAttempts; }
  void setConnectCycle1(DWORD cycle) { m_connectCycle1 = cycle; }
  DWORD getConnectCycle1() const { return m_connectCycle1; }
  void setConnectCycle2(DWORD cycle) { m_connectCycle2 = cycle; }
  DWORD getConnectCycle2() const { return m_connectCycle2; }
  DWORD getAttemptCounter() const { return m_attemptCounter; }
  DWORD getPhase() const { return m_phase; }

 private:
  // TRUE when the server answered the probe with exactly E_NOINTERFACE;
  // result is the probe's HRESULT, or the failure of getting the server's
  // IUnknown.
  bool checkComServer(KXCltServer* server, HRESULT& result);

  // Set before the task is queued, read on the worker and by observers.
  std::atomic<DWORD> m_connectAttempts{KXCLT_MONITOR_CONNECT_ATTEMPTS};
  std::atomic<DWORD> m_connectCycle1{KXCLT_MONITOR_CONNECT_CYCLE1};
  std::atomic<DWORD> m_connectCycle2{KXCLT_MONITOR_CONNECT_CYCLE2};
  std::atomic<DWORD> m_attemptCounter{0};
  std::atomic<DWORD> m_phase{kPhaseChecking};
};
