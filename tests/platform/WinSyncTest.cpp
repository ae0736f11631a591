// Events, waits and interlocked operations; each case states what Windows does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win.h"
#include "platform/win/waitable.h"

namespace {

using namespace std::chrono_literals;

// Generous limit for things that must happen; short pauses for "not yet".
constexpr DWORD kMustHappenMs = 10000;

// Owns event handles so that a failing assertion does not leak them.
struct Events {
  std::vector<HANDLE> handles;
  HANDLE add(BOOL manualReset, BOOL initialState = FALSE) {
    HANDLE h = CreateEventW(nullptr, manualReset, initialState, nullptr);
    // A non-fatal check, because this function returns a value and the fatal ASSERT macros need a
    // void function.
    EXPECT_NE(h, nullptr);
    handles.push_back(h);
    return h;
  }
  ~Events() {
    // Each test declares its Events object before its other locals, so these handles are closed
    // last. A handle added here must not also be closed by the test.
    for (HANDLE h : handles) CloseHandle(h);
  }
};

// Blocks until `count` waits are registered on the handle's object.
void awaitWaiters(HANDLE h, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMustHappenMs);
  // Polling the waiter count proves that a thread is really inside its wait before the test
  // signals. A plain sleep would leave that to the scheduler.
  while (kxwin::waiterCount(h) < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // A failure here ends this helper, not the calling test, which carries on with its next
  // statement.
  ASSERT_GE(kxwin::waiterCount(h), count);
}

// A timeout of 0 tests without blocking, but it is still a real wait: on an auto-reset event a
// true result also consumes the signal. Asking twice therefore tells the two reset modes apart.
bool isSignalledNow(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(WinEvent, InitialStateAndResetModes) {
  Events ev;
  // Auto-reset: a satisfied wait resets it; manual-reset: stays set until ResetEvent.
  HANDLE autoSet = ev.add(FALSE, TRUE);
  EXPECT_TRUE(isSignalledNow(autoSet));
  EXPECT_FALSE(isSignalledNow(autoSet));

  HANDLE manualSet = ev.add(TRUE, TRUE);
  EXPECT_TRUE(isSignalledNow(manualSet));
  EXPECT_TRUE(isSignalledNow(manualSet));
  EXPECT_TRUE(ResetEvent(manualSet));
  EXPECT_FALSE(isSignalledNow(manualSet));

  // Setting an already set auto-reset event does not count twice.
  HANDLE autoClear = ev.add(FALSE);
  EXPECT_FALSE(isSignalledNow(autoClear));
  EXPECT_TRUE(SetEvent(autoClear));
  EXPECT_TRUE(SetEvent(autoClear));
  EXPECT_TRUE(isSignalledNow(autoClear));
  EXPECT_FALSE(isSignalledNow(autoClear));
}

TEST(WinEvent, AutoResetReleasesExactlyOneOfTwoWaiters) {
  Events ev;
  HANDLE e = ev.add(FALSE);
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (WaitForSingleObject(e, kMustHappenMs) == WAIT_OBJECT_0) ++released;
  };
  std::thread a(waiter), b(waiter);
  // Both threads must be waiting before the first SetEvent; otherwise the test would not show that
  // one of two present waiters is chosen.
  awaitWaiters(e, 2);

  SetEvent(e);
  // Waits up to 1000 times 10 ms, so 10 seconds, for the first release. The fixed pause after it
  // gives a wrong second release time to show up.
  for (int i = 0; i < 1000 && released.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released.load(), 1);
  // The other thread is still registered, so it is waiting and has not merely been slow to count
  // itself.
  EXPECT_EQ(kxwin::waiterCount(e), 1u);

  // The second signal frees the remaining thread; without it the joins would last until that wait
  // timed out.
  SetEvent(e);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(isSignalledNow(e)) << "each signal was consumed by one waiter";
}

TEST(WinEvent, SignalSetWhileAThreadWaitsGoesToThatThread) {
  Events ev;
  HANDLE e = ev.add(FALSE);
  // Starts as a failure value, so the final check passes only if the thread stored a success.
  // Reading it without a lock is fine after join, which orders the write before the read.
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(e, kMustHappenMs); });
  awaitWaiters(e, 1);

  SetEvent(e);
  // A wait that starts after SetEvent cannot take the signal from the waiter.
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(WinEvent, ManualResetReleasesEveryWaiter) {
  Events ev;
  HANDLE e = ev.add(TRUE);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, kMustHappenMs) == WAIT_OBJECT_0) ++released;
    });
  awaitWaiters(e, 3);
  SetEvent(e);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 3);
  // Three satisfied waits have not reset the event, unlike with auto-reset.
  EXPECT_TRUE(isSignalledNow(e));
}

