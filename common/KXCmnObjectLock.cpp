#include "common/KXCmnObjectLock.h"

#include <memory>
#include <new>
#include <shared_mutex>

#include "common/KXCmnException.h"
#include "common/KXCmnList.h"
#include "common/KXCmnTrace.h"

namespace {

constexpr const wchar_t* kTraceId = L"KXCmnObjectLock";
constexpr DWORD kTraceGroupLocks = 0x10;

struct Pool {
  KXCmnList dedicated;  // KXCmnSyncCounter objects under their key
  KXCmnSyncCounter* slots[KXCmnObjectLock::kSlotCount] = {};
  LONG volatile created = 0;
  LONG volatile destroyed = 0;
  LONG volatile arrayInUse = 0;
};

// Guards the pool's existence: getting and giving back share it, so that none
// of them meets a pool being destroyed.
std::shared_mutex g_poolGuard;
Pool* g_pool = nullptr;

void traceDedicated(const wchar_t* verb, DWORD key, KXCmnObject* element, LONG count) {
  KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, kTraceGroupLocks);
  if (!trace) return;
  const wchar_t* text = element ? trace->expand(L"%s 0x%lX | %s | (%ld)", verb, key, element->getObjTraceId(), count)
                                : trace->expand(L"%s 0x%lX | pV | (%ld)", verb, key, count);
  trace->write(KXCMN_TRACE_DEBUG, kTraceGroupLocks, kTraceId, text);
}

void traceWarning(const wchar_t* format, LONG a, LONG b = 0, LONG c = 0, LONG d = 0) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_WARNING, KXCMN_TRACE_GROUP_ALL))
    trace->write(KXCMN_TRACE_WARNING, KXCMN_TRACE_GROUP_ALL, kTraceId, trace->expand(format, a, b, c, d));
}

// Drops one use of a slot entry; the last one frees the slot. Called under
// the entry's guard.
void dropSlotUse(Pool& pool, KXCmnSyncCounter* slot) {
  if (slot->getRefCount() <= 1) return;
  if (slot->release() == 1) {
    slot->setOwnerKey(KXCMN_OBJECTLOCK_FREE);
    InterlockedDecrement(&pool.arrayInUse);
  }
}

// The dedicated lock of a key whose slot another key holds; the slot entry
// already carries this use.
KXCmnMutex* getDedicatedLock(Pool& pool, DWORD key, KXCmnObject* element) {
  KXCmnList& map = pool.dedicated;
  map.lock();
  KXCmnSyncCounter* entry = nullptr;
  try {
    // A found entry comes with a reference: this use.
    entry = static_cast<KXCmnSyncCounter*>(static_cast<KXCmnObject*>(map.find(KXCmnListKey(key))));
    if (!entry) {
      entry = new KXCmnSyncCounter(key);  // its first reference is this use
      try {
        if (!map.add(static_cast<KXCmnObject*>(entry), KXCmnListKey(key))) kxcmnThrowOutOfMemory();
      } catch (...) {
        entry->release();
        throw;
      }
      traceDedicated(L"created", key, element, InterlockedIncrement(&pool.created));
    }
  } catch (...) {
    map.unlock();
    throw;
  }
  map.unlock();
  return entry->getLock();
}

// TRUE when the lock was the key's dedicated lock and one use of it was given back.
bool releaseDedicatedLock(Pool& pool, DWORD key, KXCmnObject* element, KXCmnMutex* lock) {
  KXCmnList& map = pool.dedicated;
  map.lock();
  auto* entry = static_cast<KXCmnSyncCounter*>(static_cast<KXCmnObject*>(map.find(KXCmnListKey(key))));
  const bool matched = entry && entry->getLock() == lock;
  if (matched) {
    // The map's reference, the use given back and the one find just added.
    if (entry->getRefCount() <= 3) {
      map.removeKey(KXCmnListKey(key));
      traceDedicated(L"destroyed", key, element, InterlockedIncrement(&pool.destroyed));
    }
    entry->release();
  }
  if (entry) entry->release();
  map.unlock();
  return matched;
}

