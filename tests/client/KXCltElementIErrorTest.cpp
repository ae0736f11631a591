// The error interface, the error store and the message table: every outcome
// is stored by objects with the store, only failures reach onError on the
// GUI thread, and toolkit codes have their English and German texts exactly
// as the program's message table holds them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/KXCltCallback.h"
#include "client/KXCltElementIError.h"
#include "client/support/TestGuiThread.h"
#include "common/KXCmnObject.h"

namespace {

// An object with the bare interface, whose onError notes what it got where.
class Reporter : public KXCmnObject, public virtual KXCltElementIError {
 public:
  Reporter() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {}
  KXCmnObject* getErrorOwner() override { return this; }
  void onError(HRESULT result, DWORD code) override {
    // onError may run on a GUI thread while the test thread reads, so both sides take the lock.
    std::lock_guard lock(m_mutex);
    m_errors.push_back({result, code, GetCurrentThreadId()});
  }

  struct Error {
    HRESULT result;
    DWORD code;
    DWORD thread;
  };
  // Returns a copy made under the lock, which a test can examine while further errors arrive.
  std::vector<Error> errors() {
    std::lock_guard lock(m_mutex);
    return m_errors;
  }

 private:
  std::mutex m_mutex;
  std::vector<Error> m_errors;
};

// Reporter has the interface as a virtual base, so the store mixed in here works on the same
// interface object, and failures it stores still reach Reporter's onError.
class StoringReporter : public Reporter, public KXCltElementErrorStore {};

// The interface alone, without an owner.
class Ownerless : public KXCltElementIError {
 public:
  void onError(HRESULT, DWORD) override { ++calls; }
  int calls = 0;
};

class ErrorInterface : public testing::Test {
 protected:
  // The queue is created on the test's own thread. In tests without a separate GUI thread a
  // failure is in errors() as soon as setLastError returns, with no dispatch in between.
  void SetUp() override { createCallbackQueue(); }
  void TearDown() override {
    destroyCallbackQueue();
    setCallbackWindow(nullptr);
  }
};

TEST_F(ErrorInterface, TheStoreKeepsEveryOutcomeAndOnlyFailuresReachOnError) {
  KXCmnPointer<StoringReporter> object(new StoringReporter);
  // Starts at 1 so that the 0 of a fresh store is seen to be written.
  DWORD code = 1;
  EXPECT_EQ(object->getLastError(&code), S_OK);
  EXPECT_EQ(code, 0u);

  EXPECT_TRUE(object->setLastError(S_OK, KXCLT_I_VERSION_20));
  EXPECT_EQ(object->getLastError(&code), S_OK);
  EXPECT_EQ(code, KXCLT_I_VERSION_20);
  EXPECT_TRUE(object->errors().empty());

  // S_FALSE is a success code, so nothing is reported, whatever the message code beside it looks
  // like. The HRESULT alone decides.
  EXPECT_TRUE(object->setLastError(S_FALSE, 0xE00004F4));
  // The code pointer may be null when only the result is wanted.
  EXPECT_EQ(object->getLastError(nullptr), S_FALSE);
  EXPECT_TRUE(object->errors().empty());

  EXPECT_TRUE(object->setLastError(E_FAIL, 0xE00003F6));
  EXPECT_EQ(object->getLastError(&code), E_FAIL);
  EXPECT_EQ(code, 0xE00003F6u);
  auto errors = object->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].result, E_FAIL);
  EXPECT_EQ(errors[0].code, 0xE00003F6u);

  // A later success overwrites the failure.
  object->setLastError(S_OK, 0xE00004B9);
  EXPECT_EQ(object->getLastError(&code), S_OK);
  EXPECT_EQ(code, 0xE00004B9u);
}

TEST_F(ErrorInterface, WithoutTheStoreNothingIsKeptButFailuresStillReachOnError) {
  KXCmnPointer<Reporter> object(new Reporter);
  // The return value tells whether the outcome was stored, not whether it was reported: this
  // failure gives FALSE and still reaches onError.
  EXPECT_FALSE(object->setLastError(kxHr(0x800706BA), 0xE00003F6));
  EXPECT_FALSE(object->setLastError(S_OK, 0xE00003F6));
  DWORD code = 7;
  EXPECT_EQ(object->getLastError(&code), E_NOTIMPL);
  // Without a store the caller's variable is left as it was, so the code means nothing after
  // E_NOTIMPL.
  EXPECT_EQ(code, 7u);
  auto errors = object->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].result, kxHr(0x800706BA));
}

