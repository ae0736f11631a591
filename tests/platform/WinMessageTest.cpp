// Registered window messages and PostMessageW to windows that the GUI layer
// registers, as Windows behaves for the calls the toolkit makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/message.h"
#include "platform/win/sync.h"

namespace {

// The arguments of one call to a post function, kept so that they can be checked after
// PostMessageW has returned.
struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

TEST(WinRegisterWindowMessage, SameNameInAnyCaseGivesTheSameIdInTheRegisteredRange) {
  const UINT id = RegisterWindowMessageW(L"WinMessageTest.First");
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(L"WinMessageTest.First"), id);
  EXPECT_EQ(RegisterWindowMessageW(L"winmessagetest.FIRST"), id);
  const UINT other = RegisterWindowMessageW(L"WinMessageTest.Second");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, id);
}

TEST(WinRegisterWindowMessage, ThreadsRegisteringOneNameAgree) {
  std::vector<std::future<UINT>> ids;
  // std::launch::async starts a thread per call, so the eight registrations can overlap. The
  // default policy might run them one after another inside get().
  for (int i = 0; i < 8; ++i)
    ids.push_back(std::async(std::launch::async, [] { return RegisterWindowMessageW(L"WinMessageTest.Shared"); }));
  const UINT first = ids[0].get();
  EXPECT_GE(first, 0xC000u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].get(), first);
}

TEST(WinRegisterWindowMessage, RefusesNamesThatCannotBeAtoms) {
  // One character more than the longest name that works: 255 passes below, 256 is refused.
  const std::wstring tooLong(256, L'x');
  const std::wstring longest(255, L'y');
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"", tooLong.c_str()}) {
    // Cleared so that an error left by the pass before cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_GE(RegisterWindowMessageW(longest.c_str()), 0xC000u);
}

TEST(WinPostMessage, DeliversToTheRegisteredWindowUntilItIsUnregistered) {
  std::vector<Posted> posted;
  HWND window = kxwin::registerWindow([&](UINT m, WPARAM w, LPARAM l) { posted.push_back({m, w, l}); });
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(PostMessageW(window, 0xC123, 7, -9));
  // No message loop runs here: the post function has already been called when PostMessageW
  // returns. The ASSERT guards posted[0] below.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, 0xC123u);
  EXPECT_EQ(posted[0].wParam, 7u);
  EXPECT_EQ(posted[0].lParam, -9);

  EXPECT_TRUE(kxwin::unregisterWindow(window));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(window, 0xC123, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(posted.size(), 1u);
  SetLastError(0);
  EXPECT_FALSE(kxwin::unregisterWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WinPostMessage, UnknownAndNullWindowsFail) {
  for (HWND window : {static_cast<HWND>(nullptr), reinterpret_cast<HWND>(0x7777)}) {
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(window, 0xC000, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
  SetLastError(0);
  EXPECT_EQ(kxwin::registerWindow(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinPostMessage, HandlesAreNotReused) {
  HWND first = kxwin::registerWindow([](UINT, WPARAM, LPARAM) {});
  ASSERT_TRUE(kxwin::unregisterWindow(first));
  HWND second = kxwin::registerWindow([](UINT, WPARAM, LPARAM) {});
  EXPECT_NE(first, second);
  // The old handle must stay dead while a newer window is registered; with reuse, this post would
  // reach the second window.
  EXPECT_FALSE(PostMessageW(first, 0xC000, 0, 0));
  EXPECT_TRUE(kxwin::unregisterWindow(second));
}

TEST(WinPostMessage, APostFunctionMayPostAgain) {
  std::vector<UINT> posted;
  HWND window = nullptr;
  // window is captured by reference because the handle exists only once registerWindow has
  // returned. Message 1 posts 2 and 2 posts nothing, so the nesting ends at {1, 2}. A plain mutex
  // held during the call would deadlock here.
  window = kxwin::registerWindow([&](UINT m, WPARAM, LPARAM) {
    posted.push_back(m);
    if (m == 1) PostMessageW(window, 2, 0, 0);
  });
  EXPECT_TRUE(PostMessageW(window, 1, 0, 0));
  EXPECT_EQ(posted, (std::vector<UINT>{1, 2}));
  EXPECT_TRUE(kxwin::unregisterWindow(window));
}

// The GUI layer frees what its post function uses right after unregistering:
// a post still running on another thread must have returned by then.
TEST(WinPostMessage, UnregisterWaitsForARunningPost) {
  // entered reports that the post function is running, release lets it finish. set_value throws on
  // a second call, so this window takes one post.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> postReturned{false};
  HWND window = kxwin::registerWindow([&](UINT, WPARAM, LPARAM) {
    entered.set_value();
    released.wait();
  });
  std::thread poster([&] {
    PostMessageW(window, 0xC000, 0, 0);
    postReturned = true;
  });
  // Without this wait the remover could win; the post would then fail and never enter the
  // function.
  entered.get_future().wait();
  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    kxwin::unregisterWindow(window);
    unregistered = true;
  });
  // Time for the remover to reach its wait. A thread that starts late leaves the flag false, so
  // slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregistered.load());
  release.set_value();
  remover.join();
  poster.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_TRUE(postReturned.load());
}

TEST(WinPostMessage, APostFunctionMayUnregisterItsOwnWindow) {
  int calls = 0;
  HWND window = nullptr;
  // Waiting for running posts must leave out the thread's own call, or unregisterWindow would wait
  // here for the function it was called from.
  window = kxwin::registerWindow([&](UINT, WPARAM, LPARAM) {
    ++calls;
    EXPECT_TRUE(kxwin::unregisterWindow(window));
  });
  EXPECT_TRUE(PostMessageW(window, 0xC000, 0, 0));
  EXPECT_FALSE(PostMessageW(window, 0xC000, 0, 0));
  EXPECT_EQ(calls, 1);
}

}  // namespace
