/*
 * Runs real threads through KXCmnThread and checks how start, stop, detach, restart, exceptions
 * and destruction behave. A test passes a Body to start as the user data; the callback counts its
 * runs and returns there and sets events, and the test waits on those events or polls the counters
 * to follow the thread. The fixture creates the event pool before a thread starts and destroys it
 * after the thread object is gone and the body has had time to return. CountingThread supplies its
 * body the other way, by overriding run.
 */
#include "common/KXCmnThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/TraceCapture.h"

namespace {

constexpr DWORD kLong = 10000;  // "must happen" waits

// What a callback body does, shared with the test through the user data.
struct Body {
  KXCmnThread* thread = nullptr;
  std::atomic<int> runs{0};
  std::atomic<int> returns{0};
  std::atomic<int> throwsLeft{0};
  std::atomic<bool> ignoreStop{false};
  std::atomic<bool> release{false};
  // Starts at -1, neither TRUE nor FALSE, so a check for FALSE fails if the body never stored a
  // result.
  std::atomic<BOOL> selfStopResult{-1};
  std::atomic<DWORD> threadId{0};
  // Both events are manual-reset and begin unset: once set they stay set, so a wait that comes
  // late still succeeds and several waits can see the same signal.
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::chrono::steady_clock::time_point firstRun, secondRun;

  ~Body() {
    CloseHandle(entered);
    CloseHandle(returned);
  }
  DWORD_PTR data() { return reinterpret_cast<DWORD_PTR>(this); }
};

// Waits for the stop event, unless told to ignore it until released.
DWORD waitingBody(DWORD_PTR data) {
  auto* body = reinterpret_cast<Body*>(data);
  const int run = ++body->runs;
  if (run == 1) body->firstRun = std::chrono::steady_clock::now();
  if (run == 2) body->secondRun = std::chrono::steady_clock::now();
  body->threadId = GetCurrentThreadId();
  SetEvent(body->entered);
  // fetch_sub returns the value before the subtraction. With throwsLeft at 1 the first run sees 1
  // and throws, the second sees 0 and goes on. A throwing run has already counted in runs and set
  // entered, but never reaches returns.
  if (body->throwsLeft.fetch_sub(1) > 0) throw std::runtime_error("body fails");
  if (body->ignoreStop) {
    while (!body->release) Sleep(5);
  } else {
    WaitForSingleObject(body->thread->getStopEvent(), INFINITE);
  }
  // Counted before the event is set, so a test that saw returned can rely on returns.
  ++body->returns;
  SetEvent(body->returned);
  return 7;
}

// Returns at once by itself.
DWORD returningBody(DWORD_PTR data) {
  auto* body = reinterpret_cast<Body*>(data);
  ++body->runs;
  ++body->returns;
  SetEvent(body->returned);
  return 0;
}

// Asks for its own end, from the thread itself.
DWORD selfStoppingBody(DWORD_PTR data) {
  auto* body = reinterpret_cast<Body*>(data);
  // A thread waiting for its own end would never finish, so with INFINITE the test hangs if stop
  // waits here. runs is left alone, so TearDown does not wait for this body.
  body->selfStopResult = body->thread->stop(INFINITE);
  SetEvent(body->returned);
  return 0;
}

bool waitFor(HANDLE event, DWORD ms = kLong) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXCmnEventPool::create();
    body.thread = thread.get();
  }
  void TearDown() override {
    // Release comes first: destroying the thread object waits for its body, and one that ignores
    // the stop event would otherwise never return.
    body.release = true;
    thread.reset();
    // A thread let go by a failed stop may still be on its way out.
    for (int i = 0; i < 1000 && body.returns < body.runs - throwsAtStart; ++i) Sleep(5);
    // The loop above gives up after about 5 seconds (1000 sleeps of 5 ms). Runs that threw never
    // count as returned, so they are taken off: 2 runs with 1 throw wait for 1 return.
    KXCmnEventPool::destroy();
  }

  std::unique_ptr<KXCmnThread> thread = std::make_unique<KXCmnThread>();
  Body body;
  int throwsAtStart = 0;
};

