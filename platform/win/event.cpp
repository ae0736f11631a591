/*
 * Implements manual-reset and auto-reset events on top of the shared waitable objects and the
 * handle table. Setting an event changes its state and wakes waiters under the common wait mutex.
 * Named events are also found through a process-wide map, so creating a name twice yields handles
 * to one object.
 */
#include <map>
#include <memory>
#include <string>

#include "platform/win/sync.h"
#include "platform/win/waitable.h"

namespace kxwin {
namespace {

class EventObject : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

  bool isSignalled() const override { return signalled_; }
  // Only an auto-reset event falls back once a wait is satisfied. Takes no lock itself, so the
  // caller must hold waitMutex().
  void consume() override {
    if (!manualReset_) signalled_ = false;
  }

  void set() {
    std::lock_guard lock(waitMutex());
    signalled_ = true;
    wakeWaiters();
  }
  void reset() {
    std::lock_guard lock(waitMutex());
    signalled_ = false;
  }

 private:
  const bool manualReset_;
  bool signalled_;  // guarded by waitMutex()
};

// The weak pointers let a named event die with its last owner.
struct NamedEvents {
  std::mutex mutex;
  // Entries of events that have died stay until the name is used again.
  std::map<std::wstring, std::weak_ptr<EventObject>> byName;
};

NamedEvents& namedEvents() {
  static NamedEvents* instance = new NamedEvents;
  return *instance;
}

std::shared_ptr<EventObject> lookupEvent(HANDLE handle) { return lookupHandleAs<EventObject>(handle); }

}  // namespace
}  // namespace kxwin

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  using namespace kxwin;
  if (!lpName || !*lpName)
    return registerHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));

  auto& names = namedEvents();
  std::shared_ptr<EventObject> event;
  bool existed = false;
  {
    std::lock_guard lock(names.mutex);
    auto& entry = names.byName[lpName];
    // Null both for a new name and for an event that has died; either way a new one takes the
    // entry. A live event ignores the caller's reset mode and initial state.
    event = entry.lock();
    existed = event != nullptr;
    if (!existed) {
      event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
      entry = event;
    }
  }
  HANDLE handle = registerHandle(event);
  // Set after registerHandle, so that nothing done there can overwrite the result.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = kxwin::lookupEvent(hEvent);
  if (!event) return FALSE;
  event->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = kxwin::lookupEvent(hEvent);
  if (!event) return FALSE;
  event->reset();
  return TRUE;
}
