/*
 * Exercises a static pool of auto-reset events and the wrappers around such events: a single
 * event, an array, and a pointer that names either one. The fixture creates the pool before a test
 * body and destroys it afterwards, so objects declared in the body leave scope while the pool
 * still exists. One plain test runs without a pool to cover the fallback. The pool is observed
 * from outside, by comparing handle values, reading its count and polling handles.
 */
#include "common/KXCmnEvent.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The zero timeout makes this a poll, but a successful wait also resets an auto-reset event.
// Asking twice therefore gives true, then false; a manual-reset event stays true.
bool isSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The pool exists for the test's duration, as between the runtime's start and stop.
class EventPoolTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a pool.
  void SetUp() override { ASSERT_TRUE(KXCmnEventPool::create()); }
  void TearDown() override { KXCmnEventPool::destroy(); }
};

TEST_F(EventPoolTest, GivenBackEventIsResetAndTakenAgain) {
  HANDLE event = KXCmnEventPool::take();
  ASSERT_NE(event, nullptr);
  // Signalled before it goes back, so that the later check proves the reset.
  SetEvent(event);
  KXCmnEventPool::giveBack(event);
  // The count covers idle events only: 1 after the give-back, 0 once the event is taken again.
  EXPECT_EQ(KXCmnEventPool::getCount(), 1u);

  HANDLE again = KXCmnEventPool::take();
  EXPECT_EQ(again, event);
  EXPECT_FALSE(isSignalled(again));
  EXPECT_EQ(KXCmnEventPool::getCount(), 0u);
  KXCmnEventPool::giveBack(again);
}

TEST_F(EventPoolTest, TakenEventIsAutoReset) {
  HANDLE event = KXCmnEventPool::take();
  SetEvent(event);
  EXPECT_TRUE(isSignalled(event));
  EXPECT_FALSE(isSignalled(event)) << "one wait consumes an auto-reset event";
  KXCmnEventPool::giveBack(event);
}