TEST_F(ErrorInterface, AFailureWithoutOwnerPostsNothing) {
  Ownerless bare;
  // The queued record has to hold an owner until it has run, and here there is none to hold.
  EXPECT_FALSE(bare.setLastError(E_FAIL, 0xE00003F6));
  EXPECT_EQ(bare.calls, 0);
  EXPECT_EQ(bare.getErrorOwner(), nullptr);
  // An empty text rather than null, so callers can use the id without a check.
  EXPECT_STREQ(bare.getErrorOwnerTraceId(), L"");
}

TEST_F(ErrorInterface, TheOwnersTraceIdNamesTheErrors) {
  KXCmnPointer<Reporter> object(new Reporter);
  EXPECT_STREQ(object->getErrorOwnerTraceId(), object->getObjTraceId());
}

TEST_F(ErrorInterface, AFailureOnAWorkerRunsOnErrorOnTheGuiThreadWithThePairItWasPostedWith) {
  // Automatic dispatch is off, so the test can look at the queue and the reference count before
  // onError runs.
  TestGuiThread gui(/*autoDispatch=*/false);
  KXCmnPointer<StoringReporter> object(new StoringReporter);
  const LONG before = object->getRefCount();
  // The worker reports a failure and then a success. Joining it means both outcomes are stored
  // before the test looks, and only the failure has posted a message.
  std::thread([&] {
    object->setLastError(E_ABORT, 0xE00004D8);
    object->setLastError(S_OK, 0xE00004D9);
  }).join();
  ASSERT_TRUE(gui.waitForMessages(1));
  // The queued record holds the owner until it ran.
  EXPECT_EQ(object->getRefCount(), before + 1);
  EXPECT_TRUE(object->errors().empty());
  // Dispatched on the GUI thread itself, because the recorded thread id is compared with that
  // thread below.
  gui.run([] { dispatchCallbacks(); });
  auto errors = object->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].result, E_ABORT);
  // The code is the one posted with the failure. Reading the store at this moment would give the
  // later 0xE00004D9 instead.
  EXPECT_EQ(errors[0].code, 0xE00004D8u);
  EXPECT_EQ(errors[0].thread, gui.threadId());
  EXPECT_EQ(object->getRefCount(), before);
  // The store already holds the later success.
  DWORD code = 0;
  EXPECT_EQ(object->getLastError(&code), S_OK);
  EXPECT_EQ(code, 0xE00004D9u);
  EXPECT_EQ(gui.messageCount(), 1u);
}

