/*
 * Pins the Windows error macros, the sizes of the basic types and the per-thread last error to the
 * values Windows code relies on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/win.h"

TEST(WinErrors, HresultMacrosMatchWindows) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), kxHr(0x800706BA));
  // E_FAIL is already a failure HRESULT, so the macro passes it through instead of wrapping it
  // again.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
  EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x200), CONNECT_E_NOCONNECTION);
  // E_INVALIDARG is 0x80070057: code 0x57, facility 7.
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 0x57u);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
}

TEST(WinErrors, SizesAreThoseOfWindows) {
  static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4 && sizeof(HRESULT) == 4);
  static_assert(sizeof(WORD) == 2 && sizeof(LONGLONG) == 8 && sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);
  static_assert(sizeof(GUID) == 16 && sizeof(CY) == 8 && sizeof(DECIMAL) == 16);
}

TEST(WinErrors, LastErrorIsPerThread) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  // Starts at 1, so the zero found below must come from the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
