// The common base of every object a wait can name (events and threads), and
// the one lock under which all of their states change. One lock keeps waits
// on several objects simple and atomic: a waiter sees, and takes, the state of
// all its objects at one instant.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/win/handle.h"

namespace kxwin {

struct Waiter;

std::mutex& waitMutex();

class WaitableObject : public HandleObject {
 public:
  // Both are called with waitMutex() held.
  virtual bool isSignalled() const = 0;
  // A satisfied wait takes the object: an auto-reset event is cleared here.
  virtual void consume() {}

 protected:
  // Called with waitMutex() held after the object became signalled: hands the
  // signal to the waiters that were already waiting, oldest first, before any
  // later wait can see it.
  void wakeWaiters();

 private:
  friend struct WaitRegistration;
  friend std::size_t waiterCount(HANDLE handle);
  std::vector<Waiter*> waiters_;
};

// The number of waits now blocked on the object a handle names (0 for an
// unknown handle). Tests use it to know that a thread has begun to wait.
std::size_t waiterCount(HANDLE handle);

}  // namespace kxwin
