#include "client/KXCltEntry.h"

#include <new>
#include <vector>

#include "client/KXCltCallback.h"
#include "client/KXCltCreator.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnException.h"
#include "common/KXCmnTrace.h"

namespace {

std::atomic<KXCltEntry*> g_clientEntry{nullptr};

// The client elements of a list, referenced, taken under the list's lock.
std::vector<KXCmnPointer<KXCltElement>> clientMembersOf(KXCmnList* list) {
  std::vector<KXCmnPointer<KXCltElement>> members;
  if (!list || !list->isCreated()) return members;
  KXCmnList handle(*list);
  for (KXCmnListPosition at = handle.getStartPosition(); at;) {
    auto* member = dynamic_cast<KXCltElement*>(static_cast<KXCmnObject*>(handle.getNext(at)));
    if (!member) continue;
    member->addRef();
    members.emplace_back(member);
  }
  return members;
}

BOOL requestChild(KXCltElement* child, BYTE stateToReach, BYTE wait, KXCmnEventPointer done) {
  switch (stateToReach) {
    case KXCLT_STATE_DISCONNECTED:
      return child->disconnect(wait, done);
    case KXCLT_STATE_CONNECTED:
      return child->connect(TRUE, wait, done);
    default:
      return child->start(TRUE, wait, done);
  }
}

}  // namespace

void setClientEntry(KXCltEntry* entry) { g_clientEntry.store(entry); }

void clearClientEntry(KXCltEntry* entry) {
  KXCltEntry* expected = entry;
  g_clientEntry.compare_exchange_strong(expected, nullptr);
}

KXCltEntry* getClientEntry() {
  KXCltEntry* entry = g_clientEntry.load();
  if (entry) entry->addRef();
  return entry;
}

KXCltEntry::KXCltEntry(DWORD objectType) : KXCltElement(objectType | KXCLT_OBJTYPE_ENTRY) {
  // The references taken while the bases were built (the creation one and
  // those of state records still queued) went to the base's count; they are
  // given back through release, so this count starts with all of them.
  m_entryRefs.store(KXCmnObject::getRefCount());
}

KXCltEntry::~KXCltEntry() {
  clearClientEntry(this);
  // The worker ends before the entry's bases go: its tasks may still reach
  // the entry.
  m_workerThread.reset();
}

LONG KXCltEntry::addRef() {
  const LONG count = ++m_entryRefs;
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF))
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF, getObjTraceId(), trace->expand(L"addRef %li", count));
  return count;
}

LONG KXCltEntry::release() {
  // After the decrement another thread may free the entry: the id is copied
  // before it.
  KXCmnString traceId;
  const bool traced = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF) != nullptr;
  if (traced) traceId = getObjTraceId();
  const bool locked = m_locked.load();
  const LONG count = --m_entryRefs;
  if (KXCmnTrace* trace = traced ? kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF) : nullptr)
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF, traceId,
                 trace->expand(L"release %li locked:%s", count, locked ? L"TRUE" : L"FALSE"));
  if (count != 0 || locked) return count;
  delete this;
  return 0;
}

KXCltWorkerThread* KXCltEntry::getWorkerThread() {
  if (!m_workerAllowed.load()) return nullptr;
  std::lock_guard<std::mutex> guard(m_workerLock);
  if (!m_workerThread) {
    try {
      m_workerThread = std::make_unique<KXCltWorkerThread>();
    } catch (const std::bad_alloc&) {
      kxcmnThrowOutOfMemory();
    }
  }
  return m_workerThread.get();
}

HRESULT KXCltEntry::doStateTransition(BOOL deep, BYTE stateToReach) {
  const BYTE target = getTargetObjectState();
  if (target == KXCLT_STATE_DISCONNECTED) {
    transitionChildren(getLeafList(), KXCLT_STATE_DISCONNECTED);
    transitionChildren(getBranchList(), KXCLT_STATE_DISCONNECTED);
    transitionChildren(getAdditionalList(), KXCLT_STATE_DISCONNECTED);
  }
  // An entry makes no server call of its own.
  setObjectState(target);
  if (!deep || target == KXCLT_STATE_DISCONNECTED) return S_OK;
  HRESULT result = S_OK;
  if (transitionChildren(getLeafList(), stateToReach) != S_OK) result = S_FALSE;
  if (transitionChildren(getBranchList(), stateToReach) != S_OK) result = S_FALSE;
  if (transitionChildren(getAdditionalList(), stateToReach) != S_OK) result = S_FALSE;
  return result;
}

