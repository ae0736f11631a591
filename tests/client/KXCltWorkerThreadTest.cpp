// The worker thread: one-shot tasks in arrival order, cyclic tasks at their
// due times with the tick counter's wrap, the abort of queued work after an
// RPC failure, and the rule that no waiter on a task ever hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/KXCltElement.h"
#include "client/KXCltElementIError.h"
#include "client/KXCltTask.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnTrace.h"

namespace {

constexpr DWORD kLongWait = 10000;  // for what must happen
constexpr DWORD kShortWait = 100;   // for what must not happen yet

// Opens once and stays open: lets a test hold a task inside its execute.
class Gate {
 public:
  void open() { m_open.set_value(); }
  void pass() { m_opened.wait(); }

 private:
  std::promise<void> m_open;
  std::shared_future<void> m_opened = m_open.get_future().share();
};

// A one-shot task with a body, its own done event and a record of its run.
class Task : public KXCltTask {
 public:
  explicit Task(std::function<HRESULT()> body = {}) : KXCltTask(nullptr), m_body(std::move(body)) {
    m_event.create(TRUE, FALSE);
    setDoneEvent(KXCmnEventPointer(&m_event));
  }
  void execute() override {
    thread = GetCurrentThreadId();
    ++executed;
    setResult(m_body ? m_body() : S_OK);
  }
  void complete() override {
    ++completed;
    KXCltTask::complete();
  }
  bool waitDone(DWORD ms = kLongWait) { return WaitForSingleObject(m_event.getHandle(), ms) == WAIT_OBJECT_0; }

  std::atomic<int> executed{0};
  std::atomic<int> completed{0};
  std::atomic<DWORD> thread{0};

 private:
  std::function<HRESULT()> m_body;
  KXCmnEvent m_event;
};

class Cyclic : public KXCltCyclicTask {
 public:
  Cyclic(DWORD cycle, std::function<HRESULT()> body = {}) : KXCltCyclicTask(nullptr, cycle), m_body(std::move(body)) {
    m_ran.create(FALSE, FALSE);
  }
  void execute() override {
    ++executed;
    setResult(m_body ? m_body() : S_OK);
    setStartTick(GetTickCount());
    SetEvent(m_ran.getHandle());
  }
  // Due now: the last run ended a cycle ago.
  void makeDue() { setStartTick(GetTickCount() - getCycle()); }
  bool waitRan(DWORD ms = kLongWait) { return WaitForSingleObject(m_ran.getHandle(), ms) == WAIT_OBJECT_0; }

  std::atomic<int> executed{0};

 private:
  std::function<HRESULT()> m_body;
  KXCmnEvent m_ran;
};

class ErrorSink : public KXCltElementIError {
 public:
  BOOL setLastError(HRESULT result, DWORD code) override {
    std::lock_guard lock(m_mutex);
    m_errors.push_back({result, code});
    return FALSE;
  }
  std::vector<std::pair<HRESULT, DWORD>> errors() {
    std::lock_guard lock(m_mutex);
    return m_errors;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<HRESULT, DWORD>> m_errors;
};

template <class T>
KXCmnPointer<T> make(T* object) {
  return KXCmnPointer<T>(object);
}

TEST(WorkerThread, OneShotTasksRunOnTheWorkerInArrivalOrder) {
  KXCltWorkerThread worker;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<KXCmnPointer<Task>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(make(new Task([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      return S_OK;
    })));
    EXPECT_TRUE(worker.addTask(tasks.back()));
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(task->waitDone());
    EXPECT_EQ(task->getResult(), S_OK);
    EXPECT_EQ(task->thread.load(), worker.getThreadId());
    EXPECT_EQ(task->completed.load(), 1);
  }
  EXPECT_NE(worker.getThreadId(), GetCurrentThreadId());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(worker.getTaskCount(), 0u);
}

TEST(WorkerThread, ATaskQueuedWhileAnotherRunsRunsInTheSamePassAfterIt) {
  KXCltWorkerThread worker;
  Gate gate;
  auto first = make(new Task([&] {
    gate.pass();
    return S_OK;
  }));
  auto second = make(new Task);
  ASSERT_TRUE(worker.addTask(first));
  // Without a wake-up: only the running pass can take it.
  ASSERT_TRUE(worker.addTask(second, FALSE));
  gate.open();
  ASSERT_TRUE(second->waitDone());
  EXPECT_EQ(first->executed.load(), 1);
  EXPECT_EQ(second->executed.load(), 1);
}

// Requests go through the element: inline on the worker itself, queued and
// waited for from another thread.
class WorkerElement : public KXCltElement {
 public:
  explicit WorkerElement(KXCltWorkerThread* worker) : KXCltElement(0x80004002), m_worker(worker) {}
  KXCltWorkerThread* getWorkerThread() override { return m_worker; }

