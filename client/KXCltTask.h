// Units of work that a worker thread runs: one-shot tasks (state
// transitions, attribute updates) and cyclic tasks due at a tick count.
#pragma once

#include <atomic>

#include "common/KXCmnEvent.h"
#include "common/KXCmnObject.h"
#include "platform/win.h"

class KXCltElement;

constexpr DWORD KXCLT_OBJTYPE_TASK = 0x08000000;

class KXCltTask : public KXCmnObject {
 public:
  // The element (may be null) is referenced until the task is released.
  explicit KXCltTask(KXCltElement* element);
  ~KXCltTask() override;

  virtual void setDoneEvent(KXCmnEventPointer done);
  virtual KXCmnEventPointer getDoneEvent();
  // Does the work and stores its HRESULT.
  virtual void execute() = 0;
  // Signals the done event when it names one.
  virtual void complete();

  // E_PENDING until the task has run (E_ABORT when it was dropped unrun).
  HRESULT getResult() const { return m_result; }
  void setResult(HRESULT result) { m_result = result; }
  // Not referenced; null once a transition task has completed.
  KXCltElement* getElement() const { return m_element; }

 protected:
  // Drops the task's reference on the element.
  void releaseElement();

  KXCltElement* m_element = nullptr;
  KXCmnEventPointer m_done;
  // Written on the worker and read by the waiter after the done event.
  HRESULT m_result = E_PENDING;
};

// Moves the element toward a state (0, 1, 3; 255 keeps the target set).
class KXCltTaskStateTransition : public KXCltTask {
 public:
  KXCltTaskStateTransition(KXCltElement* element, BYTE stateToReach, BOOL deep);

  void execute() override;
  // Drops the element before it signals, so that the waiter may destroy the
  // element at once.
  void complete() override;

  BYTE getStateToReach() const { return m_stateToReach; }
  BOOL isDeep() const { return m_deep; }

 protected:
  BYTE m_stateToReach;
  BOOL m_deep;
};

// Reads attributes from the server (fromServer) or sends the changed ones.
class KXCltTaskUpdate : public KXCltTask {
 public:
  KXCltTaskUpdate(KXCltElement* element, BOOL fromServer, DWORD what);

  void execute() override;

 protected:
  BOOL m_fromServer;
  DWORD m_what;
};

// Due cycle ms after its start tick; every subclass's execute sets the start
// tick to the tick count when it has done its work, so the next due time
// counts from the end of the last run.
class KXCltCyclicTask : public KXCltTask {
 public:
  KXCltCyclicTask(KXCltElement* element, DWORD cycle);

  // The tick at which the task is due (wraps with the tick counter).
  virtual DWORD getNextTime();

  // Another thread may change the cycle while the worker reads it (a polling
  // cycle changed in place), hence atomics.
  DWORD getCycle() const { return m_cycle; }
  void setCycle(DWORD cycle) { m_cycle = cycle; }
  DWORD getStartTick() const { return m_startTick; }
  void setStartTick(DWORD tick) { m_startTick = tick; }

 protected:
  std::atomic<DWORD> m_cycle;
  std::atomic<DWORD> m_startTick;
};
