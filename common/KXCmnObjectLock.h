// Locks for objects that carry none of their own: a fixed array of 2048 lock
// slots chosen by the object's id, and a map of dedicated locks for ids whose
// slot another object holds, so that two objects never share a lock. Getting
// and giving back only count uses; the caller locks and unlocks the lock.
#pragma once

#include "common/KXCmnMutex.h"
#include "common/KXCmnObject.h"
#include "platform/win.h"

// The owner key of a free slot.
constexpr DWORD KXCMN_OBJECTLOCK_FREE = 0xABCD7531;

// One lock of the pool. Its reference count is its use count: 1 is the pool's
// own reference, every use adds one.
class KXCmnSyncCounter : public KXCmnObject {
 public:
  explicit KXCmnSyncCounter(DWORD ownerKey);
  ~KXCmnSyncCounter() override = default;

  KXCmnMutex* getLock() { return &m_lock; }
  DWORD getOwnerKey() const { return m_ownerKey; }
  void setOwnerKey(DWORD key) { m_ownerKey = key; }
  // Serialises getting and giving back on this entry.
  KXCmnMutex& getGuard() { return m_guard; }

 private:
  KXCmnMutex m_lock;
  DWORD m_ownerKey;
  KXCmnMutex m_guard;
};

class KXCmnObjectLock {
 public:
  // The process-wide pool, made and ended by the runtime's start and stop.
  // Destruction checks the counts and traces what is still in use.
  static BOOL create();
  static void destroy();
  static BOOL exists();

  // Null while there is no pool: callers then run without the lock. Throws
  // KXCmnException 1 when a dedicated lock cannot be made.
  static KXCmnMutex* getElementLock(KXCmnObject* element);
  static KXCmnMutex* getObjectLock(DWORD key);
  // Gives one use back; no effect without pool or for a lock that is not the
  // key's.
  static void releaseElementLock(KXCmnObject* element, KXCmnMutex* lock);
  static void releaseObjectLock(DWORD key, KXCmnMutex* lock);

  // The state of the pool, for diagnostics: the slot of a key, its owner key
  // and use count, and the counters of the pool (all 0 without pool).
  static DWORD getSlot(DWORD key) { return key & kSlotMask; }
  static DWORD getSlotOwner(DWORD slot);
  static LONG getSlotUses(DWORD slot);
  static LONG getArrayInUseCount();
  static LONG getCreatedCount();
  static LONG getDestroyedCount();
  static DWORD getDedicatedCount();

  static constexpr DWORD kSlotCount = 2048;
  static constexpr DWORD kSlotMask = kSlotCount - 1;
};

// Takes an object's lock from the pool and holds it locked for the scope; at
// scope end it unlocks it and gives it back.
class KXCmnObjectLockGuard {
 public:
  explicit KXCmnObjectLockGuard(KXCmnObject* element);
  explicit KXCmnObjectLockGuard(DWORD key);
  ~KXCmnObjectLockGuard();
  KXCmnObjectLockGuard(const KXCmnObjectLockGuard&) = delete;
  KXCmnObjectLockGuard& operator=(const KXCmnObjectLockGuard&) = delete;

  // Unlocks early (and locks again) without giving the lock back.
  void unlock();
  void lock();

 private:
  KXCmnMutex* m_lock;
  KXCmnObject* m_element;
  DWORD m_key;
  bool m_locked = false;
};