 private:
  KXCltWorkerThread* m_worker;
};

TEST(WorkerThread, ARequestOnTheWorkerRunsInlineAndOneFromElsewhereIsQueuedAndWaitedFor) {
  KXCltWorkerThread worker;
  KXCmnPointer<WorkerElement> element(new WorkerElement(&worker));
  std::atomic<DWORD> innerThread{0};
  std::atomic<BOOL> innerResult{FALSE};
  auto outer = make(new Task([&] {
    auto inner = make(new Task([&] {
      innerThread = GetCurrentThreadId();
      return S_OK;
    }));
    // Returns with the result, without waiting on itself.
    innerResult = element->executeTask(inner, 1, KXCmnEventPointer());
    return S_FALSE;
  }));
  EXPECT_FALSE(element->executeTask(outer, 1, KXCmnEventPointer()));  // S_FALSE is not success
  EXPECT_EQ(outer->executed.load(), 1);
  EXPECT_EQ(innerThread.load(), worker.getThreadId());
  EXPECT_TRUE(innerResult.load());

  auto queued = make(new Task);
  EXPECT_TRUE(element->executeTask(queued, 0, KXCmnEventPointer()));
  EXPECT_TRUE(queued->waitDone());
  EXPECT_EQ(queued->getResult(), S_OK);
}

TEST(WorkerThread, CyclicTasksRunWhenDueAndNotBefore) {
  KXCltWorkerThread worker;
  auto later = make(new Cyclic(60000));
  auto overdue = make(new Cyclic(5000));
  overdue->setStartTick(GetTickCount() - 5000 - 10000);  // due 10 s ago
  KXCltCyclicTask* stored = nullptr;
  EXPECT_TRUE(worker.addCyclicTask(later, &stored));
  EXPECT_EQ(stored, later.get());
  EXPECT_TRUE(worker.addCyclicTask(overdue));
  ASSERT_TRUE(overdue->waitRan());
  EXPECT_FALSE(later->waitRan(kShortWait));
  EXPECT_EQ(later->executed.load(), 0);
  // Its next run counts from the end of the last one.
  EXPECT_FALSE(overdue->waitRan(kShortWait));
  EXPECT_EQ(overdue->executed.load(), 1);
  EXPECT_EQ(worker.getCyclicTaskCount(), 2u);
}

TEST(WorkerThread, TheWorkerSleepsUntilTheEarliestDueTime) {
  KXCltWorkerThread worker;
  auto slow = make(new Cyclic(100000));
  auto fast = make(new Cyclic(200));
  worker.addCyclicTask(slow);
  worker.addCyclicTask(fast);
  // Nothing wakes the worker but its own wait ending.
  ASSERT_TRUE(fast->waitRan());
  ASSERT_TRUE(fast->waitRan());
  EXPECT_EQ(slow->executed.load(), 0);
}

TEST(WorkerThread, ACyclicTaskDueAcrossTheWrapOfTheTickCounterRuns) {
  // Now lies 300 ms before the wrap; the task is due 200 ms after it.
  const DWORD now = GetTickCount();
  kxwin::setTickCountOffset(0xFFFFFED4 - now);
  {
    KXCltWorkerThread worker;
    auto task = make(new Cyclic(500));
    EXPECT_GT(task->getStartTick(), 0xFFFF0000u);
    EXPECT_LT(task->getNextTime(), 0x10000u);
    worker.addCyclicTask(task);
    EXPECT_FALSE(task->waitRan(kShortWait));
    EXPECT_TRUE(task->waitRan());
    worker.clearAndStop(INFINITE);
  }
  kxwin::setTickCountOffset(0);
}

TEST(WorkerThread, ARemovedCyclicTaskIsNoLongerRunOrFound) {
  KXCltWorkerThread worker;
  auto task = make(new Cyclic(60000));
  worker.addCyclicTask(task);
  KXCmnPointer<KXCltCyclicTask> found(worker.getCyclicTask(task));
  EXPECT_EQ(found.get(), task.get());
  EXPECT_TRUE(worker.removeCyclicTask(task));
  EXPECT_FALSE(worker.removeCyclicTask(task));
  EXPECT_EQ(worker.getCyclicTask(task), nullptr);
  task->makeDue();
  worker.wakeUpCyclic();
  EXPECT_FALSE(task->waitRan(kShortWait));
}

// The wait before the next due time and the order of due times, with the
// tolerance for lateness and the wrap after 49.7 days.
TEST(WorkerThreadTimes, WaitTimes) {
  struct Case {
    DWORD due;
    DWORD now;
    DWORD wait;
  };
  const Case cases[] = {
      {INFINITE, 1000, INFINITE},           // nothing due: wait for an event
      {6000, 1000, 5000},                   // due in 5 s
      {1000, 1000, 0},                      // due now
      {1000, 11000, 0},                     // 10 s late
      {1000, 1000 + 67295, 0},              // the most that counts as late
      {1000, 1000 + 67296, 0},              // further back: more than 40 days ahead, so past
      {1000 + 0xCDFE6000, 1000, 0xCDFE6000},  // exactly 40 days ahead
      {1000 + 0xCDFE6001, 1000, 0},         // beyond 40 days: in the past
      {0x100, 0xFFFFFF00, 0x200},           // across the wrap
      {0xFFFFFF00, 0x100, 0},               // before the wrap, now after it
  };
  for (const Case& c : cases)
    EXPECT_EQ(KXCltWorkerThread::computeWaitTime(c.due, c.now), c.wait) << std::hex << c.due << " " << c.now;
}

TEST(WorkerThreadTimes, EarlierDueTimes) {
  struct Case {
    DWORD a;
    DWORD b;
    BOOL aEarlier;
  };
  const Case cases[] = {
      {100, 200, TRUE},
      {200, 100, FALSE},
      {0xFFFFFF00, 0x100, TRUE},  // b lies after the wrap
      {0x100, 0xFFFFFF00, FALSE},
      {0, 0xCDFE5FFF, TRUE},      // less than 40 days apart: the smaller
      {0, 0xCDFE6000, FALSE},     // 40 days or more apart: the larger
  };
  for (const Case& c : cases) EXPECT_EQ(KXCltWorkerThread::isEarlier(c.a, c.b), c.aEarlier) << c.a << " " << c.b;
}

// A cyclic task's RPC failure aborts the one-shot work queued behind it.
class RpcAbort : public testing::TestWithParam<std::pair<HRESULT, bool>> {};

TEST_P(RpcAbort, QueuedOneShotTasksCompleteWithEAbortOnlyAfterTheFourRpcFailures) {
  const HRESULT code = GetParam().first;
  const bool aborts = GetParam().second;
  KXCltWorkerThread worker;
  Gate entered;
  Gate leave;
  auto cyclic = make(new Cyclic(60000, [&] {
    entered.open();
    leave.pass();
    return code;
  }));
  cyclic->makeDue();
  worker.addCyclicTask(cyclic);
  entered.pass();
  auto queued = make(new Task);
  ASSERT_TRUE(worker.addTask(queued));
  leave.open();
  ASSERT_TRUE(queued->waitDone());
  if (aborts) {
    EXPECT_EQ(queued->getResult(), E_ABORT);
    EXPECT_EQ(queued->executed.load(), 0);
  } else {
    EXPECT_EQ(queued->getResult(), S_OK);
    EXPECT_EQ(queued->executed.load(), 1);
  }
  EXPECT_EQ(queued->completed.load(), 1);
  // The cyclic task stays.
  EXPECT_EQ(worker.getCyclicTaskCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, RpcAbort,
                         testing::Values(std::make_pair(kxHr(0x800706BA), true), std::make_pair(kxHr(0x800706BE), true),
                                         std::make_pair(kxHr(0x800706BF), true), std::make_pair(kxHr(0x8001011F), true),
                                         std::make_pair(E_FAIL, false), std::make_pair(S_OK, false),
                                         std::make_pair(kxHr(0x80010108), false)),
                         [](const testing::TestParamInfo<std::pair<HRESULT, bool>>& info) {
                           wchar_t hex[9];
                           swprintf(hex, 9, L"%08X", static_cast<unsigned>(info.param.first));
                           std::string name(hex, hex + 8);
                           return name + (info.param.second ? "_aborts" : "_runs");
                         });

TEST(WorkerThread, AWaitingRequestAbortedByAnRpcFailureReturnsFalse) {
  KXCltWorkerThread worker;
  KXCmnPointer<WorkerElement> element(new WorkerElement(&worker));
  Gate entered;
  Gate leave;
  auto cyclic = make(new Cyclic(60000, [&] {
    entered.open();
    leave.pass();
    return kxHr(0x800706BA);
  }));
  cyclic->makeDue();
  worker.addCyclicTask(cyclic);
  entered.pass();
  auto request = make(new Task);
  auto waiter = std::async(std::launch::async, [&] { return element->executeTask(request, 1, KXCmnEventPointer()); });
  while (worker.getTaskCount() == 0 && request->completed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  leave.open();
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kLongWait)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(request->executed.load(), 0);
}

TEST(WorkerThread, StopCompletesQueuedTasksWithEAbortWithoutRunningThem) {
  KXCltWorkerThread worker;
  auto one = make(new Task);
  auto cyclic = make(new Cyclic(60000));
  ASSERT_TRUE(worker.addTask(one, FALSE));
  ASSERT_TRUE(worker.addCyclicTask(cyclic));
  EXPECT_TRUE(worker.stop(INFINITE));
  EXPECT_TRUE(one->waitDone(0));
  EXPECT_EQ(one->getResult(), E_ABORT);
  EXPECT_EQ(one->executed.load(), 0);
  EXPECT_EQ(cyclic->getResult(), E_ABORT);
  EXPECT_EQ(cyclic->executed.load(), 0);
  // Nothing queued later is left waiting.
  auto late = make(new Task);
  EXPECT_FALSE(worker.addTask(late));
  EXPECT_TRUE(late->waitDone(0));
  EXPECT_EQ(late->getResult(), E_ABORT);
}

// Mended: the tasks that clearAndStop drops complete, so their waiters return.
TEST(WorkerThread, ClearAndStopCompletesDroppedTasksWithEAbortAndTakesNoMore) {
  auto worker = std::make_unique<KXCltWorkerThread>();
  KXCmnPointer<WorkerElement> element(new WorkerElement(worker.get()));
  Gate leave;
  auto running = make(new Task([&] {
    leave.pass();
    return S_OK;
  }));
  auto queued = make(new Task);
  auto cyclic = make(new Cyclic(60000));
  ASSERT_TRUE(worker->addTask(running));
  while (running->executed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(worker->addTask(queued));
  ASSERT_TRUE(worker->addCyclicTask(cyclic));
  auto stopper = std::async(std::launch::async, [&] { return worker->clearAndStop(INFINITE); });
  // Dropped at once, while the running task still holds the worker.
  ASSERT_TRUE(queued->waitDone());
  EXPECT_EQ(queued->getResult(), E_ABORT);
  EXPECT_EQ(queued->executed.load(), 0);
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(kShortWait)), std::future_status::timeout);
  leave.open();
  EXPECT_TRUE(stopper.get());
  EXPECT_EQ(cyclic->getResult(), E_ABORT);
  EXPECT_EQ(cyclic->executed.load(), 0);
  EXPECT_EQ(running->getResult(), S_OK);
  EXPECT_FALSE(worker->isAccepting());

  auto late = make(new Task);
  EXPECT_FALSE(worker->addTask(late));
  EXPECT_EQ(late->getResult(), E_ABORT);
  EXPECT_TRUE(late->waitDone(0));
  EXPECT_FALSE(worker->addCyclicTask(make(new Cyclic(100))));
  // A waiting request on the stopped worker returns.
  auto request = make(new Task);
  EXPECT_FALSE(element->executeTask(request, 1, KXCmnEventPointer()));
  EXPECT_EQ(request->executed.load(), 0);
}

// A cyclic task stays in its list while it runs: clearAndStop from another
// thread must leave it to the worker rather than complete it under its run.
TEST(WorkerThread, ClearAndStopNeverCompletesACyclicTaskWhileItRuns) {
  class Probe : public Cyclic {
   public:
    using Cyclic::Cyclic;
    void complete() override {
      if (inside.load()) ++completedInside;
      ++completed;
      Cyclic::complete();
    }
    std::atomic<bool> inside{false};
    std::atomic<int> completedInside{0};
    std::atomic<int> completed{0};
  };
  KXCltWorkerThread worker;
  Gate leave;
  Probe* probe = nullptr;
  auto cyclic = make(new Probe(60000, [&] {
    probe->inside = true;
    leave.pass();
    probe->inside = false;
    return S_OK;
  }));
  probe = cyclic.get();
  cyclic->makeDue();
  ASSERT_TRUE(worker.addCyclicTask(cyclic));
  while (!cyclic->inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stopper = std::async(std::launch::async, [&] { return worker.clearAndStop(INFINITE); });
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(kShortWait)), std::future_status::timeout);
  EXPECT_EQ(cyclic->completed.load(), 0);
  leave.open();
  EXPECT_TRUE(stopper.get());
  EXPECT_EQ(cyclic->completedInside.load(), 0);
  // Completed after its run, and once more, unrun, by the worker's clean-up.
  EXPECT_EQ(cyclic->completed.load(), 2);
  EXPECT_EQ(cyclic->getResult(), E_ABORT);
  EXPECT_EQ(worker.getCyclicTaskCount(), 0u);
}

