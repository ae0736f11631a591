/*
 * Gives client elements their state handling and the route by which requests reach a worker
 * thread. The public state requests become tasks made by the installed creator, and executeTask
 * runs a task at once or queues it on the worker found through the parents. The base
 * doStateTransition and doUpdate only report failure, so kinds that support them must override
 * them. Both states are atomics, and each change is announced through postCallback.
 */
#include "client/KXCltElement.h"

#include <new>

#include "client/KXCltCallback.h"
#include "client/KXCltCreator.h"
#include "client/KXCltEntry.h"
#include "client/KXCltTask.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnException.h"

// Calls made during construction reach this class's setters, not the overrides of a derived class.
KXCltElement::KXCltElement(DWORD objectType) : KXCmnElement(objectType) {
  // Through the setters, so that every new element announces both states once.
  setObjectState(KXCLT_STATE_DISCONNECTED);
  setTargetObjectState(KXCLT_STATE_DISCONNECTED);
}

KXCltElement::~KXCltElement() = default;

BOOL KXCltElement::start(BOOL deep, BYTE wait, KXCmnEventPointer done) {
  return requestStateTransition(KXCLT_STATE_STARTED, deep, wait, done);
}

BOOL KXCltElement::connect(BOOL deep, BYTE wait, KXCmnEventPointer done) {
  return requestStateTransition(KXCLT_STATE_CONNECTED, deep, wait, done);
}

BOOL KXCltElement::disconnect(BYTE wait, KXCmnEventPointer done) {
  return requestStateTransition(KXCLT_STATE_DISCONNECTED, TRUE, wait, done);
}

BOOL KXCltElement::performStateTransition(BOOL deep, BYTE wait, KXCmnEventPointer done) {
  // KXCLT_STATE_TARGET stands for each element's own target, which is why transitionChildren does
  // not overwrite the targets in that case.
  return requestStateTransition(KXCLT_STATE_TARGET, deep, wait, done);
}

BOOL KXCltElement::requestStateTransition(BYTE stateToReach, BOOL deep, BYTE wait, KXCmnEventPointer done) {
  KXCmnPointer<KXCltEntry> entry(getClientEntry());
  if (!entry) return FALSE;
  KXCmnPointer<KXCltCreator> creator(entry->getCreator());
  if (!creator) return FALSE;
  KXCmnPointer<KXCltTask> task(creator->createStateTransitionTask(this, stateToReach, deep));
  if (!task) kxcmnThrowOutOfMemory();
  return executeTask(task, wait, done);
}

HRESULT KXCltElement::queryInterface(REFIID /*iid*/, void** /*out*/) { return E_NOINTERFACE; }

BOOL KXCltElement::update(BOOL fromServer, DWORD what, BYTE wait, KXCmnEventPointer done) {
  KXCmnPointer<KXCltTask> task;
  try {
    task = new KXCltTaskUpdate(this, fromServer, what);
  } catch (const std::bad_alloc&) {
    kxcmnThrowOutOfMemory();
  }
  return executeTask(task, wait, done);
}

BOOL KXCltElement::serialize(KXCltStorage& /*storage*/, BOOL /*storing*/) { return TRUE; }

// Each level asks its parent until a class that has a worker answers. Without a client parent the
// result is null, and executeTask then runs tasks on the calling thread.
KXCltWorkerThread* KXCltElement::getWorkerThread() {
  KXCmnPointer<KXCmnElement> parent(getParentBranch());
  auto* clientParent = dynamic_cast<KXCltElement*>(parent.get());
  return clientParent ? clientParent->getWorkerThread() : nullptr;
}

HRESULT KXCltElement::doStateTransition(BOOL /*deep*/, BYTE /*stateToReach*/) { return E_FAIL; }

BOOL KXCltElement::isUpdateAllowed(BOOL /*fromServer*/) { return TRUE; }

