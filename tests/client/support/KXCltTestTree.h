// Session-tree shapes for the state-machine and entry tests: elements that
// move as a server, group or item does (by the transition contract of the
// element base), servers with a worker thread of their own, and an entry
// with a creator. Every element's own step is written to a shared log, so a
// test can read the order in which the tree moved.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/KXCltCreator.h"
#include "client/KXCltElement.h"
#include "client/KXCltElementIError.h"
#include "client/KXCltEntry.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnElement.h"

namespace kxtest {

constexpr DWORD kServerType = 0x80004401;
constexpr DWORD kGroupType = 0x80004002;
constexpr DWORD kItemType = 0x80001001;

// "name:state" of every own step, in the order they ran.
class TransitionLog {
 public:
  void add(const std::wstring& name, BYTE state) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.push_back(name + L":" + std::to_wstring(state));
  }
  std::vector<std::wstring> steps() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_steps;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::wstring> m_steps;
};

class TestElement : public KXCltElement, public KXCmnElementNameString, public KXCmnElementListLeafBranch {
 public:
  // The own step's result: S_OK moves the element to its target, anything
  // else leaves its state as it is.
  using OwnStep = std::function<HRESULT(TestElement&)>;

  TestElement(DWORD type, const wchar_t* name, TransitionLog* log)
      : KXCltElement(type), KXCmnElementListLeafBranch(0x4000, 0x4000), m_log(log) {
    storeName(name);
  }

  // The pattern every class that talks to a server follows.
  HRESULT doStateTransition(BOOL deep, BYTE stateToReach) override {
    const BYTE target = getTargetObjectState();
    bool childFailed = false;
    if (target == KXCLT_STATE_DISCONNECTED) {
      if (transitionChildren(getLeafList(), KXCLT_STATE_DISCONNECTED) != S_OK) childFailed = true;
      if (transitionChildren(getBranchList(), KXCLT_STATE_DISCONNECTED) != S_OK) childFailed = true;
    }
    const HRESULT own = ownStep ? ownStep(*this) : S_OK;
    if (m_log) m_log->add(getName().c_str(), target);
    if (own == S_OK) setObjectState(target);
    if (deep && SUCCEEDED(own) && target != KXCLT_STATE_DISCONNECTED) {
      if (transitionChildren(getLeafList(), stateToReach) != S_OK) childFailed = true;
      if (transitionChildren(getBranchList(), stateToReach) != S_OK) childFailed = true;
    }
    if (own != S_OK) return own;
    return childFailed ? S_FALSE : S_OK;
  }

  void onSetObjectState() override {
    ++stateHooks;
    hookThread = GetCurrentThreadId();
    stateSeenByHook = getObjectState();
  }
  void onSetTargetObjectState() override { ++targetHooks; }
  void onSetParentBranch() override { ++parentHooks; }

  OwnStep ownStep;
  std::atomic<int> stateHooks{0};
  std::atomic<int> targetHooks{0};
  std::atomic<int> parentHooks{0};
  std::atomic<DWORD> hookThread{0};
  std::atomic<BYTE> stateSeenByHook{0xEE};

 private:
  TransitionLog* m_log;
};

// A server runs its subtree's tasks on a worker of its own.
class TestServer : public TestElement {
 public:
  TestServer(const wchar_t* name, TransitionLog* log) : TestElement(kServerType, name, log) {}
  ~TestServer() override { m_worker.clearAndStop(INFINITE); }
  KXCltWorkerThread* getWorkerThread() override { return &m_worker; }

 private:
  KXCltWorkerThread m_worker;
};

// Counts the transition tasks it builds, by state to reach.
class TestCreator : public KXCltCreator {
 public:
  KXCltTaskStateTransition* createStateTransitionTask(KXCltElement* element, BYTE stateToReach,
                                                      BOOL deep) override {
    std::lock_guard<std::mutex> guard(m_lock);
    requests.push_back({stateToReach, deep});
    return KXCltCreator::createStateTransitionTask(element, stateToReach, deep);
  }
  struct Request {
    BYTE state;
    BOOL deep;
  };
  std::vector<Request> takeRequests() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Request> taken;
    taken.swap(requests);
    return taken;
  }

 private:
  std::mutex m_lock;
  std::vector<Request> requests;
};

class TestEntry : public KXCltEntry, public KXCltElementErrorStore, public KXCmnElementListBranch {
 public:
  explicit TestEntry(std::atomic<bool>* destroyed = nullptr, DWORD type = 0)
      : KXCltEntry(type), KXCmnElementListBranch(0x4000), m_creator(new TestCreator), m_destroyed(destroyed) {
    setClientEntry(this);
  }
  ~TestEntry() override {
    if (m_destroyed) *m_destroyed = true;
  }
  KXCltCreator* getCreator() override {
    m_creator->addRef();
    return m_creator;
  }
  TestCreator* creator() { return m_creator; }
  using KXCltEntry::setWorkerAllowed;

 private:
  KXCmnPointer<TestCreator> m_creator;
  std::atomic<bool>* m_destroyed;
};

inline KXCmnPointer<TestElement> makeElement(DWORD type, const wchar_t* name, TransitionLog* log) {
  return KXCmnPointer<TestElement>(new TestElement(type, name, log));
}

inline KXCmnPointer<TestServer> makeServer(const wchar_t* name, TransitionLog* log) {
  return KXCmnPointer<TestServer>(new TestServer(name, log));
}

}  // namespace kxtest