TEST(WorkerThread, DestroyingAWorkerCompletesItsQueuedTasks) {
  auto one = make(new Task);
  {
    KXCltWorkerThread worker;
    worker.addTask(one, FALSE);
  }
  EXPECT_TRUE(one->waitDone(0));
  EXPECT_EQ(one->getResult(), E_ABORT);
}

// Mended: a worker whose COM initialisation failed ends, and every task given
// to it completes instead of waiting for ever.
TEST(WorkerThread, AfterAFailedComInitialisationTasksCompleteWithEAbort) {
  static std::atomic<int> calls;
  calls = 0;
  KXCltWorkerThread::setCoInitializeFunction([](LPVOID, DWORD coInit) -> HRESULT {
    ++calls;
    EXPECT_EQ(coInit, static_cast<DWORD>(COINIT_MULTITHREADED));
    return E_OUTOFMEMORY;
  });
  ErrorSink errors;
  {
    KXCltWorkerThread worker(&errors);
    auto early = make(new Task);
    worker.addTask(early);
    ASSERT_TRUE(early->waitDone());
    EXPECT_EQ(early->getResult(), E_ABORT);
    EXPECT_EQ(early->executed.load(), 0);
    while (worker.isAccepting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto late = make(new Task);
    EXPECT_FALSE(worker.addTask(late));
    EXPECT_TRUE(late->waitDone(0));
    EXPECT_EQ(late->getResult(), E_ABORT);
    EXPECT_TRUE(worker.clearAndStop(INFINITE));
  }
  KXCltWorkerThread::setCoInitializeFunction(nullptr);
  EXPECT_EQ(calls.load(), 1);
  auto reported = errors.errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, E_OUTOFMEMORY);
  EXPECT_EQ(reported[0].second, 0xE00003E8u);
}

