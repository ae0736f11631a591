// Apartment bookkeeping and CoInitializeSecurity, as Windows answers them.
// Each case runs on a thread of its own, so that it starts with no apartment.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/com.h"

namespace {

// Returns after the body has finished, so a body may capture the caller's locals by reference. A
// failed ASSERT leaves the body but not the calling test. A body that enters an apartment has to
// leave it again before it ends.
void onFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

// What activation of a built-in class answers on the calling thread.
HRESULT tryActivation() {
  // Uses a built-in class, so the answer depends on the apartment and not on a registration. The
  // pointer starts as null, so nothing is released after a failure.
  IGlobalInterfaceTable* table = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table));
  if (table) table->Release();
  return hr;
}

constexpr DWORD STA = COINIT_APARTMENTTHREADED;
// COINIT_MULTITHREADED is 0, so the mode cannot be tested with this constant; code has to look for
// the STA bit.
constexpr DWORD MTA = COINIT_MULTITHREADED;

struct Call {
  DWORD flags;
  HRESULT expected;
};

// The uninitialize count covers S_OK and S_FALSE but not a refused call. For MTA, STA, MTA the
// answers are S_OK, RPC_E_CHANGED_MODE and S_FALSE, so two calls have to be balanced.
struct SequenceCase {
  const char* name;
  std::vector<Call> calls;
  ULONG uninitializes;  // calls that succeeded and must be balanced
};

TEST(ComApartment, InitializeAnswersAsWindowsDoes) {
  const SequenceCase cases[] = {
      {"first call", {{STA, S_OK}}, 1},
      {"same mode again", {{STA, S_OK}, {STA, S_FALSE}, {STA, S_FALSE}}, 3},
      {"multithreaded again", {{MTA, S_OK}, {MTA, S_FALSE}}, 2},
      {"other mode refused", {{STA, S_OK}, {MTA, RPC_E_CHANGED_MODE}}, 1},
      {"other mode refused from the MTA", {{MTA, S_OK}, {STA, RPC_E_CHANGED_MODE}, {MTA, S_FALSE}}, 2},
      {"extra flags keep the mode", {{STA | COINIT_DISABLE_OLE1DDE, S_OK}, {STA | COINIT_SPEED_OVER_MEMORY, S_FALSE}},
       2},
      {"extra flags on the MTA", {{MTA | COINIT_DISABLE_OLE1DDE, S_OK}, {MTA, S_FALSE}}, 2},
  };
  for (const auto& c : cases) {
    onFreshThread([&] {
      for (const auto& call : c.calls) EXPECT_EQ(CoInitializeEx(nullptr, call.flags), call.expected) << c.name;
      // One call too few would leave the thread in its old apartment, and the opposite mode asked
      // for next would be refused with RPC_E_CHANGED_MODE. S_OK therefore proves that the count
      // has reached zero.
      for (ULONG i = 0; i < c.uninitializes; ++i) CoUninitialize();
      // Balanced: the thread has no apartment any more, so any mode is new.
      EXPECT_EQ(CoInitializeEx(nullptr, (c.calls[0].flags & STA) ? MTA : STA), S_OK) << c.name;
      CoUninitialize();
    });
  }
}

TEST(ComApartment, CoInitializeIsApartmentThreaded) {
  onFreshThread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE shows that the thread is in an STA already. This call counts too, hence the two
    // CoUninitialize calls below.
    EXPECT_EQ(CoInitializeEx(nullptr, STA), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, MTA), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
  });
}

TEST(ComApartment, RefusedChangeOfModeIsNotCounted) {
  onFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, STA), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, MTA), RPC_E_CHANGED_MODE);
    CoUninitialize();  // balances the first call only
    // If the refused call had been counted, the thread would still be in its STA and this would
    // fail.
    EXPECT_EQ(CoInitializeEx(nullptr, MTA), S_OK);
    CoUninitialize();
  });
}

TEST(ComApartment, BadArgumentsAreRefused) {
  onFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, STA), E_INVALIDARG);
    // An unknown flag bit is refused, not ignored.
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    CoUninitialize();  // on a thread without an apartment: nothing happens
    // S_OK and not S_FALSE: neither the two refused calls nor the unmatched CoUninitialize changed
    // the thread's count.
    EXPECT_EQ(CoInitializeEx(nullptr, STA), S_OK);
    CoUninitialize();
  });
}

