#include "client/KXCltWorkerThread.h"

#include <atomic>

#include "client/KXCltElementIError.h"
#include "common/KXCmnMutex.h"
#include "common/KXCmnTrace.h"

namespace {

// Keyless list of objects with references and its own lock.
constexpr WORD kTaskListConfig = 0x4104;
constexpr DWORD kTraceGroupThread = 0x100;
constexpr const wchar_t* kTraceId = L"Worker Thread";
// 40 days: a due time further ahead than this lies in the past (the tick
// counter wrapped), and two due times further apart compare the other way.
constexpr DWORD kMaxAhead = 0xCDFE6000;
// A due time up to 67,295 ms late counts as due now.
constexpr DWORD kLateTolerance = 0xFFFEF921;

std::atomic<KXCltCoInitializeFunction> coInitializeFunction{nullptr};

void traceInfo(const wchar_t* text) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, kTraceGroupThread))
    trace->write(KXCMN_TRACE_INFO, kTraceGroupThread, kTraceId, trace->expand(L"%s", text));
}

bool isRpcFailure(HRESULT result) {
  return result == KXCLT_E_RPC_SERVER_UNAVAILABLE || result == KXCLT_E_RPC_CALL_FAILED ||
         result == KXCLT_E_RPC_CALL_FAILED_DNE || result == KXCLT_E_RPC_TIMEOUT;
}

// The time until the due tick, 0 when it is due.
DWORD remainingTime(DWORD dueTick, DWORD now) {
  const DWORD remaining = dueTick - now;
  if (remaining >= kLateTolerance || remaining > kMaxAhead) return 0;
  return remaining;
}

// Lets a task that will not run finish, so that its waiter returns.
void abortTask(KXCltTask* task) {
  task->setResult(E_ABORT);
  task->complete();
}

}  // namespace

KXCltWorkerThread::KXCltWorkerThread(KXCltElementIError* errorInterface) : m_errorInterface(errorInterface) {
  m_tasks.create(kTaskListConfig);
  m_cyclicTasks.create(kTaskListConfig);
  m_taskEventIndex = getEvents().create();
  m_cyclicEventIndex = getEvents().create();
  m_ended.create(TRUE, FALSE);
  if (!start()) {
    // No thread will ever run what is queued here.
    closeLists();
    SetEvent(m_ended.getHandle());
  }
}

KXCltWorkerThread::~KXCltWorkerThread() {
  // The lists die with this object, so the thread must be gone first.
  if (isStarted()) clearAndStop(INFINITE);
  closeLists();
  abortAll(true);
}

void KXCltWorkerThread::setCoInitializeFunction(KXCltCoInitializeFunction function) {
  coInitializeFunction.store(function);
}

BOOL KXCltWorkerThread::addTask(KXCltTask* task, BOOL wake) {
  if (!task) return FALSE;
  bool appended = false;
  {
    KXCmnMutexLock lock(m_tasks.getSyncObject());
    if (m_accepting.load()) appended = m_tasks.add(static_cast<KXCmnObject*>(task)) != nullptr;
    if (appended && wake) SetEvent(getEvents().getHandle(m_taskEventIndex));
  }
  if (appended) return TRUE;
  // Nobody would ever run it; a caller waiting for it must still return.
  abortTask(task);
  return FALSE;
}

BOOL KXCltWorkerThread::addCyclicTask(KXCltCyclicTask* task, KXCltCyclicTask** out) {
  if (!task) return FALSE;
  {
    KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
    if (!m_accepting.load() || !m_cyclicTasks.add(static_cast<KXCmnObject*>(task))) return FALSE;
    if (out) *out = task;
  }
  return wakeUpCyclic();
}

BOOL KXCltWorkerThread::removeCyclicTask(KXCltCyclicTask* task) {
  if (!task) return FALSE;
  // The list's reference may be the last one: it is given up outside the
  // lock, so that the task's end never runs under it.
  KXCmnPointer<KXCltCyclicTask> keep;
  {
    KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
    if (!m_cyclicTasks.findPosition(static_cast<KXCmnObject*>(task))) return FALSE;
    task->addRef();
    keep = task;
    m_cyclicTasks.remove(static_cast<KXCmnObject*>(task));
  }
  return TRUE;
}