// Mended: a task that throws completes with E_ABORT; the worker reports it
// and goes on.
TEST(WorkerThread, ATaskThatThrowsCompletesWithEAbortAndTheWorkerGoesOn) {
  ErrorSink errors;
  KXCltWorkerThread worker(&errors);
  auto throwing = make(new Task([]() -> HRESULT { throw std::runtime_error("task failed"); }));
  auto next = make(new Task);
  worker.addTask(throwing);
  worker.addTask(next);
  ASSERT_TRUE(throwing->waitDone());
  EXPECT_EQ(throwing->getResult(), E_ABORT);
  ASSERT_TRUE(next->waitDone());
  EXPECT_EQ(next->getResult(), S_OK);
  auto reported = errors.errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, E_FAIL);
  EXPECT_EQ(reported[0].second, 0xE00003F4u);
}

TEST(WorkerThread, ACyclicTaskThatThrowsIsTriedAgainACycleLaterNotAtOnce) {
  ErrorSink errors;
  KXCltWorkerThread worker(&errors);
  auto throwing = make(new Cyclic(60000, []() -> HRESULT { throw std::runtime_error("check failed"); }));
  auto other = make(new Cyclic(60000));
  throwing->makeDue();
  other->makeDue();
  worker.addCyclicTask(throwing);
  worker.addCyclicTask(other);
  // The pass goes on to the next task.
  ASSERT_TRUE(other->waitRan());
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortWait));
  EXPECT_EQ(throwing->executed.load(), 1);
  EXPECT_EQ(throwing->getResult(), E_ABORT);
  EXPECT_EQ(errors.errors().size(), 1u);
}