TEST(ComApartment, ActivationNeedsAnApartment) {
  onFreshThread([] {
    EXPECT_EQ(tryActivation(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, STA), S_OK);
    EXPECT_EQ(tryActivation(), S_OK);
    CoUninitialize();
    // The right to activate ends with the apartment, even though the same call worked a moment
    // ago.
    EXPECT_EQ(tryActivation(), CO_E_NOTINITIALIZED);
  });
}

// A thread that never initialised COM belongs to the process's MTA while
// one exists (so COM callback threads of a server can call back in), but not
// to a single-threaded apartment of another thread.
TEST(ComApartment, UninitialisedThreadJoinsAnExistingMultithreadedApartment) {
  for (DWORD mode : {MTA, STA}) {
    // The mutex guards both flags. The member thread reports that its apartment exists and then
    // stays in it until done is set, so the probe below runs while the apartment is certain to be
    // there.
    std::mutex mutex;
    std::condition_variable changed;
    bool initialised = false;
    bool done = false;
    std::thread member([&] {
      EXPECT_EQ(CoInitializeEx(nullptr, mode), S_OK);
      std::unique_lock<std::mutex> lock(mutex);
      initialised = true;
      changed.notify_all();
      // Waiting gives up the mutex, without which the main thread could neither see initialised
      // nor set done.
      changed.wait(lock, [&] { return done; });
      lock.unlock();
      CoUninitialize();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers the case where the member has signalled before this wait begins.
      changed.wait(lock, [&] { return initialised; });
    }
    // The probing thread makes no CoInitializeEx call. It gets S_OK while the member is in the MTA
    // and CO_E_NOTINITIALIZED while the member is in an STA.
    onFreshThread([&] { EXPECT_EQ(tryActivation(), mode == MTA ? S_OK : CO_E_NOTINITIALIZED) << mode; });
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      changed.notify_all();
    }
    member.join();
    // The member has left, and the MTA ended with it, so a fresh thread has nothing to join. This
    // also leaves a clean start for the next mode.
    onFreshThread([] { EXPECT_EQ(tryActivation(), CO_E_NOTINITIALIZED); });
  }
}

// The security settings belong to the process and not to a thread or an apartment. They are reset
// before and after each test, so the order in which tests run does not matter.
class ComSecurity : public testing::Test {
 protected:
  void SetUp() override { kxcom::resetSecurityForTests(); }
  void TearDown() override { kxcom::resetSecurityForTests(); }
};

TEST_F(ComSecurity, FirstCallIsRecordedAndALaterOneIsTooLate) {
  onFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, STA), S_OK);
    EXPECT_FALSE(kxcom::securityInitialized());
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                   nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_TRUE(kxcom::securityInitialized());
    EXPECT_EQ(kxcom::securityAuthnLevel(), RPC_C_AUTHN_LEVEL_NONE);
    EXPECT_EQ(kxcom::securityImpLevel(), RPC_C_IMP_LEVEL_IMPERSONATE);
    EXPECT_EQ(kxcom::securityCapabilities(), static_cast<DWORD>(EOAC_NONE));
    CoUninitialize();
  });
  // A second thread with a new apartment still comes too late, although the first thread has left
  // COM by now. The levels it asks for differ from the recorded ones, so an overwrite would show.
  onFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, MTA), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    // The first settings stay.
    EXPECT_EQ(kxcom::securityAuthnLevel(), RPC_C_AUTHN_LEVEL_NONE);
    EXPECT_EQ(kxcom::securityImpLevel(), RPC_C_IMP_LEVEL_IMPERSONATE);
    CoUninitialize();
  });
}

TEST_F(ComSecurity, NeedsAnApartment) {
  onFreshThread([] {
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                   nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    // The refused call leaves no trace, so a later call from inside an apartment could still be
    // the first.
    EXPECT_FALSE(kxcom::securityInitialized());
  });
}

}  // namespace
