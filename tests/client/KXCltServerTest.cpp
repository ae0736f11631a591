/*
 * Tests a client-side server object through a subclass that counts its attribute hooks: starting
 * values, which setters mark a change, the thread the hooks run on, locale conversion in both
 * directions and the life of the connection monitor. The fixture builds an entry and a server but
 * doesn't join them, so a test chooses when the server gains a parent. Joining makes the entry's
 * creator build a monitor, which runs as a cyclic task on the server's own worker thread. The
 * object lock and event pool are created before both objects and destroyed after them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/KXCltCallback.h"
#include "client/KXCltServer.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnObjectLock.h"
#include "support/KXCltTestComServer.h"
#include "support/TestGuiThread.h"

using namespace kxtest;

namespace {

// Counts the attribute hooks and the thread they ran on.
class HookedServer : public TestComServer {
 public:
  explicit HookedServer(const wchar_t* name) : TestComServer(name) {}
  void onSetLCID() override { note(lcidHooks); }
  void onSetClientName() override { note(clientNameHooks); }
  void onSetServerName() override { note(serverNameHooks); }
  // Atomic because a hook may run on the GUI thread while the test thread reads the counters.
  std::atomic<int> lcidHooks{0};
  std::atomic<int> clientNameHooks{0};
  std::atomic<int> serverNameHooks{0};
  std::atomic<DWORD> hookThread{0};

 private:
  // Stores the thread before raising the count, so a reader that sees the new count also finds a
  // thread id stored.
  void note(std::atomic<int>& count) {
    hookThread = GetCurrentThreadId();
    ++count;
  }
};

class KXCltServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    // The two stay unconnected here: addBranch would already start the default monitor, which
    // several tests need to be absent at first.
    entry = new MonitorEntry;
    server = new HookedServer(L"S1");
  }
  void TearDown() override {
    // The entry is terminated before its reference is dropped, so a test that releases the entry
    // early must put a new one in its place.
    entry->terminate();
    entry.release();
    server.release();
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
    CoUninitialize();
  }

  KXCmnPointer<MonitorEntry> entry;
  KXCmnPointer<HookedServer> server;
};

// Sets one locale variable for the life of the object.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* value) {
    // The old value is copied because setenv may invalidate the pointer from getenv. The comma
    // joins both assignments under the one if, so m_had is set only when a value existed.
    if (const char* old = getenv("LC_ALL")) m_old = old, m_had = true;
    setenv("LC_ALL", value, 1);
  }
  // A variable that was unset before is removed again, since setting it to an empty text would not
  // be the same state.
  ~ScopedLocale() {
    if (m_had)
      setenv("LC_ALL", m_old.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  std::string m_old;
  bool m_had = false;
};

}  // namespace

TEST_F(KXCltServerTest, StartsWithTheDefaultsAndItsOwnRunningWorker) {
  // The type is a set of bits, so only the server bits are compared and others may be present.
  EXPECT_EQ((server->getObjectType() & KXCLT_OBJTYPE_SERVER), KXCLT_OBJTYPE_SERVER);
  EXPECT_TRUE(server->getURL().isEmpty());
  EXPECT_TRUE(server->getNodeName().isEmpty());
  EXPECT_TRUE(server->getClientName().isEmpty());
  EXPECT_TRUE(server->getServerName().isEmpty());
  EXPECT_TRUE(server->getUserName().isEmpty());
  EXPECT_TRUE(server->getPassword().isEmpty());
  EXPECT_EQ(server->getLCID(), GetSystemDefaultLCID());
  EXPECT_EQ(server->getChangedAttributes(), 0u);
  EXPECT_EQ(server->getProtocol(), 1);
  EXPECT_EQ(server->getConnectionMonitor(), nullptr);
  KXCltWorkerThread* worker = server->getWorkerThread();
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->isAccepting());
  EXPECT_NE(worker->getThreadId(), GetCurrentThreadId());
  EXPECT_EQ(worker->getCyclicTaskCount(), 0u);
}

TEST_F(KXCltServerTest, ClientNameAndLocaleAreMarkedForTheNextUpdate) {
  EXPECT_TRUE(server->setURL(L"opcda://host/Vendor.Server.1"));
  EXPECT_TRUE(server->setNodeName(L"host"));
  EXPECT_TRUE(server->setUserName(L"operator"));
  EXPECT_TRUE(server->setPassword(L"pw"));
  server->setProtocol(0x80);
  EXPECT_TRUE(server->setServerName(L"Vendor.Server.1"));
  // Six setters have run and the mask is still 0. The server name runs its hook all the same, so a
  // hook call doesn't imply a change mark.
  EXPECT_EQ(server->getChangedAttributes(), 0u) << "only client name and LCID are sent by an update";
  // No callback queue exists in this test, and the hook has already run by the time the setter
  // returns, so the count needs no waiting.
  EXPECT_EQ(server->serverNameHooks.load(), 1);
  EXPECT_EQ(server->lcidHooks.load() + server->clientNameHooks.load(), 0);

  EXPECT_TRUE(server->setClientName(L"Kestrix"));
  EXPECT_EQ(server->getChangedAttributes(), KXCLT_CHANGED_CLIENT_NAME);
  EXPECT_EQ(server->clientNameHooks.load(), 1);
  EXPECT_TRUE(server->setLCID(1031));
  // The marks add up: the LCID bit joins the client name bit, and both stay until
  // resetChangedAttributes clears them.
  EXPECT_EQ(server->getChangedAttributes(), KXCLT_CHANGED_CLIENT_NAME | KXCLT_CHANGED_LCID);
  EXPECT_EQ(server->lcidHooks.load(), 1);
  server->resetChangedAttributes();
  EXPECT_EQ(server->getChangedAttributes(), 0u);

  // Clearing the marks must leave the values themselves alone, so all of them are read back after
  // the reset.
  EXPECT_EQ(std::wstring(server->getURL()), L"opcda://host/Vendor.Server.1");
  EXPECT_EQ(std::wstring(server->getNodeName()), L"host");
  EXPECT_EQ(std::wstring(server->getUserName()), L"operator");
  EXPECT_EQ(std::wstring(server->getPassword()), L"pw");
  EXPECT_EQ(std::wstring(server->getServerName()), L"Vendor.Server.1");
  EXPECT_EQ(std::wstring(server->getClientName()), L"Kestrix");
  EXPECT_EQ(server->getLCID(), 1031u);
  EXPECT_EQ(server->getProtocol(), 0x80);
}

TEST_F(KXCltServerTest, AttributeHooksRunOnTheGuiThread) {
  // The queue has to outlive the GUI thread object, which is why that object sits in an inner
  // block and the queue is destroyed after it.
  createCallbackQueue();
  {
    TestGuiThread gui;
    server->setLCID(1053);
    server->setClientName(L"c");
    server->setServerName(L"s");
    // Each setter posts one message. Without this wait the counters could be read before the GUI
    // thread has run the hooks.
    ASSERT_TRUE(gui.waitForMessages(3));
    EXPECT_EQ(server->lcidHooks.load(), 1);
    EXPECT_EQ(server->clientNameHooks.load(), 1);
    EXPECT_EQ(server->serverNameHooks.load(), 1);
    EXPECT_EQ(server->hookThread.load(), gui.threadId());
  }
  destroyCallbackQueue();
}

TEST_F(KXCltServerTest, LocaleNamesWithPrimaryLanguageFallBacks) {
  struct Case {
    LCID lcid;
    const wchar_t* name;
    BOOL known;
  };
  // An exact LCID gives the full name. Otherwise the low ten bits, the primary language, decide:
  // 2055 is 0x807 and 1031 is 0x407, both with primary language 7, so 2055 gives the bare "de".
  // Without a match the text becomes "en-US" and the result is FALSE.
  const Case cases[] = {
      {1031, L"de-DE", TRUE}, {1033, L"en-US", TRUE}, {1053, L"sv-SE", TRUE},
      {2055, L"de", TRUE},    // German, Switzerland
      {3079, L"de", TRUE},    // German, Austria
      {2057, L"en", TRUE},    // English, United Kingdom
      {2077, L"sv", TRUE},    // Swedish, Finland
      {1034, L"en-US", FALSE},  // Spanish: primary language 10 has no entry
      {1036, L"en-US", FALSE},  // French
      {0, L"en-US", FALSE},
  };
  for (const Case& c : cases) {
    // Starts with a text no case expects, so the unknown locales prove that the fallback name is
    // really written and not just reported.
    KXCmnString text = L"unchanged";
    EXPECT_EQ(server->getLocaleName(c.lcid, text), c.known) << c.lcid;
    EXPECT_EQ(std::wstring(text), c.name) << c.lcid;
  }
}

TEST_F(KXCltServerTest, LocaleNamesOfTheDefaultLocalesFollowTheUsersLanguage) {
  KXCmnString text;
  {
    ScopedLocale german("de_DE.UTF-8");
    // 1024 and 2048 are the user and system default locales. Neither names a language itself, so
    // both are resolved through the environment, here to the full German name.
    EXPECT_TRUE(server->getLocaleName(1024, text));
    EXPECT_EQ(std::wstring(text), L"de-DE");
    EXPECT_TRUE(server->getLocaleName(2048, text));
    EXPECT_EQ(std::wstring(text), L"de-DE");
  }
  {
    // The "C" locale names no language and ends at "en-US", but the result is TRUE, unlike for an
    // unknown LCID.
    ScopedLocale english("C");
    EXPECT_TRUE(server->getLocaleName(1024, text));
    EXPECT_EQ(std::wstring(text), L"en-US");
  }
}

TEST_F(KXCltServerTest, LcidFromTheFirstTwoCharactersOfALocaleName) {
  struct Case {
    const wchar_t* name;
    LCID lcid;
    BOOL known;
  };
  // Only the first two characters count, so "dexyz" is German and "de-AT" gives 1031 and not the
  // Austrian LCID. An unknown language, a text shorter than two characters and null all give 1033
  // with FALSE.
  const Case cases[] = {
      {L"en-US", 1033, TRUE}, {L"en", 1033, TRUE},      {L"de-AT", 1031, TRUE}, {L"de", 1031, TRUE},
      {L"dexyz", 1031, TRUE}, {L"sv-FI", 1053, TRUE},   {L"fr-FR", 1033, FALSE}, {L"d", 1033, FALSE},
      {L"", 1033, FALSE},     {nullptr, 1033, FALSE},
  };
  for (const Case& c : cases) {
    // Zero is no expected value, so the failing cases show that the fallback LCID is stored too.
    LCID lcid = 0;
    // A std::wstring can't be built from a null pointer, so the null case gets a label of its own.
    const std::wstring label = c.name ? c.name : L"(null)";
    EXPECT_EQ(server->getLCIDFromLocaleName(c.name, &lcid), c.known) << label;
    EXPECT_EQ(lcid, c.lcid) << label;
  }
}

TEST_F(KXCltServerTest, GainingAParentStartsTheDefaultMonitorOnce) {
  ASSERT_TRUE(entry->addBranch(server));
  KXCltTaskConnectionMonitor* monitor = server->getConnectionMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->getCycle(), 5000u);
  EXPECT_EQ(monitor->getConnectAttempts(), 10u);
  EXPECT_EQ(monitor->getConnectCycle1(), 10000u);
  EXPECT_EQ(monitor->getConnectCycle2(), 300000u);
  EXPECT_EQ(monitor->getElement(), server.get());
  // The monitor is the only cyclic task; the worker had none when the server was created.
  EXPECT_EQ(server->getWorkerThread()->getCyclicTaskCount(), 1u);
  EXPECT_EQ(entry->creator()->monitorsBuilt.load(), 1);

  KXCmnPointer<KXCmnElement> parent(server->getParentBranch());
  // Setting the same parent succeeds but is no new gain: the build count stays at 1 and the
  // monitor is the same object.
  EXPECT_TRUE(server->setParentBranch(parent)) << "the same parent again";
  EXPECT_EQ(entry->creator()->monitorsBuilt.load(), 1);
  EXPECT_EQ(server->getConnectionMonitor(), monitor);

  // The application switched monitoring off: the same parent again leaves it off.
  EXPECT_TRUE(server->stopConnectionMonitor());
  EXPECT_TRUE(server->setParentBranch(parent));
  EXPECT_EQ(server->getConnectionMonitor(), nullptr);
  EXPECT_EQ(entry->creator()->monitorsBuilt.load(), 1);
}

TEST_F(KXCltServerTest, LosingTheParentStopsMonitorCommunicationAndWorker) {
  server->initCommunication();
  ASSERT_TRUE(entry->addBranch(server));
  // The test owns the reference the object is created with. The count of 1 after the removal shows
  // that the server kept none, and the Release at the end gives up the last one.
  auto* object = new FakeOpcServer;
  server->attach(object);
  server->dropHeldObject();
  ASSERT_TRUE(entry->removeBranch(server));
  EXPECT_EQ(server->getConnectionMonitor(), nullptr);
  EXPECT_EQ(server->getShutdown(), nullptr) << "communication ended";
  EXPECT_TRUE(server->getUnknownHolder().isEmpty());
  EXPECT_EQ(object->refs(), 1u);
  EXPECT_FALSE(server->getWorkerThread()->isAccepting()) << "worker stopped";
  EXPECT_EQ(server->getWorkerThread()->getCyclicTaskCount(), 0u);
  object->Release();
}

TEST_F(KXCltServerTest, ANameTakenByASiblingGetsNoParentAndNoMonitor) {
  // Has the same name as the fixture's server, which takes the place under the entry first.
  KXCmnPointer<HookedServer> twin(new HookedServer(L"S1"));
  ASSERT_TRUE(entry->addBranch(server));
  EXPECT_FALSE(twin->setParentBranch(entry));
  EXPECT_EQ(twin->getConnectionMonitor(), nullptr);
  // The refusal leaves the twin usable: its worker is not stopped as it would be by losing a
  // parent.
  EXPECT_TRUE(twin->getWorkerThread()->isAccepting());
}

TEST_F(KXCltServerTest, StartReplacesTheRunningMonitorAndStopNeedsOne) {
  // Stopping reports FALSE when no monitor runs, both before the first start and after a completed
  // stop.
  EXPECT_FALSE(server->stopConnectionMonitor());
  // The arguments are the cycle, the number of connect attempts and the two connect cycles, in the
  // order the getters below check them.
  ASSERT_TRUE(server->startConnectionMonitor(1000, 3, 2000, 60000));
  KXCltTaskConnectionMonitor* first = server->getConnectionMonitor();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getCycle(), 1000u);
  EXPECT_EQ(first->getConnectAttempts(), 3u);
  EXPECT_EQ(first->getConnectCycle1(), 2000u);
  EXPECT_EQ(first->getConnectCycle2(), 60000u);

  // A second start needs no stop in between. The task count stays at 1 instead of 2, and the cycle
  // of 7000 shows that the new monitor took over.
  ASSERT_TRUE(server->startConnectionMonitor(7000, 1, 1, 1));
  EXPECT_EQ(server->getWorkerThread()->getCyclicTaskCount(), 1u) << "the first one was stopped";
  EXPECT_EQ(server->getConnectionMonitor()->getCycle(), 7000u);

  EXPECT_TRUE(server->stopConnectionMonitor());
  EXPECT_EQ(server->getConnectionMonitor(), nullptr);
  EXPECT_EQ(server->getWorkerThread()->getCyclicTaskCount(), 0u);
  EXPECT_FALSE(server->stopConnectionMonitor());
}

TEST_F(KXCltServerTest, NoMonitorWithoutAnEntryToBuildIt) {
  // The entry has to be gone before the start, because the monitor is built through its creator.
  entry->terminate();
  entry.release();
  EXPECT_FALSE(server->startConnectionMonitor(5000, 10, 10000, 300000));
  EXPECT_EQ(server->getConnectionMonitor(), nullptr);
  // TearDown terminates the entry without a null check, so it needs one to work on.
  entry = new MonitorEntry;
}
