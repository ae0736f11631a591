// The runtime's recursive mutex and its scope lock.
//
// Built on a standard mutex and condition variable with an owner thread id and
// a recursion count. An interlocked counter with an auto-reset event, the
// cheaper classic form, lets a timed-out waiter leave a wake-up behind for
// nobody, after which two threads own the mutex at once; here a timed lock
// either becomes the owner under the guard or leaves nothing behind.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/win.h"

class KXCmnMutex {
 public:
  KXCmnMutex() = default;
  KXCmnMutex(const KXCmnMutex&) = delete;
  KXCmnMutex& operator=(const KXCmnMutex&) = delete;

  // ms: INFINITE waits for ever, 0 only tries. The owner locks again at once
  // (and must unlock as often). FALSE on time-out.
  BOOL lock(DWORD ms = INFINITE);
  // FALSE, changing nothing, when the calling thread does not own the mutex.
  BOOL unlock();

  // The holder's thread id (0 when free) and its recursion count.
  DWORD getOwner();
  LONG getRecursion();

 private:
  std::mutex m_guard;
  std::condition_variable m_freed;
  DWORD m_owner = 0;
  LONG m_recursion = 0;
  LONG m_waiters = 0;
};

// Locks a mutex (when given) with an infinite wait for the scope.
class KXCmnMutexLock {
 public:
  explicit KXCmnMutexLock(KXCmnMutex* mutex) : m_mutex(mutex) {
    if (m_mutex) m_mutex->lock(INFINITE);
  }
  ~KXCmnMutexLock() {
    if (m_mutex) m_mutex->unlock();
  }
  KXCmnMutexLock(const KXCmnMutexLock&) = delete;
  KXCmnMutexLock& operator=(const KXCmnMutexLock&) = delete;

 private:
  KXCmnMutex* m_mutex;
};
