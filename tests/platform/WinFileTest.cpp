// File calls with Windows semantics: dispositions, share modes and the Win32
// codes of failures, as Windows documents them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win.h"
#include "platform/win/utf.h"

namespace {

// Gives each test its own empty directory, since gtest builds a fresh fixture object per test.
// Helpers take names relative to that directory: path() gives the wide form for the Win32 calls,
// while native() serves the standard library. Contents are thus prepared and checked by a route
// that does not depend on the calls being tested.
class WinFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs a mutable string. dir_
    // takes the name only after that has succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "kxfileXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A directory its owner cannot write to or search could not be emptied, so full owner access
    // is restored before remove_all. The error_code overloads keep cleanup from throwing out of
    // TearDown.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  std::wstring path(const std::string& name) const { return kxwin::fromUtf8(dir_ + "/" + name); }
  std::string native(const std::string& name) const { return dir_ + "/" + name; }

  void writeText(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller opens it through Win32. An existing file is replaced.
    std::ofstream(native(name), std::ios::binary) << text;
  }
  std::string readText(const std::string& name) const {
    // A file that cannot be opened reads as an empty string here. A test that must tell an empty
    // file from an absent one has to ask exists() as well.
    std::ifstream in(native(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(native(name)); }

  // Opens a file of the test directory with no security attributes and no template. The caller's
  // extra flags are combined with FILE_ATTRIBUTE_NORMAL, so attributes such as
  // FILE_ATTRIBUTE_READONLY travel through the same parameter as the FILE_FLAG_ values. The caller
  // owns the returned handle and has to close it.
  HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) const {
    return CreateFileW(path(name).c_str(), access, share, nullptr, disposition, flags | FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }

  std::string dir_;
};

// Counts a short write as a failure: the call must succeed and also report the full length.
bool writeAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// Returns just the bytes delivered, so a short read gives a shorter string. The "<failed>" marker
// separates a failed call from a successful read at the end of the file, which gives an empty
// string.
std::string readSome(HANDLE file, DWORD count) {
  std::string buffer(count, '\0');
  DWORD read = 0;
  if (!ReadFile(file, buffer.data(), count, &read, nullptr)) return "<failed>";
  buffer.resize(read);
  return buffer;
}

// Follows one file pointer through a whole sequence, so each step depends on the position the step
// before it left behind.
TEST_F(WinFile, WriteSeekReadTruncate) {
  HANDLE file = open("data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(writeAll(file, "hello world"));
  // The non-zero start value shows that GetFileSize really stores the high part, even when it is
  // 0.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_EQ(readSome(file, 5), "hello");
  // Three bytes before the end of 11 is position 8. The next read asks for 10 bytes and gets the 3
  // that remain.
  EXPECT_EQ(SetFilePointer(file, -3, nullptr, FILE_END), 8u);
  EXPECT_EQ(readSome(file, 10), "rld");
  EXPECT_EQ(readSome(file, 10), "");  // at the end: success with 0 bytes
  EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_BEGIN), 5u);
  // SetEndOfFile cuts at the current file pointer, so the seek to 5 on the line before decides the
  // new size.
  ASSERT_TRUE(SetEndOfFile(file));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 5);
  SetLastError(0);
  // The pointer still stands at 5, so moving by -6 would lead to -1. INVALID_SET_FILE_POINTER can
  // also be the low half of a valid position, which is why the last error has to be looked at too.
  EXPECT_EQ(SetFilePointer(file, -6, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  ASSERT_TRUE(FlushFileBuffers(file));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(readText("data.bin"), "hello");
  SetLastError(0);
  // No handle is opened since the first close, so the old value cannot have been given out again
  // and must be refused.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Positions beyond 32 bits are split into a low and a high half, and the test checks both halves
// on the way in and on the way out.
TEST_F(WinFile, LargeOffsetsUseTheHighPart) {
  HANDLE file = open("sparse.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LONG high = 1;
  // High part 1 and low part 16 mean position 4294967296 + 16. The high part is read before the
  // move and overwritten with that of the new position.
  EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // A file system with a smaller size limit refuses this write, which says nothing about the calls
  // under test. GTEST_SKIP returns from the test, so the handle is closed first.
  if (!writeAll(file, "x")) {
    CloseHandle(file);
    GTEST_SKIP() << "file system without 4 GiB files";
  }
  DWORD sizeHigh = 0;
  // One byte written at 4294967312 makes the size 4294967313, that is 1 in the high part and 17 in
  // the low part.
  EXPECT_EQ(GetFileSize(file, &sizeHigh), 17u);
  EXPECT_EQ(sizeHigh, 1u);
  CloseHandle(file);
}

// Runs the five dispositions against an absent and an existing file. The last error matters after
// success too: CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS along with a valid handle
// when the file was there before.
TEST_F(WinFile, CreationDispositions) {
  struct Case {
    DWORD disposition;
    bool fileExists;
    bool opens;
    DWORD error;
    std::string contentAfter;  // "-" when no file is there afterwards
  } const cases[] = {
      {CREATE_NEW, false, true, NO_ERROR, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, NO_ERROR, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {OPEN_EXISTING, true, true, NO_ERROR, "old"},
      {OPEN_ALWAYS, false, true, NO_ERROR, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.fileExists ? " existing" : " absent"));
    // Each case starts without the file the case before may have left.
    std::filesystem::remove(native("f.txt"));
    if (c.fileExists) writeText("f.txt", "old");
    // An arbitrary start value: the cases expecting NO_ERROR pass only if a successful open resets
    // the last error itself.
    SetLastError(12345);
    HANDLE file = open("f.txt", GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    // Has to come before CloseHandle and the file checks, which could change the last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // OPEN_EXISTING on an absent file must not create one, so "-" for no file is kept apart from
    // "" for an empty file.
    EXPECT_EQ(exists("f.txt") ? readText("f.txt") : "-", c.contentAfter);
  }
}

TEST_F(WinFile, PathsTakeBothSeparatorsAndReportMissingDirectories) {
  std::filesystem::create_directory(native("Logs"));
  std::wstring windowsPath = kxwin::fromUtf8(dir_) + L"\\Logs\\Trace.LOG";
  HANDLE file = CreateFileW(windowsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // The check uses the native path with slashes, so it passes only if the backslashes were taken
  // as directory separators and not as part of a file name.
  EXPECT_TRUE(exists("Logs/Trace.LOG"));  // the name keeps its case
  SetLastError(0);
  // CREATE_ALWAYS could create the file but not its directory, so the error names the path and not
  // the file.
  EXPECT_EQ(open("missing/f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // HRESULT_FROM_WIN32 puts the Win32 code into the low 16 bits under the prefix 0x8007, so code 3
  // becomes 0x80070003.
  EXPECT_EQ(HRESULT_FROM_WIN32(GetLastError()), kxHr(0x80070003));
  EXPECT_EQ(CreateFileW(L"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Sharing is checked in both directions: the access of the second open must be allowed by the
// share mode of the first, and the access the first already holds must be allowed by the share
// mode of the second. For example, {R, 0, R, SR} fails because the first handle shares nothing,
// although the second would share reading.
TEST_F(WinFile, ShareModesBetweenHandles) {
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } const cases[] = {
      // A trace file being written, read by a viewer that shares writing.
      {W, SR, R, SR | SW, true},
      // The viewer that does not share writing is refused.
      {W, SR, R, SR, false},
      // A second writer is refused when the first shares only reading.
      {W, SR, W, SR | SW, false},
      {RW, SR | SW, RW, SR | SW, true},
      {R, 0, R, SR, false},
      {R, SR, R, SR, true},
      {R, SR, R, 0, false},  // the second would deny the first's reading
      {R, SR | SD, DELETE, SR, true},
      {R, SR, DELETE, SR, false},
      // A handle without data access neither meets nor imposes sharing.
      {W, 0, 0, 0, true},
      {0, 0, RW, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    // Rewritten for each case while no handle from the table is open, since both opens use
    // OPEN_EXISTING and need the file to be there.
    writeText("shared.txt", "content");
    HANDLE first = open("shared.txt", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE second = open("shared.txt", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second != INVALID_HANDLE_VALUE) {
      CloseHandle(second);
    } else {
      // Each refusal in the table must come from sharing; an access or path error would mean the
      // open failed for another reason.
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(first);
  }
}

// CREATE_ALWAYS empties an existing file, so the sharing check has to come before the truncation.
// If the order were reversed, the refused open would still destroy the content.
TEST_F(WinFile, RefusedOpenLeavesTheContent) {
  writeText("keep.txt", "precious");
  HANDLE first = open("keep.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open("keep.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(readText("keep.txt"), "precious");
  CloseHandle(first);
  // Closing releases the sharing.
  HANDLE again = open("keep.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// Deleting and renaming act like an open with DELETE access, so another open handle blocks both
// unless it was opened with FILE_SHARE_DELETE.
TEST_F(WinFile, DeleteAndMoveNeedSharedDeletion) {
  writeText("open.txt", "x");
  HANDLE file = open("open.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(path("open.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(path("open.txt").c_str(), path("moved.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(exists("open.txt"));
  CloseHandle(file);

  // With deletion shared, the file can be renamed and then deleted under its new name while this
  // handle stays open.
  file = open("open.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileW(path("open.txt").c_str(), path("moved.txt").c_str()));
  EXPECT_TRUE(DeleteFileW(path("moved.txt").c_str()));
  // Closed before the last check because Windows may keep a deleted file's name until its last
  // handle is closed.
  CloseHandle(file);
  EXPECT_FALSE(exists("moved.txt"));
}

TEST_F(WinFile, MoveCopyAndDelete) {
  writeText("a.txt", "first");
  writeText("b.txt", "second");
  SetLastError(0);
  // MoveFileW does not overwrite a target; only the MoveFileExW call with
  // MOVEFILE_REPLACE_EXISTING below may do so.
  EXPECT_FALSE(MoveFileW(path("a.txt").c_str(), path("b.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(path("a.txt").c_str(), path("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(readText("b.txt"), "first");
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_FALSE(MoveFileW(path("a.txt").c_str(), path("c.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The last argument TRUE forbids overwriting. The first copy succeeds because c.txt does not
  // exist yet, and the second is refused with ERROR_FILE_EXISTS, a different code from the
  // ERROR_ALREADY_EXISTS of a refused move.
  EXPECT_TRUE(CopyFileW(path("b.txt").c_str(), path("c.txt").c_str(), TRUE));
  EXPECT_EQ(readText("c.txt"), "first");
  EXPECT_FALSE(CopyFileW(path("b.txt").c_str(), path("c.txt").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  EXPECT_TRUE(DeleteFileW(path("c.txt").c_str()));
  EXPECT_FALSE(DeleteFileW(path("c.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing directory gives a different code from a missing file in an existing directory.
  EXPECT_FALSE(DeleteFileW(path("nodir/c.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Access rights belong to the handle and not to the file: both handles refer to the same file, and
// each refuses what it was not opened for. Both share reading and writing, as otherwise the second
// open would fail.
TEST_F(WinFile, AccessOfTheHandleIsEnforced) {
  writeText("r.txt", "abc");
  HANDLE reader = open("r.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  HANDLE writer = open("r.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char byte = 0;
  DWORD count = 0;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Changing the size counts as writing and needs GENERIC_WRITE.
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(writer, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(reader);
  CloseHandle(writer);
}

TEST_F(WinFile, AppendingLinesAsTheValueLogDoes) {
  for (const char* line : {"one\r\n", "two\r\n"}) {
    // OPEN_ALWAYS creates the log in the first round and keeps its content in the second.
    HANDLE file = open("log.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A new handle starts at position 0. Without this seek the second line would overwrite the
    // first, as both are five bytes long, and only "two" would be left.
    SetFilePointer(file, 0, nullptr, FILE_END);
    EXPECT_TRUE(writeAll(file, line));
    CloseHandle(file);
  }
  EXPECT_EQ(readText("log.txt"), "one\r\ntwo\r\n");
}

// An OVERLAPPED on a handle opened without FILE_FLAG_OVERLAPPED supplies the position of the
// transfer, and the call still completes before it returns.
TEST_F(WinFile, PositionedReadAndWrite) {
  HANDLE file = open("p.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(writeAll(file, "0123456789"));
  OVERLAPPED at{};
  at.Offset = 4;
  char buffer[3] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, buffer, 3, &read, &at));
  // The buffer has no room for a terminator, so the string is built with the length read.
  EXPECT_EQ(std::string(buffer, read), "456");
  // Reading 3 bytes at offset 4 leaves the file pointer at 7, even though it stood at 10 after the
  // write.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 7u);  // behind the bytes read
  at.Offset = 10;
  SetLastError(0);
  // Offset 10 is the end of the file. A positioned read there fails with ERROR_HANDLE_EOF, while a
  // read without OVERLAPPED succeeds with 0 bytes, as WriteSeekReadTruncate expects.
  EXPECT_FALSE(ReadFile(file, buffer, 3, &read, &at));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseHandle(file);
}

TEST_F(WinFile, TimesRoundTripAndFollowWrites) {
  HANDLE file = open("t.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  writeAll(file, "x");
  FILETIME created{}, accessed{}, written{};
  ASSERT_TRUE(GetFileTime(file, &created, &accessed, &written));
  // Joins the two 32-bit halves into one number, as a FILETIME cannot be compared or subtracted
  // directly.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // 100-ns units since 1601: now, within a generous minute.
  unsigned long long now = static_cast<unsigned long long>(std::time(nullptr)) * 10000000ULL + 116444736000000000ULL;
  // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
  // 600000000 units of 100 ns are 60 seconds.
  EXPECT_LT(ticks(written) > now ? ticks(written) - now : now - ticks(written), 600000000ULL);

  FILETIME old{};
  // The second term adds 0.12345 seconds, so a time stored only in whole seconds would not survive
  // the round trip.
  unsigned long long oldTicks = 132000000000000000ULL + 1234500ULL;  // a day in 2019
  old.dwLowDateTime = static_cast<DWORD>(oldTicks);
  old.dwHighDateTime = static_cast<DWORD>(oldTicks >> 32);
  // A null pointer leaves that time alone here, and in GetFileTime below it means the time is not
  // wanted.
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  EXPECT_EQ(ticks(written), oldTicks);
  CloseHandle(file);
}

TEST_F(WinFile, AttributesAndDirectories) {
  writeText("f.txt", "x");
  EXPECT_EQ(GetFileAttributesW(path("f.txt").c_str()), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(kxwin::fromUtf8(dir_).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(path("none.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(path("none/none.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  ASSERT_TRUE(SetFileAttributesW(path("f.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  // The archive bit is still reported although only the read-only bit was passed.
  EXPECT_EQ(GetFileAttributesW(path("f.txt").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  // DeleteFile refuses a read-only file.
  EXPECT_FALSE(DeleteFileW(path("f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // FILE_ATTRIBUTE_NORMAL takes the read-only bit away again, without which the deletion below
  // would be refused as before.
  ASSERT_TRUE(SetFileAttributesW(path("f.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(path("f.txt").c_str()));

  EXPECT_TRUE(CreateDirectoryW(path("sub").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(path("sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(path("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A directory is no file to open or delete.
  EXPECT_EQ(open("sub", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened. No data access is
  // requested.
  HANDLE directory = open("sub", 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(directory, INVALID_HANDLE_VALUE);
  CloseHandle(directory);
  EXPECT_FALSE(DeleteFileW(path("sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Gives the directory an entry so that its removal must fail; TearDown clears away both.
  writeText("sub/inner.txt", "x");
  EXPECT_FALSE(RemoveDirectoryW(path("sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(WinFile, ReadOnlyFilesRefuseWriting) {
  // Root passes the permission checks, so the refusal expected below would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
  // The read-only attribute affects later opens only: the call that creates the file still gets
  // its handle for writing.
  HANDLE file = open("ro.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  SetLastError(0);
  // No other handle is open at this point, so the refusal comes from the attribute and is reported
  // as denied access, not as a sharing violation.
  EXPECT_EQ(open("ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE reader = open("ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
}

TEST_F(WinFile, DeleteOnClose) {
  // The file has to exist under its name as long as the handle is open, and closing the only
  // handle removes it without a DeleteFileW call.
  HANDLE file = open("tmp.txt", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(exists("tmp.txt"));
  CloseHandle(file);
  EXPECT_FALSE(exists("tmp.txt"));
}

// Compares with plain numbers, so a wrong constant in the header cannot hide a wrong mapping.
// EACCES and EPERM share code 5, so the mapping cannot be reversed. EEXIST gives 80,
// ERROR_FILE_EXISTS, whereas MoveFileW and CreateDirectoryW are expected to report
// ERROR_ALREADY_EXISTS.
TEST(WinFileErrors, ErrnoMapsToWin32Codes) {
  struct Case {
    int error;
    DWORD code;
  } const cases[] = {
      {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},       {EMFILE, 4},     {EACCES, 5},
      {EPERM, 5},    {EBADF, 6},    {ENOMEM, 8},        {EEXIST, 80},    {ENOSPC, 112},
      {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EROFS, 19}, {EBUSY, 170}, {EINVAL, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(kxwin::win32ErrorFromErrno(c.error), c.code);
  }
}

}  // namespace
