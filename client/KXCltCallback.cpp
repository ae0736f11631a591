/*
 * Moves notifications from the thread that raises them to the GUI thread. postCallback runs a
 * record in place or queues a heap copy and posts a message for it; dispatchCallbacks then pops
 * and runs the copies. One lock guards the queue pointer and the list behind it, while the window
 * and its thread id are atomics read without that lock. Records run and die with the lock free, so
 * a hook may post again.
 */
#include "client/KXCltCallback.h"

#include <atomic>
#include <memory>
#include <new>

#include "common/KXCmnException.h"
#include "common/KXCmnList.h"
#include "common/KXCmnMutex.h"
#include "platform/win/message.h"

namespace {

// Keyless list of records that the list owns and deletes on removal.
constexpr WORD kQueueConfig = 0x4007;

std::atomic<HWND> callbackWindow{nullptr};
std::atomic<DWORD> guiThreadId{0};
// The id is assigned at run time, so a window procedure has to compare with it and cannot use it
// as a case label.
const UINT dispatchMessage = RegisterWindowMessageW(L"DISPATCHCALLBACKS");

KXCmnMutex& queueLock() {
  static KXCmnMutex* lock = new KXCmnMutex;  // outlives every static user
  return *lock;
}
// Null while the queue does not exist; read and changed under the lock.
KXCmnList* queue = nullptr;

}  // namespace

KXCltCallback::KXCltCallback(Function0 function, void* receiver, KXCmnObject* held)
    : m_kind(kKindNoArguments), m_function0(function), m_held(held), m_receiver(receiver) {
  if (m_held) m_held->addRef();
}

KXCltCallback::KXCltCallback(Function1 function, void* receiver, DWORD argument1, DWORD argument2,
                             KXCmnObject* held)
    : m_kind(kKindTwoArguments),
      m_function1(function),
      m_argument1(argument1),
      m_argument2(argument2),
      m_held(held),
      m_receiver(receiver) {
  if (m_held) m_held->addRef();
}

KXCltCallback::KXCltCallback(const KXCltCallback& other)
    : KXCmnData(),
      m_kind(other.m_kind),
      m_argument1(other.m_argument1),
      m_argument2(other.m_argument2),
      m_held(other.m_held),
      m_receiver(other.m_receiver) {
  // The two function pointers share storage, so the kind decides which one is read; every kind
  // other than 1 goes through m_function0.
  if (m_kind == kKindTwoArguments)
    m_function1 = other.m_function1;
  else
    m_function0 = other.m_function0;
  if (m_held) m_held->addRef();
}

KXCltCallback& KXCltCallback::operator=(const KXCltCallback& other) {
  if (this == &other) return *this;
  KXCmnObject* old = m_held;
  m_kind = other.m_kind;
  if (m_kind == kKindTwoArguments)
    m_function1 = other.m_function1;
  else
    m_function0 = other.m_function0;
  m_argument1 = other.m_argument1;
  m_argument2 = other.m_argument2;
  m_held = other.m_held;
  m_receiver = other.m_receiver;
  // The new reference comes before the old one is dropped: if both records hold the same object,
  // releasing first could destroy it.
  if (m_held) m_held->addRef();
  if (old) old->release();
  return *this;
}

KXCltCallback::~KXCltCallback() {
  if (m_held) m_held->release();
}

void KXCltCallback::invoke() {
  if (m_kind == kKindNoArguments) {
    if (m_function0) m_function0(m_receiver);
  } else if (m_kind == kKindTwoArguments) {
    if (m_function1) m_function1(m_receiver, m_argument1, m_argument2);
  }
}

void setCallbackWindow(HWND window) {
  // The thread id first: a poster that sees the window must see its thread.
  guiThreadId.store(GetCurrentThreadId());
  callbackWindow.store(window);
}

HWND getCallbackWindow() { return callbackWindow.load(); }

DWORD getCallbackThreadId() { return guiThreadId.load(); }

UINT getDispatchCallbacksMessage() { return dispatchMessage; }

void createCallbackQueue() {
  KXCmnMutexLock lock(&queueLock());
  // A repeated call keeps the existing queue and the records in it.
  if (queue) return;
  auto list = std::make_unique<KXCmnList>();
  if (!list->create(kQueueConfig)) kxcmnThrowOutOfMemory();
  queue = list.release();
}

void destroyCallbackQueue() {
  KXCmnList* old;
  {
    KXCmnMutexLock lock(&queueLock());
    old = queue;
    queue = nullptr;
  }
  // Outside the lock: deleting a record releases its held object, whose
  // destructor may post again (and find no queue).
  delete old;
}

BOOL callbackQueueExists() {
  KXCmnMutexLock lock(&queueLock());
  return queue ? TRUE : FALSE;
}

DWORD getCallbackQueueCount() {
  KXCmnMutexLock lock(&queueLock());
  return queue ? queue->getCount() : 0;
}

void postCallback(KXCltCallback& record) {
  // Read once, so that the test and the PostMessageW below use the same window even if another
  // thread changes it in between.
  HWND window = callbackWindow.load();
  if (!window || GetCurrentThreadId() == guiThreadId.load()) {
    record.invoke();
    return;
  }
  KXCmnMutexLock lock(&queueLock());
  if (!queue) return;
  // The caller's record may be gone before the GUI thread gets to it. The copy takes its own
  // reference, which keeps the held object alive until then.
  auto* copy = new (std::nothrow) KXCltCallback(record);
  if (!copy) kxcmnThrowOutOfMemory();
  if (!queue->add(static_cast<KXCmnData*>(copy))) {
    delete copy;
    kxcmnThrowOutOfMemory();
  }
  PostMessageW(window, dispatchMessage, 0, 0);
}

void dispatchCallbacks() {
  for (;;) {
    std::unique_ptr<KXCltCallback> record;
    {
      KXCmnMutexLock lock(&queueLock());
      if (!queue) return;
      record.reset(static_cast<KXCltCallback*>(static_cast<KXCmnData*>(queue->pop())));
    }
    // Three posts can leave three records and three messages. The first message runs all three
    // records, and the other two end here on an empty queue.
    if (!record) return;
    record->invoke();
  }
}
