// The base of every client object with a connection state: an actual and a
// target state (0 disconnected, 1 connected, 3 started), requests that move
// the element (and, deep, its subtree) toward a state as tasks on the
// element's worker thread, the hooks a transport calls around every server
// call, and the hand-off of every state, target-state and parent change to
// the GUI thread.
#pragma once

#include <atomic>

#include "client/KXCltElementIError.h"
#include "common/KXCmnElement.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnList.h"
#include "platform/win.h"

class KXCltStorage;
class KXCltTask;
class KXCltWorkerThread;

// Object states, and the request state that keeps the target already set.
constexpr BYTE KXCLT_STATE_DISCONNECTED = 0;
constexpr BYTE KXCLT_STATE_CONNECTED = 1;
constexpr BYTE KXCLT_STATE_STARTED = 3;
constexpr BYTE KXCLT_STATE_TARGET = 255;

class KXCltElement : public KXCmnElement, public virtual KXCltElementIError {
 public:
  explicit KXCltElement(DWORD objectType);
  ~KXCltElement() override;

  // Requests. wait 1 blocks a caller on another thread until the worker ran
  // the task; done, when it names an event, is signalled when the task is
  // complete. TRUE: queued (no wait) or the transition gave S_OK.
  virtual BOOL start(BOOL deep, BYTE wait, KXCmnEventPointer done);
  virtual BOOL connect(BOOL deep, BYTE wait, KXCmnEventPointer done);
  // Always deep; FALSE without a client entry.
  virtual BOOL disconnect(BYTE wait, KXCmnEventPointer done);
  // Moves toward the target already set, leaving it unchanged.
  virtual BOOL performStateTransition(BOOL deep, BYTE wait, KXCmnEventPointer done);
  virtual HRESULT queryInterface(REFIID iid, void** out);
  virtual BOOL update(BOOL fromServer, DWORD what, BYTE wait, KXCmnEventPointer done);
  virtual BOOL serialize(KXCltStorage& storage, BOOL storing);
  // Not referenced; the parent's, null without a parent.
  virtual KXCltWorkerThread* getWorkerThread();
  virtual void beginServerCall() {}
  virtual void endServerCall() {}
  virtual void onConnectionLost() {}
  // The work of a transition, on the worker thread; the target is already
  // set. Overriders move the children to 0 first when the target is 0, then
  // themselves, then (deep, target not 0, own step good) the children.
  virtual HRESULT doStateTransition(BOOL deep, BYTE stateToReach);
  virtual BOOL isUpdateAllowed(BOOL fromServer);
  // S_FALSE when any child gave a non-zero result; every child is moved.
  virtual HRESULT transitionChildren(KXCmnList* children, BYTE stateToReach);
  virtual HRESULT doUpdate(BOOL fromServer, DWORD what);
  virtual HRESULT doDisconnect();

  // The states are kept here rather than in the object base, so that storing
  // one never runs the hook on the storing thread.
  BYTE getObjectState() override;
  BOOL setObjectState(BYTE state) override;
  BYTE getTargetObjectState() override;
  BOOL setTargetObjectState(BYTE state) override;
  BOOL setParentBranch(KXCmnElement* parent) override;
  void notifyParentBranchSet() override;

  KXCmnObject* getErrorOwner() override { return this; }
  const wchar_t* getErrorOwnerTraceId() override { return getObjTraceId(); }

  // Runs the task on the element's worker thread (inline on the worker
  // itself or without one). TRUE when queued without waiting, else when the
  // task's result is S_OK.
  BOOL executeTask(KXCltTask* task, BYTE wait, KXCmnEventPointer done);

  BOOL isConnected() { return (getObjectState() & KXCLT_STATE_CONNECTED) ? TRUE : FALSE; }
  BYTE getPersistence() const { return m_persistence; }
  void setPersistence(BYTE persistence) { m_persistence = persistence; }

 private:
  BOOL requestStateTransition(BYTE stateToReach, BOOL deep, BYTE wait, KXCmnEventPointer done);

  std::atomic<BYTE> m_state{KXCLT_STATE_DISCONNECTED};
  std::atomic<BYTE> m_targetState{KXCLT_STATE_DISCONNECTED};
  BYTE m_persistence = 1;
};
