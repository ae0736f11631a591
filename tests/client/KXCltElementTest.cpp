/*
 * Checks how client elements in a small tree of server, groups and items move between the states 0
 * (disconnected), 1 (connected) and 3 (started). A request takes a task from the current entry's
 * creator and runs it on the server's worker, or inline if there is no worker or the caller is
 * already on it. The elements write their steps as name:state into one shared log, so the order of
 * a walk can be compared as a list. The last tests add a callback window to show on which thread
 * the hooks run. Lock, event pool and entry must exist before a tree is built.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/KXCltCallback.h"
#include "client/KXCltElement.h"
#include "client/KXCltTask.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnObjectLock.h"
#include "platform/win/message.h"
#include "support/KXCltTestTree.h"

using namespace kxtest;

namespace {

using Steps = std::vector<std::wstring>;

// A server with two groups, the first with two items, the second with one.
struct Tree {
  // These pointers keep every element alive for the whole test, even when a walk or the test
  // removes it from its parent.
  KXCmnPointer<TestServer> server;
  KXCmnPointer<TestElement> g1, g2, i1, i2, i3;
};

class KXCltElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    // Requests get their tasks from the current entry's creator.
    entry = new TestEntry;
  }
  void TearDown() override {
    // The test's own pointers are gone by now. The servers are taken apart while the entry, the
    // event pool and the object lock still exist.
    for (auto& server : servers) {
      server->removeAllLeaves(TRUE);
      server->removeAllBranches(TRUE);
    }
    servers.clear();
    entry->terminate();
    entry.release();
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
  }

  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. The server is
  // noted for TearDown here, so a test that builds a tree without makeTree must note it or take it
  // apart itself.
  Tree makeTree() {
    Tree tree;
    tree.server = makeServer(L"S", &log);
    tree.g1 = makeElement(kGroupType, L"G1", &log);
    tree.g2 = makeElement(kGroupType, L"G2", &log);
    tree.i1 = makeElement(kItemType, L"I1", &log);
    tree.i2 = makeElement(kItemType, L"I2", &log);
    tree.i3 = makeElement(kItemType, L"I3", &log);
    EXPECT_TRUE(tree.server->addBranch(tree.g1));
    EXPECT_TRUE(tree.server->addBranch(tree.g2));
    EXPECT_TRUE(tree.g1->addLeaf(tree.i1));
    EXPECT_TRUE(tree.g1->addLeaf(tree.i2));
    EXPECT_TRUE(tree.g2->addLeaf(tree.i3));
    servers.push_back(tree.server);
    return tree;
  }

  // Plain pointers in a fixed order, without references; they are good only as long as the given
  // tree.
  static std::vector<TestElement*> all(Tree& tree) {
    return {tree.server, tree.g1, tree.g2, tree.i1, tree.i2, tree.i3};
  }

  // Declared first and so destroyed last, because the elements hold its address.
  TransitionLog log;
  KXCmnPointer<TestEntry> entry;
  std::vector<KXCmnPointer<TestServer>> servers;
};

}  // namespace

TEST_F(KXCltElementTest, NewElementIsDisconnectedWithTargetDisconnectedAndPersistent) {
  auto element = makeElement(kGroupType, L"G", &log);
  EXPECT_EQ(element->getObjectState(), 0);
  EXPECT_EQ(element->getTargetObjectState(), 0);
  EXPECT_FALSE(element->isConnected());
  EXPECT_EQ(element->getPersistence(), 1);
  EXPECT_EQ(element->queryInterface(IID_IUnknown, nullptr), E_NOINTERFACE);
  // The worker is found through the parents, and this element has none.
  EXPECT_EQ(element->getWorkerThread(), nullptr);
  EXPECT_EQ(element->getErrorOwner(), static_cast<KXCmnObject*>(element.get()));
  // Connected means bit 0: states 1 and 3.
  element->setObjectState(1);
  EXPECT_TRUE(element->isConnected());
  element->setObjectState(3);
  EXPECT_TRUE(element->isConnected());
  // For a bare element the disconnect has nothing to release and just sets the state back to 0.
  EXPECT_EQ(element->doDisconnect(), S_OK);
  EXPECT_EQ(element->getObjectState(), 0);
}

TEST_F(KXCltElementTest, DeepStartMovesTheElementFirstThenEveryDescendantAndWaits) {
  Tree tree = makeTree();
  // The 1 asks the call to wait, so the log and the states are final when it returns.
  EXPECT_TRUE(tree.server->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"S:3", L"G1:3", L"I1:3", L"I2:3", L"G2:3", L"I3:3"}));
  for (TestElement* element : all(tree)) {
    EXPECT_EQ(element->getObjectState(), 3) << element->getName().c_str();
    EXPECT_EQ(element->getTargetObjectState(), 3) << element->getName().c_str();
  }
  // Six elements moved with a single request: the walk happens inside that one task, not through a
  // request for each child.
  EXPECT_EQ(entry->creator()->takeRequests().size(), 1u);
}

TEST_F(KXCltElementTest, FlatConnectMovesOnlyTheElement) {
  Tree tree = makeTree();
  EXPECT_TRUE(tree.server->connect(FALSE, 1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"S:1"}));
  EXPECT_EQ(tree.server->getObjectState(), 1);
  // A flat request leaves the children's targets alone as well, not just their states.
  EXPECT_EQ(tree.g1->getTargetObjectState(), 0);
  EXPECT_EQ(tree.i1->getObjectState(), 0);
}

TEST_F(KXCltElementTest, TowardZeroTheChildrenMoveFirstAlsoForAFlatRequest) {
  Tree tree = makeTree();
  ASSERT_TRUE(tree.server->start(TRUE, 1, KXCmnEventPointer()));
  log.clear();
  // Flat, toward the target 0 already set.
  tree.server->setTargetObjectState(0);
  // FALSE asks for a flat move, yet all six elements go down: nothing may stay connected below a
  // disconnected parent, so going to 0 always includes the children and sets their targets to 0
  // too.
  EXPECT_TRUE(tree.server->performStateTransition(FALSE, 1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"I1:0", L"I2:0", L"G1:0", L"I3:0", L"G2:0", L"S:0"}));
  for (TestElement* element : all(tree)) {
    EXPECT_EQ(element->getObjectState(), 0) << element->getName().c_str();
    EXPECT_EQ(element->getTargetObjectState(), 0) << element->getName().c_str();
  }

  // disconnect is always deep and takes the same road.
  ASSERT_TRUE(tree.server->start(TRUE, 1, KXCmnEventPointer()));
  log.clear();
  // Only the subtree of G1 goes down; its parent and its sibling stay started.
  EXPECT_TRUE(tree.g1->disconnect(1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"I1:0", L"I2:0", L"G1:0"}));
  EXPECT_EQ(tree.server->getObjectState(), 3);
  EXPECT_EQ(tree.g2->getObjectState(), 3);
}

TEST_F(KXCltElementTest, FailingChildMakesTheResultSFalseWhileTheOthersStillMove) {
  Tree tree = makeTree();
  // Stands in for the element's own part of a transition. The step is logged before it runs, so
  // G1:3 appears in the log although it fails.
  tree.g1->ownStep = [](TestElement&) { return E_FAIL; };
  // A waiting request reports anything but S_OK as FALSE.
  EXPECT_FALSE(tree.server->start(TRUE, 1, KXCmnEventPointer()));
  // G1 failed, so its items were not asked; G2 and its item still moved.
  EXPECT_EQ(log.steps(), (Steps{L"S:3", L"G1:3", L"G2:3", L"I3:3"}));
  EXPECT_EQ(tree.server->getObjectState(), 3);
  EXPECT_EQ(tree.g1->getObjectState(), 0);
  EXPECT_EQ(tree.g1->getTargetObjectState(), 3) << "a failed element keeps its target";
  EXPECT_EQ(tree.g2->getObjectState(), 3);
  EXPECT_EQ(tree.i3->getObjectState(), 3);

  // The server's own step succeeded: its transition gives S_FALSE, not the
  // child's failure.
  KXCmnPointer<KXCltTask> task(entry->creator()->createStateTransitionTask(tree.server, 3, TRUE));
  // start gives only TRUE or FALSE, so the task is made and run by hand here to read its exact
  // result. G1 still fails.
  EXPECT_FALSE(tree.server->executeTask(task, 1, KXCmnEventPointer()));
  EXPECT_EQ(task->getResult(), S_FALSE);
}

TEST_F(KXCltElementTest, StateTargetKeepsEveryTarget) {
  Tree tree = makeTree();
  tree.server->setTargetObjectState(3);
  tree.g1->setTargetObjectState(1);
  // With the targets 3 for the server, 1 for G1 and 0 for the rest, one deep request leads to
  // different states, because each element goes to its own target.
  EXPECT_TRUE(tree.server->performStateTransition(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(tree.server->getObjectState(), 3);
  EXPECT_EQ(tree.server->getTargetObjectState(), 3);
  EXPECT_EQ(tree.g1->getObjectState(), 1);
  EXPECT_EQ(tree.g1->getTargetObjectState(), 1);
  EXPECT_EQ(tree.g2->getObjectState(), 0);
  EXPECT_EQ(tree.g2->getTargetObjectState(), 0);
  auto requests = entry->creator()->takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // 255 stands for a request that sets no target and takes the stored ones.
  EXPECT_EQ(requests[0].state, 255);
}

TEST_F(KXCltElementTest, RequestsAskTheCurrentEntrysCreatorWithTheirStates) {
  auto element = makeElement(kGroupType, L"G", &log);
  element->start(TRUE, 0, KXCmnEventPointer());
  element->connect(FALSE, 0, KXCmnEventPointer());
  element->disconnect(0, KXCmnEventPointer());
  element->performStateTransition(FALSE, 0, KXCmnEventPointer());
  auto requests = entry->creator()->takeRequests();
  ASSERT_EQ(requests.size(), 4u);
  // Expected in call order: start, connect, disconnect, performStateTransition. disconnect takes
  // no depth from its caller, and its request is deep.
  const BYTE states[] = {3, 1, 0, 255};
  const BOOL deep[] = {TRUE, FALSE, TRUE, FALSE};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].state, states[i]) << i;
    EXPECT_EQ(requests[i].deep, deep[i]) << i;
  }
}

TEST_F(KXCltElementTest, WithoutWorkerTheTaskRunsInlineAndGivesItsResult) {
  auto group = makeElement(kGroupType, L"G", &log);
  auto item = makeElement(kItemType, L"I", &log);
  ASSERT_TRUE(group->addLeaf(item));
  item->ownStep = [](TestElement&) { return E_FAIL; };
  // Not waiting, and still the result: it ran before the request returned.
  EXPECT_FALSE(group->start(TRUE, 0, KXCmnEventPointer()));
  // The FALSE came from the item alone. The next start finds the group already started and still
  // goes on to the item.
  EXPECT_EQ(group->getObjectState(), 3);
  item->ownStep = nullptr;
  EXPECT_TRUE(group->start(TRUE, 0, KXCmnEventPointer()));
  EXPECT_EQ(item->getObjectState(), 3);
  // This tree has no server and is unknown to TearDown, so the link is undone here.
  group->removeAllLeaves(TRUE);
}

TEST_F(KXCltElementTest, RequestOnTheWorkerItselfRunsInline) {
  Tree tree = makeTree();
  // -1 and 0xEE are neither a BOOL result nor a used state, so a step that never ran would show.
  // Both are atomic because the worker writes them.
  std::atomic<int> inlineResult{-1};
  std::atomic<BYTE> stateAfter{0xEE};
  TestElement* i3 = tree.i3;
  tree.g2->ownStep = [&](TestElement&) {
    // Waiting here for the worker would wait for ever.
    inlineResult = i3->connect(FALSE, 1, KXCmnEventPointer());
    stateAfter = i3->getObjectState();
    return S_OK;
  };
  // The flat connect of the server leaves G2 for the second request, whose own step then makes the
  // inner request on the worker.
  EXPECT_TRUE(tree.server->connect(FALSE, 1, KXCmnEventPointer()));
  EXPECT_TRUE(tree.g2->connect(FALSE, 1, KXCmnEventPointer()));
  EXPECT_EQ(inlineResult.load(), TRUE);
  EXPECT_EQ(stateAfter.load(), 1);
}

TEST_F(KXCltElementTest, RequestWithoutWaitReturnsAtOnceAndSignalsTheDoneEvent) {
  Tree tree = makeTree();
  // Holds the worker inside the server's own step, so the test can see that start returned before
  // anything had moved.
  KXCmnEvent gate;
  ASSERT_TRUE(gate.create(TRUE, FALSE));
  tree.server->ownStep = [&](TestElement&) {
    // The wait ends after 30 s, so a test that fails before opening the gate does not block the
    // worker for ever.
    WaitForSingleObject(gate.getHandle(), 30000);
    return S_OK;
  };
  KXCmnEvent done;
  ASSERT_TRUE(done.create());
  EXPECT_TRUE(tree.server->start(TRUE, 0, KXCmnEventPointer(&done)));
  EXPECT_EQ(tree.server->getObjectState(), 0);
  // Must time out: the event belongs to the end of the task, not to its start.
  EXPECT_FALSE(KXCmnEventPointer(&done).waitFor(50));
  SetEvent(gate.getHandle());
  EXPECT_TRUE(KXCmnEventPointer(&done).waitFor(30000));
  // I3 is last in the walk, so its state shows that the event was set only after the whole tree
  // had moved.
  EXPECT_EQ(tree.i3->getObjectState(), 3);

  // A waiting request with an event of its caller's waits on that event.
  EXPECT_TRUE(tree.server->connect(FALSE, 1, KXCmnEventPointer(&done)));
  EXPECT_EQ(tree.server->getObjectState(), 1);
}

TEST_F(KXCltElementTest, ChildRemovedDuringTheWalkRestartsItFromTheFirstChild) {
  auto server = makeServer(L"S", &log);
  servers.push_back(server);
  auto a = makeElement(kGroupType, L"A", &log);
  auto b = makeElement(kGroupType, L"B", &log);
  auto c = makeElement(kGroupType, L"C", &log);
  for (auto* group : {a.get(), b.get(), c.get()}) ASSERT_TRUE(server->addBranch(group));
  TestServer* parent = server;
  b->ownStep = [parent](TestElement& self) {
    // Runs on the worker in the middle of the walk. When the walk comes back to look for the child
    // after B, B is gone, so it starts again and logs A a second time before it reaches C.
    parent->removeBranch(&self);
    return S_OK;
  };
  EXPECT_TRUE(server->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"S:3", L"A:3", L"B:3", L"A:3", L"C:3"}));
  EXPECT_EQ(c->getObjectState(), 3);

  // While the child just handled is still there, a removal elsewhere lets the
  // walk go on after it: C, removed by A, is not met.
  log.clear();
  auto d = makeElement(kGroupType, L"D", &log);
  // The children are now A, C and D. A is still in place after removing C, so the walk goes from A
  // straight to D without a restart.
  a->ownStep = [parent, c](TestElement&) {
    parent->removeBranch(c);
    return S_OK;
  };
  ASSERT_TRUE(server->addBranch(d));
  EXPECT_TRUE(server->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(log.steps(), (Steps{L"S:3", L"A:3", L"D:3"}));
  // Drops the step together with the copy of c it holds.
  a->ownStep = nullptr;
}

TEST_F(KXCltElementTest, DisconnectWithoutClientEntryReturnsFalse) {
  auto element = makeElement(kGroupType, L"G", &log);
  clearClientEntry(entry);
  // Without a current entry there is no creator to make a task, so the requests fail before any
  // element is touched.
  EXPECT_FALSE(element->disconnect(1, KXCmnEventPointer()));
  EXPECT_FALSE(element->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_TRUE(log.steps().empty());
  // Put back because TearDown still terminates this entry.
  setClientEntry(entry);
}

TEST_F(KXCltElementTest, UpdateRunsDoUpdateOnTheWorker) {
  class Updating : public TestElement {
   public:
    Updating() : TestElement(kGroupType, L"U", nullptr) {}
    HRESULT doUpdate(BOOL fromServer, DWORD what) override {
      thread = GetCurrentThreadId();
      // Packs both arguments into one value, with fromServer in the top bit: TRUE with 0x3 gives
      // 0x80000003.
      seen = what | (fromServer ? 0x80000000 : 0);
      return result;
    }
    std::atomic<DWORD> thread{0};
    std::atomic<DWORD> seen{0};
    // Not atomic, unlike the others: the test changes it only between waiting requests, when the
    // worker is not using it.
    HRESULT result = S_OK;
  };
  Tree tree = makeTree();
  KXCmnPointer<Updating> group(new Updating);
  ASSERT_TRUE(tree.server->addBranch(group));
  EXPECT_TRUE(group->update(TRUE, 0x3, 1, KXCmnEventPointer()));
  EXPECT_EQ(group->seen.load(), 0x80000003u);
  // The group has no thread of its own; the matching id shows that the request went to the worker
  // of the server above it.
  EXPECT_EQ(group->thread.load(), tree.server->getWorkerThread()->getThreadId());
  group->result = E_FAIL;
  EXPECT_FALSE(group->update(FALSE, 0x1, 1, KXCmnEventPointer()));
  // The base has nothing to update.
  auto plain = makeElement(kGroupType, L"P", &log);
  // This group has no parent, so the task runs inline, and the base result is not S_OK.
  EXPECT_FALSE(plain->update(FALSE, 1, 1, KXCmnEventPointer()));
  EXPECT_TRUE(plain->isUpdateAllowed(TRUE));
}

TEST_F(KXCltElementTest, NameAlreadyUsedBySiblingLeavesTheElementWithoutParent) {
  Tree tree = makeTree();
  auto other = makeElement(kGroupType, L"G1", &log);
  auto elsewhere = makeElement(kGroupType, L"X", &log);
  // Gives the element a parent first, to show that the failed move below does not keep it.
  ASSERT_TRUE(other->setParentBranch(elsewhere));
  EXPECT_FALSE(other->setParentBranch(tree.server));
  EXPECT_EQ(KXCmnPointer<KXCmnElement>(other->getParentBranch()).get(), nullptr);
  // Null detaches and succeeds even when there is no parent left.
  EXPECT_TRUE(other->setParentBranch(nullptr));
  // No worker through a parent that is gone.
  EXPECT_EQ(other->getWorkerThread(), nullptr);
  // The item finds the worker two levels up, through its group.
  EXPECT_EQ(tree.i1->getWorkerThread(), tree.server->getWorkerThread());
}

namespace {

// A callback window on the test thread, which thereby is the GUI thread.
class GuiThread {
 public:
  // The window must be registered and made known before the queue is used, since the queue
  // announces its records to it.
  GuiThread() {
    m_window = kxwin::registerWindow([this](UINT, WPARAM, LPARAM) { ++messages; });
    setCallbackWindow(m_window);
    createCallbackQueue();
  }
  // Undone in reverse, with the window unregistered last, so nothing is announced to a window that
  // no longer exists.
  ~GuiThread() {
    destroyCallbackQueue();
    setCallbackWindow(nullptr);
    kxwin::unregisterWindow(m_window);
  }
  // Messages are only counted. The queued hooks run when a test calls dispatchCallbacks, which
  // lets it look at the queue first.
  std::atomic<int> messages{0};

 private:
  HWND m_window;
};

}  // namespace

TEST_F(KXCltElementTest, StateHooksRunOnTheGuiThreadAndReadTheStateThen) {
  Tree tree = makeTree();
  GuiThread gui;
  // Hooks may have run while the tree was built, so the counters start again from 0.
  for (TestElement* element : all(tree)) element->stateHooks = 0;
  ASSERT_TRUE(tree.server->start(TRUE, 1, KXCmnEventPointer()));
  // The worker only queued them.
  EXPECT_EQ(tree.server->stateHooks.load(), 0);
  // Six elements each change their target and their state, which makes at least 12 messages.
  EXPECT_GE(gui.messages.load(), 12);
  dispatchCallbacks();
  for (TestElement* element : all(tree)) {
    EXPECT_EQ(element->stateHooks.load(), 1) << element->getName().c_str();
    EXPECT_EQ(element->hookThread.load(), GetCurrentThreadId());
    // The hook gets no state with it but reads the element when it runs, so it sees the value
    // current at that time.
    EXPECT_EQ(element->stateSeenByHook.load(), 3);
  }
  // On the GUI thread a change runs its hook at once.
  tree.i1->setObjectState(1);
  EXPECT_EQ(tree.i1->stateHooks.load(), 2);
  EXPECT_EQ(tree.i1->stateSeenByHook.load(), 1);
}

TEST_F(KXCltElementTest, NewElementPostsBothHooksOnce) {
  GuiThread gui;
  KXCmnPointer<TestElement> element;
  // Made on another thread so that the hooks are queued; on the GUI thread they would run at once
  // and leave nothing to count. The join makes the pointer ready to read.
  std::thread([&] { element = makeElement(kGroupType, L"G", &log); }).join();
  // One record for the state and one for the target. With the test's own pointer that gives the
  // reference count of 3 below.
  EXPECT_EQ(getCallbackQueueCount(), 2u);
  EXPECT_EQ(element->getRefCount(), 3) << "each queued record holds the element";
  dispatchCallbacks();
  EXPECT_EQ(element->stateHooks.load(), 1);
  EXPECT_EQ(element->targetHooks.load(), 1);
  EXPECT_EQ(element->getRefCount(), 1);
}

TEST_F(KXCltElementTest, ParentChangeFromAnotherThreadPostsItsHook) {
  GuiThread gui;
  KXCmnPointer<TestElement> parent(makeElement(kGroupType, L"P", &log));
  KXCmnPointer<TestElement> child(makeElement(kGroupType, L"C", &log));
  // Clears what creating the two elements may have queued, so the later dispatch concerns the
  // parent change.
  dispatchCallbacks();
  // addBranch has returned once the thread is joined, so the hook count of 0 below is due to
  // queueing and not to timing.
  std::thread([&] { ASSERT_TRUE(parent->addBranch(child.get())); }).join();
  EXPECT_EQ(child->parentHooks.load(), 0) << "the hook waits for the GUI thread";
  dispatchCallbacks();
  EXPECT_EQ(child->parentHooks.load(), 1);
  // On the GUI thread the hook runs at once.
  parent->removeBranch(child.get());
  // Losing a parent counts as a change too and takes the count from 1 to 2 without a dispatch.
  EXPECT_EQ(child->parentHooks.load(), 2);
}
