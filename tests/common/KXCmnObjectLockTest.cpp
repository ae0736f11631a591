/*
 * Checks the static lock pool that gives each key or object a mutex. A key maps to a slot; the
 * first key there owns the slot's lock, and a different key hitting the same slot gets a dedicated
 * lock that is created and destroyed on demand. Uses are counted, so each get needs a matching
 * release with the same key and lock before the slot comes free. The pool is process-wide state,
 * which the fixture creates before and destroys after each of its tests.
 */
#include "common/KXCmnObjectLock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/TraceCapture.h"

namespace {

constexpr DWORD kClash = KXCmnObjectLock::kSlotCount;  // keys this far apart share a slot

// Tries the lock from another thread without waiting.
bool lockableElsewhere(KXCmnMutex* lock) {
  bool locked = false;
  // A separate thread is needed because the holder could lock its own mutex again and would see it
  // as free.
  std::thread([&] {
    locked = lock->lock(0) != FALSE;
    if (locked) lock->unlock();
  }).join();
  return locked;
}

class ObjectLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KXCmnObjectLock::create()); }
  void TearDown() override { KXCmnObjectLock::destroy(); }
};

// Uses no fixture, so there is no pool. Requests give null, and release and guard must accept
// that, which lets code using objects run without the pool.
TEST(ObjectLockAbsentTest, NoPoolNoLock) {
  ASSERT_FALSE(KXCmnObjectLock::exists());
  KXCmnObject object(KXCMN_OBJTYPE_OTHER);
  EXPECT_EQ(KXCmnObjectLock::getElementLock(&object), nullptr);
  EXPECT_EQ(KXCmnObjectLock::getObjectLock(0x1234), nullptr);
  KXCmnObjectLock::releaseObjectLock(0x1234, nullptr);
  KXCmnObjectLockGuard guard(&object);  // runs without a lock
}

TEST_F(ObjectLockTest, SameKeySharesItsSlotLockUntilTheLastRelease) {
  const DWORD key = 0x00012345;
  const DWORD slot = KXCmnObjectLock::getSlot(key);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), KXCMN_OBJECTLOCK_FREE);

  KXCmnMutex* first = KXCmnObjectLock::getObjectLock(key);
  KXCmnMutex* second = KXCmnObjectLock::getObjectLock(key);
  ASSERT_NE(first, nullptr);
  // Asking twice for a key returns the same mutex and raises the slot's use count, so it takes two
  // releases to free the slot.
  EXPECT_EQ(first, second);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), key);
  EXPECT_EQ(KXCmnObjectLock::getSlotUses(slot), 2);
  EXPECT_EQ(KXCmnObjectLock::getArrayInUseCount(), 1);

  KXCmnObjectLock::releaseObjectLock(key, first);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), key);
  KXCmnObjectLock::releaseObjectLock(key, second);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), KXCMN_OBJECTLOCK_FREE);
  EXPECT_EQ(KXCmnObjectLock::getSlotUses(slot), 0);
  EXPECT_EQ(KXCmnObjectLock::getArrayInUseCount(), 0);
  // Sharing the slot's own lock creates no dedicated one.
  EXPECT_EQ(KXCmnObjectLock::getCreatedCount(), 0);

  // A release on a free slot changes nothing.
  KXCmnObjectLock::releaseObjectLock(key, first);
  EXPECT_EQ(KXCmnObjectLock::getSlotUses(slot), 0);
}

