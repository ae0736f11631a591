// The global interface table: every thread gets the registered object itself,
// with a reference of its own, until the cookie is revoked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/enum.h"

namespace {

// An object with two interfaces whose references can be watched.
class Counted final : public IEnumGUID {
 public:
  // Both interfaces lead to the same pointer, so the tests can compare addresses to see that they
  // got the object itself.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IEnumGUID) {
      *ppv = static_cast<IEnumGUID*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }  // lives on the test's stack
  // The enumerator methods are bare stubs. The tests need a second interface to ask for, not its
  // behaviour.
  HRESULT Next(ULONG, GUID*, ULONG*) override { return S_FALSE; }
  HRESULT Skip(ULONG) override { return S_FALSE; }
  HRESULT Reset() override { return S_OK; }
  HRESULT Clone(IEnumGUID**) override { return E_NOTIMPL; }

  std::atomic<ULONG> references{1};
};

// Gives each test an initialised apartment and one reference to the table, and undoes both in
// reverse order.
class ComGit : public testing::Test {
 protected:
  void SetUp() override {
    // S_OK means this was the first initialisation on the thread. S_FALSE would show that an
    // earlier one had not been undone.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table)),
              S_OK);
  }
  void TearDown() override {
    // Also runs when SetUp stopped early, in which case table may still be null. The table is
    // released before COM is shut down on this thread.
    if (table) table->Release();
    CoUninitialize();
  }

  IGlobalInterfaceTable* table = nullptr;
};

TEST_F(ComGit, SecondThreadGetsTheSameObjectWithAReference) {
  Counted object;
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IEnumGUID, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(object.references, 2u);  // the table's own

  void* seen = nullptr;
  // Starts as a failure, so a worker that never reaches the call cannot pass the check after the
  // join.
  HRESULT hr = E_FAIL;
  ULONG referencesWhileHeld = 0;
  std::thread other([&] {
    // A worker in the multithreaded apartment, as the servers' workers are.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The worker fetches the table for itself and shares only the cookie. It uses EXPECT, since an
    // ASSERT would leave the lambda before CoUninitialize.
    IGlobalInterfaceTable* itsTable = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&itsTable)),
              S_OK);
    if (itsTable) {
      hr = itsTable->GetInterfaceFromGlobal(cookie, IID_IEnumGUID, &seen);
      // Read before the release below, while the local, the table and this thread hold one each:
      // 3.
      referencesWhileHeld = object.references;
      if (seen) static_cast<IEnumGUID*>(seen)->Release();
      itsTable->Release();
    }
    CoUninitialize();
  });
  other.join();
  EXPECT_EQ(hr, S_OK);
  // Only the address is compared. Equality shows that the other apartment got the object directly
  // and not a proxy.
  EXPECT_EQ(seen, static_cast<IEnumGUID*>(&object));
  EXPECT_EQ(referencesWhileHeld, 3u);

  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(object.references, 1u);
}

TEST_F(ComGit, GetQueriesForTheInterfaceAskedFor) {
  Counted object;
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(static_cast<IEnumGUID*>(&object), IID_IEnumGUID, &cookie), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(&object));
  if (unknown) unknown->Release();
  // Starts as a non-null value to show that a failed call clears it.
  void* absent = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IMalloc, &absent), E_NOINTERFACE);
  EXPECT_EQ(absent, nullptr);
  // Only the local's and the table's references are left; the failed query added none.
  EXPECT_EQ(object.references, 2u);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
}

TEST_F(ComGit, UnknownAndRevokedCookiesAreInvalid) {
  Counted object;
  DWORD first = 0, second = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IEnumGUID, &first), S_OK);
  // Registering the same object again makes a separate entry with its own cookie and its own
  // reference, hence 3 below.
  ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IEnumGUID, &second), S_OK);
  EXPECT_NE(first, second);
  EXPECT_EQ(object.references, 3u);
  ASSERT_EQ(table->RevokeInterfaceFromGlobal(first), S_OK);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(table->GetInterfaceFromGlobal(first, IID_IEnumGUID, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  // A second revoke must fail without releasing again, or it would take the reference that belongs
  // to the other registration.
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(first), E_INVALIDARG);
  EXPECT_EQ(table->GetInterfaceFromGlobal(0, IID_IEnumGUID, &out), E_INVALIDARG);
  EXPECT_EQ(object.references, 2u);  // the second registration still holds one
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(second), S_OK);
  EXPECT_EQ(object.references, 1u);

  DWORD cookie = 7;
  EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, IID_IEnumGUID, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
}

TEST_F(ComGit, TheTableIsOneObjectAndCannotBeAggregated) {
  IGlobalInterfaceTable* again = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             reinterpret_cast<void**>(&again)),
            S_OK);
  // Creating it again yields the same address, which is what lets a cookie from one thread be used
  // on another.
  EXPECT_EQ(again, table);
  again->Release();

  // Passed as the outer object to ask for aggregation. The request must fail and leave inner null.
  Counted outer;
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(inner, nullptr);
}

// Four readers make up to 2000 attempts each while the main thread revokes once. Each attempt must
// either get a reference it can release or fail with E_INVALIDARG.
TEST_F(ComGit, ThreadsGettingWhileAnotherRevokesNeverLoseAReference) {
  Counted object;
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IEnumGUID, &cookie), S_OK);
  std::atomic<bool> revoked{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      IGlobalInterfaceTable* itsTable = nullptr;
      CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                       reinterpret_cast<void**>(&itsTable));
      for (int n = 0; n < 2000 && itsTable; ++n) {
        void* got = nullptr;
        const HRESULT hr = itsTable->GetInterfaceFromGlobal(cookie, IID_IEnumGUID, &got);
        if (SUCCEEDED(hr)) {
          static_cast<IEnumGUID*>(got)->Release();
        } else {
          EXPECT_EQ(hr, E_INVALIDARG);
          EXPECT_TRUE(revoked.load());
        }
      }
      if (itsTable) itsTable->Release();
      CoUninitialize();
    });
  }
  // Gives the readers a chance to start but no guarantee. The checks hold wherever the revoke
  // falls among their attempts.
  std::this_thread::yield();
  // Set before the revoke, so a reader that is refused is bound to see true. The other way round,
  // a reader could fail in the gap and report an error that is none.
  revoked = true;
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  for (auto& reader : readers) reader.join();
  // Read after the joins: the table's reference is gone and each one a reader got was released, so
  // only the local's is left.
  EXPECT_EQ(object.references, 1u);
}

}  // namespace
