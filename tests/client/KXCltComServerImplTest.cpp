/*
 * Tests the COM side of the client's server object against a fake OPC server: its defaults, the
 * life of its shutdown sink and interface holders, and the calls it makes through IOPCCommon and
 * IOPCSecurityPrivate. A test typically attaches the fake, makes a call, and then compares the
 * returned value, the stored result with its code, the call counters and the trace. A call made
 * without the needed interface leaves the stored outcome as it was, while a missing output
 * argument is recorded as an error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/KXCltComServerImpl.h"
#include "client/KXCltShutdown.h"
#include "common/KXCmnEvent.h"
#include "common/KXCmnObjectLock.h"
#include "common/support/TraceCapture.h"
#include "support/KXCltTestComServer.h"

using namespace kxtest;

namespace {

class KXCltComServerImplTest : public ::testing::Test {
 protected:
  // COM, the object lock and the event pool are set up before the server is created, and TearDown
  // undoes them in reverse order.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    KXCmnObjectLock::create();
    KXCmnEventPool::create();
    server = new TestComServer(L"S1");
    object = new FakeOpcServer;
  }
  void TearDown() override {
    object->Release();
    // Dropped explicitly, because the member's own destructor would run only after CoUninitialize,
    // when COM pointers may no longer be released.
    server.release();
    KXCmnEventPool::destroy();
    KXCmnObjectLock::destroy();
    CoUninitialize();
  }

  // The stored outcome of the last call.
  std::pair<HRESULT, DWORD> last() {
    DWORD code = 0;
    const HRESULT hr = server->getLastError(&code);
    return {hr, code};
  }

  TraceCapture trace{0, 0, 0x4 | 0x8, 0};
  KXCmnPointer<TestComServer> server;
  FakeOpcServer* object = nullptr;
};

// Stored before a call that must not record anything; reading the same pair back shows that the
// call left the last error alone.
const std::pair<HRESULT, DWORD> kUntouched{kxHr(0x8000FFFF), 0x1234};

}  // namespace

TEST_F(KXCltComServerImplTest, StartsWithTheDefaultsAndKeepsClassAndContext) {
  EXPECT_TRUE(server->getClassID() == CLSID_NULL);
  EXPECT_EQ(server->getClsctx(), 0x15u);
  EXPECT_NE(server->getMalloc(), nullptr);
  EXPECT_TRUE(server->getUnknownHolder().isEmpty());
  EXPECT_TRUE(server->getCommonHolder().isEmpty());
  EXPECT_TRUE(server->getSecurityPrivateHolder().isEmpty());
  EXPECT_EQ(server->getShutdown(), nullptr);

  const CLSID clsid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_TRUE(server->setClassID(clsid));
  EXPECT_TRUE(server->getClassID() == clsid);
  EXPECT_TRUE(server->setClsctx(CLSCTX_LOCAL_SERVER));
  EXPECT_EQ(server->getClsctx(), static_cast<DWORD>(CLSCTX_LOCAL_SERVER));
  EXPECT_EQ(server->getCommunicationOwner(), server.get());
}

TEST_F(KXCltComServerImplTest, InitBuildsTheSinkAndExitDropsEverything) {
  server->initCommunication();
  KXCltShutdown* sink = server->getShutdown();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->getServer(), server.get());
  // An extra reference keeps the sink usable for the checks after exitCommunication().
  sink->AddRef();
  server->attach(object);
  EXPECT_GT(object->refs(), 1u);

  server->exitCommunication();
  EXPECT_EQ(server->getShutdown(), nullptr);
  EXPECT_EQ(sink->getServer(), nullptr) << "a late request finds no server";
  // A worker still in a transition may hold the pointer it read before the
  // exit: the detached sink stays usable, and answers without a server.
  EXPECT_EQ(sink->advise(), E_FAIL);
  // The count falls from 2 to 1: the exit detaches the sink from the server but does not release
  // it, so a pointer read earlier stays valid.
  EXPECT_EQ(sink->Release(), 1u) << "released by the server's destructor";
  EXPECT_EQ(server->getMalloc(), nullptr);
  EXPECT_TRUE(server->getUnknownHolder().isEmpty());
  EXPECT_TRUE(server->getCommonHolder().isEmpty());
  EXPECT_TRUE(server->getSecurityPrivateHolder().isEmpty());
  // The fake is also held outside the three holders; only after this call is the fixture's
  // reference the last one.
  server->dropHeldObject();
  EXPECT_EQ(object->refs(), 1u) << "the holders' and the table's references are gone";
  server->exitCommunication();  // a second exit (the destructor's) finds nothing left
}

TEST_F(KXCltComServerImplTest, ServerErrorStringComesFromIOPCCommon) {
  KXCmnString text = L"before";
  server->setLastError(kUntouched.first, kUntouched.second);
  EXPECT_EQ(server->getServerErrorString(E_FAIL, &text), E_NOINTERFACE) << "not connected";
  EXPECT_EQ(last(), kUntouched) << "the holder's failure is not recorded";

  server->attach(object);
  object->errorText = L"Das ging schief";
  EXPECT_EQ(server->getServerErrorString(E_FAIL, &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Das ging schief");
  EXPECT_EQ(object->askedErrorCode, E_FAIL);
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE0000406u));
  EXPECT_EQ(server->calls.load(), 1);
  // As many calls ended as began, so the bracket around the COM call was closed.
  EXPECT_EQ(server->callsEnded.load(), 1);
  EXPECT_EQ(trace.count(L"IOPCCommon::GetErrorString [0x0]", server->getObjTraceId()), 1u);

  object->errorStringResult = E_INVALIDARG;
  EXPECT_EQ(server->getServerErrorString(0x80040154, &text), E_INVALIDARG);
  EXPECT_EQ(std::wstring(text), L"Das ging schief") << "a failure leaves the text";
  // The server's own E_INVALIDARG keeps the code of this call, 0xE0000406; a null text gives the
  // same HRESULT with 0xE0000400. Only the code tells the two apart.
  EXPECT_EQ(last(), std::make_pair(E_INVALIDARG, 0xE0000406u));
}

TEST_F(KXCltComServerImplTest, ServerErrorStringWithoutTextRecordsInvalidOutput) {
  server->attach(object);
  EXPECT_EQ(server->getServerErrorString(E_FAIL, nullptr), E_INVALIDARG);
  EXPECT_EQ(last(), std::make_pair(E_INVALIDARG, 0xE0000400u));
  // The null text is refused before the server is called.
  EXPECT_EQ(server->calls.load(), 0);
}

TEST_F(KXCltComServerImplTest, LocaleIdsAreAppendedInTheServersOrder) {
  server->attach(object);
  object->locales = {1031, 1033, 1053};
  KXCmnList lcids;
  ASSERT_EQ(server->queryAvailableLocaleIDs(lcids), S_OK);
  // The test never creates the list, so this configuration was set by the query.
  EXPECT_EQ(lcids.getConfig(), 0x4011);
  std::vector<DWORD> got;
  // The entries are the numbers themselves, stored in pointer-sized slots, and not pointers to
  // them.
  for (KXCmnListPosition at = lcids.getStartPosition(); at;)
    got.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lcids.getNext(at))));
  EXPECT_EQ(got, (std::vector<DWORD>{1031, 1033, 1053}));
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE0000405u));
  EXPECT_EQ(trace.count(L"IOPCCommon::QueryAvailableLocaleIDs [0x0]", server->getObjTraceId()), 1u);

  object->localesResult = E_OUTOFMEMORY;
  EXPECT_EQ(server->queryAvailableLocaleIDs(lcids), E_OUTOFMEMORY);
  // The failed second query neither clears the list nor adds to it.
  EXPECT_EQ(lcids.getCount(), 3u);
  EXPECT_EQ(last(), std::make_pair(E_OUTOFMEMORY, 0xE0000405u));
}

TEST_F(KXCltComServerImplTest, SecurityCallsRecordTheirCodes) {
  struct Case {
    const wchar_t* name;
    std::function<BOOL(TestComServer&)> call;
    // Points to the member of the fake that holds the call's result, so one loop can switch each
    // case to failure.
    HRESULT FakeOpcServer::*result;  // null: the call has no switchable result
    DWORD code;
    const wchar_t* traceText;
  };
  const Case cases[] = {
      {L"logon", [](TestComServer& s) { return s.logon(L"op", L"pw"); }, &FakeOpcServer::logonResult, 0xE0000407,
       L"IOPCSecurityPrivate::Logon [0x%X]"},
      {L"logoff", [](TestComServer& s) { return s.logoff(); }, &FakeOpcServer::logoffResult, 0xE0000408,
       L"IOPCSecurityPrivate::Logoff [0x%X]"},
      {L"isAvailablePriv", [](TestComServer& s) { return s.isAvailablePriv(); }, nullptr, 0xE0000409,
       L"IOPCSecurityPrivate::IsAvailablePriv [0x%X]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with its counters at 0 and nothing attached, which the
    // first checks rely on.
    auto fresh = KXCmnPointer<TestComServer>(new TestComServer(L"S2"));
    fresh->setLastError(kUntouched.first, kUntouched.second);
    EXPECT_FALSE(c.call(*fresh)) << "without IOPCSecurityPrivate";
    DWORD code = 0;
    EXPECT_EQ(fresh->getLastError(&code), kUntouched.first);
    EXPECT_EQ(fresh->calls.load(), 0);

    auto* peer = new FakeOpcServer;
    fresh->attach(peer);
    EXPECT_TRUE(c.call(*fresh));
    EXPECT_EQ(fresh->getLastError(&code), S_OK);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(fresh->calls.load(), 1);
    EXPECT_EQ(fresh->callsEnded.load(), 1);
    KXCmnString expected;
    expected.printf(c.traceText, 0);
    // Counts only lines with this server's trace ID, so lines from the other cases do not matter.
    // For logon the expected text becomes "IOPCSecurityPrivate::Logon [0x0]".
    EXPECT_EQ(trace.count(std::wstring(expected), fresh->getObjTraceId()), 1u);

    if (c.result)
      peer->*c.result = E_ACCESSDENIED;
    else
      peer->dead = E_ACCESSDENIED;
    // The same peer now fails, and FALSE comes with the peer's error stored in place of S_OK.
    EXPECT_FALSE(c.call(*fresh));
    EXPECT_EQ(fresh->getLastError(&code), E_ACCESSDENIED);
    EXPECT_EQ(code, c.code);
    peer->Release();
  }
}

TEST_F(KXCltComServerImplTest, IsAvailablePrivGivesTheServersAnswer) {
  server->attach(object);
  object->privateAvailable = FALSE;
  EXPECT_FALSE(server->isAvailablePriv());
  // FALSE with S_OK is the server's answer, not a failure; a caller has to read the last error to
  // tell the two apart.
  EXPECT_EQ(last(), std::make_pair(S_OK, 0xE0000409u));
  object->privateAvailable = TRUE;
  EXPECT_TRUE(server->isAvailablePriv());
}

TEST_F(KXCltComServerImplTest, LogonStoredUsesTheServersCredentialsAndNeverTracesThem) {
  server->attach(object);
  // The user name is still empty, so FALSE is returned without a logon reaching the server.
  EXPECT_FALSE(server->logonStored()) << "empty user name";
  EXPECT_EQ(object->logons.load(), 0);

  server->setUserName(L"operator");
  server->setPassword(L"s3cret");
  EXPECT_TRUE(server->logonStored());
  EXPECT_EQ(object->logons.load(), 1);
  EXPECT_EQ(object->loggedUser, L"operator");
  EXPECT_EQ(object->loggedPassword, L"s3cret");
  // Searches the captured lines without filtering by object, so a password written under another
  // trace ID would be found too.
  for (const TraceLine& line : trace.lines()) EXPECT_EQ(line.text.find(L"s3cret"), std::wstring::npos) << line.text;
}
