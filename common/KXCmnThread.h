// The toolkit's thread object: a stop event, one system thread that runs a
// callback or the object's own run, stop with a time-out, and detach. Whatever
// the body throws is caught and traced, and the body starts again after a
// pause, so a thread of the toolkit never ends by an exception.
#pragma once

#include <memory>

#include "common/KXCmnEvent.h"
#include "common/KXCmnMutex.h"
#include "platform/win.h"

// The body as a callback. Its argument is pointer-sized, so that a caller can
// pass the object it serves.
using KXCmnThreadCallback = DWORD (*)(DWORD_PTR userData);

class KXCmnThread {
 public:
  KXCmnThread();
  KXCmnThread(const KXCmnThread&) = delete;
  KXCmnThread& operator=(const KXCmnThread&) = delete;

  // Unless detached, stops the thread waiting without time-out.
  virtual ~KXCmnThread();
  // Runs the callback with the user data, or run when the callback is null.
  // TRUE when a thread runs (also when one was already running).
  virtual BOOL start(KXCmnThreadCallback callback = nullptr, DWORD_PTR userData = 0);
  // Signals the stop event and waits up to ms for the thread's end; TRUE when
  // it ended by itself. A thread that does not end in time cannot be killed
  // here: it is traced, detached and left to end on its own (FALSE). Called
  // on the thread itself it signals and does not wait (FALSE). On a detached
  // thread it only signals (FALSE).
  virtual BOOL stop(DWORD ms = INFINITE);
  // Lets the thread run on without this object waiting for it.
  virtual BOOL detach();
  // The default body: waits for the stop event, returns 0.
  virtual DWORD run();

  // FALSE when not started or detached.
  BOOL setPriority(int priority);

  // Entry 0 is the stop event; derived classes append their own events.
  KXCmnEventArray& getEvents() { return m_events; }
  HANDLE getStopEvent() const { return m_events.getHandle(0); }
  BOOL isStarted() const { return m_started ? TRUE : FALSE; }
  BOOL isDetached() const { return m_detached ? TRUE : FALSE; }
  DWORD getThreadId() const { return m_threadId; }

 private:
  struct Run;
  static DWORD startRoutine(LPVOID parameter);
  // The running thread is no longer this object's: it may end when it likes,
  // must not start its body again, and keeps the stop event it was given.
  void abandonRun(bool keepStopEvent);
  void clearThread();

  KXCmnEventArray m_events;
  KXCmnMutex m_startLock;
  BYTE m_started = FALSE;
  BYTE m_detached = FALSE;
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  KXCmnThreadCallback m_callback = nullptr;
  DWORD_PTR m_userData = 0;
  // What the object shares with the system thread it started last; outlives
  // the object while that thread runs.
  std::shared_ptr<Run> m_run;
};