TEST_F(ThreadTest, DefaultBodyEndsOnStop) {
  EXPECT_FALSE(thread->stop(0)) << "not started";
  ASSERT_TRUE(thread->start());
  EXPECT_TRUE(thread->isStarted());
  EXPECT_NE(thread->getThreadId(), 0u);
  EXPECT_TRUE(thread->stop(INFINITE));
  EXPECT_FALSE(thread->isStarted());
  EXPECT_EQ(thread->getThreadId(), 0u);
}

TEST_F(ThreadTest, StartOnStartedThreadChangesNothing) {
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  ASSERT_TRUE(waitFor(body.entered));
  const DWORD id = thread->getThreadId();
  // The thread is already running, so start reports success but ignores the new body;
  // returningBody would have raised runs to 2.
  EXPECT_TRUE(thread->start(returningBody, body.data()));
  EXPECT_EQ(thread->getThreadId(), id);
  EXPECT_TRUE(thread->stop(kLong));
  EXPECT_EQ(body.runs, 1);
  EXPECT_EQ(body.returns, 1);
}

TEST_F(ThreadTest, StopWithTimeOutOnReturnedThreadIsTrue) {
  ASSERT_TRUE(thread->start(returningBody, body.data()));
  ASSERT_TRUE(waitFor(body.returned));
  EXPECT_TRUE(thread->isStarted()) << "a body that returned leaves the object started until stop";
  EXPECT_TRUE(thread->stop(kLong));
}

TEST_F(ThreadTest, BusyThreadNotStoppedInTimeIsReportedAndLetGo) {
  TraceCapture trace(0x200, 0, 0, 0);
  body.ignoreStop = true;
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  ASSERT_TRUE(waitFor(body.entered));
  const DWORD id = thread->getThreadId();

  // A timeout of 0 gives the busy body no chance to end. stop reports failure, and the object
  // counts as not started although the thread still runs.
  EXPECT_FALSE(thread->stop(0));
  EXPECT_FALSE(thread->isStarted());
  const auto lines = trace.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, KXCMN_TRACE_ERROR);
  EXPECT_EQ(lines[0].traceId, L"THREAD");
  EXPECT_NE(lines[0].text.find(std::to_wstring(id)), std::wstring::npos);

  // The body was not killed: it ends when it likes.
  EXPECT_FALSE(waitFor(body.returned, 50));
  body.release = true;
  EXPECT_TRUE(waitFor(body.returned));
  EXPECT_EQ(body.returns, 1);
}

TEST_F(ThreadTest, ThreadLetGoKeepsItsStopSignalAndNewRunGetsAFreshOne) {
  body.ignoreStop = true;
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  ASSERT_TRUE(waitFor(body.entered));
  HANDLE oldStop = thread->getStopEvent();
  EXPECT_FALSE(thread->stop(0));

  // The new run needs its own events, since entered in body is already set. second must outlive
  // its thread, which the successful stop below ensures.
  Body second;
  second.thread = thread.get();
  ASSERT_TRUE(thread->start(waitingBody, second.data()));
  ASSERT_TRUE(waitFor(second.entered));
  EXPECT_NE(thread->getStopEvent(), oldStop);
  EXPECT_FALSE(waitFor(second.returned, 50)) << "the old stop signal must not end the new run";
  EXPECT_TRUE(thread->stop(kLong));
  EXPECT_EQ(second.returns, 1);

  body.release = true;
  EXPECT_TRUE(waitFor(body.returned));
}

TEST_F(ThreadTest, StaleStopSignalDoesNotEndRestartedThread) {
  ASSERT_TRUE(thread->start(returningBody, body.data()));
  ASSERT_TRUE(waitFor(body.returned));
  ASSERT_TRUE(thread->stop(kLong));  // sets the stop event; nobody takes it

  Body second;
  second.thread = thread.get();
  ASSERT_TRUE(thread->start(waitingBody, second.data()));
  ASSERT_TRUE(waitFor(second.entered));
  EXPECT_FALSE(waitFor(second.returned, 100));
  EXPECT_TRUE(thread->stop(kLong));
  EXPECT_EQ(second.returns, 1);
}

