#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/win/sync.h"
#include "platform/win/waitable.h"

namespace kxwin {
namespace {

class ThreadObject : public WaitableObject {
 public:
  bool isSignalled() const override { return ended_; }

  void setSystemId(pid_t tid) {
    std::lock_guard lock(waitMutex());
    tid_ = tid;
  }

  void end(DWORD exitCode) {
    std::lock_guard lock(waitMutex());
    exitCode_ = exitCode;
    ended_ = true;
    wakeWaiters();
  }

  DWORD exitCode() const {
    std::lock_guard lock(waitMutex());
    return exitCode_;
  }

  int priority() const {
    std::lock_guard lock(waitMutex());
    return priority_;
  }

  void setPriority(int priority, int niceValue) {
    std::lock_guard lock(waitMutex());
    priority_ = priority;
    // The system id is only valid while the thread runs (it is reused after
    // its end); `ended_` is set before the thread exits, under this lock.
    if (!ended_ && tid_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), niceValue);
  }

 private:
  DWORD exitCode_ = STILL_ACTIVE;  // all fields guarded by waitMutex()
  bool ended_ = false;
  pid_t tid_ = 0;
  int priority_ = THREAD_PRIORITY_NORMAL;
};

// Nice values for the Windows priority levels; raising the priority usually
// needs a privilege, and a refusal leaves the thread as it was.
bool niceValueFor(int priority, int& niceValue) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: niceValue = 19; return true;
    case THREAD_PRIORITY_LOWEST: niceValue = 10; return true;
    case THREAD_PRIORITY_BELOW_NORMAL: niceValue = 5; return true;
    case THREAD_PRIORITY_NORMAL: niceValue = 0; return true;
    case THREAD_PRIORITY_ABOVE_NORMAL: niceValue = -5; return true;
    case THREAD_PRIORITY_HIGHEST: niceValue = -10; return true;
    case THREAD_PRIORITY_TIME_CRITICAL: niceValue = -20; return true;
    default: return false;
  }
}

}  // namespace
}  // namespace kxwin

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  using kxwin::ThreadObject;
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwCreationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  std::promise<DWORD> started;
  auto threadId = started.get_future();
  try {
    // The thread owns a reference, so its object outlives a closed handle;
    // it is detached at once, as nothing ever joins it.
    std::thread([object, lpStartAddress, lpParameter, started = std::move(started)]() mutable {
      object->setSystemId(gettid());
      started.set_value(GetCurrentThreadId());
      object->end(lpStartAddress(lpParameter));
    }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD id = threadId.get();
  if (lpThreadId) *lpThreadId = id;
  return kxwin::registerHandle(std::move(object));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = kxwin::lookupHandleAs<kxwin::ThreadObject>(hThread);
  if (!thread) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = thread->exitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(gettid());
  return id;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto thread = kxwin::lookupHandleAs<kxwin::ThreadObject>(hThread);
  if (!thread) return FALSE;
  int niceValue = 0;
  if (!kxwin::niceValueFor(nPriority, niceValue)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  thread->setPriority(nPriority, niceValue);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto thread = kxwin::lookupHandleAs<kxwin::ThreadObject>(hThread);
  return thread ? thread->priority() : THREAD_PRIORITY_ERROR_RETURN;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}