TEST(WinEvent, NamedEventIsSharedWithinTheProcess) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"kx-test-named-event");
  ASSERT_NE(first, nullptr);
  // Creation also sets the last error on success, which is how a caller tells a new event from an
  // existing one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The second call opens the same event; its reset mode and initial state are ignored.
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, L"kx-test-named-event");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Each call returns its own handle to the shared event, so each has to be closed separately.
  EXPECT_NE(first, second);
  // The second call asked for a set event, yet the existing one was unset and stays so.
  EXPECT_FALSE(isSignalledNow(second));
  SetEvent(first);
  EXPECT_TRUE(isSignalledNow(second));
  EXPECT_TRUE(isSignalledNow(second)) << "manual reset, as created first";
  CloseHandle(first);
  CloseHandle(second);

  // Once every handle is closed the name is free again.
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, L"kx-test-named-event");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The former event was still set when its last handle was closed, so an unset state shows that
  // this is a new object.
  EXPECT_FALSE(isSignalledNow(fresh));
  CloseHandle(fresh);
}

TEST(WinEvent, ClosedOrForeignHandlesAreRefused) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  // Clears the code so that the check below can only see what SetEvent itself reported.
  SetLastError(0);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ResetEvent(e));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Closing a handle a second time is reported as a failure as well.
  EXPECT_FALSE(CloseHandle(e));
}

TEST(WinWait, CloseWhileWaitingKeepsTheEventAliveForTheWait) {
  // Windows keeps an object alive while a wait refers to it.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"kx-test-close-while-waiting");
  // A second handle to the same named event, needed so that the event can still be set after the
  // first handle is closed.
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, L"kx-test-close-while-waiting");
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(e, kMustHappenMs); });
  awaitWaiters(e, 1);
  // Must come after awaitWaiters: a wait that begins on a closed handle fails instead of keeping
  // the object alive.
  CloseHandle(e);
  SetEvent(other);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(other);
}