// One child's failure does not stop the others; it only turns the result into S_FALSE. A missing
// list counts as success.
HRESULT KXCltElement::transitionChildren(KXCmnList* children, BYTE stateToReach) {
  if (!children || !children->isCreated()) return S_OK;
  HRESULT result = S_OK;
  // The child handled last, and the position after it. A server's children
  // are walked only by the server's worker, so the list's changed flag tells
  // this walk alone whether the position is still good.
  KXCmnPointer<KXCltElement> current;
  KXCmnListPosition next = nullptr;
  bool first = true;
  for (;;) {
    KXCmnPointer<KXCltElement> child;
    {
      // Locked from its first use to the end of the block: one step.
      KXCmnList handle(*children);
      if (first) {
        // Cleared at the start, so that a set flag later means a change since this walk took its
        // position.
        handle.setDirty(FALSE);
        next = handle.getStartPosition();
        first = false;
      } else if (handle.isDirty()) {
        handle.setDirty(FALSE);
        // Take children A, B, C with B just handled. If A was removed meanwhile, B is found and
        // the walk goes on to C. If B itself was removed, the walk restarts at the head, so A can
        // be visited a second time.
        next = handle.findPosition(static_cast<KXCmnObject*>(current.get()));
        if (next)
          handle.getNext(next);
        else
          next = handle.getStartPosition();
      }
      while (next && !child) {
        auto* member = dynamic_cast<KXCltElement*>(static_cast<KXCmnObject*>(handle.getNext(next)));
        if (!member) continue;
        member->addRef();
        child = member;
      }
    }
    if (!child) break;
    if (stateToReach != KXCLT_STATE_TARGET) child->setTargetObjectState(stateToReach);
    // Runs with the list unlocked, so a transition may itself change the list.
    if (child->doStateTransition(TRUE, stateToReach) != S_OK) result = S_FALSE;
    // Holding the reference also keeps the address from being reused by a new child, which
    // findPosition could mistake for this one.
    current = child;
  }
  return result;
}

HRESULT KXCltElement::doUpdate(BOOL /*fromServer*/, DWORD /*what*/) { return E_FAIL; }

HRESULT KXCltElement::doDisconnect() {
  setObjectState(KXCLT_STATE_DISCONNECTED);
  return S_OK;
}

BYTE KXCltElement::getObjectState() { return m_state.load(); }

BOOL KXCltElement::setObjectState(BYTE state) {
  // Stored before posting, because the hook may run inside postCallback and reads the value then.
  m_state.store(state);
  // The element is both receiver and held object, so a queued record keeps it alive until the hook
  // has run.
  KXCltCallback record = KXCltCallback::forMethod<KXCmnObject, &KXCmnObject::onSetObjectState>(this, this);
  postCallback(record);
  return TRUE;
}

BYTE KXCltElement::getTargetObjectState() { return m_targetState.load(); }

BOOL KXCltElement::setTargetObjectState(BYTE state) {
  m_targetState.store(state);
  KXCltCallback record = KXCltCallback::forMethod<KXCmnObject, &KXCmnObject::onSetTargetObjectState>(this, this);
  postCallback(record);
  return TRUE;
}

BOOL KXCltElement::setParentBranch(KXCmnElement* parent) { return KXCmnElement::setParentBranch(parent); }

void KXCltElement::notifyParentBranchSet() {
  KXCltCallback record = KXCltCallback::forMethod<KXCmnElement, &KXCmnElement::onSetParentBranch>(this, this);
  postCallback(record);
}

BOOL KXCltElement::executeTask(KXCltTask* task, BYTE wait, KXCmnEventPointer done) {
  if (!task) return FALSE;
  KXCltWorkerThread* worker = getWorkerThread();
  if (!worker || worker->getThreadId() == GetCurrentThreadId()) {
    // On the worker itself (a request from inside a transition) waiting would
    // never end; without a worker there is no one to wait for.
    task->execute();
    // Only S_OK counts as success; a task that ends with S_FALSE gives FALSE.
    return task->getResult() == S_OK ? TRUE : FALSE;
  }
  // An event on this stack frame is enough, because it is used only with wait 1, where the
  // function stays until the event is signalled.
  KXCmnEvent ownEvent;
  KXCmnEventPointer signalled = done;
  if (!signalled.isValid() && wait == 1 && ownEvent.create()) signalled = KXCmnEventPointer(&ownEvent);
  // A waiter without an event could only report a queued task as done.
  if (wait == 1 && !signalled.isValid()) return FALSE;
  // Must come before addTask, since the worker may finish the task before addTask returns.
  if (signalled.isValid()) task->setDoneEvent(signalled);
  BOOL result = worker->addTask(task, TRUE);
  if (result && wait == 1) {
    signalled.waitFor(INFINITE);
    result = task->getResult() == S_OK ? TRUE : FALSE;
  }
  // Without waiting, TRUE means only that the task was queued, not that it succeeded.
  return result;
}