TEST_F(ObjectLockTest, ClashingObjectsGetDistinctLocksAndTheSlotComesFree) {
  TraceCapture trace(0, 0, 0, 0x10);
  // Fixes the next id so that the two objects land in one slot. The ids differ by kClash, which is
  // 0x800 as the traced id 0x100810 shows.
  kxcmn::setNextObjectId(0x00100010);
  KXCmnObject first(KXCMN_OBJTYPE_OTHER);
  kxcmn::setNextObjectId(0x00100010 + kClash);
  KXCmnObject second(KXCMN_OBJTYPE_OTHER);
  // Checked first because an id already in use would be skipped, and the two objects would then
  // not clash.
  ASSERT_EQ(first.getObjectId(), 0x00100010u);
  ASSERT_EQ(second.getObjectId(), 0x00100010u + kClash);
  const DWORD slot = KXCmnObjectLock::getSlot(first.getObjectId());
  ASSERT_EQ(slot, KXCmnObjectLock::getSlot(second.getObjectId()));

  KXCmnMutex* firstLock = KXCmnObjectLock::getElementLock(&first);
  KXCmnMutex* secondLock = KXCmnObjectLock::getElementLock(&second);
  ASSERT_NE(firstLock, nullptr);
  ASSERT_NE(secondLock, nullptr);
  EXPECT_NE(firstLock, secondLock);
  // This check also takes a second use of the dedicated lock, which is why second is released
  // twice below.
  EXPECT_EQ(KXCmnObjectLock::getElementLock(&second), secondLock) << "the clashing key keeps its dedicated lock";
  EXPECT_EQ(KXCmnObjectLock::getDedicatedCount(), 1u);
  EXPECT_EQ(KXCmnObjectLock::getCreatedCount(), 1);

  const std::wstring created = L"created 0x100810 | " + std::wstring(second.getObjTraceId()) + L" | (1)";
  EXPECT_EQ(trace.count(created, L"KXCmnObjectLock"), 1u);

  // Holding one lock does not hold the other.
  ASSERT_TRUE(firstLock->lock(0));
  EXPECT_FALSE(lockableElsewhere(firstLock));
  EXPECT_TRUE(lockableElsewhere(secondLock));
  firstLock->unlock();

  // The clashing key keeps the slot busy, so the first key's owner stays.
  KXCmnObjectLock::releaseElementLock(&first, firstLock);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), first.getObjectId());
  KXCmnObjectLock::releaseElementLock(&second, secondLock);
  EXPECT_EQ(KXCmnObjectLock::getDedicatedCount(), 1u) << "one use left";
  // The last use of the dedicated lock destroys it, and with no key left the slot loses its owner
  // too.
  KXCmnObjectLock::releaseElementLock(&second, secondLock);
  EXPECT_EQ(KXCmnObjectLock::getDedicatedCount(), 0u);
  EXPECT_EQ(KXCmnObjectLock::getDestroyedCount(), 1);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(slot), KXCMN_OBJECTLOCK_FREE);
  EXPECT_EQ(KXCmnObjectLock::getArrayInUseCount(), 0);
  const std::wstring destroyed = L"destroyed 0x100810 | " + std::wstring(second.getObjTraceId()) + L" | (1)";
  EXPECT_EQ(trace.count(destroyed, L"KXCmnObjectLock"), 1u);
}

// Keys passed as plain numbers have no object to supply a trace id, so the trace shows pV in its
// place. The clashing key is 0x5 + 0x800 = 0x805.
TEST_F(ObjectLockTest, PlainAddressesTraceAsPv) {
  TraceCapture trace(0, 0, 0, 0x10);
  KXCmnMutex* owner = KXCmnObjectLock::getObjectLock(0x5);
  KXCmnMutex* clash = KXCmnObjectLock::getObjectLock(0x5 + kClash);
  EXPECT_EQ(trace.count(L"created 0x805 | pV | (1)", L"KXCmnObjectLock"), 1u);
  KXCmnObjectLock::releaseObjectLock(0x5 + kClash, clash);
  EXPECT_EQ(trace.count(L"destroyed 0x805 | pV | (1)", L"KXCmnObjectLock"), 1u);
  KXCmnObjectLock::releaseObjectLock(0x5, owner);
}

TEST_F(ObjectLockTest, ReleaseWithAnotherKeysLockChangesNothing) {
  KXCmnMutex* owner = KXCmnObjectLock::getObjectLock(0x7);
  KXCmnMutex* clash = KXCmnObjectLock::getObjectLock(0x7 + kClash);
  // Key and lock must belong together. Both swapped releases are ignored, so neither key loses a
  // use that it still needs.
  KXCmnObjectLock::releaseObjectLock(0x7 + kClash, owner);
  KXCmnObjectLock::releaseObjectLock(0x7, clash);
  // The owner and the clashing key each count as one use of the slot, which is what keeps it busy
  // until both are released.
  EXPECT_EQ(KXCmnObjectLock::getSlotUses(0x7), 2);
  EXPECT_EQ(KXCmnObjectLock::getDedicatedCount(), 1u);
  KXCmnObjectLock::releaseObjectLock(0x7 + kClash, clash);
  KXCmnObjectLock::releaseObjectLock(0x7, owner);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(0x7), KXCMN_OBJECTLOCK_FREE);
}

