/*
 * Implements blocking waits on one or several handles. A wait first tries to take its objects at
 * once; failing that, it puts a Waiter on the list of each object and sleeps. The thread that
 * signals an object then runs the same test on behalf of the sleepers, stores the result in the
 * Waiter and wakes it. The lists and the Waiter state change under waitMutex(), so a signal cannot
 * slip in between the first try and the registration.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "platform/win/sync.h"
#include "platform/win/waitable.h"

namespace kxwin {

// One blocked call. It lives on the stack of waitForObjects, so no object's list may still point
// to it when that function returns.
struct Waiter {
  std::vector<WaitableObject*> objects;
  bool waitAll = false;
  // Set by trySatisfy once the objects are taken. The sleeping thread tests it, so a spurious
  // wake-up does not end the wait.
  bool done = false;
  DWORD result = WAIT_TIMEOUT;
  std::condition_variable wake;
};

std::mutex& waitMutex() {
  static std::mutex* instance = new std::mutex;  // outlives threads still running at exit
  return *instance;
}

namespace {

// With waitMutex() held: takes the objects when the wait can be satisfied now.
bool trySatisfy(Waiter& waiter) {
  auto& objects = waiter.objects;
  if (waiter.waitAll) {
    if (!std::all_of(objects.begin(), objects.end(), [](auto* o) { return o->isSignalled(); }))
      return false;
    // Runs only after the whole set tested as signalled, so a wait for all never takes some
    // objects and then goes on waiting.
    for (auto* o : objects) o->consume();
    waiter.result = WAIT_OBJECT_0;
  } else {
    auto it = std::find_if(objects.begin(), objects.end(), [](auto* o) { return o->isSignalled(); });
    if (it == objects.end()) return false;
    (*it)->consume();
    // The lowest signalled index wins and only that object is consumed: with the second and third
    // of three signalled, the result is WAIT_OBJECT_0 + 1.
    waiter.result = WAIT_OBJECT_0 + static_cast<DWORD>(it - objects.begin());
  }
  waiter.done = true;
  return true;
}

}  // namespace

struct WaitRegistration {
  static void attach(Waiter& waiter) {
    for (auto* o : waiter.objects) o->waiters_.push_back(&waiter);
  }
  static void detach(Waiter& waiter) {
    // Removes every occurrence, since a wait for one object may name the same object twice and is
    // then listed twice.
    for (auto* o : waiter.objects) std::erase(o->waiters_, &waiter);
  }
  static Waiter* firstSatisfiable(WaitableObject& object) {
    for (auto* w : object.waiters_)
      if (trySatisfy(*w)) return w;
    return nullptr;
  }
};

void WaitableObject::wakeWaiters() {
  // Tested again after each release: an object that consume() resets lets one waiter go, while one
  // that stays signalled releases each waiter it can satisfy. The waiter is detached first, or the
  // next round would find it again. Notifying under the lock keeps the Waiter alive, because its
  // thread cannot return before the lock is free.
  while (isSignalled()) {
    Waiter* waiter = WaitRegistration::firstSatisfiable(*this);
    if (!waiter) break;
    WaitRegistration::detach(*waiter);
    waiter->wake.notify_one();
  }
}

std::size_t waiterCount(HANDLE handle) {
  auto object = lookupHandleAs<WaitableObject>(handle);
  if (!object) return 0;
  std::lock_guard lock(waitMutex());
  return object->waiters_.size();
}

namespace {

DWORD waitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references keep every object alive while this wait is registered with
  // it, even when its handle is closed meanwhile.
  std::vector<std::shared_ptr<WaitableObject>> held;
  held.reserve(count);
  Waiter waiter;
  waiter.waitAll = waitAll;
  for (DWORD i = 0; i < count; ++i) {
    auto object = lookupHandleAs<WaitableObject>(handles[i]);
    if (!object) return WAIT_FAILED;  // ERROR_INVALID_HANDLE is set
    if (waitAll && std::find(waiter.objects.begin(), waiter.objects.end(), object.get()) !=
                       waiter.objects.end()) {
      // Windows refuses one object named twice in a wait for all.
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    waiter.objects.push_back(object.get());
    held.push_back(std::move(object));
  }

  // Declared last and so released first on return, before the references in held are dropped.
  std::unique_lock lock(waitMutex());
  if (trySatisfy(waiter)) return waiter.result;
  // A poll with zero timeout ends here and never registers.
  if (milliseconds == 0) return WAIT_TIMEOUT;
  WaitRegistration::attach(waiter);
  auto isDone = [&] { return waiter.done; };
  if (milliseconds == INFINITE) {
    waiter.wake.wait(lock, isDone);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!waiter.wake.wait_until(lock, deadline, isDone)) {
      // After a successful wait the signalling thread has already detached the waiter; on a
      // timeout it must happen here, before the stack frame goes.
      WaitRegistration::detach(waiter);
      return WAIT_TIMEOUT;
    }
  }
  return waiter.result;
}

}  // namespace
}  // namespace kxwin

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return kxwin::waitForObjects(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return kxwin::waitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}
