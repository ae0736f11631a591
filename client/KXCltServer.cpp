/*
 * Keeps the settings of a server object and ties its background work to its place in the tree.
 * Text settings pass through one lock and numeric ones through atomics, so the GUI thread and the
 * worker can share them. Setters that have a hook store the value first and then post the hook as
 * a callback. The connection monitor is a task on the server's own worker. Gaining a parent starts
 * it, and leaving the parent stops the monitor, then the communication, then the worker.
 */
#include "client/KXCltServer.h"

#include "client/KXCltCallback.h"
#include "client/KXCltCreator.h"
#include "client/KXCltEntry.h"

namespace {

// The two default ids are placeholders, not languages: 2048 is 0x800 and 1024 is 0x400, whose low
// ten bits are 0. They must be resolved before a language is looked up.
constexpr LCID kLcidSystemDefault = 2048;
constexpr LCID kLcidUserDefault = 1024;
constexpr LCID kLcidGerman = 1031;
constexpr LCID kLcidEnglish = 1033;
constexpr LCID kLcidSwedish = 1053;

// Wraps a member function as a plain function taking void*. The pointer must have been made from a
// KXCltServer*, as postHook does, because a cast back from void* adjusts nothing. The call is
// still virtual, so a derived class's override runs.
template <void (KXCltServer::*Hook)()>
void callHook(void* receiver) {
  (static_cast<KXCltServer*>(receiver)->*Hook)();
}

// Compares exactly two characters and their case: "english" matches "en", "EN" does not. An empty
// text fails at the first character, so the second is not read.
bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  return text[0] == prefix[0] && text[0] != 0 && text[1] == prefix[1];
}

}  // namespace

// The interface is a virtual base, from which only dynamic_cast can go down to the server; it
// gives null when the object is no KXCltServer.
KXCltServer* KXCltServerICommunication::getCommunicationOwner() { return dynamic_cast<KXCltServer*>(this); }

// The LCID is set directly, not through setLCID, so a new server has no changed bit and posts no
// hook.
KXCltServer::KXCltServer(DWORD objectType) : KXCltElement(objectType), m_lcid(GetSystemDefaultLCID()) {}

KXCltServer::~KXCltServer() {
  // The monitor holds a reference on the server, so none can be left here;
  // the worker stops with its member's destructor.
}

void KXCltServer::postHook(void (*function)(void*)) {
  KXCltCallback record(function, static_cast<void*>(this), this);
  postCallback(record);
}

void KXCltServer::handleShutdownRequest(const wchar_t* /*reason*/) {
  disconnect(1, KXCmnEventPointer());
  postHook(&callHook<&KXCltServer::onShutdown>);
}

void KXCltServer::storeText(KXCmnString& field, const wchar_t* text) {
  std::lock_guard<std::mutex> guard(m_textLock);
  field = text;
}

KXCmnString KXCltServer::loadText(const KXCmnString& field) const {
  std::lock_guard<std::mutex> guard(m_textLock);
  // The copy is made before the guard is destroyed, so the lock covers it.
  return field;
}

BOOL KXCltServer::setNodeName(const wchar_t* name) {
  storeText(m_nodeName, name);
  return TRUE;
}

KXCmnString KXCltServer::getNodeName() {
  return loadText(m_nodeName);
}

DWORD KXCltServer::getChangedAttributes() { return m_changedAttributes.load(); }

void KXCltServer::resetChangedAttributes() { m_changedAttributes.store(0); }

BOOL KXCltServer::setServerName(const wchar_t* name) {
  storeText(m_serverName, name);
  postHook(&callHook<&KXCltServer::onSetServerName>);
  return TRUE;
}

KXCmnString KXCltServer::getServerName() {
  return loadText(m_serverName);
}

BOOL KXCltServer::setLCID(DWORD lcid) {
  m_lcid.store(lcid);
  // The value is stored before its bit is set, so whoever sees the bit also finds the new LCID.
  // The OR keeps a pending client name bit: 0x1 becomes 0x3.
  m_changedAttributes.fetch_or(KXCLT_CHANGED_LCID);
  postHook(&callHook<&KXCltServer::onSetLCID>);
  return TRUE;
}

DWORD KXCltServer::getLCID() { return m_lcid.load(); }

BOOL KXCltServer::setClientName(const wchar_t* name) {
  storeText(m_clientName, name);
  m_changedAttributes.fetch_or(KXCLT_CHANGED_CLIENT_NAME);
  postHook(&callHook<&KXCltServer::onSetClientName>);
  return TRUE;
}

KXCmnString KXCltServer::getClientName() {
  return loadText(m_clientName);
}

BOOL KXCltServer::setURL(const wchar_t* url) {
  storeText(m_url, url);
  return TRUE;
}

KXCmnString KXCltServer::getURL() {
  return loadText(m_url);
}

BOOL KXCltServer::setUserName(const wchar_t* name) {
  storeText(m_userName, name);
  return TRUE;
}