TEST_F(EventPoolTest, DestructionClosesPooledEvents) {
  HANDLE event = KXCmnEventPool::take();
  KXCmnEventPool::giveBack(event);
  // TearDown calls destroy() once more, so it has to tolerate an absent pool.
  KXCmnEventPool::destroy();
  EXPECT_FALSE(KXCmnEventPool::exists());
  // Windows may reuse the value of a closed handle, so nothing that opens handles belongs between
  // destroy() and this call.
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(EventPoolAbsentTest, TakeMakesAndGiveBackCloses) {
  ASSERT_FALSE(KXCmnEventPool::exists());
  HANDLE event = KXCmnEventPool::take();
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(isSignalled(event));
  KXCmnEventPool::giveBack(event);
  EXPECT_FALSE(SetEvent(event)) << "without a pool the event is closed";
}

TEST_F(EventPoolTest, OnlyUnnamedAutoResetEventsArePooled) {
  struct Case {
    BOOL manualReset;
    BOOL initialState;
    const wchar_t* name;
    bool pooled;
  };
  const Case cases[] = {
      {FALSE, FALSE, nullptr, true},
      {FALSE, TRUE, nullptr, true},
      {TRUE, FALSE, nullptr, false},
      {FALSE, FALSE, L"KXCmnEventTest.named", false},
  };
  for (const Case& c : cases) {
    KXCmnEvent event;
    ASSERT_TRUE(event.create(c.manualReset, c.initialState, c.name));
    EXPECT_EQ(event.isPooled() != FALSE, c.pooled);
    EXPECT_EQ(isSignalled(event.getHandle()), c.initialState != FALSE);
    // Read after create(), which may itself take an idle event from the pool and lower the count.
    const DWORD before = KXCmnEventPool::getCount();
    event.close();
    EXPECT_EQ(event.getHandle(), nullptr);
    EXPECT_EQ(KXCmnEventPool::getCount(), before + (c.pooled ? 1 : 0));
  }
}

TEST_F(EventPoolTest, ManualResetEventReleasesEveryWait) {
  KXCmnEvent event;
  ASSERT_TRUE(event.create(TRUE, TRUE, nullptr));
  EXPECT_TRUE(isSignalled(event.getHandle()));
  EXPECT_TRUE(isSignalled(event.getHandle()));
}

TEST_F(EventPoolTest, ArrayGivesBackPooledAndClosesOthers) {
  HANDLE manual = nullptr;
  {
    // The inner scope runs the array's destructor before the pool is counted.
    KXCmnEventArray events;
    EXPECT_EQ(events.create(), 0);
    EXPECT_EQ(events.create(TRUE, FALSE, nullptr), 1);
    EXPECT_EQ(events.create(FALSE, TRUE, nullptr), 2);
    EXPECT_EQ(events.getCount(), 3u);
    EXPECT_EQ(events.getHandle(3), nullptr);
    manual = events.getHandle(1);
    // Without wait-all the result names the lowest signalled index. Entries 0 and 1 are
    // unsignalled, so it is 2, and the wait consumes that signal; the next one times out.
    EXPECT_EQ(WaitForMultipleObjects(events.getCount(), events.getHandles(), FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(events.getCount(), events.getHandles(), FALSE, 0), WAIT_TIMEOUT);
  }
  // Entries 0 and 2 came back; the manual-reset entry 1 was closed.
  EXPECT_EQ(KXCmnEventPool::getCount(), 2u);
  EXPECT_FALSE(SetEvent(manual));
}

TEST_F(EventPoolTest, ReplacedEntryIsFreshAndOldHandleStaysValid) {
  KXCmnEventArray events;
  events.create();
  HANDLE old = events.getHandle(0);
  SetEvent(old);
  BOOL pooled = FALSE;
  // The old handle now belongs to the caller, and the flag says whether it goes back to the pool
  // or must be closed.
  EXPECT_EQ(events.replace(0, &pooled), old);
  EXPECT_TRUE(pooled);
  EXPECT_NE(events.getHandle(0), old);
  EXPECT_FALSE(isSignalled(events.getHandle(0)));
  EXPECT_TRUE(isSignalled(old));
  KXCmnEventPool::giveBack(old);
  EXPECT_EQ(events.replace(1, &pooled), nullptr);
}

TEST_F(EventPoolTest, PointerSignalsWhatItNames) {
  KXCmnEvent single;
  single.create();
  KXCmnEventArray array;
  array.create();
  array.create();
  array.create();

  KXCmnEventPointer toSingle(&single);
  EXPECT_TRUE(toSingle.isValid());
  EXPECT_TRUE(toSingle.signal());
  EXPECT_TRUE(toSingle.waitFor(0));
  EXPECT_FALSE(toSingle.waitFor(0)) << "auto-reset: consumed by the first wait";

  KXCmnEventPointer toEntry(&array, 2);
  EXPECT_TRUE(toEntry.signal());
  EXPECT_TRUE(isSignalled(array.getHandle(2)));
  EXPECT_FALSE(isSignalled(array.getHandle(0)));

  // In order: names nothing, index 5 in an array of three, the largest DWORD as index, and a null
  // event.
  const KXCmnEventPointer invalid[] = {
      KXCmnEventPointer(),
      KXCmnEventPointer(&array, 5),
      KXCmnEventPointer(&array, static_cast<DWORD>(-1)),
      KXCmnEventPointer(static_cast<KXCmnEvent*>(nullptr)),
  };
  for (const KXCmnEventPointer& pointer : invalid) {
    EXPECT_FALSE(pointer.isValid());
    EXPECT_FALSE(pointer.signal());
    EXPECT_FALSE(pointer.waitFor(0));
  }
}

TEST_F(EventPoolTest, PointerWaitEndsWhenSignalledFromAnotherThread) {
  KXCmnEvent event;
  event.create();
  KXCmnEventPointer pointer(&event);
  // The captured copy names the same event. Either order of signal and wait passes, because the
  // event stays signalled until a wait consumes it.
  std::thread signaller([pointer] { pointer.signal(); });
  EXPECT_TRUE(pointer.waitFor(10000));
  signaller.join();
  EXPECT_FALSE(pointer.waitFor(50));
}

TEST_F(EventPoolTest, ConcurrentTakeAndGiveBackLoseNoEvent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::thread threads[kThreads];
  for (std::thread& thread : threads) {
    thread = std::thread([] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE event = KXCmnEventPool::take();
        ASSERT_NE(event, nullptr);
        // A fatal assertion returns from the lambda only, so it ends this thread's rounds and not
        // the test.
        ASSERT_FALSE(isSignalled(event));
        SetEvent(event);
        KXCmnEventPool::giveBack(event);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(KXCmnEventPool::getCount(), 1u);
  // A thread holds at most one event at a time, so four threads never need more than four.
  EXPECT_LE(KXCmnEventPool::getCount(), static_cast<DWORD>(kThreads));
}

}  // namespace