// The worker's trace: it never wakes without a reason, and a stop that
// takes too long is reported.
class WorkerTrace : public testing::Test {
 protected:
  void SetUp() override {
    KXCmnTrace::create();
    getTrace()->setLevels(0, 0x100, 0x100, 0);
    getTrace()->setSink([this](WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text) {
      if (group != 0x100 || std::wstring(traceId) != L"Worker Thread") return;
      std::lock_guard lock(m_mutex);
      m_lines.push_back(std::wstring(level == KXCMN_TRACE_WARNING ? L"W " : L"I ") + text);
    });
  }
  void TearDown() override { KXCmnTrace::destroy(); }

  size_t count(const std::wstring& line) {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& l : m_lines) n += l == line;
    return n;
  }
  bool waitFor(const std::wstring& line, size_t n) {
    for (DWORD waited = 0; waited < kLongWait; waited += 5) {
      if (count(line) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::mutex m_mutex;
  std::vector<std::wstring> m_lines;
};

TEST_F(WorkerTrace, WithoutCyclicTasksTheWorkerWakesOnlyForEvents) {
  {
    KXCltWorkerThread worker;
    ASSERT_TRUE(waitFor(L"I started", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortWait));
    EXPECT_EQ(count(L"I running"), 0u);
    auto task = make(new Task);
    worker.addTask(task);
    ASSERT_TRUE(task->waitDone());
    ASSERT_TRUE(waitFor(L"I running", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortWait));
    EXPECT_EQ(count(L"I running"), 1u);
  }
  EXPECT_EQ(count(L"I cleaning up..."), 1u);
  EXPECT_EQ(count(L"I terminated"), 1u);
}

TEST_F(WorkerTrace, AStopThatTakesTooLongIsReportedAndTheDestructorWaits) {
  Gate leave;
  std::atomic<bool> finished{false};
  {
    KXCltWorkerThread worker;
    auto running = make(new Task([&] {
      leave.pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
      return S_OK;
    }));
    worker.addTask(running);
    while (running->executed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(worker.clearAndStop(50));
    EXPECT_EQ(count(L"W thread couldn't be stopped in time!!"), 1u);
    leave.open();
  }
  // The worker's destruction waited for its running task.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(count(L"I terminated"), 1u);
}

}  // namespace
