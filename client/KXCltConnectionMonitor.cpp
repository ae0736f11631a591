/*
 * Watches one server and tries to bring its tree back after the connection is lost. Each run looks
 * for a loss, by a probe call for COM and by the server's own flag for XML-DA and tunnel, and
 * disconnects the tree when it finds one. It then asks elements that are off their target state to
 * change over. The phase and start tick left by a run decide when getNextTime makes the next one
 * due.
 */
#include <vector>

#include "client/KXCltCreator.h"
#include "client/KXCltServer.h"
#include "common/KXCmnTrace.h"

namespace {

constexpr DWORD kTraceGroupCalls = KXCMN_TRACE_GROUP_OPC_CALL;

// The client elements of the three child lists, each referenced, taken
// under each list's lock so that the walk runs with no lock held.
std::vector<KXCmnPointer<KXCltElement>> clientChildrenOf(KXCltElement* element) {
  std::vector<KXCmnPointer<KXCltElement>> children;
  KXCmnList* lists[] = {element->getLeafList(), element->getBranchList(), element->getAdditionalList()};
  for (KXCmnList* list : lists) {
    if (!list || !list->isCreated()) continue;
    KXCmnList handle(*list);
    for (KXCmnListPosition at = handle.getStartPosition(); at;) {
      auto* child = dynamic_cast<KXCltElement*>(static_cast<KXCmnObject*>(handle.getNext(at)));
      if (!child) continue;
      // This reference keeps the child alive if it leaves its list while the walk is under way.
      child->addRef();
      children.emplace_back(child);
    }
  }
  return children;
}

// All bits of the server mask must be set; sharing some of them is not enough.
bool isServerType(DWORD objectType) { return (objectType & KXCLT_OBJTYPE_SERVER) == KXCLT_OBJTYPE_SERVER; }

}  // namespace

KXCltTaskConnectionMonitor::KXCltTaskConnectionMonitor(KXCltServer* server, DWORD checkCycle)
    : KXCltCyclicTask(server, checkCycle) {}

// E_NOINTERFACE is the good answer here: it shows that the object replied to a request for the
// probe interface. Any other result, success included, counts as a lost connection.
bool KXCltTaskConnectionMonitor::checkComServer(KXCltServer* server, HRESULT& result) {
  IUnknown* unknown = nullptr;
  result = server->queryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  // The server's own failure is no answer of the probe, whatever its code
  // (a transport without the object says E_NOINTERFACE too).
  if (FAILED(result)) return false;
  if (!unknown) {
    // Replaces the success code, so that the caller does not store S_OK for a check that failed.
    result = E_POINTER;
    return false;
  }
  void* probe = nullptr;
  server->beginServerCall();
  result = unknown->QueryInterface(KXCLT_IID_CONNECTION_PROBE, &probe);
  server->endServerCall();
  if (probe) static_cast<IUnknown*>(probe)->Release();
  unknown->Release();
  return result == E_NOINTERFACE;
}

void KXCltTaskConnectionMonitor::execute() {
  m_result = S_OK;
  auto* server = dynamic_cast<KXCltServer*>(m_element);
  if (!server) {
    m_result = E_FAIL;
    setStartTick(GetTickCount());
    return;
  }
  if (server->getObjectState() != KXCLT_STATE_DISCONNECTED && isServerType(server->getObjectType())) {
    switch (server->getProtocol()) {
      case KXCLT_PROTOCOL_COM: {
        HRESULT hr = S_OK;
        if (checkComServer(server, hr)) {
          // A good probe ends the reconnect phases, brings back the normal check cycle and skips
          // the reconnect below.
          m_phase = kPhaseChecking;
          setStartTick(GetTickCount());
          return;
        }
        m_result = hr;
        m_phase = kPhaseReconnect1;
        // The reconnect later in this same run already counts as the first attempt.
        m_attemptCounter = 0;
        disconnectTree(server);
        break;
      }
      case KXCLT_PROTOCOL_XMLDA:
      case KXCLT_PROTOCOL_TUNNEL:
        if (server->isConnectionLost()) disconnectTree(server);
        break;
      default:
        break;
    }
  }
  reconnect(server);
  // With m_connectAttempts at 3, the counter goes 1, 2, 3 and then 4, so the fourth run moves on
  // to the second phase and its cycle.
  if (m_phase == kPhaseReconnect1 && ++m_attemptCounter > m_connectAttempts) {
    m_phase = kPhaseReconnect2;
    m_attemptCounter = 0;
  }
  // Set at the end, so the waiting time does not include the time the run took.
  setStartTick(GetTickCount());
}

DWORD KXCltTaskConnectionMonitor::getNextTime() {
  switch (m_phase.load()) {
    case kPhaseReconnect1:
      return getStartTick() + m_connectCycle1;
    case kPhaseReconnect2:
      return getStartTick() + m_connectCycle2;
    default:
      return getStartTick() + getCycle();
  }
}

void KXCltTaskConnectionMonitor::disconnectTree(KXCltElement* element) {
  if (!element) return;
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, kTraceGroupCalls))
    trace->write(KXCMN_TRACE_INFO, kTraceGroupCalls, element->getObjTraceId(),
                 trace->expand(L"disconnect by connection monitor"));
  // Children go first, so each is disconnected before its parent.
  for (KXCmnPointer<KXCltElement>& child : clientChildrenOf(element)) disconnectTree(child);
  element->doDisconnect();
}

void KXCltTaskConnectionMonitor::reconnect(KXCltElement* element) {
  if (!element) return;
  if (element->getTargetObjectState() == element->getObjectState()) return;
  // A partial success, S_FALSE, is not a failure, so the walk goes on to the children still off
  // target. A failed parent ends the descent.
  if (FAILED(element->doStateTransition(TRUE, KXCLT_STATE_TARGET))) return;
  for (KXCmnPointer<KXCltElement>& child : clientChildrenOf(element)) reconnect(child);
}
