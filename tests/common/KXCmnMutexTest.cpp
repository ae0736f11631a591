/*
 * Checks who may lock and unlock a KXCmnMutex, how timeouts behave, and that exclusion survives
 * heavy use. The owning thread can lock again without waiting, so the tests learn whether the
 * mutex is held by trying it from another thread through onOtherThread(). Each successful lock
 * needs its own unlock on the same thread.
 */
#include "common/KXCmnMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the function on another thread and gives its result.
template <class F>
auto onOtherThread(F function) {
  decltype(function()) result{};
  // The join ends the thread before the result is read, so no further synchronisation is needed
  // and the function may capture the caller's locals by reference.
  std::thread([&] { result = function(); }).join();
  return result;
}

TEST(MutexTest, LockZeroOnMutexHeldElsewhereFailsAtOnce) {
  KXCmnMutex mutex;
  ASSERT_TRUE(mutex.lock(INFINITE));
  EXPECT_FALSE(onOtherThread([&] { return mutex.lock(0); }));
  EXPECT_FALSE(onOtherThread([&] { return mutex.lock(50); }));
  EXPECT_TRUE(mutex.unlock());
  // Lock and unlock run on the same thread because a non-owner's unlock is refused; && skips the
  // unlock if the lock failed.
  EXPECT_TRUE(onOtherThread([&] { return mutex.lock(0) && mutex.unlock(); }));
}

TEST(MutexTest, OwnerLocksRecursivelyAndUnlocksAsOften) {
  KXCmnMutex mutex;
  ASSERT_TRUE(mutex.lock(INFINITE));
  ASSERT_TRUE(mutex.lock(0));
  // The timeout makes no difference to the owner: all three locks succeed and count equally, so
  // after two unlocks one is left.
  ASSERT_TRUE(mutex.lock(10));
  EXPECT_TRUE(mutex.unlock());
  EXPECT_TRUE(mutex.unlock());
  EXPECT_FALSE(onOtherThread([&] { return mutex.lock(0); })) << "still held once";
  EXPECT_TRUE(mutex.unlock());
  EXPECT_FALSE(mutex.unlock()) << "no longer the owner";
  EXPECT_TRUE(onOtherThread([&] { return mutex.lock(0) && mutex.unlock(); }));
}

TEST(MutexTest, UnlockByNonOwnerIsRefusedAndChangesNothing) {
  KXCmnMutex mutex;
  EXPECT_FALSE(mutex.unlock()) << "a free mutex has no owner";
  ASSERT_TRUE(mutex.lock(INFINITE));
  EXPECT_FALSE(onOtherThread([&] { return mutex.unlock(); }));
  EXPECT_FALSE(onOtherThread([&] { return mutex.lock(0); })) << "the owner still holds it";
  EXPECT_TRUE(mutex.unlock());
  EXPECT_FALSE(onOtherThread([&] { return mutex.unlock(); }));
}

TEST(MutexTest, TimedLockGetsTheMutexWhenItIsFreedDuringTheWait) {
  KXCmnMutex mutex;
  ASSERT_TRUE(mutex.lock(INFINITE));
  std::atomic<bool> waiting{false};
  BOOL got = FALSE;
  std::thread waiter([&] {
    // Set just before the lock call; the Sleep(20) below then gives this thread time to enter its
    // wait.
    waiting = true;
    got = mutex.lock(10000);
    if (got) mutex.unlock();
  });
  while (!waiting) std::this_thread::yield();
  Sleep(20);
  EXPECT_TRUE(mutex.unlock());
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(MutexTest, ScopeLockHoldsForItsScope) {
  KXCmnMutex mutex;
  {
    KXCmnMutexLock lock(&mutex);
    EXPECT_FALSE(onOtherThread([&] { return mutex.lock(0); }));
  }
  EXPECT_TRUE(onOtherThread([&] { return mutex.lock(0) && mutex.unlock(); }));
  // A scope lock without a mutex must be harmless in both constructor and destructor.
  KXCmnMutexLock none(nullptr);
}

// 8 threads, 100,000 increments each; a small share of the locks are timed
// attempts (which may time out and are then retried), some are recursive.
// The total must be exact and no two threads may ever be inside at once.
TEST(MutexTest, StressKeepsExclusionWithTimedAttempts) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100000;
  KXCmnMutex mutex;
  long total = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncrements; ++i) {
        // Adding t staggers the timed attempts, so the threads do not all make them in the same
        // round.
        const bool timed = (i + t) % 64 == 0;
        if (timed) {
          while (!mutex.lock(static_cast<DWORD>(i % 3))) ++timeouts;
        } else {
          mutex.lock(INFINITE);
        }
        const bool recursive = i % 97 == 0;
        // This thread already owns the mutex, so a zero timeout suffices. The extra unlock below
        // must pair with it, or the mutex would stay held.
        if (recursive) mutex.lock(0);
        // fetch_add returns the previous value; anything but 0 means another thread is inside.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // A plain long on purpose: broken exclusion can lose updates, and the total would miss
        // 800,000.
        ++total;
        inside.fetch_sub(1);
        if (recursive) mutex.unlock();
        mutex.unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(total, static_cast<long>(kThreads) * kIncrements);
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(mutex.unlock());
  EXPECT_TRUE(mutex.lock(0));
  EXPECT_TRUE(mutex.unlock());
}

}  // namespace
