// The thread that runs a server's (or an entry's) tasks: one-shot tasks in
// arrival order and cyclic tasks when they are due, in the multithreaded COM
// apartment. It starts when it is constructed.
//
// No waiter on a task ever hangs: a task that cannot run (dropped by
// clearAndStop, queued to a worker that has ended or whose COM
// initialisation failed, or throwing) completes with E_ABORT.
#pragma once

#include <atomic>

#include "client/KXCltTask.h"
#include "common/KXCmnList.h"
#include "common/KXCmnThread.h"
#include "platform/win.h"

class KXCltElementIError;

// The RPC failures of a cyclic task after which the queued one-shot work is
// aborted: the server is gone, so it would only wait for time-outs.
constexpr HRESULT KXCLT_E_RPC_SERVER_UNAVAILABLE = kxHr(0x800706BA);
constexpr HRESULT KXCLT_E_RPC_CALL_FAILED = kxHr(0x800706BE);
constexpr HRESULT KXCLT_E_RPC_CALL_FAILED_DNE = kxHr(0x800706BF);
constexpr HRESULT KXCLT_E_RPC_TIMEOUT = kxHr(0x8001011F);

using KXCltCoInitializeFunction = HRESULT (*)(LPVOID reserved, DWORD coInit);

class KXCltWorkerThread : public KXCmnThread {
 public:
  // Run-loop failures go to the error interface when one is given.
  explicit KXCltWorkerThread(KXCltElementIError* errorInterface = nullptr);
  // clearAndStop (INFINITE) while the thread still runs.
  ~KXCltWorkerThread() override;

  // Appends the task with a reference and, with wake, signals the worker.
  // TRUE when appended. A worker that has ended does not take it: the task
  // completes at once with E_ABORT and the result is FALSE.
  BOOL addTask(KXCltTask* task, BOOL wake = TRUE);
  // Appends with a reference, stores the task into out (no further
  // reference) and signals the worker; the result of signalling. FALSE,
  // storing nothing, once the worker has ended.
  BOOL addCyclicTask(KXCltCyclicTask* task, KXCltCyclicTask** out = nullptr);
  BOOL removeCyclicTask(KXCltCyclicTask* task);
  // The task, referenced, while it is in the cyclic list; else null.
  KXCltCyclicTask* getCyclicTask(KXCltCyclicTask* task);
  // Makes the worker compute the due times again at once.
  BOOL wakeUpCyclic();
  // Completes every queued task with E_ABORT without running it, then stops
  // the thread, waiting up to timeout ms (traced when it does not end in
  // time). The worker takes no tasks afterwards. TRUE when it ended in time.
  // Called from another thread, the cyclic tasks are completed on the worker
  // as its loop ends (one of them may be running), so a worker that does not
  // end in time keeps them until it does.
  BOOL clearAndStop(DWORD timeout);
  // Signals the stop event and waits up to ms for the loop's end; the loop
  // then completes every task still queued with E_ABORT. A thread that does
  // not end in time is neither killed nor detached, since its loop works on
  // this object: it ends after its current task and the destructor waits
  // for it (FALSE). Called on the worker itself it only signals (FALSE). The
  // object must not be destroyed on its own thread.
  BOOL stop(DWORD ms = INFINITE) override;

  DWORD run() override;

  // FALSE once the thread has ended or been stopped.
  BOOL isAccepting() const { return m_accepting.load() ? TRUE : FALSE; }
  DWORD getTaskCount();
  DWORD getCyclicTaskCount();

  // The wait before the next due time, by the tolerance rules of the tick
  // counter: INFINITE for none (0xFFFFFFFF), 0 for a due time up to 67,295 ms
  // in the past or one further away than 40 days.
  static DWORD computeWaitTime(DWORD dueTick, DWORD now);
  // TRUE when a is the earlier due time, with the wrap of the tick counter.
  static BOOL isEarlier(DWORD a, DWORD b);

  // The CoInitializeEx that new workers call (null: the platform's); lets
  // tests make COM initialisation fail.
  static void setCoInitializeFunction(KXCltCoInitializeFunction function);

 private:
  void runCyclicTasks(HRESULT& lastCyclicResult, DWORD& nextDue, bool& haveDue);
  void runOneShotTasks();
  void abortOneShotTasks();
  void abortAll(bool cyclicToo);
  // Stops taking tasks; done under both list locks so that no task slips in
  // after the lists were emptied.
  void closeLists();
  void reportError(HRESULT result, DWORD code);
  // Runs the task's execute; a throw becomes E_ABORT and is reported (false).
  bool executeGuarded(KXCltTask* task);

  KXCmnList m_tasks;
  KXCmnList m_cyclicTasks;
  LONG m_taskEventIndex = -1;
  LONG m_cyclicEventIndex = -1;
  KXCltElementIError* m_errorInterface;
  // Manual reset, set when run has returned (or is about to).
  KXCmnEvent m_ended;
  std::atomic<bool> m_accepting{true};
};