// Sets the user's language through the environment for one test.
class UserLanguage {
 public:
  explicit UserLanguage(const char* locale) {
    // The old value is copied at once, since the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("LC_ALL")) m_old = old, m_had = true;
    setenv("LC_ALL", locale, 1);
  }
  // m_had tells a variable that was not set from one that was set to an empty text; the first must
  // be removed again, not set.
  ~UserLanguage() {
    if (m_had)
      setenv("LC_ALL", m_old.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  std::string m_old;
  bool m_had = false;
};

// A null German text means that only the existence of the German entry is checked, not its
// wording.
struct MessageRow {
  DWORD code;
  const wchar_t* english;
  const wchar_t* german;
};

// The given German texts, and English ones whose spelling and punctuation are
// the table's own.
const MessageRow kRows[] = {
    {0xE00003E8, L"Failed to initialize DCOM runtime library.\r\n",
     L"DCOM Laufzeitbibliothek konnte nicht initialisiert werden.\r\n"},
    {0xE00003F6, L"Failed to create OPC Server object.\r\n", L"Das OPC Server Objekt konnte nicht erzeugt werden.\r\n"},
    {0xE00003FC, L"No reference to the parent object.\r\n",
     L"Das Objekt hat keine Referenz zum übergeordneten Objekt.\r\n"},
    {0xE00003FD, L"Parent object not connected.\r\n", L"Das übergeordnete Objekt ist nicht verbunden.\r\n"},
    {0xE00003FF, L"Invalid input parameter.\r\n", L"Ungültiges Input-Parameter.\r\n"},
    {0xE00004E4, L"Item validation failed.\r\n", L"Itemvalidierung konnte nicht durchgeführt werden.\r\n"},
    {0xE00004FB, L"Error in the OnReadComplete or OnDataChange callback.\r\n",
     L"Fehler im OnReadComplete oder OnDataChange Callback.\r\n"},
    {0x600004E4, L"OPC server version 1.0A.\r\n", L"OPC Server Version 1.0A.\r\n"},
    {0xA00004F8, L"Mapping to item is not supported for this property.\r\n",
     L"Diese Eigenschaft kann nicht auf ein Item abgebildet werden.\r\n"},
    {0xE0000403, L"An unexpected error occured while browsing.\r\n", nullptr},
    {0xE0000405, L"Faied to query available locale ids.\r\n", nullptr},
    {0xE00004F5, L"Failed to write at least one item value\r\n", nullptr},
    {0xE00003F3, L"Failed to unadvise IOPCShutdown interface.\r\n", nullptr},
    {0xE00003F4, L"Failed to unadvise IOPCShutdown interface.\r\n", nullptr},
    {0x600004E6, L"OPC server version 2.0.\r\n", nullptr},
    {0x600004E7, L"OPC server version 3.0.\r\n", nullptr},
    {0xE000040A, L"The called browse functionality is not supported by the OPC server.\r\n", nullptr},
    {0xE00004FD, L"Error in the OnCancelComplete callback.\r\n", nullptr},
};

TEST(MessageTable, TextsInEachLanguageAreTheTablesOwnWithTheirLineEnd) {
  for (const MessageRow& row : kRows) {
    KXCmnString text;
    // 1033 and 1031 are the Windows language identifiers for US English and German.
    ASSERT_TRUE(getToolkitMessage(row.code, 1033, text)) << std::hex << row.code;
    EXPECT_STREQ(text, row.english) << std::hex << row.code;
    KXCmnString german;
    ASSERT_TRUE(getToolkitMessage(row.code, 1031, german)) << std::hex << row.code;
    if (row.german) {
      EXPECT_STREQ(german, row.german) << std::hex << row.code;
    }
  }
}

TEST(MessageTable, GetErrorStringAnswersInTheUsersLanguage) {
  Ownerless bare;
  {
    // Each language lives in its own block, so the variable is restored before the next one is
    // set.
    UserLanguage english("en_US.UTF-8");
    KXCmnString text;
    EXPECT_TRUE(bare.getErrorString(0xE00003F6, text));
    EXPECT_STREQ(text, L"Failed to create OPC Server object.\r\n");
  }
  {
    UserLanguage german("de_DE.UTF-8");
    KXCmnString text;
    EXPECT_TRUE(bare.getErrorString(0xE00003F6, text));
    EXPECT_STREQ(text, L"Das OPC Server Objekt konnte nicht erzeugt werden.\r\n");
  }
  {
    // A language without a table falls back to English.
    UserLanguage swedish("sv_SE.UTF-8");
    KXCmnString text;
    EXPECT_TRUE(bare.getErrorString(0x600004E6, text));
    EXPECT_STREQ(text, L"OPC server version 2.0.\r\n");
  }
}

TEST(MessageTable, CodesWithoutTheCustomerFlagOrWithoutATextLeaveTheTextAlone) {
  Ownerless bare;
  // 0xC00003E8 differs from the known 0xE00003E8 only in bit 29, the customer flag, and that is
  // enough for it to have no text. 0xE0000001 has the flag, but the table has no entry for it.
  for (DWORD code : {0x80004005u, 0x000003E8u, 0xC00003E8u, 0xE0000001u, 0xE00003EDu, 0x20000000u}) {
    KXCmnString text(L"unchanged");
    EXPECT_FALSE(bare.getErrorString(code, text)) << std::hex << code;
    EXPECT_STREQ(text, L"unchanged");
  }
}

// Every code of the table has both texts, each closed by CR LF, and there
// are no others.
TEST(MessageTable, BothLanguagesHoldTheSameHundredAndSevenCodes) {
  size_t english = 0;
  size_t german = 0;
  // The three values are the informational, warning and error severities, each with the customer
  // flag. With all low words this tries 3 x 65536 = 196608 codes.
  for (DWORD severity : {0x60000000u, 0xA0000000u, 0xE0000000u}) {
    for (DWORD number = 0; number <= 0xFFFF; ++number) {
      const DWORD code = severity | number;
      KXCmnString text;
      if (getToolkitMessage(code, 1033, text)) {
        ++english;
        // Only 0xE00004F5 lacks its full stop, in both languages.
        const wchar_t* end = code == 0xE00004F5 ? L"\r\n" : L".\r\n";
        EXPECT_TRUE(std::wstring(text.c_str()).ends_with(end)) << std::hex << code;
        KXCmnString other;
        EXPECT_TRUE(getToolkitMessage(code, 1031, other)) << std::hex << code;
        EXPECT_TRUE(std::wstring(other.c_str()).ends_with(end)) << std::hex << code;
      }
      KXCmnString other;
      // German entries are counted independently of the English lookup, so a code that existed
      // only in German would push this count above the other.
      if (getToolkitMessage(code, 1031, other)) ++german;
    }
  }
  EXPECT_EQ(english, 107u);
  EXPECT_EQ(german, 107u);
}

}  // namespace