HRESULT KXCltEntry::transitionChildren(KXCmnList* children, BYTE stateToReach) {
  // A request with 255 moves no server; an event made for it would never be
  // signalled.
  if (stateToReach != KXCLT_STATE_DISCONNECTED && stateToReach != KXCLT_STATE_CONNECTED &&
      stateToReach != KXCLT_STATE_STARTED)
    return S_OK;
  // Taken under the list's lock, which is given up before any request: a
  // server's transition may add to or remove from the list, and the waits
  // below last as long as the slowest server.
  const std::vector<KXCmnPointer<KXCltElement>> servers = clientMembersOf(children);
  if (servers.empty()) return S_OK;

  // Every event is made before the first request: a server may signal its
  // event while the array would still be growing, and a growing array moves
  // its handles.
  KXCmnEventArray events;
  std::vector<LONG> eventOf(servers.size(), -1);
  std::vector<bool> elsewhere(servers.size(), false);
  bool eventMade = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    KXCltWorkerThread* worker = servers[i]->getWorkerThread();
    elsewhere[i] = worker && worker->getThreadId() != GetCurrentThreadId();
    if (elsewhere[i]) eventOf[i] = events.create();
    if (eventOf[i] >= 0) eventMade = true;
  }
  std::vector<DWORD> awaited;
  BOOL accepted = TRUE;
  for (size_t i = 0; i < servers.size(); ++i) {
    BOOL result;
    if (eventOf[i] >= 0)
      result = requestChild(servers[i], stateToReach, 0, KXCmnEventPointer(&events, static_cast<DWORD>(eventOf[i])));
    else
      // Without an event of its own a request on another worker has to be
      // waited for where it is made.
      result = requestChild(servers[i], stateToReach, elsewhere[i] ? 1 : 0, KXCmnEventPointer());
    if (!result) accepted = FALSE;
    // A request that was refused may never signal its event.
    if (result && eventOf[i] >= 0) awaited.push_back(static_cast<DWORD>(eventOf[i]));
  }
  for (DWORD index : awaited) KXCmnEventPointer(&events, index).waitFor(INFINITE);
  if (!accepted) return S_FALSE;
  if (eventMade)
    for (const auto& server : servers)
      if (server->getObjectState() != stateToReach) return S_FALSE;
  return S_OK;
}

BOOL KXCltEntry::initialize(DWORD coinitFlags) {
  const HRESULT result = CoInitializeEx(nullptr, coinitFlags);
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_OPC_CALL))
    trace->write(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_OPC_CALL, getObjTraceId(),
                 trace->expand(L"::CoInitializeEx [0x%X] ", result));
  if (SUCCEEDED(result)) m_coinitFlags = coinitFlags;
  createCallbackQueue();
  setLastError(result, KXCLT_E_INIT_COM);
  return SUCCEEDED(result) ? TRUE : FALSE;
}

BOOL KXCltEntry::terminate() {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_ENT))
    trace->write(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_ENT, getObjTraceId(), trace->expand(L"terminate"));
  // Held while the tree is taken apart, as the servers give up their
  // references on the entry; dropped at the end without deleting, so that the
  // caller's own last release still ends the entry.
  ++m_entryRefs;
  m_locked.store(false);
  disconnect(1, KXCmnEventPointer());
  destroyCallbackQueue();
  removeAllAdditionalElements(TRUE);
  removeAllLeaves(TRUE);
  removeAllBranches(TRUE);
  if (m_coinitFlags != 0) {
    CoUninitialize();
    // A second terminate must not end COM for the thread once more.
    m_coinitFlags = 0;
  }
  KXCltWorkerThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_workerLock);
    worker = m_workerThread.get();
  }
  // Not under the worker lock: a task still running may ask for the worker.
  if (worker) worker->clearAndStop(INFINITE);
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_ENT))
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_ENT, getObjTraceId(), trace->expand(L"<terminate"));
  --m_entryRefs;
  return TRUE;
}
