// Synchronisation and threads with Windows semantics: interlocked operations,
// events, waits on events and threads, thread creation and Sleep.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/handle.h"
#include "platform/win/types.h"

// Interlocked operations: sequentially consistent, so each is a full barrier as
// on Windows. Increment, decrement and compare-exchange return what Windows
// returns (the new value, the new value, the initial value).
inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// Events. A name makes the event shared within the process: a second
// CreateEventW with the same name returns a new handle to the same event and
// sets ERROR_ALREADY_EXISTS (its reset mode and initial state are then
// ignored, as on Windows). Security attributes are ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Waits on events and threads (a thread handle is signalled once the thread
// has ended). An auto-reset event is consumed by the one wait it satisfies;
// WaitForMultipleObjects returns WAIT_OBJECT_0 + the lowest signalled index
// and, waiting for all, takes every object at once or none.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Threads. There is no TerminateThread: a thread ends by returning. Closing
// the handle of a running thread leaves it running.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The stack size is left to the system. CREATE_SUSPENDED is not supported
// (no ResumeThread): such a call fails with ERROR_NOT_SUPPORTED.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// STILL_ACTIVE while the thread runs, then the value its routine returned.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// The system's id of the calling thread; stable for the thread's life, never 0.
DWORD GetCurrentThreadId();
// Best effort: the priority is mapped to the thread's nice value; a refusal by
// the system is ignored and the call still succeeds. Only the THREAD_PRIORITY_*
// values are accepted.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// The priority last set (THREAD_PRIORITY_NORMAL at first).
int GetThreadPriority(HANDLE hThread);

// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD dwMilliseconds);