TEST_F(ObjectLockTest, DestroyReportsLocksStillInUse) {
  TraceCapture trace(0, 0xFFFF000F, 0, 0);
  // Neither lock is released, so destroy() should report the slot's owner 0x21 as held in the
  // array and 0x21 + 0x800 = 0x821 as held in the list.
  KXCmnObjectLock::getObjectLock(0x21);
  KXCmnObjectLock::getObjectLock(0x21 + kClash);
  KXCmnObjectLock::destroy();
  EXPECT_EQ(trace.count(L"object in array 0x21 ", L"KXCmnObjectLock"), 1u);
  EXPECT_EQ(trace.count(L"object in list 0x821 ", L"KXCmnObjectLock"), 1u);
  for (const TraceLine& line : trace.lines()) {
    EXPECT_EQ(line.level, KXCMN_TRACE_WARNING);
    EXPECT_EQ(line.text.find(L"invalid counts"), std::wstring::npos) << "the counts agree";
  }
  // TearDown() calls destroy() once more after this, so it has to cope with a pool that is already
  // gone.
  EXPECT_FALSE(KXCmnObjectLock::exists());
}

TEST_F(ObjectLockTest, GuardHoldsTheLockForItsScope) {
  KXCmnObject object(KXCMN_OBJTYPE_OTHER);
  // Taken separately so that the test has a pointer to try from elsewhere, and so that the slot
  // stays in use after the guard has gone.
  KXCmnMutex* lock = KXCmnObjectLock::getElementLock(&object);
  {
    KXCmnObjectLockGuard guard(&object);
    EXPECT_FALSE(lockableElsewhere(lock));
    // The guard can give up its lock and take it again within the scope; its use of the slot is a
    // separate matter from holding the mutex.
    guard.unlock();
    EXPECT_TRUE(lockableElsewhere(lock));
    guard.lock();
    EXPECT_FALSE(lockableElsewhere(lock));
  }
  EXPECT_TRUE(lockableElsewhere(lock));
  KXCmnObjectLock::releaseElementLock(&object, lock);
  // Zero after the test's own release shows that the guard gave back its use as well as the mutex.
  EXPECT_EQ(KXCmnObjectLock::getSlotUses(KXCmnObjectLock::getSlot(object.getObjectId())), 0);
}

TEST_F(ObjectLockTest, ClashingKeysUnderContentionKeepExclusionAndCounts) {
  // Four keys in one slot, taken and given back by four threads each.
  const DWORD keys[] = {0x33, 0x33 + kClash, 0x33 + 2 * kClash, 0x33 + 3 * kClash};
  long counters[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const int k = t % 4;
      for (int i = 0; i < 2000; ++i) {
        // Each pass takes and returns a use, so dedicated locks can come and go while other
        // threads are asking for them.
        KXCmnObjectLockGuard guard(keys[k]);
        // Guarded only by the key's lock. If two threads with the same key ever got different
        // mutexes, increments could be lost and the counter miss 4 * 2000 = 8000.
        ++counters[k];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (long counter : counters) EXPECT_EQ(counter, 4 * 2000);
  EXPECT_EQ(KXCmnObjectLock::getSlotOwner(0x33), KXCMN_OBJECTLOCK_FREE);
  EXPECT_EQ(KXCmnObjectLock::getDedicatedCount(), 0u);
  // Each dedicated lock made during the run must also have been destroyed, however many there
  // were.
  EXPECT_EQ(KXCmnObjectLock::getCreatedCount(), KXCmnObjectLock::getDestroyedCount());
  EXPECT_EQ(KXCmnObjectLock::getArrayInUseCount(), 0);
}

}  // namespace
