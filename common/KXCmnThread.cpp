#include "common/KXCmnThread.h"

#include <mutex>
#include <new>

#include "common/KXCmnTrace.h"

namespace {

constexpr DWORD kTraceGroupSrv = 0x200;
constexpr DWORD kRestartPause = 100;

void traceThread(const wchar_t* format, DWORD a = 0, DWORD b = 0) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, kTraceGroupSrv))
    trace->write(KXCMN_TRACE_ERROR, kTraceGroupSrv, L"THREAD", trace->expand(format, a, b));
}

}  // namespace

// Shared by the object and the system thread it started, so that the thread
// never reaches into an object that has given it up or been destroyed.
struct KXCmnThread::Run {
  std::mutex gate;  // held by start until the handle is stored
  KXCmnThread* owner = nullptr;
  KXCmnThreadCallback callback = nullptr;
  DWORD_PTR userData = 0;
  bool ended = false;
  // The stop event of a thread that was given up while it still ran: it stays
  // with that thread (signalled) until the thread ends, so that a new run of
  // the object gets a clean stop event of its own.
  HANDLE keptStopEvent = nullptr;
  BOOL keptPooled = FALSE;

  ~Run() {
    if (!keptStopEvent) return;
    if (keptPooled)
      KXCmnEventPool::giveBack(keptStopEvent);
    else
      CloseHandle(keptStopEvent);
  }
};

KXCmnThread::KXCmnThread() { m_events.create(FALSE, FALSE, nullptr); }

KXCmnThread::~KXCmnThread() {
  if (!m_detached) stop(INFINITE);
  abandonRun(true);
}

BOOL KXCmnThread::start(KXCmnThreadCallback callback, DWORD_PTR userData) {
  KXCmnMutexLock startLock(&m_startLock);
  if (m_started) return TRUE;
  if (!getStopEvent()) return FALSE;
  std::shared_ptr<Run> run;
  std::shared_ptr<Run>* parameter = nullptr;
  try {
    run = std::make_shared<Run>();
    parameter = new std::shared_ptr<Run>(run);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  // A thread given up earlier and still running keeps its stop event; a stop
  // signal left over from a run that ended by itself must not end this one.
  abandonRun(true);
  ResetEvent(getStopEvent());
  m_callback = callback;
  m_userData = userData;
  run->owner = this;
  run->callback = callback;
  run->userData = userData;
  std::lock_guard<std::mutex> gate(run->gate);
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, startRoutine, parameter, 0, &threadId);
  if (!thread) {
    delete parameter;
    return FALSE;
  }
  m_thread = thread;
  m_threadId = threadId;
  m_run = std::move(run);
  m_started = TRUE;
  return TRUE;
}

BOOL KXCmnThread::stop(DWORD ms) {
  HANDLE stopEvent = getStopEvent();
  if (!m_started || !stopEvent) return FALSE;
  SetEvent(stopEvent);
  if (m_detached) return FALSE;
  if (GetCurrentThreadId() == m_threadId) {
    // The body asked for its own end: it sees the stop event when it gets
    // back to its loop. Waiting here would wait for the caller itself.
    abandonRun(false);
    clearThread();
    return FALSE;
  }
  const BOOL ended = WaitForSingleObject(m_thread, ms) == WAIT_OBJECT_0 ? TRUE : FALSE;
  if (!ended) {
    // No thread can be killed from outside here: it is let go, and it ends
    // when its body returns.
    traceThread(L"thread %lu not stopped within %lu ms: detached", m_threadId, ms);
    abandonRun(false);
  }
  clearThread();
  return ended;
}

BOOL KXCmnThread::detach() {
  if (!m_started || m_detached) return FALSE;
  m_detached = TRUE;
  const BOOL closed = CloseHandle(m_thread);
  m_thread = nullptr;
  return closed;
}

DWORD KXCmnThread::run() {
  WaitForSingleObject(getStopEvent(), INFINITE);
  return 0;
}

BOOL KXCmnThread::setPriority(int priority) {
  if (!m_started || m_detached) return FALSE;
  return SetThreadPriority(m_thread, priority);
}

void KXCmnThread::abandonRun(bool keepStopEvent) {
  if (!m_run) return;
  std::lock_guard<std::mutex> gate(m_run->gate);
  m_run->owner = nullptr;
  if (!keepStopEvent || m_run->ended || m_run->keptStopEvent) return;
  BOOL pooled = FALSE;
  if (HANDLE old = m_events.replace(0, &pooled)) {
    m_run->keptStopEvent = old;
    m_run->keptPooled = pooled;
  }
}

void KXCmnThread::clearThread() {
  if (m_thread) CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
  m_started = FALSE;
}

DWORD KXCmnThread::startRoutine(LPVOID parameter) {
  auto* handed = static_cast<std::shared_ptr<Run>*>(parameter);
  std::shared_ptr<Run> run = std::move(*handed);
  delete handed;
  DWORD exitCode = 0;
  for (;;) {
    KXCmnThread* owner;
    {
      // Blocks until start has stored the handle.
      std::lock_guard<std::mutex> gate(run->gate);
      owner = run->owner;
    }
    if (!owner) break;
    try {
      exitCode = run->callback ? run->callback(run->userData) : owner->run();
      break;
    } catch (...) {
      traceThread(L"EXCEPTION in thread");
      Sleep(kRestartPause);
    }
  }
  std::lock_guard<std::mutex> gate(run->gate);
  run->ended = true;
  return exitCode;
}