KXCltCyclicTask* KXCltWorkerThread::getCyclicTask(KXCltCyclicTask* task) {
  if (!task) return nullptr;
  KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
  if (!m_cyclicTasks.findPosition(static_cast<KXCmnObject*>(task))) return nullptr;
  task->addRef();
  return task;
}

BOOL KXCltWorkerThread::wakeUpCyclic() { return SetEvent(getEvents().getHandle(m_cyclicEventIndex)); }

BOOL KXCltWorkerThread::clearAndStop(DWORD timeout) {
  closeLists();
  const bool waits = isStarted() && getThreadId() != GetCurrentThreadId();
  // A cyclic task stays in its list while the worker runs it, so from
  // another thread only the one-shot tasks can be taken away unrun; the
  // cyclic ones are completed by the worker's own clean-up.
  abortAll(!waits);
  const BOOL ended = stop(timeout);
  if (ended) abortAll(true);
  if (waits && !ended) {
    if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_WARNING, kTraceGroupThread))
      trace->write(KXCMN_TRACE_WARNING, kTraceGroupThread, kTraceId,
                   trace->expand(L"thread couldn't be stopped in time!!"));
  }
  return ended;
}

BOOL KXCltWorkerThread::stop(DWORD ms) {
  if (!isStarted()) return FALSE;
  SetEvent(getStopEvent());
  // On the worker itself (a task that stops its own worker) the loop sees the
  // stop event when the task has returned; waiting would wait for ever.
  if (getThreadId() == GetCurrentThreadId()) return FALSE;
  // The thread cannot be killed here, nor let go: its loop uses this
  // object's lists and events. When it does not end in time it stays
  // attached, ends after its current task, and the destructor waits for it.
  if (WaitForSingleObject(m_ended.getHandle(), ms) != WAIT_OBJECT_0) return FALSE;
  return KXCmnThread::stop(INFINITE);
}

DWORD KXCltWorkerThread::getTaskCount() {
  KXCmnMutexLock lock(m_tasks.getSyncObject());
  return m_tasks.getCount();
}

DWORD KXCltWorkerThread::getCyclicTaskCount() {
  KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
  return m_cyclicTasks.getCount();
}

DWORD KXCltWorkerThread::computeWaitTime(DWORD dueTick, DWORD now) {
  if (dueTick == INFINITE) return INFINITE;
  return remainingTime(dueTick, now);
}

BOOL KXCltWorkerThread::isEarlier(DWORD a, DWORD b) {
  if (a <= b) return (b - a) < kMaxAhead ? TRUE : FALSE;
  return (a - b) < kMaxAhead ? FALSE : TRUE;
}

DWORD KXCltWorkerThread::run() {
  struct Ended {
    HANDLE event;
    ~Ended() { SetEvent(event); }
  } ended{m_ended.getHandle()};
  KXCltCoInitializeFunction coInitialize = coInitializeFunction.load();
  const HRESULT initialized = coInitialize ? coInitialize(nullptr, COINIT_MULTITHREADED)
                                           : CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(initialized)) {
    reportError(initialized, KXCLT_E_INIT_COM);
    // Nothing will run tasks here: those queued so far, and any queued
    // later, complete at once.
    closeLists();
    abortAll(true);
    return static_cast<DWORD>(initialized);
  }
  traceInfo(L"started");

  // Whether a due time is known at all: every tick value is a valid due time.
  bool haveDue = false;
  DWORD nextDue = 0;
  const DWORD taskEvent = WAIT_OBJECT_0 + static_cast<DWORD>(m_taskEventIndex);
  const DWORD cyclicEvent = WAIT_OBJECT_0 + static_cast<DWORD>(m_cyclicEventIndex);
  for (;;) {
    const DWORD waitTime = haveDue ? remainingTime(nextDue, GetTickCount()) : INFINITE;
    const DWORD signalled = WaitForMultipleObjects(getEvents().getCount(), getEvents().getHandles(), FALSE, waitTime);
    traceInfo(L"running");
    if (signalled == WAIT_OBJECT_0) break;
    try {
      if (signalled == cyclicEvent || signalled == WAIT_TIMEOUT || signalled == WAIT_FAILED) {
        HRESULT lastCyclicResult = S_OK;
        haveDue = false;
        runCyclicTasks(lastCyclicResult, nextDue, haveDue);
        // The server is gone: queued work would only run into time-outs.
        if (isRpcFailure(lastCyclicResult)) abortOneShotTasks();
      } else if (signalled == taskEvent) {
        runOneShotTasks();
      }
    } catch (...) {
      reportError(E_FAIL, KXCLT_E_TASK_EXCEPTION);
    }
  }

  traceInfo(L"cleaning up...");
  closeLists();
  abortAll(true);
  CoUninitialize();
  traceInfo(L"terminated");
  return 0;
}