TEST(WinWait, TimesOutWhenNothingIsSignalled) {
  Events ev;
  // One event of each reset mode, tried below in a wait for any and in a wait for all.
  HANDLE handles[] = {ev.add(FALSE), ev.add(TRUE)};
  for (BOOL waitAll : {FALSE, TRUE}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, waitAll, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    // Only the lower bound is checked, since a busy machine may wake the thread late but the wait
    // must not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(handles[0], 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(WaitForSingleObject(handles[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WinWait, AnyReturnsTheLowestSignalledIndexAndConsumesOnlyThatEvent) {
  Events ev;
  HANDLE handles[] = {ev.add(FALSE), ev.add(FALSE), ev.add(FALSE)};
  SetEvent(handles[2]);
  // Set in the reverse order of the indexes: the results below, 1 and then 2, follow the position
  // in the array and not the order of signalling. The third wait finds nothing left.
  SetEvent(handles[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A set manual-reset event keeps winning over higher indexes.
  HANDLE mixed[] = {ev.add(FALSE), ev.add(TRUE), ev.add(FALSE)};
  SetEvent(mixed[1]);
  SetEvent(mixed[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(mixed[1]);
  // The signal on index 2 survived both earlier waits, because a wait for any consumes just the
  // event it reports.
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 2);
}

TEST(WinWait, AnyWaiterIsWokenByTheEventThatIsSet) {
  Events ev;
  HANDLE handles[] = {ev.add(FALSE), ev.add(FALSE), ev.add(FALSE)};
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(3, handles, FALSE, kMustHappenMs); });
  awaitWaiters(handles[2], 1);
  SetEvent(handles[2]);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 2);
  // The wake-up itself consumed the auto-reset signal; nothing is left for a later wait.
  EXPECT_FALSE(isSignalledNow(handles[2]));
}

TEST(WinWait, AllConsumesNothingUntilEveryObjectIsSignalled) {
  Events ev;
  HANDLE first = ev.add(FALSE), second = ev.add(FALSE), manual = ev.add(TRUE);
  HANDLE handles[] = {first, second, manual};
  SetEvent(first);
  SetEvent(manual);
  // Two of three events are set, so the wait for all must time out and leave both as they were.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(3, handles, TRUE, kMustHappenMs); });
  awaitWaiters(second, 1);
  // Gives the waiting thread time to take the first event wrongly, so that the next check would
  // notice.
  std::this_thread::sleep_for(50ms);
  // While the wait for all is unsatisfied, the first event is still set.
  ASSERT_TRUE(isSignalledNow(first));
  // The check above consumed the auto-reset signal, so it is set again for the waiting thread.
  SetEvent(first);

  // Completes the set: all three are now signalled, and the wait for all can finish.
  SetEvent(second);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // Both auto-reset events were taken together; the manual one stays set.
  EXPECT_FALSE(isSignalledNow(first));
  EXPECT_FALSE(isSignalledNow(second));
  EXPECT_TRUE(isSignalledNow(manual));
}

TEST(WinWait, SignalTakenByASingleWaitIsNotSharedWithAWaitForAll) {
  // The wait for all cannot be satisfied yet, so the wait on the one event takes it.
  Events ev;
  HANDLE a = ev.add(FALSE), b = ev.add(FALSE);
  HANDLE both[] = {a, b};
  DWORD allResult = WAIT_FAILED, singleResult = WAIT_FAILED;
  std::thread all([&] { allResult = WaitForMultipleObjects(2, both, TRUE, kMustHappenMs); });
  // Registers the wait for all on a before the single wait starts; the count of 2 below then shows
  // that both are present when a is set. The signal must pass over the earlier waiter, which still
  // lacks b.
  awaitWaiters(a, 1);
  std::thread single([&] { singleResult = WaitForSingleObject(a, kMustHappenMs); });
  awaitWaiters(a, 2);
  SetEvent(a);
  single.join();
  EXPECT_EQ(singleResult, WAIT_OBJECT_0);
  SetEvent(b);
  std::this_thread::sleep_for(50ms);
  // The single wait used up the signal of a, so setting b alone does not satisfy the pair and its
  // waiter stays registered.
  EXPECT_EQ(kxwin::waiterCount(b), 1u) << "the wait for all still lacks a";
  // The event b is still set from before, so this second signal on a completes the pair.
  SetEvent(a);
  all.join();
  EXPECT_EQ(allResult, WAIT_OBJECT_0);
}

TEST(WinWait, SixtyFourHandlesAreTheLimit) {
  Events ev;
  std::vector<HANDLE> handles;
  // Creates 65 events, one more than the limit of 64, so the same array serves the accepted and
  // the refused call.
  for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) handles.push_back(ev.add(FALSE));
  SetEvent(handles[63]);
  // Uses the highest valid index, 63, at the largest accepted count.
  EXPECT_EQ(WaitForMultipleObjects(64, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 63);

  SetEvent(handles[0]);
  SetLastError(0);
  // The count must be checked before any event is looked at: handle 0 is set and would otherwise
  // satisfy the wait and lose its signal.
  EXPECT_EQ(WaitForMultipleObjects(65, handles.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(isSignalledNow(handles[0])) << "a refused wait takes nothing";
}

TEST(WinWait, InvalidArgumentsFail) {
  Events ev;
  // Set and manual-reset, so it could satisfy a wait at any time and no wait changes it. The
  // failures below thus come from checking the arguments, not from an unsignalled event.
  HANDLE e = ev.add(TRUE, TRUE);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  struct Case {
    const char* what;
    std::vector<HANDLE> handles;
    BOOL waitAll;
    DWORD error;
  };
  const Case cases[] = {
      {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
      {"closed handle among valid ones", {e, closed}, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
      {"one object twice in a wait for all", {e, e}, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    // With a timeout of 0 a missed check shows as success or WAIT_TIMEOUT instead of blocking the
    // test.
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.waitAll, 0),
              WAIT_FAILED)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A wait for any may name one object twice.
  HANDLE twice[] = {e, e};
  // Both entries are set, and the lower index, 0, is reported.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WinInterlocked, ReturnValuesAreThoseOfWindows) {
  LONG volatile v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);  // new value
  EXPECT_EQ(InterlockedDecrement(&v), 5);  // new value
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);  // old value
  // Adding -4 to 9 leaves 5, while the call returns the 9 from before.
  EXPECT_EQ(InterlockedExchangeAdd(&v, -4), 9);  // old value
  EXPECT_EQ(v, 5);
  // The new value comes before the comparand: 7 is stored only if v equals 4, and v is 5.
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 4), 5);  // no match: unchanged, old value
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 5), 5);  // match: exchanged, old value
  EXPECT_EQ(v, 7);
  LONG volatile m = -1;
  EXPECT_EQ(InterlockedIncrement(&m), 0);  // the free-mutex test of a lock counter
  LONG volatile top = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&top), static_cast<LONG>(0x80000000));  // wraps
}

TEST(WinInterlocked, ConcurrentIncrementsAreNotLost) {
  LONG volatile counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each round adds 1 and 2 and takes 1 away, a net gain of 2, mixing three operations on one
      // counter.
      for (int i = 0; i < 100000; ++i) {
        InterlockedIncrement(&counter);
        InterlockedExchangeAdd(&counter, 2);
        InterlockedDecrement(&counter);
      }
    });
  for (auto& t : threads) t.join();
  // Four threads with 100000 rounds of 2 give 800000; an update lost between threads would change
  // the total. The plain read is fine because all threads have been joined.
  EXPECT_EQ(counter, 4 * 100000 * 2);
}

}  // namespace