KXCmnMutex* getLock(DWORD key, KXCmnObject* element) {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool) return nullptr;
  Pool& pool = *g_pool;
  KXCmnSyncCounter* slot = pool.slots[KXCmnObjectLock::getSlot(key)];
  KXCmnMutex& guard = slot->getGuard();
  guard.lock(INFINITE);
  if (slot->getRefCount() == 1) {
    slot->setOwnerKey(key);
    slot->addRef();
    InterlockedIncrement(&pool.arrayInUse);
    guard.unlock();
    return slot->getLock();
  }
  if (slot->getOwnerKey() == key) {
    slot->addRef();
    guard.unlock();
    return slot->getLock();
  }
  // The slot stays busy while a clashing key uses the map, so its owner
  // cannot change under a key that holds a dedicated lock.
  slot->addRef();
  guard.unlock();
  try {
    return getDedicatedLock(pool, key, element);
  } catch (...) {
    guard.lock(INFINITE);
    dropSlotUse(pool, slot);
    guard.unlock();
    throw;
  }
}

void releaseLock(DWORD key, KXCmnObject* element, KXCmnMutex* lock) {
  if (!lock) return;
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool) return;
  Pool& pool = *g_pool;
  KXCmnSyncCounter* slot = pool.slots[KXCmnObjectLock::getSlot(key)];
  KXCmnMutex& guard = slot->getGuard();
  guard.lock(INFINITE);
  if (slot->getRefCount() <= 1) {
    guard.unlock();
    return;
  }
  if (slot->getOwnerKey() == key) {
    if (lock == slot->getLock()) dropSlotUse(pool, slot);
    guard.unlock();
    return;
  }
  guard.unlock();
  // A clash: the dedicated lock goes first. The slot cannot change owner
  // meanwhile, as this key's use keeps it busy; a lock that is not the key's
  // changes nothing.
  if (!releaseDedicatedLock(pool, key, element, lock)) return;
  guard.lock(INFINITE);
  dropSlotUse(pool, slot);
  guard.unlock();
}

void checkCounts(Pool& pool) {
  LONG busySlots = 0;
  for (KXCmnSyncCounter* slot : pool.slots)
    if (slot->getRefCount() > 1) ++busySlots;
  if (busySlots != pool.arrayInUse)
    traceWarning(L"KXCmnObjectLock invalid counts! array use %ld != sync with ref counts %ld", pool.arrayInUse,
                 busySlots);
  const auto inMap = static_cast<LONG>(pool.dedicated.getCount());
  if (inMap + pool.destroyed != pool.created)
    traceWarning(L"KXCmnObjectLock invalid counts! created %ld != %ld ( destroyed %ld + in use %ld )", pool.created,
                 inMap + pool.destroyed, pool.destroyed, inMap);
}

// Drops an entry to its last reference.
void dropToLastUse(KXCmnSyncCounter* entry) {
  while (entry->getRefCount() > 1) entry->release();
}

void destroyPool(Pool& pool) {
  checkCounts(pool);
  for (KXCmnSyncCounter*& slot : pool.slots) {
    if (!slot) continue;
    if (slot->getRefCount() > 1) {
      traceWarning(L"object in array 0x%lX ", static_cast<LONG>(slot->getOwnerKey()));
      dropToLastUse(slot);
    }
    slot->release();
    slot = nullptr;
  }
  KXCmnList& map = pool.dedicated;
  map.lock();
  DWORD key = 0;
  for (KXCmnListPosition at = map.getStartPosition(); at;) {
    auto* entry = static_cast<KXCmnSyncCounter*>(static_cast<KXCmnObject*>(map.getNext(at, &key)));
    traceWarning(L"object in list 0x%lX ", static_cast<LONG>(key));
    // The map's own reference stays for the map to drop.
    while (entry->getRefCount() > 1) entry->release();
  }
  map.unlock();
  map.destroy();
}

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnSyncCounter

KXCmnSyncCounter::KXCmnSyncCounter(DWORD ownerKey) : KXCmnObject(KXCMN_OBJTYPE_OTHER), m_ownerKey(ownerKey) {}

// ---------------------------------------------------------------------------
// KXCmnObjectLock

