/*
 * Tests the sink that receives a server's shutdown request over COM: interface queries, advising
 * and unadvising at the connection point, refusing and dead servers, and the request itself. The
 * fixture pairs a test server whose communication is initialised with a fake COM object, which a
 * test attaches when it needs a peer. Outcomes are checked by the returned HRESULT, the server's
 * last error and the captured trace lines. The last test connects through an entry instead and
 * follows a request across the delivering, worker and GUI threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/KXCltCallback.h"
#include "client/KXCltShutdown.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnObjectLock.h"
#include "common/support/TraceCapture.h"
#include "support/KXCltTestComServer.h"
#include "support/TestGuiThread.h"

using namespace kxtest;

namespace {

// Polls with a pause of one millisecond, for roughly 20 seconds at the least before giving up. The
// condition is evaluated again for the result, so it must stay true once it has become true.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) Sleep(1);
  return condition();
}

class KXCltShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    server = new TestComServer(L"S1");
    server->initCommunication();
    object = new FakeOpcServer;
  }
  void TearDown() override {
    // Gives up only the fixture's own reference; an attached server is released after it.
    object->Release();
    server.release();
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
    CoUninitialize();
  }

  // Joins result and code in one pair, so that a single comparison checks both and shows both on
  // failure.
  std::pair<HRESULT, DWORD> last() {
    DWORD code = 0;
    const HRESULT hr = server->getLastError(&code);
    return {hr, code};
  }

  // As a member it is built before SetUp creates the server and destroyed after TearDown has
  // released it, so the capture spans the server's whole life.
  TraceCapture trace{0x4, 0, 0x4 | 0x8, 0};
  KXCmnPointer<TestComServer> server;
  FakeOpcServer* object = nullptr;
};

}  // namespace

TEST_F(KXCltShutdownTest, QueryInterfaceAnswersItselfForIOPCShutdownAndIUnknown) {
  auto* sink = new KXCltShutdown(nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(IID_IOPCShutdown, nullptr), E_INVALIDARG);
  ASSERT_EQ(sink->QueryInterface(IID_IOPCShutdown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IOPCShutdown*>(sink));
  ASSERT_EQ(sink->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IOPCShutdown*>(sink));
  // The variable still holds the sink from the query before, so null afterwards proves that a
  // refused query clears the output.
  EXPECT_EQ(sink->QueryInterface(IID_IOPCCommon, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A new sink counts one reference and the two successful queries added two more. The failed ones
  // added none, so the releases run 2, 1, 0.
  EXPECT_EQ(sink->Release(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);  // deleted; the sanitizer build checks it
}

TEST_F(KXCltShutdownTest, AdviseAndUnadviseAtTheServersConnectionPoint) {
  KXCltShutdown* sink = server->getShutdown();
  server->attach(object);
  ASSERT_EQ(sink->advise(), S_OK);
  EXPECT_TRUE(sink->isAdvised());
  EXPECT_NE(sink->getCookie(), 0u);
  EXPECT_EQ(object->shutdownSinks(), 1u);
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE00003F2u));
  EXPECT_EQ(server->calls.load(), 2) << "FindConnectionPoint and Advise, each between the hooks";
  EXPECT_EQ(server->callsEnded.load(), 2);
  const std::wstring id = server->getObjTraceId();
  EXPECT_EQ(trace.count(L"IConnectionPointContainer::FindConnectionPoint [0x0] ", id), 1u);
  EXPECT_EQ(trace.count(L"IConnectionPoint::Advise [0x0] ", id), 1u);

  // Unadvising also makes two calls to the server, which brings the count from 2 to 4.
  ASSERT_EQ(sink->unadvise(), S_OK);
  EXPECT_FALSE(sink->isAdvised());
  EXPECT_EQ(sink->getCookie(), 0u);
  EXPECT_EQ(object->shutdownSinks(), 0u);
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE00003F3u));
  EXPECT_EQ(server->calls.load(), 4);

  const int calls = server->calls.load();
  // A sink that isn't advised answers S_OK without calling the server, as the unchanged call count
  // shows.
  EXPECT_EQ(sink->unadvise(), S_OK) << "not advised";
  EXPECT_EQ(server->calls.load(), calls);
}

TEST_F(KXCltShutdownTest, AServerThatRefusesRecordsTheAdviseFailure) {
  KXCltShutdown* sink = server->getShutdown();
  server->attach(object);
  // The first of two refusals: without the container interface, advise ends before it can look for
  // the connection point.
  object->offersContainer = false;
  EXPECT_EQ(sink->advise(), E_NOINTERFACE);
  // The code is the same as after a successful advise. It names the operation, and only the
  // HRESULT tells success from failure.
  EXPECT_EQ(last(), std::make_pair(E_NOINTERFACE, 0xE00003F2u));
  EXPECT_FALSE(sink->isAdvised());

  object->offersContainer = true;
  object->findPointResult = CONNECT_E_NOCONNECTION;
  EXPECT_EQ(sink->advise(), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(last(), std::make_pair(CONNECT_E_NOCONNECTION, 0xE00003F2u));
  EXPECT_FALSE(sink->isAdvised());
  EXPECT_EQ(object->shutdownSinks(), 0u);
  // A failed call is an error line.
  KXCmnString refused;
  // The cast gives printf the unsigned value it needs to print the HRESULT in hexadecimal, as it
  // stands in the trace line.
  refused.printf(L"IConnectionPointContainer::FindConnectionPoint [0x%X] ", static_cast<DWORD>(CONNECT_E_NOCONNECTION));
  size_t refusedLines = 0;
  for (const TraceLine& line : trace.lines()) {
    if (line.text != refused.c_str()) continue;
    ++refusedLines;
    EXPECT_EQ(line.level, KXCMN_TRACE_ERROR);
  }
  EXPECT_EQ(refusedLines, 1u);

  KXCltShutdown detached(nullptr);
  // A sink built without a server has nothing to advise at and reports a plain failure.
  EXPECT_EQ(detached.advise(), E_FAIL);
}

TEST_F(KXCltShutdownTest, UnadviseOfADeadServerCutsItsReferencesInstead) {
  KXCltShutdown* sink = server->getShutdown();
  server->attach(object);
  ASSERT_EQ(sink->advise(), S_OK);
  // Release returns the remaining count, so an AddRef and Release pair reads it without changing
  // it.
  const ULONG advisedRefs = [&] {
    sink->AddRef();
    return sink->Release();
  }();
  // From here the peer counts as unreachable, so the sink can't rely on it to drop its connection.
  object->dead = kRpcServerUnavailable;
  EXPECT_EQ(sink->unadvise(), S_OK) << "the result of CoDisconnectObject";
  EXPECT_FALSE(sink->isAdvised());
  EXPECT_EQ(sink->getCookie(), 0u);
  EXPECT_EQ(object->shutdownSinks(), 0u) << "the server's connection to the sink is cut";
  sink->AddRef();
  // One reference fewer than while advised: the cut released what the peer had held.
  EXPECT_EQ(sink->Release(), advisedRefs - 1) << "and with it the server's reference";
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE00003F3u));
  EXPECT_EQ(trace.count(L"::CoDisconnectObject() [0x0] ", server->getObjTraceId()), 1u);
}

TEST_F(KXCltShutdownTest, ARequestAfterTheServerWasClearedIsTracedAndIgnored) {
  auto* sink = new KXCltShutdown(nullptr);
  // A null server stands for one already cleared. The request must cope with it and still answer
  // S_OK, and the trace line carries an empty id.
  EXPECT_EQ(sink->ShutdownRequest(L"late"), S_OK);
  EXPECT_EQ(trace.count(L"Recieved shutdown request : late", L""), 1u);
  sink->Release();
}

// The road of a request: the COM thread that delivers it is blocked until
// the server's worker has disconnected the server, and the hook runs on the
// GUI thread.
TEST_F(KXCltShutdownTest, RequestDisconnectsFromTheDeliveringThreadAndPostsTheHookToTheGui) {
  createCallbackQueue();
  {
    // Built before the GUI thread starts, so that the entry's first
    // state hooks run here and not on a half-built entry.
    KXCmnPointer<MonitorEntry> entry(new MonitorEntry);
    TestGuiThread gui;
    ASSERT_TRUE(entry->addBranch(server));
    // Joining the entry started the default monitor. It is stopped so that only the test and the
    // shutdown request change the connection state.
    server->stopConnectionMonitor();
    server->adviseOnConnect = true;
    ASSERT_TRUE(server->connect(FALSE, 1, KXCmnEventPointer()));
    FakeOpcServer* peer = server->object();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->shutdownSinks(), 1u);

    // Starts as a failure and becomes S_OK only after requestShutdown has returned on the other
    // thread.
    HRESULT answer = E_UNEXPECTED;
    BYTE stateOnReturn = 0xEE;
    DWORD deliveringThread = 0;
    std::thread comThread([&] {
      deliveringThread = GetCurrentThreadId();
      peer->requestShutdown(L"maintenance");
      // Read on the delivering thread straight after the call, so a disconnect that came only
      // later would show up as a wrong state.
      stateOnReturn = server->getObjectState();
      answer = S_OK;
    });
    // The join orders the thread's writes before the checks, so the captured variables needn't be
    // atomic.
    comThread.join();
    EXPECT_EQ(answer, S_OK);
    EXPECT_EQ(stateOnReturn, KXCLT_STATE_DISCONNECTED) << "disconnected before the request returned";
    EXPECT_EQ(server->getTargetObjectState(), KXCLT_STATE_DISCONNECTED);
    EXPECT_EQ(peer->shutdownSinks(), 0u) << "unadvised on the way";
    EXPECT_EQ(trace.count(L"Recieved shutdown request : maintenance", server->getObjTraceId()), 1u);
    // The hook is posted and not waited for by the request, so it may run after the delivering
    // thread has ended.
    ASSERT_TRUE(eventually([&] { return server->shutdownHooks.load() == 1; }));
    EXPECT_EQ(server->shutdownHookThread.load(), gui.threadId());
    EXPECT_NE(server->shutdownHookThread.load(), deliveringThread);

    entry->terminate();
    peer->Release();
  }
  destroyCallbackQueue();
}
