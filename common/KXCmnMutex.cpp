/*
 * Ownership is a thread id, a recursion count and a count of sleepers, all read and written under
 * a guard that is let go before a method returns. A thread takes the mutex by finding the owner 0;
 * the last matching unlock restores that 0 and wakes one sleeper.
 */
#include "common/KXCmnMutex.h"

#include <chrono>

BOOL KXCmnMutex::lock(DWORD ms) {
  const DWORD self = GetCurrentThreadId();
  std::unique_lock<std::mutex> guard(m_guard);
  if (m_owner == self) {
    ++m_recursion;
    return TRUE;
  }
  if (m_owner != 0) {
    if (ms == 0) return FALSE;
    auto isFree = [this] { return m_owner == 0; };
    // Counted under the guard, so unlock misses no sleeper.
    ++m_waiters;
    bool freed = true;
    if (ms == INFINITE)
      m_freed.wait(guard, isFree);
    else
      freed = m_freed.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), isFree);
    --m_waiters;
    if (!freed) return FALSE;
  }
  m_owner = self;
  m_recursion = 1;
  return TRUE;
}

BOOL KXCmnMutex::unlock() {
  std::lock_guard<std::mutex> guard(m_guard);
  if (m_owner == 0 || m_owner != GetCurrentThreadId()) return FALSE;
  if (--m_recursion > 0) return TRUE;
  m_owner = 0;
  // Under the guard, so that a woken waiter cannot free the mutex before the
  // notification has left it.
  if (m_waiters > 0) m_freed.notify_one();
  return TRUE;
}

DWORD KXCmnMutex::getOwner() {
  std::lock_guard<std::mutex> guard(m_guard);
  return m_owner;
}

LONG KXCmnMutex::getRecursion() {
  std::lock_guard<std::mutex> guard(m_guard);
  return m_recursion;
}