void KXCltWorkerThread::runCyclicTasks(HRESULT& lastCyclicResult, DWORD& nextDue, bool& haveDue) {
  // The task handled last and the position after it; the list's changed flag
  // tells whether the position is still good (only this thread clears it).
  KXCmnPointer<KXCltCyclicTask> current;
  KXCmnListPosition next = nullptr;
  bool first = true;
  for (;;) {
    KXCmnPointer<KXCltCyclicTask> task;
    {
      KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
      if (first) {
        m_cyclicTasks.setDirty(FALSE);
        next = m_cyclicTasks.getStartPosition();
        first = false;
      } else if (m_cyclicTasks.isDirty()) {
        m_cyclicTasks.setDirty(FALSE);
        next = m_cyclicTasks.findPosition(static_cast<KXCmnObject*>(current.get()));
        if (next)
          m_cyclicTasks.getNext(next);
        else
          next = m_cyclicTasks.getStartPosition();
      }
      if (next) {
        auto* member = static_cast<KXCltCyclicTask*>(static_cast<KXCmnObject*>(m_cyclicTasks.getNext(next)));
        member->addRef();
        task = member;
      }
    }
    if (!task) break;
    if (remainingTime(task->getNextTime(), GetTickCount()) == 0) {
      if (executeGuarded(task))
        lastCyclicResult = task->getResult();
      else
        // Tried again a cycle later rather than at once and for ever.
        task->setStartTick(GetTickCount());
      task->complete();
    }
    const DWORD due = task->getNextTime();
    if (!haveDue || isEarlier(due, nextDue)) nextDue = due;
    haveDue = true;
    current = task;
  }
}

void KXCltWorkerThread::runOneShotTasks() {
  for (;;) {
    KXCmnPointer<KXCltTask> task;
    {
      KXCmnMutexLock lock(m_tasks.getSyncObject());
      task = static_cast<KXCltTask*>(static_cast<KXCmnObject*>(m_tasks.pop()));
    }
    if (!task) return;
    executeGuarded(task);
    task->complete();
  }
}

void KXCltWorkerThread::abortOneShotTasks() {
  for (;;) {
    KXCmnPointer<KXCltTask> task;
    {
      KXCmnMutexLock lock(m_tasks.getSyncObject());
      task = static_cast<KXCltTask*>(static_cast<KXCmnObject*>(m_tasks.pop()));
    }
    if (!task) return;
    abortTask(task);
  }
}

void KXCltWorkerThread::abortAll(bool cyclicToo) {
  abortOneShotTasks();
  if (!cyclicToo) return;
  for (;;) {
    KXCmnPointer<KXCltCyclicTask> task;
    {
      KXCmnMutexLock lock(m_cyclicTasks.getSyncObject());
      task = static_cast<KXCltCyclicTask*>(static_cast<KXCmnObject*>(m_cyclicTasks.pop()));
    }
    if (!task) return;
    abortTask(task);
  }
}

void KXCltWorkerThread::closeLists() {
  KXCmnMutexLock taskLock(m_tasks.getSyncObject());
  KXCmnMutexLock cyclicLock(m_cyclicTasks.getSyncObject());
  m_accepting.store(false);
}

void KXCltWorkerThread::reportError(HRESULT result, DWORD code) {
  if (m_errorInterface) m_errorInterface->setLastError(result, code);
}

bool KXCltWorkerThread::executeGuarded(KXCltTask* task) {
  try {
    task->execute();
    return true;
  } catch (...) {
    // Its waiter must still return, and the loop goes on.
    task->setResult(E_ABORT);
    reportError(E_FAIL, KXCLT_E_TASK_EXCEPTION);
    return false;
  }
}