KXCmnString KXCltServer::getUserName() {
  return loadText(m_userName);
}

BOOL KXCltServer::setPassword(const wchar_t* password) {
  storeText(m_password, password);
  return TRUE;
}

KXCmnString KXCltServer::getPassword() {
  return loadText(m_password);
}

void KXCltServer::setProtocol(BYTE protocol) { m_protocol.store(protocol); }

BYTE KXCltServer::getProtocol() { return m_protocol.load(); }

BOOL KXCltServer::getLocaleName(LCID lcid, KXCmnString& text) {
  if (lcid == kLcidSystemDefault) lcid = GetSystemDefaultLCID();
  if (lcid == kLcidUserDefault) lcid = GetUserDefaultLCID();
  switch (lcid) {
    case kLcidGerman:
      text = L"de-DE";
      return TRUE;
    case kLcidEnglish:
      text = L"en-US";
      return TRUE;
    case kLcidSwedish:
      text = L"sv-SE";
      return TRUE;
    default:
      break;
  }
  // The low ten bits are the primary language: 2057 (0x809) gives 9, LANG_ENGLISH, so the result
  // is "en" and TRUE.
  switch (lcid & 0x3FF) {
    case LANG_GERMAN:
      text = L"de";
      return TRUE;
    case LANG_ENGLISH:
      text = L"en";
      return TRUE;
    case LANG_SWEDISH:
      text = L"sv";
      return TRUE;
    default:
      // The text is filled even on FALSE, so the caller has a usable name.
      text = L"en-US";
      return FALSE;
  }
}

BOOL KXCltServer::getLCIDFromLocaleName(const wchar_t* text, LCID* lcid) {
  LCID result = kLcidEnglish;
  BOOL known = FALSE;
  if (text) {
    if (startsWith(text, L"en")) {
      known = TRUE;
    } else if (startsWith(text, L"de")) {
      result = kLcidGerman;
      known = TRUE;
    } else if (startsWith(text, L"sv")) {
      result = kLcidSwedish;
      known = TRUE;
    }
  }
  if (lcid) *lcid = result;
  return known;
}

BOOL KXCltServer::startConnectionMonitor(DWORD checkCycle, DWORD connectAttempts, DWORD connectCycle1,
                                         DWORD connectCycle2) {
  std::lock_guard<std::mutex> guard(m_monitorLock);
  // The old monitor goes first, so it is gone even when a later step returns FALSE.
  if (KXCltTaskConnectionMonitor* running = m_monitor.exchange(nullptr)) m_workerThread.removeCyclicTask(running);
  KXCmnPointer<KXCltEntry> entry(getClientEntry());
  if (!entry) return FALSE;
  KXCmnPointer<KXCltCreator> creator(entry->getCreator());
  if (!creator) return FALSE;
  // The creator throws when it runs out of memory; a creator that builds no
  // monitor leaves the server unmonitored.
  KXCmnPointer<KXCltTaskConnectionMonitor> monitor(creator->createConnectionMonitor(this, checkCycle));
  if (!monitor) return FALSE;
  // Set before the task is queued, because the worker may run it at once.
  monitor->setConnectAttempts(connectAttempts);
  monitor->setConnectCycle1(connectCycle1);
  monitor->setConnectCycle2(connectCycle2);
  KXCltCyclicTask* added = nullptr;
  const BOOL result = m_workerThread.addCyclicTask(monitor, &added);
  if (added) m_monitor.store(monitor);
  return result;
}

BOOL KXCltServer::stopConnectionMonitor() {
  std::lock_guard<std::mutex> guard(m_monitorLock);
  KXCltTaskConnectionMonitor* running = m_monitor.exchange(nullptr);
  if (!running) return FALSE;
  return m_workerThread.removeCyclicTask(running);
}

BOOL KXCltServer::setParentBranch(KXCmnElement* parent) {
  KXCmnPointer<KXCmnElement> oldParent(getParentBranch());
  // The same parent again is no change: a monitor the application stopped
  // stays stopped.
  if (parent == oldParent.get()) return TRUE;
  if (!KXCltElement::setParentBranch(parent)) return FALSE;
  if (parent) {
    // A monitor that already runs keeps its own cycles, also when the server moves straight from
    // one parent to another.
    if (!m_monitor.load())
      startConnectionMonitor(KXCLT_MONITOR_CHECK_CYCLE, KXCLT_MONITOR_CONNECT_ATTEMPTS, KXCLT_MONITOR_CONNECT_CYCLE1,
                             KXCLT_MONITOR_CONNECT_CYCLE2);
  } else if (oldParent) {
    // Only a server that really leaves its parent ends its work; a fresh one
    // keeps its worker for the parent it has yet to get.
    stopConnectionMonitor();
    exitCommunication();
    m_workerThread.clearAndStop(INFINITE);
  }
  return TRUE;
}

KXCltWorkerThread* KXCltServer::getWorkerThread() { return &m_workerThread; }
