/*
 * Drives the entry, the root of the client's element tree, through start, connect, disconnect and
 * terminate, and checks how its child servers follow. The fixture builds a fresh entry, addServers
 * hangs servers under it, and a test plugs code into a server's ownStep, which runs during that
 * server's transition and whose result decides whether it succeeds. The tests then compare the
 * state reached with the target state, since a failed server keeps its target. Later tests cover
 * the worker thread, the entry's lifetime and COM start-up, which is tied to one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/KXCltCallback.h"
#include "client/KXCltCreator.h"
#include "client/KXCltEntry.h"
#include "client/KXCltServer.h"
#include "client/KXCltTask.h"
#include "client/KXCltWorkerThread.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnMutex.h"
#include "common/KXCmnObjectLock.h"
#include "support/KXCltTestTree.h"

using namespace kxtest;

namespace {

// Members shared by the tests: the steps log, the entry under test and a second set of references
// to its servers, which lets a test still inspect them after terminate has emptied the child list.
class KXCltEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    entry = new TestEntry;
  }
  void TearDown() override {
    // The steps capture the test's locals; terminate moves the servers again.
    for (auto& server : servers) server->ownStep = nullptr;
    // Dropped before the entry terminates, so from here on the child list is what refers to the
    // servers.
    servers.clear();
    if (entry) {
      // An entry stays locked until it is terminated, and a locked entry outlives a count of zero,
      // so release alone would not destroy it.
      entry->terminate();
      entry.release();
    }
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
  }

  // Servers S1..Sn, children of the entry.
  void addServers(int count) {
    for (int i = 1; i <= count; ++i) {
      // Names count from 1 but the vector from 0: servers[1] is S2.
      auto server = makeServer((L"S" + std::to_wstring(i)).c_str(), &log);
      // A failed ASSERT leaves just this helper; the calling test goes on with fewer servers.
      ASSERT_TRUE(entry->addBranch(server));
      servers.push_back(server);
    }
  }

  // Declared first so that it is destroyed last, because the servers were given its address.
  TransitionLog log;
  KXCmnPointer<TestEntry> entry;
  std::vector<KXCmnPointer<TestServer>> servers;
};

// Waits (generously) until count reaches target.
bool reaches(std::atomic<int>& count, int target) {
  // Gives up after 30000 sleeps of a millisecond or more, so a broken transition ends in a failed
  // check and not in a hang.
  for (int i = 0; i < 30000 && count.load() < target; ++i) Sleep(1);
  return count.load() >= target;
}

}  // namespace

TEST_F(KXCltEntryTest, DeepStartRunsTheServersAtTheSameTimeAndWaitsForAll) {
  addServers(3);
  std::atomic<int> inside{0};
  std::atomic<int> sawAll{0};
  for (auto& server : servers)
    server->ownStep = [&](TestElement&) {
      // A meeting point for the three steps. Run one after another, the first would time out at 1
      // and the second at 2, and just the third would see 3, leaving sawAll at 1 instead of 3.
      ++inside;
      // Each one ends only once all three are inside their transitions.
      if (reaches(inside, 3)) ++sawAll;
      return S_OK;
    };
  EXPECT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(sawAll.load(), 3);
  EXPECT_EQ(entry->getObjectState(), 3);
  for (auto& server : servers) {
    EXPECT_EQ(server->getObjectState(), 3);
    EXPECT_EQ(server->getTargetObjectState(), 3);
  }
}

TEST_F(KXCltEntryTest, ServerFailingToStartGivesFalseAndTheOthersStart) {
  addServers(3);
  servers[1]->ownStep = [](TestElement&) { return E_FAIL; };
  // One failing server turns the result to FALSE, yet the entry and the other two servers still
  // arrive at 3.
  EXPECT_FALSE(entry->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(servers[0]->getObjectState(), 3);
  EXPECT_EQ(servers[1]->getObjectState(), 0);
  EXPECT_EQ(servers[1]->getTargetObjectState(), 3) << "kept for the connection monitor";
  EXPECT_EQ(servers[2]->getObjectState(), 3);
  EXPECT_EQ(entry->getObjectState(), 3);

  // Toward 0 the servers' failures are not reported.
  servers[1]->ownStep = nullptr;
  // S1 is at 3 and now refuses to go down, while S2 is already at 0. The disconnect must still
  // answer TRUE and bring S3 and the entry to 0.
  servers[0]->ownStep = [](TestElement&) { return E_FAIL; };
  EXPECT_TRUE(entry->disconnect(1, KXCmnEventPointer()));
  EXPECT_EQ(servers[2]->getObjectState(), 0);
  EXPECT_EQ(entry->getObjectState(), 0);
}

TEST_F(KXCltEntryTest, ManyServersMovedOverAndOverAllReachTheirState) {
  // Enough servers that their events outgrow any first allocation while the
  // first servers already complete.
  addServers(24);
  // Each round moves 24 servers up and down again, 960 moves in all. The ASSERTs stop at the first
  // bad round and print its number.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer())) << round;
    ASSERT_TRUE(entry->disconnect(1, KXCmnEventPointer())) << round;
  }
  for (auto& server : servers) EXPECT_EQ(server->getObjectState(), 0);
}

TEST_F(KXCltEntryTest, StateTargetMovesNoServer) {
  addServers(2);
  // The servers stand at 0 but aim for 3, so a transition that wrongly went down to them would
  // show in their state and in the log.
  for (auto& server : servers) server->setTargetObjectState(3);
  entry->setTargetObjectState(1);
  // Deep is asked for, but with a target of 1 the entry moves alone.
  EXPECT_TRUE(entry->performStateTransition(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(entry->getObjectState(), 1);
  EXPECT_EQ(entry->getTargetObjectState(), 1);
  EXPECT_TRUE(log.steps().empty());
  for (auto& server : servers) {
    EXPECT_EQ(server->getObjectState(), 0);
    EXPECT_EQ(server->getTargetObjectState(), 3);
  }
}

TEST_F(KXCltEntryTest, FlatConnectAfterDeepDisconnectLeavesTheServersDisconnected) {
  addServers(2);
  ASSERT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_TRUE(entry->disconnect(1, KXCmnEventPointer()));
  EXPECT_EQ(entry->getObjectState(), 0);
  for (auto& server : servers) EXPECT_EQ(server->getObjectState(), 0);
  // A flat connect takes the entry from 0 to 1. The servers keep the target 0 that the deep
  // disconnect gave them.
  EXPECT_TRUE(entry->connect(FALSE, 1, KXCmnEventPointer()));
  EXPECT_EQ(entry->getObjectState(), 1);
  for (auto& server : servers) {
    EXPECT_EQ(server->getObjectState(), 0);
    EXPECT_EQ(server->getTargetObjectState(), 0);
  }
}

TEST_F(KXCltEntryTest, ServersRunWithoutTheChildListLocked) {
  addServers(2);
  KXCmnMutex* listLock = entry->getBranchList()->getSyncObject();
  ASSERT_NE(listLock, nullptr);
  // The entry's own transition runs on this thread, so a list lock held across the servers' steps
  // would have it as owner.
  const DWORD entryWorker = entry->getWorkerThread()->getThreadId();
  std::atomic<int> lockedWhileRunning{0};
  std::atomic<int> found{0};
  TestEntry* root = entry;
  for (auto& server : servers)
    server->ownStep = [&, root](TestElement&) {
      // Looking at the siblings would wait for ever under a held lock.
      if (listLock->getOwner() == entryWorker) {
        // Counted and left at once, so that a held lock shows up as a number instead of a
        // deadlock.
        ++lockedWhileRunning;
        return S_OK;
      }
      KXCmnPointer<KXCmnElement> sibling(root->findBranch(L"S2", FALSE));
      if (sibling) ++found;
      return S_OK;
    };
  EXPECT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(lockedWhileRunning.load(), 0);
  // Both steps look for S2, S2's own step included, which makes two finds.
  EXPECT_EQ(found.load(), 2);
}

TEST_F(KXCltEntryTest, WithoutWorkerTheEntryMovesOnTheCallerAndStillWaitsForTheServers) {
  addServers(2);
  entry->setWorkerAllowed(0);
  EXPECT_EQ(entry->getWorkerThread(), nullptr);
  std::atomic<int> onCaller{0};
  const DWORD caller = GetCurrentThreadId();
  for (auto& server : servers)
    server->ownStep = [&](TestElement&) {
      if (GetCurrentThreadId() == caller) ++onCaller;
      // Long enough that a start returning early would find the servers short of state 3.
      Sleep(20);
      return S_OK;
    };
  // Not waiting, yet complete when it returns: the entry ran inline and
  // waited for the servers' workers.
  EXPECT_TRUE(entry->start(TRUE, 0, KXCmnEventPointer()));
  EXPECT_EQ(onCaller.load(), 0);
  for (auto& server : servers) EXPECT_EQ(server->getObjectState(), 3);
}

TEST_F(KXCltEntryTest, EntryWorkerIsBuiltOnFirstUseAndRunsTheEntrysTransition) {
  KXCltWorkerThread* worker = entry->getWorkerThread();
  ASSERT_NE(worker, nullptr);
  // A second call must hand back the same worker, not build another.
  EXPECT_EQ(entry->getWorkerThread(), worker);
  EXPECT_TRUE(worker->isStarted());
  addServers(1);
  std::atomic<DWORD> entryThreadSeen{0};
  // An entry's child without a worker of its own uses the entry's.
  KXCmnPointer<TestElement> plain(makeElement(kServerType, L"plain", &log));
  plain->ownStep = [&](TestElement&) {
    entryThreadSeen = GetCurrentThreadId();
    return S_OK;
  };
  ASSERT_TRUE(entry->addBranch(plain));
  EXPECT_EQ(plain->getWorkerThread(), worker);
  EXPECT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer()));
  EXPECT_EQ(entryThreadSeen.load(), worker->getThreadId());
  EXPECT_EQ(plain->getObjectState(), 3);
  // This element is not in the servers vector, so TearDown would not clear its step, and terminate
  // would run it after entryThreadSeen is gone.
  plain->ownStep = nullptr;
}

TEST_F(KXCltEntryTest, LockedEntryOutlivesCountZeroUntilTerminated) {
  std::atomic<bool> destroyed{false};
  // A plain pointer, because the test counts the references by hand.
  auto* other = new TestEntry(&destroyed);
  EXPECT_EQ(other->release(), 0);
  EXPECT_FALSE(destroyed.load());
  EXPECT_TRUE(other->isLocked());
  // Takes the count from 0 back to 1, so the object survives being unlocked by terminate and can
  // still be asked afterwards.
  EXPECT_EQ(other->addRef(), 1);
  EXPECT_TRUE(other->terminate());
  EXPECT_FALSE(other->isLocked());
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(other->release(), 0);
  EXPECT_TRUE(destroyed.load());
  // The destroyed entry was the current one.
  EXPECT_EQ(KXCmnPointer<KXCltEntry>(getClientEntry()).get(), nullptr);
}

TEST_F(KXCltEntryTest, DestroyedEntryClearsTheCurrentEntryOnlyWhenItIsTheCurrentOne) {
  std::atomic<bool> destroyed{false};
  auto* other = new TestEntry(&destroyed);
  EXPECT_EQ(KXCmnPointer<KXCltEntry>(getClientEntry()).get(), other);
  // Replaces the newer entry as the current one, so destroying that one must leave this setting
  // alone.
  setClientEntry(entry);
  other->terminate();
  EXPECT_EQ(other->release(), 0);
  ASSERT_TRUE(destroyed.load());
  EXPECT_EQ(KXCmnPointer<KXCltEntry>(getClientEntry()).get(), entry.get());
  // The pointer holds no reference.
  EXPECT_EQ(entry->getRefCount(), 1);
}

TEST_F(KXCltEntryTest, TypeWordAndCreator) {
  std::atomic<bool> destroyed{false};
  KXCmnPointer<TestEntry> typed(new TestEntry(&destroyed, 0x0100));
  // The 0x0100 given to the constructor appears inside the type word: 0x80018000 plus 0x0100 is
  // 0x80018100.
  EXPECT_EQ(typed->getObjectType(), 0x80018100u);
  // Without this, destroying typed, which became current when created, would leave no current
  // entry.
  setClientEntry(entry);
  typed->terminate();
  typed.release();
  EXPECT_TRUE(destroyed.load());

  KXCmnPointer<KXCltCreator> creator(entry->getCreator());
  EXPECT_EQ(creator->getObjectType(), 0x20000u);
  KXCmnString expected;
  // Built from the creator's own id, since the id is not known beforehand; it is printed as eight
  // hex digits.
  expected.printf(L"[%s|%8.8lX| CREATOR]", KXCmnObject::objTypeTag(0x20000), creator->getObjectId());
  EXPECT_STREQ(creator->getObjTraceId(), expected.c_str());

  auto element = makeElement(kGroupType, L"G", &log);
  KXCmnPointer<KXCltTaskStateTransition> task(creator->createStateTransitionTask(element, 3, TRUE));
  ASSERT_NE(task.get(), nullptr);
  EXPECT_EQ(task->getElement(), element.get());
  EXPECT_EQ(task->getStateToReach(), 3);
  EXPECT_TRUE(task->isDeep());
  // A task that has not run yet answers E_PENDING.
  EXPECT_EQ(task->getResult(), E_PENDING);

  KXCmnPointer<KXCltTaskConnectionMonitor> monitor(creator->createConnectionMonitor(nullptr, 5000));
  ASSERT_NE(monitor.get(), nullptr);
  EXPECT_EQ(monitor->getCycle(), 5000u);
  EXPECT_EQ(monitor->getRefCount(), 1) << "the caller owns the creation reference";
}

TEST_F(KXCltEntryTest, InitializeAndTerminateOnTheGuiThread) {
  addServers(2);
  // COM is entered per thread, so initialize and terminate share one thread, and a separate one
  // keeps the test's main thread out of it.
  std::thread gui([&] {
    EXPECT_TRUE(entry->initialize(COINIT_APARTMENTTHREADED));
    EXPECT_TRUE(callbackQueueExists());
    DWORD code = 0;
    EXPECT_EQ(entry->getLastError(&code), S_OK);
    // The code names the step last recorded even when that step succeeded, so it must be read
    // together with the S_OK result.
    EXPECT_EQ(code, KXCLT_E_INIT_COM);
    ASSERT_TRUE(entry->start(TRUE, 1, KXCmnEventPointer()));

    EXPECT_TRUE(entry->terminate());
    EXPECT_FALSE(callbackQueueExists());
    EXPECT_FALSE(entry->isLocked());
    EXPECT_EQ(entry->getObjectState(), 0);
    EXPECT_EQ(entry->getBranchList()->getCount(), 0u);
    for (auto& server : servers) {
      EXPECT_EQ(server->getObjectState(), 0);
      EXPECT_EQ(KXCmnPointer<KXCmnElement>(server->getParentBranch()).get(), nullptr);
    }
    // The worker object still exists after terminate but takes no more work, which is why the
    // start after the join is refused.
    ASSERT_NE(entry->getWorkerThread(), nullptr);
    EXPECT_FALSE(entry->getWorkerThread()->isAccepting());
    // The thread's apartment has ended: any model may be entered again.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    // A second terminate ends nothing more.
    EXPECT_TRUE(entry->terminate());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
  gui.join();
  // Requests after terminate are refused, not left waiting.
  EXPECT_FALSE(entry->start(TRUE, 1, KXCmnEventPointer()));
}

TEST_F(KXCltEntryTest, FailedInitializeRecordsTheErrorAndLeavesComAlone) {
  std::thread gui([&] {
    // Entering the multithreaded model first makes the later request for a single-threaded
    // apartment fail.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_FALSE(entry->initialize(COINIT_APARTMENTTHREADED));
    DWORD code = 0;
    EXPECT_EQ(entry->getLastError(&code), RPC_E_CHANGED_MODE);
    EXPECT_EQ(code, KXCLT_E_INIT_COM);
    // Since initialize failed, terminate must not call CoUninitialize, or it would end the
    // apartment entered by the test.
    EXPECT_TRUE(entry->terminate());
    // Still in the multithreaded apartment entered above.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  });
  gui.join();
}
