/*
 * Exercises the task that watches a server's connection, first by calling execute by hand and then
 * on the server's own worker with a shifted tick counter. A test brings a small tree to started,
 * breaks the fake server object or its reachability, and reads back the phase, the attempt
 * counter, the gap to the next due time and the counters of the test elements. In these tests
 * phase 0 goes with a gap of 5 s, phase 1 with 10 s and phase 2 with 300 s. Both fixtures create
 * the object lock before the event pool and destroy them in reverse order, once the tree has been
 * released.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/KXCltServer.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnObjectLock.h"
#include "common/support/TraceCapture.h"
#include "platform/win/time.h"
#include "support/KXCltTestComServer.h"

using namespace kxtest;

namespace {

// Tries up to 20000 times with a sleep of 1 ms between, so a condition that stays false costs at
// least about 20 s. The condition is evaluated once more after the loop, so it must be free of
// side effects.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) Sleep(1);
  return condition();
}

// A server with a group holding an item, and a monitor run by the test
// itself: every execute is one due time.
class KXCltConnectionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    server = new TestComServer(L"S1");
    group = new TestChild(L"G1", kGroupType);
    item = new TestChild(L"I1", kItemType);
    ASSERT_TRUE(server->addBranch(group));
    ASSERT_TRUE(group->addLeaf(item));
    monitor = new KXCltTaskConnectionMonitor(server, KXCLT_MONITOR_CHECK_CYCLE);
  }
  void TearDown() override {
    // The monitor goes first because it was built on the server. The links are then undone from
    // the item upward, before the fixture drops its own pointers.
    monitor.release();
    group->removeLeaf(item);
    server->removeBranch(group);
    item.release();
    group.release();
    server.release();
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
    CoUninitialize();
  }

  // Brings server, group and item to started, as a deep start does.
  void startTree() {
    // The target is set apart from the transition because the monitor later reconnects toward the
    // stored target, not toward the last state reached.
    server->setTargetObjectState(KXCLT_STATE_STARTED);
    ASSERT_EQ(server->doStateTransition(TRUE, KXCLT_STATE_STARTED), S_OK);
    ASSERT_EQ(item->getObjectState(), KXCLT_STATE_STARTED);
  }
  // Hands out the fake server object without a reference: object() returns a counted one, which is
  // given back here. The pointer is good only while the server holds that object, so fetch it
  // again after a reconnect. It is null while there is no object.
  FakeOpcServer* peer() {
    FakeOpcServer* object = server->object();
    if (object) object->Release();  // the server keeps it
    return object;
  }
  // Milliseconds from the start tick to the next due time. Both are unsigned, so the difference
  // stays right even when the tick counter wraps between them.
  DWORD spacing() { return monitor->getNextTime() - monitor->getStartTick(); }

  TraceCapture trace{0, 0, 0x4, 0};
  KXCmnPointer<TestComServer> server;
  KXCmnPointer<TestChild> group;
  KXCmnPointer<TestChild> item;
  KXCmnPointer<KXCltTaskConnectionMonitor> monitor;
};

}  // namespace

TEST_F(KXCltConnectionMonitorTest, BuiltWithTheDefaultAttemptsAndCycles) {
  EXPECT_EQ(monitor->getElement(), server.get());
  EXPECT_EQ(monitor->getCycle(), 5000u);
  EXPECT_EQ(monitor->getConnectAttempts(), 10u);
  EXPECT_EQ(monitor->getConnectCycle1(), 10000u);
  EXPECT_EQ(monitor->getConnectCycle2(), 300000u);
  EXPECT_EQ(monitor->getPhase(), 0u);
  EXPECT_EQ(monitor->getAttemptCounter(), 0u);
  // Before the first run the due time already lies one check cycle ahead.
  EXPECT_EQ(spacing(), 5000u);
}

TEST_F(KXCltConnectionMonitorTest, AServerIsAliveOnExactlyENoInterfaceFromTheProbe) {
  startTree();
  monitor->execute();
  // The refusal E_NOINTERFACE is the healthy answer, and the task reports it as S_OK.
  EXPECT_EQ(monitor->getResult(), S_OK);
  EXPECT_EQ(monitor->getPhase(), 0u);
  EXPECT_EQ(peer()->probes.load(), 1);
  EXPECT_EQ(server->calls.load(), 1) << "the probe runs between the call hooks";
  EXPECT_EQ(server->callsEnded.load(), 1);
  EXPECT_EQ(server->disconnects.load(), 0);
  EXPECT_EQ(item->getObjectState(), KXCLT_STATE_STARTED);
  EXPECT_EQ(spacing(), 5000u);

  // A passed check ends the run: nothing is moved, even off its target.
  server->setTargetObjectState(KXCLT_STATE_CONNECTED);
  // The server is now started with the target connected, so a run that went on to reconnect would
  // raise this count.
  const int transitions = server->transitions.load();
  monitor->execute();
  EXPECT_EQ(server->transitions.load(), transitions);
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED);
}

TEST_F(KXCltConnectionMonitorTest, AnyOtherAnswerDisconnectsTheTreeAndReconnectsAtOnce) {
  struct Case {
    const wchar_t* name;
    std::function<void(TestComServer&, FakeOpcServer&)> arrange;
    HRESULT result;
  };
  // An S_OK from the probe counts as a dead connection too. The last case ends in E_NOINTERFACE as
  // well, yet it must fail, so the code alone does not tell whether the server is alive.
  const Case cases[] = {
      {L"process died", [](TestComServer&, FakeOpcServer& o) { o.dead = kRpcServerUnavailable; },
       kRpcServerUnavailable},
      {L"server implements the probe", [](TestComServer&, FakeOpcServer& o) { o.probeAnswer = S_OK; }, S_OK},
      {L"other failure", [](TestComServer&, FakeOpcServer& o) { o.probeAnswer = E_FAIL; }, E_FAIL},
      // The server's own query fails; its E_NOINTERFACE is no probe answer.
      {L"no IUnknown held", [](TestComServer& s, FakeOpcServer&) { s.getUnknownHolder().clear(); },
       E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startTree();
    trace.clear();
    // After the run this pointer is only compared, never followed, since the server may have let
    // the old object go.
    FakeOpcServer* before = peer();
    c.arrange(*server, *before);
    const int transitions = server->transitions.load();
    monitor->execute();
    EXPECT_EQ(monitor->getResult(), c.result);
    EXPECT_EQ(monitor->getPhase(), 1u);
    EXPECT_EQ(monitor->getAttemptCounter(), 1u) << "the reconnect at once is the first attempt";
    EXPECT_EQ(server->disconnects.load(), 1);
    EXPECT_EQ(group->disconnects.load(), 1);
    EXPECT_EQ(item->disconnects.load(), 1);
    for (KXCltElement* element : {static_cast<KXCltElement*>(server), static_cast<KXCltElement*>(group),
                                  static_cast<KXCltElement*>(item)})
      EXPECT_EQ(trace.count(L"disconnect by connection monitor", element->getObjTraceId()), 1u);
    // Disconnects have their own counter, so the single extra transition is the reconnect.
    EXPECT_EQ(server->transitions.load(), transitions + 1) << "reconnected toward the target";
    EXPECT_NE(peer(), before) << "a new server object";
    EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED);
    EXPECT_EQ(item->getObjectState(), KXCLT_STATE_STARTED);
    // The reconnect has already succeeded, yet the gap is 10 s: only a passed check leads back to
    // phase 0.
    EXPECT_EQ(spacing(), 10000u);
    // The next check passes: back to checking every 5 s.
    monitor->execute();
    EXPECT_EQ(monitor->getPhase(), 0u);
    EXPECT_EQ(spacing(), 5000u);
    // All cases share one tree, and each expects exactly one disconnect per element.
    server->disconnects = 0;
    group->disconnects = 0;
    item->disconnects = 0;
  }
}

TEST_F(KXCltConnectionMonitorTest, TenMoreAttemptsAtCycleOneThenCycleTwoUntilACheckPasses) {
  startTree();
  peer()->dead = kRpcServerUnavailable;
  // Both switches are needed: the dead object makes the check fail, and the unreachable server
  // makes every reconnect fail after it.
  server->reachable = false;
  monitor->execute();
  ASSERT_EQ(monitor->getPhase(), 1u);
  // The run above was attempt 1, so these nine runs take the counter from 2 to 10 without leaving
  // phase 1.
  for (int attempt = 2; attempt <= 10; ++attempt) {
    monitor->execute();
    EXPECT_EQ(monitor->getPhase(), 1u) << attempt;
    EXPECT_EQ(monitor->getAttemptCounter(), static_cast<DWORD>(attempt));
    EXPECT_EQ(spacing(), 10000u);
  }
  const int transitions = server->transitions.load();
  monitor->execute();  // the 11th attempt
  // The run that switches to the slow cycle still makes its own attempt; only the wait after it
  // grows.
  EXPECT_EQ(server->transitions.load(), transitions + 1);
  EXPECT_EQ(monitor->getPhase(), 2u);
  EXPECT_EQ(monitor->getAttemptCounter(), 0u);
  EXPECT_EQ(spacing(), 300000u);
  monitor->execute();
  EXPECT_EQ(monitor->getPhase(), 2u);
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_DISCONNECTED);
  EXPECT_EQ(server->getTargetObjectState(), KXCLT_STATE_STARTED) << "the target is kept";

  server->reachable = true;
  monitor->execute();  // reconnects; no check while it was disconnected
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED);
  EXPECT_EQ(item->getObjectState(), KXCLT_STATE_STARTED);
  // Being connected again is not enough to leave phase 2. The next run probes the new object, and
  // that passed check resets the phase.
  EXPECT_EQ(monitor->getPhase(), 2u);
  monitor->execute();
  EXPECT_EQ(monitor->getPhase(), 0u);
  EXPECT_EQ(spacing(), 5000u);
}

TEST_F(KXCltConnectionMonitorTest, AServerThatFailedToConnectIsRetriedEveryCheckCycle) {
  // As a session read from a document: every target started, nothing up.
  for (KXCltElement* element : {static_cast<KXCltElement*>(server), static_cast<KXCltElement*>(group),
                                static_cast<KXCltElement*>(item)})
    element->setTargetObjectState(KXCLT_STATE_STARTED);
  server->reachable = false;
  // Phase 0 is left only when a check fails. This server was never up, so it is not checked, and
  // the attempts neither count up nor slow down.
  for (int i = 0; i < 3; ++i) {
    monitor->execute();
    EXPECT_EQ(monitor->getPhase(), 0u);
    EXPECT_EQ(spacing(), 5000u);
  }
  EXPECT_EQ(server->transitions.load(), 3);
  EXPECT_EQ(server->disconnects.load(), 0) << "nothing to check while disconnected";
  server->reachable = true;
  monitor->execute();
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED);
  EXPECT_EQ(group->getObjectState(), KXCLT_STATE_STARTED);
  EXPECT_EQ(item->getObjectState(), KXCLT_STATE_STARTED);
  // The run that brings the server up does not probe it as well; the first probe would come with
  // the next run.
  EXPECT_EQ(peer()->probes.load(), 0);
}

TEST_F(KXCltConnectionMonitorTest, ReconnectLeavesAnElementInItsTargetAndItsChildrenAlone) {
  // A transport without the COM check, so that every run reconnects.
  server->setProtocol(KXCLT_PROTOCOL_XMLDA);
  server->setTargetObjectState(KXCLT_STATE_CONNECTED);
  // A flat transition, so the group stays disconnected while its target is then set to started.
  // That leaves a child off its target below a server that is in its own.
  ASSERT_EQ(server->doStateTransition(FALSE, KXCLT_STATE_CONNECTED), S_OK);
  group->setTargetObjectState(KXCLT_STATE_STARTED);
  monitor->execute();
  EXPECT_EQ(group->transitions.load(), 0) << "the server is in its target: its children are not visited";
  EXPECT_EQ(group->getObjectState(), KXCLT_STATE_DISCONNECTED);

  // Not in its target: the server moves, and then its children.
  server->setTargetObjectState(KXCLT_STATE_STARTED);
  monitor->execute();
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED);
  EXPECT_EQ(group->getObjectState(), KXCLT_STATE_STARTED);
}

TEST_F(KXCltConnectionMonitorTest, XmlDaAndTunnelServersAreCheckedByTheirTransport) {
  for (BYTE protocol : {KXCLT_PROTOCOL_XMLDA, KXCLT_PROTOCOL_TUNNEL}) {
    SCOPED_TRACE(protocol);
    server->setProtocol(protocol);
    startTree();
    server->connectionLost = false;
    // The counter runs on through both protocols, so the checks compare against its value at the
    // start of each pass.
    const int disconnects = server->disconnects.load();
    monitor->execute();
    EXPECT_EQ(server->disconnects.load(), disconnects);
    EXPECT_EQ(peer()->probes.load(), 0) << "no COM probe";

    server->connectionLost = true;
    // Keeps the reconnect from succeeding in the same run; otherwise the item would be started
    // again before its state is read.
    server->reachable = false;
    monitor->execute();
    EXPECT_EQ(server->disconnects.load(), disconnects + 1);
    EXPECT_EQ(item->getObjectState(), KXCLT_STATE_DISCONNECTED);
    EXPECT_EQ(monitor->getPhase(), 0u) << "the phase belongs to the COM check";
    EXPECT_EQ(spacing(), 5000u);
    // Both switches go back so that startTree can bring the tree up for the next protocol.
    server->connectionLost = false;
    server->reachable = true;
  }
}

// The monitor on the server's worker, driven by the tick counter: a test
// moves the counter past the next due time and wakes the worker.
class KXCltConnectionMonitorTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    entry = new MonitorEntry;
    server = new TestComServer(L"S1");
    ASSERT_TRUE(entry->addBranch(server));
    ASSERT_NE(server->getConnectionMonitor(), nullptr);
  }
  void TearDown() override {
    entry->terminate();
    entry.release();
    server.release();
    // The offset is not part of the fixture's objects, so it must be put back or the next test
    // would start with a shifted counter.
    kxwin::setTickCountOffset(0);
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
    CoUninitialize();
  }

  // Moves the tick counter ms ahead and lets the worker look at its due
  // times.
  void advance(DWORD ms) {
    // The offset adds up, so the counter never runs backward: two calls with 6000 put it 12000 ms
    // ahead. The wake-up is needed because a sleeping worker does not notice the shift.
    m_offset += ms;
    kxwin::setTickCountOffset(m_offset);
    server->getWorkerThread()->wakeUpCyclic();
  }
  // The monitor's runs show as transitions (a reconnect) or probes.
  int transitions() { return server->transitions.load(); }

  KXCmnPointer<MonitorEntry> entry;
  KXCmnPointer<TestComServer> server;
  DWORD m_offset = 0;
};

TEST_F(KXCltConnectionMonitorTickTest, ChecksReconnectsAndBacksOffByTheTickCount) {
  ASSERT_TRUE(server->start(TRUE, 1, KXCmnEventPointer()));
  // This reference is kept until the end of the test, so the probe counter can be read and the
  // object marked dead whatever the server does with its own reference.
  FakeOpcServer* object = server->object();
  ASSERT_NE(object, nullptr);
  KXCltTaskConnectionMonitor* monitor = server->getConnectionMonitor();

  advance(6000);
  ASSERT_TRUE(eventually([&] { return object->probes.load() == 1; })) << "a check every 5 s";
  EXPECT_EQ(monitor->getPhase(), 0u);

  // The process dies: the next check fails and a reconnect follows at once.
  object->dead = kRpcServerUnavailable;
  server->reachable = false;
  const int before = transitions();
  advance(6000);
  ASSERT_TRUE(eventually([&] { return transitions() == before + 1; }));
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_DISCONNECTED);
  // The transition shows before the run has finished its bookkeeping, so the attempt counter is
  // waited for separately.
  ASSERT_TRUE(eventually([&] { return monitor->getAttemptCounter() == 1; }));
  EXPECT_EQ(monitor->getPhase(), 1u);

  // 6 s would be enough for a run in phase 0 but is short of the 10 s gap. The sleep gives the
  // worker time to make a wrong attempt.
  advance(6000);
  Sleep(100);
  EXPECT_EQ(transitions(), before + 1) << "attempts are 10 s apart now";
  for (int attempt = 2; attempt <= 11; ++attempt) {
    advance(10000);
    ASSERT_TRUE(eventually([&] { return transitions() == before + attempt; })) << attempt;
  }
  ASSERT_TRUE(eventually([&] { return monitor->getPhase() == 2u; }));
  // Two gaps of the fast cycle pass without an attempt, which shows that the slow cycle is in
  // force.
  advance(20000);
  Sleep(100);
  EXPECT_EQ(transitions(), before + 11) << "one attempt every 300 s now";

  server->reachable = true;
  advance(300000);
  ASSERT_TRUE(eventually([&] { return server->getObjectState() == KXCLT_STATE_STARTED; }));
  FakeOpcServer* reborn = server->object();
  ASSERT_NE(reborn, nullptr);
  // The phase is still 2 after the reconnect, so the first check of the new object is due only
  // after another 300 s.
  advance(300000);
  ASSERT_TRUE(eventually([&] { return reborn->probes.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return monitor->getPhase() == 0u; }));
  reborn->Release();
  object->Release();
}

TEST_F(KXCltConnectionMonitorTickTest, ASwitchedOffMonitorChecksNoMore) {
  ASSERT_TRUE(server->start(TRUE, 1, KXCmnEventPointer()));
  FakeOpcServer* object = server->object();
  ASSERT_NE(object, nullptr);
  advance(6000);
  ASSERT_TRUE(eventually([&] { return object->probes.load() == 1; }));
  EXPECT_TRUE(server->stopConnectionMonitor());
  object->dead = kRpcServerUnavailable;
  // Two due times of the old cycle pass. The probe count stays at 1, and the dead object leaves
  // the server's state untouched.
  advance(6000);
  advance(6000);
  Sleep(100);
  EXPECT_EQ(object->probes.load(), 1);
  EXPECT_EQ(server->getObjectState(), KXCLT_STATE_STARTED) << "nobody noticed";
  object->Release();
}
