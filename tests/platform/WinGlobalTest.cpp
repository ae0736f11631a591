/*
 * Exercises the Win32 global and local memory calls and the registration of clipboard format
 * names. The memory tests follow a block from allocation through locking and unlocking to release,
 * where a null result means success. Several calls return FALSE or null for more than one reason,
 * so the last error is preset and then checked to tell them apart. Two tests use threads to show
 * that blocks stay separate and that racing registrations of one name agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/win.h"

// GPTR asks for a fixed, zeroed block, whose handle can be used as a pointer directly, with or
// without GlobalLock.
TEST(WinGlobal, FixedBlockHandleIsItsAddress) {
  HGLOBAL block = GlobalAlloc(GPTR, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalLock(block), block);
  EXPECT_EQ(GlobalSize(block), 100u);
  auto* bytes = static_cast<BYTE*>(block);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // A fixed block keeps no lock count: unlocking reports "unlocked, no error".
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

// Two locks need two unlocks: the first returns TRUE with one lock left, and the second returns
// FALSE with NO_ERROR as the count reaches 0. A third also returns FALSE but sets
// ERROR_NOT_LOCKED, so only the last error separates the two.
TEST(WinGlobal, MoveableBlockCountsLocks) {
  HGLOBAL block = GlobalAlloc(GHND, 16);
  ASSERT_NE(block, nullptr);
  auto* first = static_cast<char*>(GlobalLock(block));
  ASSERT_NE(first, nullptr);
  // The handle of a moveable block is not its address; data may be reached only through the
  // pointer from GlobalLock.
  EXPECT_NE(static_cast<void*>(first), block);
  std::strcpy(first, "stream");
  auto* second = static_cast<char*>(GlobalLock(block));
  EXPECT_STREQ(second, "stream");
  EXPECT_TRUE(GlobalUnlock(block));  // still locked once
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_STREQ(static_cast<char*>(GlobalLock(block)), "stream");  // contents survive unlocking
  GlobalUnlock(block);
  EXPECT_EQ(GlobalSize(block), 16u);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

// A moveable block of size 0 has a valid handle but no memory to lock, and the handle must still
// be freed.
TEST(WinGlobal, EmptyMoveableBlockIsDiscarded) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(WinGlobal, FreedAndForeignHandlesAreRefused) {
  HGLOBAL moveable = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_EQ(GlobalFree(moveable), nullptr);
  int local = 0;
  // Tries a handle already freed and the address of a local variable that was never allocated
  // here; each call must reject both.
  for (HGLOBAL bad : {moveable, static_cast<HGLOBAL>(&local)}) {
    SetLastError(0);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GlobalUnlock(bad));
    SetLastError(0);
    EXPECT_EQ(GlobalFree(bad), bad);  // failure returns the handle
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(WinGlobal, RefusedRequests) {
  SetLastError(0);
  EXPECT_EQ(GlobalAlloc(GMEM_MODIFY, 8), nullptr);  // only for reallocation
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  // With the largest possible size, adding even one byte for bookkeeping would wrap around to a
  // small number, so the request must be refused and not shrunk.
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, ~SIZE_T{0}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(LocalAlloc(LPTR, ~SIZE_T{0} / 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(WinGlobal, LocalBlocks) {
  auto* text = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, 10 * sizeof(WCHAR)));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[9], 0);
  EXPECT_EQ(LocalFree(text), nullptr);
  SetLastError(0);
  // As with GlobalFree, getting the handle back means failure, here because the block is already
  // free.
  EXPECT_EQ(LocalFree(text), text);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinGlobal, ConcurrentBlocksStayDistinct) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // Odd rounds use moveable blocks and even rounds fixed ones, so both kinds are in use at
        // the same time.
        HGLOBAL block = GlobalAlloc((i & 1) ? GMEM_MOVEABLE : GMEM_FIXED, 4);
        auto* value = static_cast<int*>(GlobalLock(block));
        *value = t * 1000 + i;
        // Lets other threads run between the write and the check. Each value is unique, such as
        // 3007 for thread 3 in round 7, so a block given out twice would show.
        std::this_thread::yield();
        EXPECT_EQ(*static_cast<int*>(GlobalLock(block)), t * 1000 + i);
        GlobalUnlock(block);
        GlobalUnlock(block);
        EXPECT_EQ(GlobalFree(block), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// A name keeps one value in the range 0xC000 to 0xFFFF however often it is registered, and 0
// reports failure.
TEST(WinClipboardFormat, NamesMapToOneValueEach) {
  UINT data = RegisterClipboardFormatW(L"Kx Test Format Data");
  UINT time = RegisterClipboardFormatW(L"Kx Test Format Time");
  EXPECT_GE(data, 0xC000u);
  EXPECT_LE(data, 0xFFFFu);
  EXPECT_GE(time, 0xC000u);
  EXPECT_NE(data, time);
  EXPECT_EQ(RegisterClipboardFormatW(L"kx test FORMAT data"), data);  // names compare without case
  EXPECT_EQ(RegisterClipboardFormatW(L"Kx Test Format Data"), data);
  SetLastError(0);
  EXPECT_EQ(RegisterClipboardFormatW(L""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterClipboardFormatW(nullptr), 0u);
}

TEST(WinClipboardFormat, ConcurrentRegistrationsAgree) {
  // Sized before the threads start, so each thread writes its own element without a lock. The
  // values are read only after all have been joined.
  std::vector<UINT> values(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { values[t] = RegisterClipboardFormatW(t % 2 ? L"KX RACE" : L"kx race"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<UINT>(values.begin(), values.end()).size(), 1u);
  // Failed registrations would all return 0 and so agree as well; this check rules that out.
  EXPECT_GE(values[0], 0xC000u);
}