BOOL KXCmnObjectLock::create() {
  std::unique_lock<std::shared_mutex> existence(g_poolGuard);
  if (g_pool) return TRUE;
  auto pool = std::make_unique<Pool>();
  KXCmnListConfig config;
  config.config = 0x2324;  // map of objects under a stored DWORD key, own mutex, pooled nodes
  config.bucketCount = 499;
  if (!pool->dedicated.create(&config)) return FALSE;
  DWORD built = 0;
  try {
    for (; built < kSlotCount; ++built) pool->slots[built] = new KXCmnSyncCounter(KXCMN_OBJECTLOCK_FREE);
  } catch (const std::bad_alloc&) {
    for (DWORD i = 0; i < built; ++i) pool->slots[i]->release();
    return FALSE;
  }
  g_pool = pool.release();
  return TRUE;
}

void KXCmnObjectLock::destroy() {
  std::unique_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool) return;
  destroyPool(*g_pool);
  delete g_pool;
  g_pool = nullptr;
}

BOOL KXCmnObjectLock::exists() {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  return g_pool ? TRUE : FALSE;
}

KXCmnMutex* KXCmnObjectLock::getElementLock(KXCmnObject* element) {
  return element ? getLock(element->getObjectId(), element) : nullptr;
}

KXCmnMutex* KXCmnObjectLock::getObjectLock(DWORD key) { return getLock(key, nullptr); }

void KXCmnObjectLock::releaseElementLock(KXCmnObject* element, KXCmnMutex* lock) {
  if (element) releaseLock(element->getObjectId(), element, lock);
}

void KXCmnObjectLock::releaseObjectLock(DWORD key, KXCmnMutex* lock) { releaseLock(key, nullptr, lock); }

DWORD KXCmnObjectLock::getSlotOwner(DWORD slot) {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool || slot >= kSlotCount) return 0;
  KXCmnSyncCounter* entry = g_pool->slots[slot];
  KXCmnMutexLock guard(&entry->getGuard());
  return entry->getOwnerKey();
}

LONG KXCmnObjectLock::getSlotUses(DWORD slot) {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool || slot >= kSlotCount) return 0;
  return g_pool->slots[slot]->getRefCount() - 1;
}

LONG KXCmnObjectLock::getArrayInUseCount() {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  return g_pool ? g_pool->arrayInUse : 0;
}

LONG KXCmnObjectLock::getCreatedCount() {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  return g_pool ? g_pool->created : 0;
}

LONG KXCmnObjectLock::getDestroyedCount() {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  return g_pool ? g_pool->destroyed : 0;
}

DWORD KXCmnObjectLock::getDedicatedCount() {
  std::shared_lock<std::shared_mutex> existence(g_poolGuard);
  if (!g_pool) return 0;
  KXCmnList& map = g_pool->dedicated;
  map.lock();
  const DWORD count = map.getCount();
  map.unlock();
  return count;
}

// ---------------------------------------------------------------------------
// KXCmnObjectLockGuard

KXCmnObjectLockGuard::KXCmnObjectLockGuard(KXCmnObject* element)
    : m_lock(KXCmnObjectLock::getElementLock(element)), m_element(element), m_key(element ? element->getObjectId() : 0) {
  lock();
}

KXCmnObjectLockGuard::KXCmnObjectLockGuard(DWORD key)
    : m_lock(KXCmnObjectLock::getObjectLock(key)), m_element(nullptr), m_key(key) {
  lock();
}

KXCmnObjectLockGuard::~KXCmnObjectLockGuard() {
  unlock();
  if (!m_lock) return;
  if (m_element)
    KXCmnObjectLock::releaseElementLock(m_element, m_lock);
  else
    KXCmnObjectLock::releaseObjectLock(m_key, m_lock);
}

void KXCmnObjectLockGuard::unlock() {
  if (m_lock && m_locked) m_lock->unlock();
  m_locked = false;
}

void KXCmnObjectLockGuard::lock() {
  if (m_lock && !m_locked) m_lock->lock(INFINITE);
  m_locked = m_lock != nullptr;
}
