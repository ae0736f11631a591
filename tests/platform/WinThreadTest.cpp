// Threads, thread handles and Sleep; each case states what Windows does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win.h"
#include "platform/win/waitable.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kMustHappenMs = 10000;

// A thread body that reports its id and then waits for `release` before it
// returns `exitCode`.
struct Body {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seenId{0};
  DWORD exitCode = 0;
  ~Body() {
    CloseHandle(release);
    CloseHandle(finished);
  }

  static DWORD routine(LPVOID parameter) {
    auto* self = static_cast<Body*>(parameter);
    self->seenId = GetCurrentThreadId();
    WaitForSingleObject(self->release, INFINITE);
    DWORD code = self->exitCode;
    SetEvent(self->finished);  // the body may be gone from here on
    return code;
  }
};

HANDLE start(Body& body, DWORD* id = nullptr) {
  return CreateThread(nullptr, 0, &Body::routine, &body, 0, id);
}

TEST(WinThread, HandleIsSignalledAndExitCodeSetWhenTheRoutineReturns) {
  Body body;
  body.exitCode = 42;
  DWORD id = 0;
  HANDLE thread = start(body, &id);
  ASSERT_NE(thread, nullptr);

  // Running: the handle is not signalled and the exit code is STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  SetEvent(body.release);
  EXPECT_EQ(WaitForSingleObject(thread, kMustHappenMs), WAIT_OBJECT_0);
  // An ended thread stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);

  // The id given back by CreateThread is the one the thread itself sees.
  EXPECT_NE(id, 0u);
  EXPECT_EQ(body.seenId.load(), id);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(WinThread, ClosingTheHandleOfARunningThreadLeavesItRunning) {
  Body body;
  HANDLE thread = start(body);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  SetEvent(body.release);
  EXPECT_EQ(WaitForSingleObject(body.finished, kMustHappenMs), WAIT_OBJECT_0);
}

TEST(WinThread, WaitForMultipleObjectsMixesThreadsAndEvents) {
  Body body;
  HANDLE thread = start(body);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[] = {event, thread};

  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, FALSE, kMustHappenMs); });
  while (kxwin::waiterCount(thread) == 0) std::this_thread::sleep_for(1ms);
  SetEvent(body.release);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);

  // A wait for all needs the event too; the ended thread is not consumed.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  CloseHandle(event);
  CloseHandle(thread);
}

TEST(WinThread, CurrentThreadIdIsStableAndDistinct) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD others[2] = {};
  std::thread a([&] { others[0] = GetCurrentThreadId(); std::this_thread::sleep_for(20ms); });
  std::thread b([&] { others[1] = GetCurrentThreadId(); std::this_thread::sleep_for(20ms); });
  a.join();
  b.join();
  EXPECT_NE(others[0], 0u);
  EXPECT_NE(others[0], mine);
  EXPECT_NE(others[1], mine);
  EXPECT_NE(others[0], others[1]);
}

TEST(WinThread, PriorityIsBestEffort) {
  Body body;
  HANDLE thread = start(body);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  // Raising needs a privilege here; Windows would grant it, so the call succeeds either way.
  for (int priority : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(thread, priority)) << priority;
    EXPECT_EQ(GetThreadPriority(thread), priority);
  }
  // Values other than the THREAD_PRIORITY_* levels are refused.
  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(thread, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetEvent(body.release);
  EXPECT_EQ(WaitForSingleObject(thread, kMustHappenMs), WAIT_OBJECT_0);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL)) << "an ended thread's object still exists";
  CloseHandle(thread);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  CloseHandle(event);
}

TEST(WinThread, UnsupportedCreationsFail) {
  // No ResumeThread here, so a suspended start is refused rather than left hanging.
  Body body;
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, &Body::routine, &body, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A stack size is accepted (left to the system).
  HANDLE thread = CreateThread(nullptr, 1 << 16, &Body::routine, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  SetEvent(body.release);
  EXPECT_EQ(WaitForSingleObject(thread, kMustHappenMs), WAIT_OBJECT_0);
  CloseHandle(thread);
}

TEST(WinSleep, SleepsAtLeastTheTimeAndZeroYields) {
  auto start = std::chrono::steady_clock::now();
  Sleep(0);
  Sleep(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
