/*
 * Holds the work a worker runs on an element: execute stores a result, then complete signals
 * whoever waits on the done event. The task's reference keeps the element alive in between.
 */
#include "client/KXCltTask.h"

#include "client/KXCltElement.h"

KXCltTask::KXCltTask(KXCltElement* element) : KXCmnObject(KXCLT_OBJTYPE_TASK), m_element(element) {
  if (m_element) m_element->addRef();
}

KXCltTask::~KXCltTask() { releaseElement(); }

void KXCltTask::releaseElement() {
  KXCltElement* element = m_element;
  // Cleared before the release, which may destroy the element, so the member never dangles and a
  // second call does nothing.
  m_element = nullptr;
  if (element) element->release();
}

void KXCltTask::setDoneEvent(KXCmnEventPointer done) { m_done = done; }

KXCmnEventPointer KXCltTask::getDoneEvent() { return m_done; }

void KXCltTask::complete() {
  if (m_done.isValid()) m_done.signal();
}

KXCltTaskStateTransition::KXCltTaskStateTransition(KXCltElement* element, BYTE stateToReach, BOOL deep)
    : KXCltTask(element), m_stateToReach(stateToReach), m_deep(deep) {}

void KXCltTaskStateTransition::execute() {
  m_result = S_OK;
  if (!m_element) return;
  if (m_stateToReach == KXCLT_STATE_TARGET) {
    m_result = m_element->doStateTransition(m_deep, KXCLT_STATE_TARGET);
  } else if (m_element->setTargetObjectState(m_stateToReach)) {
    // If setTargetObjectState returns false, no transition is run and the result stays S_OK.
    m_result = m_element->doStateTransition(m_deep, m_stateToReach);
  }
}

void KXCltTaskStateTransition::complete() {
  if (!m_done.isValid()) return;
  releaseElement();
  KXCmnEventPointer done = m_done;
  // The event is cleared before the signal, so a second complete does nothing.
  m_done = KXCmnEventPointer();
  done.signal();
}

KXCltTaskUpdate::KXCltTaskUpdate(KXCltElement* element, BOOL fromServer, DWORD what)
    : KXCltTask(element), m_fromServer(fromServer), m_what(what) {}

void KXCltTaskUpdate::execute() { m_result = m_element ? m_element->doUpdate(m_fromServer, m_what) : E_FAIL; }

KXCltCyclicTask::KXCltCyclicTask(KXCltElement* element, DWORD cycle)
    : KXCltTask(element), m_cycle(cycle), m_startTick(GetTickCount()) {}

// The sum wraps like the tick counter: start 0xFFFFFF00 plus cycle 0x200 gives 0x100.
DWORD KXCltCyclicTask::getNextTime() { return m_startTick + m_cycle; }
