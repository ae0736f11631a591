// The root element of a client library: its children are the servers, it
// owns the library's creator and a worker thread, initialises and ends COM
// for the GUI thread and the process-wide callback queue, and moves its
// servers in parallel, each on its own worker thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "client/KXCltElement.h"
#include "platform/win.h"

class KXCltCreator;
class KXCltWorkerThread;

// Bits every entry's type word carries besides the subclass's.
constexpr DWORD KXCLT_OBJTYPE_ENTRY = 0x80018000;

class KXCltEntry : public KXCltElement {
 public:
  explicit KXCltEntry(DWORD objectType);
  ~KXCltEntry() override;

  // While the entry is locked (from construction until terminate) the count
  // may reach 0 without the entry being deleted.
  LONG addRef() override;
  LONG release() override;
  LONG getRefCount() const { return m_entryRefs.load(); }

  // Null while the worker is not allowed (tasks then run inline); else the
  // entry's own worker, started on the first call.
  KXCltWorkerThread* getWorkerThread() override;
  HRESULT doStateTransition(BOOL deep, BYTE stateToReach) override;
  // Requests every child at once and waits for all of them.
  HRESULT transitionChildren(KXCmnList* children, BYTE stateToReach) override;

  // COM for the calling thread and the callback queue; TRUE on success.
  virtual BOOL initialize(DWORD coinitFlags);
  // Disconnects (waiting), drops the callback queue, empties the tree, ends
  // COM for the calling thread and stops the worker; unlocks the entry.
  virtual BOOL terminate();
  // The library's creator, referenced.
  virtual KXCltCreator* getCreator() = 0;

  BOOL isLocked() const { return m_locked.load() ? TRUE : FALSE; }

 protected:
  // 0 makes every task of the entry run inline on its caller.
  void setWorkerAllowed(BYTE allowed) { m_workerAllowed = allowed; }

 private:
  std::atomic<LONG> m_entryRefs{1};
  std::atomic<bool> m_locked{true};
  std::mutex m_workerLock;
  std::unique_ptr<KXCltWorkerThread> m_workerThread;
  std::atomic<BYTE> m_workerAllowed{1};
  DWORD m_coinitFlags = 0;
};

// The current client entry, stored without a reference; the constructors of
// the libraries' entries set it to themselves.
void setClientEntry(KXCltEntry* entry);
// Clears the pointer only while it names this entry, so that a destroyed
// entry never takes another entry's place away.
void clearClientEntry(KXCltEntry* entry);
// Referenced; null when there is none.
KXCltEntry* getClientEntry();
