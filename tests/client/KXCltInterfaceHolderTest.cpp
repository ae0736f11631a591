#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/KXCltInterfaceHolder.h"
#include "platform/opc.h"
#include "platform/win.h"

namespace {

// An interface whose QueryInterface calls are counted: a pointer that
// reaches another thread through the global interface table is asked for
// the holder's interface there, the owner's own pointer is not.
class CountedCommon final : public IOPCCommon {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    ++queries;
    lastIid = riid;
    if (riid == IID_IUnknown || riid == IID_IOPCCommon) {
      *ppv = static_cast<IOPCCommon*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SetLocaleID(LCID) override { return S_OK; }
  HRESULT GetLocaleID(LCID*) override { return S_OK; }
  HRESULT QueryAvailableLocaleIDs(DWORD*, LCID**) override { return E_NOTIMPL; }
  HRESULT GetErrorString(HRESULT, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT SetClientName(LPCWSTR) override { return S_OK; }

  std::atomic<ULONG> refs{1};
  std::atomic<int> queries{0};
  IID lastIid = IID_NULL;
};

using CommonHolder = KXCltInterfaceHolder<IOPCCommon, IID_IOPCCommon>;

// Runs job on a thread of its own, with COM for that thread when asked.
template <class Job>
void onOtherThread(bool withCom, Job job) {
  std::thread thread([&] {
    if (withCom) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    job();
    if (withCom) CoUninitialize();
  });
  thread.join();
}

// Only single-threaded apartments here: a thread without COM of its own
// then has no apartment to join, as on Windows.
class KXCltInterfaceHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

}  // namespace

TEST_F(KXCltInterfaceHolderTest, OwnerGetsThePointerItselfOtherThreadsThroughTheTable) {
  CountedCommon common;
  {
    CommonHolder holder;
    ASSERT_EQ(holder.set(&common), S_OK);
    EXPECT_NE(holder.getCookie(), 0u);
    EXPECT_EQ(holder.getOwnerThreadId(), GetCurrentThreadId());
    const ULONG held = common.refs.load();
    EXPECT_EQ(held, 3u) << "the holder's reference and the table's registration";

    IOPCCommon* mine = nullptr;
    const int queriesBefore = common.queries.load();
    ASSERT_EQ(holder.get(&mine), S_OK);
    EXPECT_EQ(mine, &common);
    EXPECT_EQ(common.queries.load(), queriesBefore) << "no trip through the table on the owner";
    EXPECT_EQ(common.refs.load(), held + 1);
    mine->Release();

    HRESULT otherResult = E_UNEXPECTED;
    IOPCCommon* other = nullptr;
    onOtherThread(true, [&] {
      otherResult = holder.get(&other);
      if (other) other->Release();
    });
    EXPECT_EQ(otherResult, S_OK);
    EXPECT_EQ(other, &common);
    EXPECT_GT(common.queries.load(), queriesBefore) << "fetched from the table";
    EXPECT_TRUE(common.lastIid == IID_IOPCCommon);
    EXPECT_EQ(common.refs.load(), held);
  }
  EXPECT_EQ(common.refs.load(), 1u) << "the destructor revokes and releases";
}

TEST_F(KXCltInterfaceHolderTest, EmptyHolderAnswersNoInterfaceAndClearsOut) {
  CommonHolder holder;
  CountedCommon stale;
  IOPCCommon* out = &stale;
  EXPECT_EQ(holder.get(&out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(holder.get(nullptr), E_POINTER);
  EXPECT_TRUE(holder.isEmpty());
  EXPECT_EQ(holder.getCookie(), 0u);
  EXPECT_EQ(holder.getOwnerThreadId(), 0u);
}

TEST_F(KXCltInterfaceHolderTest, ClearedOnTheOwnerEveryThreadGetsNoInterface) {
  CountedCommon common;
  CommonHolder holder;
  ASSERT_EQ(holder.set(&common), S_OK);
  EXPECT_EQ(holder.clear(), S_OK);
  EXPECT_TRUE(holder.isEmpty());
  EXPECT_EQ(holder.getCookie(), 0u);
  EXPECT_EQ(common.refs.load(), 1u);
  IOPCCommon* out = nullptr;
  EXPECT_EQ(holder.get(&out), E_NOINTERFACE);
  HRESULT otherResult = S_OK;
  onOtherThread(true, [&] { otherResult = holder.get(&out); });
  EXPECT_EQ(otherResult, E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(KXCltInterfaceHolderTest, SettingANewPointerRevokesTheOldAndMovesOwnership) {
  CountedCommon first;
  CountedCommon second;
  CommonHolder holder;
  ASSERT_EQ(holder.set(&first), S_OK);
  const DWORD firstCookie = holder.getCookie();
  DWORD setter = 0;
  HRESULT setResult = E_UNEXPECTED;
  onOtherThread(true, [&] {
    setResult = holder.set(&second);
    setter = GetCurrentThreadId();
  });
  ASSERT_EQ(setResult, S_OK);
  EXPECT_EQ(first.refs.load(), 1u) << "old registration revoked and pointer released";
  EXPECT_EQ(second.refs.load(), 3u);
  EXPECT_NE(holder.getCookie(), firstCookie);
  EXPECT_EQ(holder.getOwnerThreadId(), setter);

  // This thread is no longer the owner: it gets the pointer from the table.
  const int queriesBefore = second.queries.load();
  IOPCCommon* out = nullptr;
  ASSERT_EQ(holder.get(&out), S_OK);
  EXPECT_EQ(out, &second);
  EXPECT_GT(second.queries.load(), queriesBefore);
  out->Release();
  holder.clear();
  EXPECT_EQ(second.refs.load(), 1u);
}

TEST_F(KXCltInterfaceHolderTest, ATableThatCannotBeMadeChangesNothing) {
  CountedCommon common;
  CommonHolder holder;
  // A thread without COM cannot make the table; clearing an empty holder
  // needs none.
  HRESULT clearEmpty = E_UNEXPECTED;
  HRESULT setWithoutCom = S_OK;
  onOtherThread(false, [&] {
    clearEmpty = holder.clear();
    setWithoutCom = holder.set(&common);
  });
  EXPECT_EQ(clearEmpty, S_OK);
  EXPECT_EQ(setWithoutCom, CO_E_NOTINITIALIZED);
  EXPECT_TRUE(holder.isEmpty());
  EXPECT_EQ(common.refs.load(), 1u);

  ASSERT_EQ(holder.set(&common), S_OK);
  const DWORD cookie = holder.getCookie();
  HRESULT clearWithoutCom = S_OK;
  onOtherThread(false, [&] { clearWithoutCom = holder.clear(); });
  EXPECT_EQ(clearWithoutCom, CO_E_NOTINITIALIZED);
  EXPECT_FALSE(holder.isEmpty()) << "the holder stays as it was";
  EXPECT_EQ(holder.getCookie(), cookie);
  EXPECT_EQ(holder.clear(), S_OK);
  EXPECT_EQ(common.refs.load(), 1u);
}

TEST_F(KXCltInterfaceHolderTest, ClearFromAnotherThreadNeverReleasesUnderTheOwnersGet) {
  // A heap object that is destroyed at its last release, so a reference
  // taken on a released pointer shows up under the sanitizers.
  struct Deleting final : public IUnknown {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (riid != IID_IUnknown) return E_NOINTERFACE;
      *ppv = this;
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      const ULONG count = --refs;
      if (count == 0) delete this;
      return count;
    }
    std::atomic<ULONG> refs{1};
  };
  KXCltInterfaceHolder<IUnknown, IID_IUnknown> holder;
  std::atomic<bool> stop{false};
  std::atomic<int> ownerGets{0};
  // The owner fills the holder and uses its pointer directly, while this
  // thread empties it, as a server's communication is ended on the GUI
  // thread while its worker may still be in a call.
  std::thread owner([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    while (!stop.load()) {
      if (holder.isEmpty()) {
        auto* object = new Deleting;
        holder.set(object);
        object->Release();
      }
      IUnknown* out = nullptr;
      if (SUCCEEDED(holder.get(&out)) && out) {
        ++ownerGets;
        out->Release();
      }
    }
    holder.clear();
    CoUninitialize();
  });
  // Until the owner got through often enough (bounded for a loaded machine).
  const DWORD started = GetTickCount();
  while (ownerGets.load() < 500 && GetTickCount() - started < 20000) holder.clear();
  stop = true;
  owner.join();
  EXPECT_GE(ownerGets.load(), 500);
  EXPECT_TRUE(holder.isEmpty());
}