TEST_F(ThreadTest, StopOnDetachedThreadOnlySignals) {
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  ASSERT_TRUE(waitFor(body.entered));
  EXPECT_TRUE(thread->detach());
  EXPECT_FALSE(thread->detach()) << "already detached";
  EXPECT_FALSE(thread->setPriority(THREAD_PRIORITY_HIGHEST));
  EXPECT_FALSE(thread->stop(kLong));
  EXPECT_TRUE(waitFor(body.returned)) << "the stop event was set";
  EXPECT_TRUE(thread->isStarted()) << "detached stays a side state of started";
}

TEST_F(ThreadTest, StopFromTheThreadItselfDoesNotWait) {
  ASSERT_TRUE(thread->start(selfStoppingBody, body.data()));
  ASSERT_TRUE(waitFor(body.returned));
  EXPECT_EQ(body.selfStopResult, FALSE);
  EXPECT_FALSE(thread->isStarted());
  // The object is free for a new run.
  ASSERT_TRUE(thread->start());
  EXPECT_TRUE(thread->stop(kLong));
}

TEST_F(ThreadTest, ThrowingBodyIsTracedAndRunsAgainAfterPause) {
  TraceCapture trace(0x200, 0, 0, 0);
  body.throwsLeft = 1;
  throwsAtStart = 1;
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  // Polls the counter, since entered was already set by the run that threw. The limit is about 10
  // seconds.
  for (int i = 0; i < 2000 && body.runs < 2; ++i) Sleep(5);
  ASSERT_EQ(body.runs, 2);
  EXPECT_GE(body.secondRun - body.firstRun, std::chrono::milliseconds(90));
  EXPECT_EQ(trace.count(L"EXCEPTION in thread", L"THREAD"), 1u);
  EXPECT_TRUE(thread->stop(kLong));
  EXPECT_EQ(body.returns, 1);
}

TEST_F(ThreadTest, ExceptionLineNeedsGroupBit) {
  TraceCapture trace(0xFFFF000F & ~0x200u, 0, 0, 0);
  body.throwsLeft = 1;
  throwsAtStart = 1;
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  for (int i = 0; i < 2000 && body.runs < 2; ++i) Sleep(5);
  EXPECT_TRUE(thread->stop(kLong));
  EXPECT_EQ(trace.lines().size(), 0u);
}

TEST_F(ThreadTest, DestructorWaitsForTheBody) {
  ASSERT_TRUE(thread->start(waitingBody, body.data()));
  ASSERT_TRUE(waitFor(body.entered));
  thread.reset();
  EXPECT_EQ(body.returns, 1);
}

TEST_F(ThreadTest, PriorityOnlyForRunningThread) {
  EXPECT_FALSE(thread->setPriority(THREAD_PRIORITY_HIGHEST));
  ASSERT_TRUE(thread->start());
  EXPECT_TRUE(thread->setPriority(THREAD_PRIORITY_HIGHEST));
  EXPECT_TRUE(thread->stop(kLong));
}

// A body of its own, waiting on the stop event together with an event it adds.
class CountingThread : public KXCmnThread {
 public:
  CountingThread() { m_workIndex = getEvents().create(); }
  // Stops here, while run, work and m_workIndex still exist; the base destructor would wait only
  // after the derived part is gone.
  ~CountingThread() override { stop(INFINITE); }
  DWORD run() override {
    for (;;) {
      const DWORD result = WaitForMultipleObjects(getEvents().getCount(), getEvents().getHandles(), FALSE, INFINITE);
      // The stop event is at index 0. If both events are signaled, WaitForMultipleObjects reports
      // the lowest index, so stopping wins over pending work.
      if (result == WAIT_OBJECT_0) return 3;
      if (result == WAIT_OBJECT_0 + static_cast<DWORD>(m_workIndex)) ++work;
    }
  }
  HANDLE workEvent() { return getEvents().getHandle(static_cast<DWORD>(m_workIndex)); }
  std::atomic<int> work{0};

 private:
  LONG m_workIndex;
};

TEST_F(ThreadTest, DerivedBodyWaitsOnItsOwnEventsBesideTheStopEvent) {
  CountingThread counting;
  ASSERT_EQ(counting.getEvents().getCount(), 2u);
  ASSERT_TRUE(counting.start());
  SetEvent(counting.workEvent());
  for (int i = 0; i < 2000 && counting.work < 1; ++i) Sleep(5);
  EXPECT_EQ(counting.work, 1);
  EXPECT_TRUE(counting.stop(kLong));
}

}  // namespace
