/*
 * Hands out Win32 events and takes them back, recycling unnamed auto-reset ones through one
 * process-wide list. KXCmnEvent and KXCmnEventArray obtain handles through obtainEvent and release
 * them through disposeEvent, keeping a pooled flag with each handle so that it goes back the way
 * it came. The pool is optional: while none exists, take makes a new event and giveBack closes the
 * one it gets. KXCmnEventPointer owns nothing and looks its handle up on each call, so the event
 * or array it names must outlive it.
 */
#include "common/KXCmnEvent.h"

#include <memory>
#include <shared_mutex>

#include "common/KXCmnList.h"

namespace {

// Pooled events must be interchangeable, and neither the reset mode nor the name of an event can
// be changed after creation, so manual-reset and named ones stay out.
bool isPoolable(BOOL manualReset, const wchar_t* name) { return !manualReset && !name; }

HANDLE newAutoResetEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

// Guards the pool's existence; the pool's own list mutex guards its contents.
// Take and give back share it, so they never meet a pool being destroyed.
std::shared_mutex g_poolGuard;

struct EventPool {
  KXCmnList events;
};

EventPool* g_pool = nullptr;

// An event of the kind asked for, from the pool when it is an unnamed
// auto-reset one; `pooled` tells which.
HANDLE obtainEvent(BOOL manualReset, BOOL initialState, const wchar_t* name, bool& pooled) {
  pooled = isPoolable(manualReset, name);
  if (!pooled) return CreateEventW(nullptr, manualReset, initialState, name);
  HANDLE event = KXCmnEventPool::take();
  // The pool hands out non-signalled events, so a signalled start has to be applied afterwards.
  if (event && initialState) SetEvent(event);
  return event;
}

void disposeEvent(HANDLE event, bool pooled) {
  if (!event) return;
  if (pooled)
    KXCmnEventPool::giveBack(event);
  else
    CloseHandle(event);
}

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnEvent

BOOL KXCmnEvent::create(BOOL manualReset, BOOL initialState, const wchar_t* name) {
  close();
  bool pooled = false;
  m_handle = obtainEvent(manualReset, initialState, name, pooled);
  m_flags = m_handle && pooled ? kPooled : 0;
  return m_handle ? TRUE : FALSE;
}

// Clearing the handle and the flag lets close run again without releasing the handle twice; create
// and the destructor both call it unconditionally.
void KXCmnEvent::close() {
  disposeEvent(m_handle, (m_flags & kPooled) != 0);
  m_handle = nullptr;
  m_flags = 0;
}

// ---------------------------------------------------------------------------
// KXCmnEventArray

KXCmnEventArray::~KXCmnEventArray() {
  for (size_t i = 0; i < m_handles.size(); ++i) disposeEvent(m_handles[i], (m_pooled[i] & kPooledFlag) != 0);
}

LONG KXCmnEventArray::create(BOOL manualReset, BOOL initialState, const wchar_t* name) {
  bool pooled = false;
  HANDLE event = obtainEvent(manualReset, initialState, name, pooled);
  if (!event) return -1;
  try {
    m_handles.push_back(event);
    m_pooled.push_back(static_cast<BYTE>((pooled ? kPooledFlag : 0) | (manualReset ? kManualResetFlag : 0)));
  } catch (...) {
    // When the second push_back is the one that throws, the handle is already in the set. It is
    // taken out again so that both vectors keep the same length and share their indexes.
    if (m_handles.size() > m_pooled.size()) m_handles.pop_back();
    disposeEvent(event, pooled);
    return -1;
  }
  return static_cast<LONG>(m_handles.size() - 1);
}

HANDLE KXCmnEventArray::replace(DWORD index, BOOL* pooled) {
  if (index >= m_handles.size()) return nullptr;
  const bool wasPooled = (m_pooled[index] & kPooledFlag) != 0;
  const BOOL manualReset = (m_pooled[index] & kManualResetFlag) ? TRUE : FALSE;
  // A named event is replaced by an unnamed one: sharing the name would share
  // the event that is being replaced.
  HANDLE fresh = wasPooled ? KXCmnEventPool::take() : CreateEventW(nullptr, manualReset, FALSE, nullptr);
  // The old event stays in the set when no new one can be made, so the entry never becomes null.
  if (!fresh) return nullptr;
  HANDLE old = m_handles[index];
  // The flag byte is left as it is, because the new event has the same origin and reset mode as
  // the old one.
  m_handles[index] = fresh;
  if (pooled) *pooled = wasPooled ? TRUE : FALSE;
  return old;
}

// ---------------------------------------------------------------------------
// KXCmnEventPointer

HANDLE KXCmnEventPointer::getHandle() const {
  if (m_index == kSingle) return m_event ? m_event->getHandle() : nullptr;
  return m_array ? m_array->getHandle(m_index) : nullptr;
}

BOOL KXCmnEventPointer::signal() const {
  HANDLE event = getHandle();
  return event ? SetEvent(event) : FALSE;
}

BOOL KXCmnEventPointer::waitFor(DWORD ms) const {
  HANDLE event = getHandle();
  // A missing event, a timeout and a failed wait all give FALSE. A successful wait on an
  // auto-reset event also consumes its signal.
  return event && WaitForSingleObject(event, ms) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// KXCmnEventPool

BOOL KXCmnEventPool::create() {
  std::unique_lock<std::shared_mutex> guard(g_poolGuard);
  if (g_pool) return TRUE;
  auto pool = std::make_unique<EventPool>();
  KXCmnListConfig config;
  config.config = 0x4111;  // keyless list of plain values with its own mutex
  config.nodeBlockSize = 10;
  // On failure the unique_ptr frees the pool and g_pool stays null, so callers go on without a
  // pool.
  if (!pool->events.create(&config)) return FALSE;
  g_pool = pool.release();
  return TRUE;
}

void KXCmnEventPool::destroy() {
  std::unique_lock<std::shared_mutex> guard(g_poolGuard);
  if (!g_pool) return;
  KXCmnList& events = g_pool->events;
  events.lock();
  // Closes just the events waiting in the pool. Those taken out earlier stay valid for their
  // holders, and giveBack closes them if no pool exists by then.
  for (KXCmnListPosition at = events.getStartPosition(); at;) CloseHandle(events.getNext(at));
  events.removeAll();
  events.unlock();
  events.destroy();
  delete g_pool;
  g_pool = nullptr;
}

BOOL KXCmnEventPool::exists() {
  std::shared_lock<std::shared_mutex> guard(g_poolGuard);
  return g_pool ? TRUE : FALSE;
}

HANDLE KXCmnEventPool::take() {
  {
    // The shared lock lets several threads take and give back at once, while the list's mutex
    // orders their changes. It is released before a new event is made.
    std::shared_lock<std::shared_mutex> guard(g_poolGuard);
    if (g_pool && g_pool->events.isCreated()) {
      KXCmnList& events = g_pool->events;
      events.lock();
      HANDLE event = events.isEmpty() ? nullptr : events.pop();
      events.unlock();
      if (event) return event;
    }
  }
  return newAutoResetEvent();
}

void KXCmnEventPool::giveBack(HANDLE event) {
  if (!event) return;
  std::shared_lock<std::shared_mutex> guard(g_poolGuard);
  if (!g_pool || !g_pool->events.isCreated()) {
    CloseHandle(event);
    return;
  }
  // Reset before pooling, so that a taken event is never signalled at first.
  ResetEvent(event);
  KXCmnList& events = g_pool->events;
  events.lock();
  KXCmnListPosition added = nullptr;
  try {
    added = events.add(event);
  } catch (...) {
  }
  events.unlock();
  // The position is still null when add threw or refused the event; closing the handle here keeps
  // it from leaking.
  if (!added) CloseHandle(event);
}

// The count is a snapshot: other threads may change the pool as soon as the list is unlocked.
DWORD KXCmnEventPool::getCount() {
  std::shared_lock<std::shared_mutex> guard(g_poolGuard);
  if (!g_pool) return 0;
  KXCmnList& events = g_pool->events;
  events.lock();
  const DWORD count = events.getCount();
  events.unlock();
  return count;
}
