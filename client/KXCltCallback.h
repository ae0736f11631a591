// The hand-off of the toolkit's notifications to the GUI thread: a record
// that names a function, its receiver and up to two arguments, and the one
// process-wide queue that the GUI thread drains when its dispatch window gets
// the registered message "DISPATCHCALLBACKS".
//
// A poster builds a record on its stack and calls postCallback; on the GUI
// thread (or while no window is set) the record runs at once, on any other
// thread a copy is queued and one message is posted for it. Hooks therefore
// read the object's values when they run, not those at the time of posting.
//
//   KXCltCallback record = KXCltCallback::forMethod<KXCmnObject, &KXCmnObject::onSetObjectState>(this, this);
//   postCallback(record);
#pragma once

#include "common/KXCmnObject.h"
#include "platform/win.h"

class KXCltCallback : public KXCmnData {
 public:
  using Function0 = void (*)(void* receiver);
  using Function1 = void (*)(void* receiver, DWORD argument1, DWORD argument2);

  static constexpr DWORD kKindNoArguments = 0;
  static constexpr DWORD kKindTwoArguments = 1;

  // The empty record: kind 0, no function, receiver or held object.
  KXCltCallback() = default;
  // held (may be null) gets a reference for as long as the record exists.
  KXCltCallback(Function0 function, void* receiver, KXCmnObject* held);
  KXCltCallback(Function1 function, void* receiver, DWORD argument1, DWORD argument2, KXCmnObject* held);
  // The copy holds its own reference on the held object.
  KXCltCallback(const KXCltCallback& other);
  KXCltCallback& operator=(const KXCltCallback& other);
  ~KXCltCallback() override;

  // Kind 0: function(receiver); kind 1: function(receiver, argument 1,
  // argument 2); anything else, or no function: nothing.
  virtual void invoke();

  DWORD getKind() const { return m_kind; }
  DWORD getArgument1() const { return m_argument1; }
  DWORD getArgument2() const { return m_argument2; }
  KXCmnObject* getHeldObject() const { return m_held; }
  void* getReceiver() const { return m_receiver; }

  // Records that call a member function of R on receiver.
  template <class R, void (R::*Method)()>
  static KXCltCallback forMethod(R* receiver, KXCmnObject* held) {
    return KXCltCallback(&callMethod<R, Method>, static_cast<void*>(receiver), held);
  }
  template <class R, void (R::*Method)(HRESULT, DWORD)>
  static KXCltCallback forMethod(R* receiver, HRESULT argument1, DWORD argument2, KXCmnObject* held) {
    return KXCltCallback(&callMethod<R, Method>, static_cast<void*>(receiver), static_cast<DWORD>(argument1),
                         argument2, held);
  }
  template <class R, void (R::*Method)(DWORD, DWORD)>
  static KXCltCallback forMethod(R* receiver, DWORD argument1, DWORD argument2, KXCmnObject* held) {
    return KXCltCallback(&callMethod<R, Method>, static_cast<void*>(receiver), argument1, argument2, held);
  }

 private:
  template <class R, void (R::*Method)()>
  static void callMethod(void* receiver) {
    (static_cast<R*>(receiver)->*Method)();
  }
  template <class R, void (R::*Method)(HRESULT, DWORD)>
  static void callMethod(void* receiver, DWORD argument1, DWORD argument2) {
    (static_cast<R*>(receiver)->*Method)(static_cast<HRESULT>(argument1), argument2);
  }
  template <class R, void (R::*Method)(DWORD, DWORD)>
  static void callMethod(void* receiver, DWORD argument1, DWORD argument2) {
    (static_cast<R*>(receiver)->*Method)(argument1, argument2);
  }

  DWORD m_kind = kKindNoArguments;
  union {
    Function0 m_function0 = nullptr;
    Function1 m_function1;
  };
  DWORD m_argument1 = 0;
  DWORD m_argument2 = 0;
  KXCmnObject* m_held = nullptr;
  void* m_receiver = nullptr;
};

// The window that receives "DISPATCHCALLBACKS" and, as the GUI thread, the
// thread that calls this. Null sets no window: every record then runs at once
// on the thread that posts it.
void setCallbackWindow(HWND window);
HWND getCallbackWindow();
// The thread that set the window (0 before).
DWORD getCallbackThreadId();
// The id of the registered message "DISPATCHCALLBACKS".
UINT getDispatchCallbacksMessage();

// The queue exists between the first entry's initialize and the first
// terminate; records posted from other threads while it does not are dropped.
// Both take the queue lock. destroyCallbackQueue deletes the records still
// queued without running them.
void createCallbackQueue();
void destroyCallbackQueue();
BOOL callbackQueueExists();
// Records waiting in the queue (0 without a queue).
DWORD getCallbackQueueCount();

// The caller keeps its record. Throws KXCmnException "Out of memory" when the
// queued copy cannot be made.
void postCallback(KXCltCallback& record);
// The GUI thread's handler of the message: runs every queued record, oldest
// first, with the queue lock released while each runs, until the queue is
// empty (records posted meanwhile included).
void dispatchCallbacks();
