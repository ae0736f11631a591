// Events of the runtime: a single event, a set of events waited for together,
// the by-value reference that names the event to signal when an operation
// completes, and the process-wide pool that recycles unnamed auto-reset
// events, since mutexes, tasks and calls come and go all the time.
#pragma once

#include <vector>

#include "platform/win.h"

class KXCmnEvent {
 public:
  KXCmnEvent() = default;
  ~KXCmnEvent() { close(); }
  KXCmnEvent(const KXCmnEvent&) = delete;
  KXCmnEvent& operator=(const KXCmnEvent&) = delete;

  // An unnamed auto-reset event comes from the pool (signalled at once when
  // initialState asks for it), any other from CreateEventW. An event already
  // held is closed first. TRUE when a handle was obtained.
  BOOL create(BOOL manualReset = FALSE, BOOL initialState = FALSE, const wchar_t* name = nullptr);
  // A pooled handle goes back to the pool, another is closed.
  void close();

  HANDLE getHandle() const { return m_handle; }
  BOOL isPooled() const { return (m_flags & kPooled) ? TRUE : FALSE; }

 private:
  static constexpr DWORD kPooled = 1;

  HANDLE m_handle = nullptr;
  DWORD m_flags = 0;
};

class KXCmnEventArray {
 public:
  KXCmnEventArray() = default;
  ~KXCmnEventArray();
  KXCmnEventArray(const KXCmnEventArray&) = delete;
  KXCmnEventArray& operator=(const KXCmnEventArray&) = delete;

  // Appends an event by the rule of KXCmnEvent::create; its index, or -1.
  LONG create(BOOL manualReset = FALSE, BOOL initialState = FALSE, const wchar_t* name = nullptr);

  DWORD getCount() const { return static_cast<DWORD>(m_handles.size()); }
  // Null for an index at or behind the count.
  HANDLE getHandle(DWORD index) const { return index < m_handles.size() ? m_handles[index] : nullptr; }
  // For WaitForMultipleObjects over the whole set.
  const HANDLE* getHandles() const { return m_handles.data(); }

  // Takes the event out of the set without closing it and puts a new,
  // non-signalled one of the same kind in its place (a pooled one when the
  // old was pooled). The
  // caller owns the handle it got: give a pooled one back to the pool, close
  // another. Null when the index is out of range or no new event was made.
  HANDLE replace(DWORD index, BOOL* pooled);

 private:
  static constexpr BYTE kPooledFlag = 1;
  static constexpr BYTE kManualResetFlag = 2;

  std::vector<HANDLE> m_handles;
  // Bit 0: the handle came from the pool; bit 1: manual reset.
  std::vector<BYTE> m_pooled;
};

// Names one event, of a KXCmnEvent or one entry of a KXCmnEventArray; copied
// by value into requests. It does not own the event.
class KXCmnEventPointer {
 public:
  KXCmnEventPointer() = default;
  explicit KXCmnEventPointer(KXCmnEvent* event) : m_event(event) {}
  // An index of -1 gives a pointer to nothing.
  KXCmnEventPointer(KXCmnEventArray* array, DWORD index)
      : m_index(index), m_array(index == kSingle ? nullptr : array) {}

  // SetEvent on the named event; FALSE when it names nothing or the index is
  // not below the array's count.
  BOOL signal() const;
  // TRUE only when the wait ends signalled.
  BOOL waitFor(DWORD ms) const;
  // TRUE when the named event exists.
  BOOL isValid() const { return getHandle() != nullptr; }
  HANDLE getHandle() const;

 private:
  static constexpr DWORD kSingle = 0xFFFFFFFF;

  DWORD m_index = kSingle;
  KXCmnEvent* m_event = nullptr;
  KXCmnEventArray* m_array = nullptr;
};

// The process-wide pool of unnamed auto-reset events, made and ended by the
// runtime's start and stop. Taking and giving back work without the pool too:
// an event is then made and closed each time.
class KXCmnEventPool {
 public:
  static BOOL create();
  static void destroy();
  static BOOL exists();

  // A non-signalled auto-reset event: a pooled one, or a new one when the
  // pool is empty or absent. Null only when no event can be made.
  static HANDLE take();
  // Resets the event and pools it; without a pool it is closed.
  static void giveBack(HANDLE event);
  // Events now waiting in the pool.
  static DWORD getCount();
};
