/*
 * Provides the Win32 file calls on top of POSIX descriptors. An open turns the wide path into a
 * native one, opens the descriptor, checks it against the process-wide share table and registers a
 * file object whose destructor undoes the table entry. Later calls resolve the handle to that
 * object, check its access and work on the descriptor. Copies, moves and deletes go by path but
 * consult the same table under its lock, so sharing rules hold among the handles of this process.
 * Failures are translated from errno into Win32 codes.
 */
#include "platform/win/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/handle.h"
#include "platform/win/utf.h"

namespace kxwin {
namespace {

// Access and share bits in one form: FILE_SHARE_READ, _WRITE and _DELETE
// happen to be the bits of the matching access.
constexpr DWORD kRead = FILE_SHARE_READ;
constexpr DWORD kWrite = FILE_SHARE_WRITE;
constexpr DWORD kDelete = FILE_SHARE_DELETE;
constexpr DWORD kAllShares = kRead | kWrite | kDelete;

// Reduces the generic and specific rights to three bits. A result of 0 means the handle is for
// attributes only; GENERIC_READ | DELETE becomes kRead | kDelete, and appending counts as writing.
DWORD accessBits(DWORD desired) {
  DWORD bits = 0;
  if (desired & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) bits |= kRead;
  if (desired & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kWrite;
  if (desired & (DELETE | GENERIC_ALL)) bits |= kDelete;
  return bits;
}

// Device and inode identify the file itself, so two paths or hard links to one file meet in the
// same table entry.
struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  size_t operator()(const FileKey& key) const {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(key.inode) * 1000003u ^
                                           static_cast<unsigned long long>(key.device));
  }
};

// The id tells apart handles with equal access and sharing, so that closing one removes just its
// own entry.
struct OpenEntry {
  unsigned long long id;
  DWORD access;
  DWORD share;
};

// Every open file of this process with the access and sharing of its handle.
// Opens, deletes and renames hold the lock across their check and their
// effect, so no two of them race past each other.
struct ShareTable {
  std::mutex mutex;
  std::unordered_map<FileKey, std::vector<OpenEntry>, FileKeyHash> files;
  unsigned long long nextId = 0;
};

ShareTable& shareTable() {
  static ShareTable* instance = new ShareTable;  // outlives every static user
  return *instance;
}

// Caller holds the table's lock.
bool conflicts(const FileKey& key, DWORD access, DWORD share) {
  auto it = shareTable().files.find(key);
  if (it == shareTable().files.end()) return false;
  for (const OpenEntry& open : it->second) {
    // Sharing is checked both ways. Here the new access must be allowed by each open handle: a
    // request to write fails against a handle that shares only reading.
    if ((access & ~open.share & kAllShares) != 0) return true;
    // And the new handle must tolerate what is already open: sharing only reading fails while
    // another handle has write access.
    if ((open.access & ~share & kAllShares) != 0) return true;
  }
  return false;
}

// With follow false a symbolic link yields its own key and not that of its target.
bool keyOfPath(const std::string& path, FileKey& key, bool follow = true) {
  struct stat info {};
  if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return false;
  key = {info.st_dev, info.st_ino};
  return true;
}

// Owns the descriptor and one entry in the share table; both live until the last reference to the
// object goes.
class FileObject : public HandleObject {
 public:
  FileObject(int fd, DWORD access, FileKey key, unsigned long long entry, std::string deleteOnClose)
      : fd_(fd), access_(access), key_(key), entry_(entry), deleteOnClose_(std::move(deleteOnClose)) {}

  ~FileObject() override {
    // The mutex is not recursive, so the last reference to a file must not be dropped by a thread
    // that already holds the table's lock.
    std::lock_guard lock(shareTable().mutex);
    auto it = shareTable().files.find(key_);
    if (it != shareTable().files.end()) {
      std::erase_if(it->second, [this](const OpenEntry& e) { return e.id == entry_; });
      // Files without open handles leave the table, which therefore does not grow with every file
      // ever opened.
      if (it->second.empty()) shareTable().files.erase(it);
    }
    if (!deleteOnClose_.empty()) unlink(deleteOnClose_.c_str());
    close(fd_);
  }

  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  int fd() const { return fd_; }
  // Asking for 0 bits holds for each handle, which is how fileOf accepts attribute-only handles by
  // default.
  bool may(DWORD bits) const { return (access_ & bits) == bits; }

 private:
  int fd_;
  DWORD access_;
  FileKey key_;
  unsigned long long entry_;
  std::string deleteOnClose_;
};

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The file of a handle, or null with ERROR_INVALID_HANDLE or, when the handle
// lacks the access, ERROR_ACCESS_DENIED.
std::shared_ptr<FileObject> fileOf(HANDLE handle, DWORD needed = 0) {
  auto file = lookupHandleAs<FileObject>(handle);
  if (file && !file->may(needed)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return file;
}

// POSIX has no open mode for deletion, so delete access alone opens for reading. O_NOCTTY keeps an
// opened terminal device from becoming the controlling terminal.
int openFlags(DWORD access) {
  int flags = O_CLOEXEC | O_NOCTTY;
  if ((access & (kRead | kWrite)) == (kRead | kWrite)) return flags | O_RDWR;
  if (access & kWrite) return flags | O_WRONLY;
  return flags | O_RDONLY;
}

// Opens per disposition; `existed` tells whether the file was there before.
int openByDisposition(const std::string& path, DWORD disposition, DWORD access, mode_t mode, bool& existed) {
  int flags = openFlags(access);
  // A handle without data access only reads attributes: the file's mode must
  // not stop it.
  int existingFlags = access == 0 ? (O_PATH | O_CLOEXEC) : flags;
  switch (disposition) {
    case CREATE_NEW:
      existed = false;
      // O_EXCL makes the test for an existing file and its creation one atomic step.
      return open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      existed = true;
      // TRUNCATE_EXISTING is opened without O_TRUNC, because CreateFileW must check the share
      // modes before any content is lost.
      return open(path.c_str(), existingFlags);
    default:
      // CREATE_ALWAYS, OPEN_ALWAYS: the result must tell which case it was,
      // so create exclusively first; retry when the file vanished between.
      for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) {
          existed = false;
          return fd;
        }
        fd = open(path.c_str(), existingFlags);
        // Only ENOENT leads to another attempt: the file was there for the exclusive create but is
        // gone now.
        if (fd >= 0 || errno != ENOENT) {
          existed = true;
          return fd;
        }
      }
      // The limit also ends the loop for a dangling symbolic link, where the exclusive create
      // reports EEXIST and the plain open ENOENT each time. errno is still ENOENT here for the
      // caller to translate.
      return -1;
  }
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies content, permissions and the last-write time. Caller holds the
// share table's lock.
DWORD copyContent(const std::string& from, const std::string& to, bool failIfExists) {
  FileKey fromKey{};
  if (!keyOfPath(from, fromKey)) return win32ErrorFromPathErrno(errno, from);
  // Each open handle on the source must share reading; kAllShares means the copy itself forbids
  // nothing.
  if (conflicts(fromKey, kRead, kAllShares)) return ERROR_SHARING_VIOLATION;
  FileKey toKey{};
  if (keyOfPath(to, toKey)) {
    if (failIfExists) return ERROR_FILE_EXISTS;
    // Copying a file onto itself would truncate the source before it is read.
    if (toKey == fromKey) return ERROR_SHARING_VIOLATION;
    // The copy shares nothing while it writes, so an open handle with read, write or delete access
    // on the target blocks it. Attribute-only handles have no access bits and do not.
    if (conflicts(toKey, kWrite, 0)) return ERROR_SHARING_VIOLATION;
  }
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return win32ErrorFromPathErrno(errno, from);
  struct stat info {};
  // A directory can be opened for reading, so it has to be turned away here.
  if (fstat(in, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(in);
    return ERROR_ACCESS_DENIED;
  }
  // O_EXCL also catches a target that another process created since the check above. The source's
  // permissions, less the umask, apply only when the target is created; an existing one keeps its
  // own.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), info.st_mode & 0777);
  if (out < 0) {
    // Translated before close(in), which may change errno.
    DWORD error = errno == EEXIST ? ERROR_FILE_EXISTS : win32ErrorFromPathErrno(errno, to);
    close(in);
    return error;
  }
  std::vector<char> block(65536);
  DWORD error = NO_ERROR;
  for (;;) {
    ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(out, block.data(), static_cast<size_t>(n)))) {
      error = win32ErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
  }
  if (error == NO_ERROR) {
    // Set after the last write, since writing would move the time again. UTIME_OMIT leaves the
    // access time alone.
    timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    futimens(out, times);
  }
  close(out);
  close(in);
  // A failed copy does not leave a partial target behind.
  if (error != NO_ERROR) unlink(to.c_str());
  return error;
}

// Caller holds the share table's lock: a file may be renamed or deleted only
// when each open handle shares deletion.
bool deleteBlocked(const std::string& path) {
  FileKey key{};
  // Looks at a link itself, because rename and unlink act on the link. A path that cannot be
  // examined is not blocked; the system call that follows reports the error.
  return keyOfPath(path, key, false) && conflicts(key, kDelete, kAllShares);
}

// Returns false without an OVERLAPPED, which tells the caller to use the descriptor's own
// position. OffsetHigh 1 and Offset 2 give 4294967298.
bool readPosition(const OVERLAPPED* overlapped, off_t& position) {
  if (!overlapped) return false;
  position = static_cast<off_t>((static_cast<unsigned long long>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
  return true;
}

timespec timespecFromFileTime(const FILETIME* time) {
  // A missing or zero time means the stored one is to stay as it is.
  if (!time || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0)) return {0, UTIME_OMIT};
  long long ticks =
      static_cast<long long>((static_cast<unsigned long long>(time->dwHighDateTime) << 32) | time->dwLowDateTime) -
      116444736000000000LL;
  long long seconds = ticks / 10000000;
  long long rest = ticks % 10000000;
  // Times before 1970 need a nonnegative fraction: -1 tick divides into 0 seconds and rest -1,
  // which becomes second -1 with 9999999 ticks, that is 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace

// Translates errno alone. For ENOENT it cannot tell a missing file from a missing directory;
// win32ErrorFromPathErrno does that with the path.
DWORD win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    case ESPIPE: return ERROR_SEEK;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

// Tells the two Win32 cases of ENOENT apart by looking at the parent: for "/a/b/c.txt" a missing
// "/a/b" gives ERROR_PATH_NOT_FOUND, while an existing one gives ERROR_FILE_NOT_FOUND. The stat
// below may change errno, which is why the code comes in as a parameter.
DWORD win32ErrorFromPathErrno(int error, const std::string& nativePath) {
  if (error != ENOENT) return win32ErrorFromErrno(error);
  std::string path = nativePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  // Without a slash the name is relative to the current directory, so only the file can be
  // missing.
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

std::string toNativePath(std::wstring_view path) {
  std::string native = toUtf8(path);
  // Replacing byte by byte is sound in UTF-8, where the bytes of a multi-byte character are never
  // ASCII.
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

// Counts ticks of 100 nanoseconds from 1601: 1 second and 500 nanoseconds after the Unix epoch
// give 10000000 + 5 + 116444736000000000 = 116444736010000005.
FILETIME fileTimeFromUnix(long long seconds, long nanoseconds) {
  unsigned long long ticks =
      static_cast<unsigned long long>(seconds * 10000000LL + nanoseconds / 100 + 116444736000000000LL);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace kxwin

using namespace kxwin;

// Failure is INVALID_HANDLE_VALUE and not null. The arguments are judged first, then the file is
// opened, checked for sharing, truncated if asked, and entered in the table; an error at any step
// closes the descriptor.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwShareMode & ~kAllShares) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = toNativePath(lpFileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD access = accessBits(dwDesiredAccess);
  // Truncating changes the content, so it requires write access.
  if (dwCreationDisposition == TRUNCATE_EXISTING && !(access & kWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Matters only when the file is created, and the umask still applies. A new file with mode 0444
  // can be written through the handle that created it.
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  // Held until the new handle is in the table; otherwise two opens that exclude each other could
  // both pass the check.
  std::lock_guard lock(shareTable().mutex);
  bool existed = false;
  int fd = openByDisposition(path, dwCreationDisposition, access, mode, existed);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : win32ErrorFromPathErrno(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  FileKey key{info.st_dev, info.st_ino};
  DWORD error = NO_ERROR;
  // As on Windows, a directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
  if (S_ISDIR(info.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
    error = ERROR_ACCESS_DENIED;
  } else if (existed && access != 0 && conflicts(key, access, dwShareMode)) {
    // Checked before truncating, so a refused open leaves the content alone.
    error = ERROR_SHARING_VIOLATION;
  } else if (existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
             ftruncate(fd, 0) != 0) {
    error = win32ErrorFromErrno(errno);
  }
  if (error != NO_ERROR) {
    // The file is not in the share table yet, so closing the descriptor undoes the open; a file
    // created on the way stays.
    close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // Counted up under the lock, so each open gets its own id.
  unsigned long long id = ++shareTable().nextId;
  // A handle without data access (attributes only) neither meets nor
  // imposes share modes, as on Windows.
  shareTable().files[key].push_back({id, access, access == 0 ? kAllShares : dwShareMode});
  std::string deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ? path : std::string();
  HANDLE handle = registerHandle(std::make_shared<FileObject>(fd, access, key, id, std::move(deleteOnClose)));
  bool opened = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  // The call succeeded; ERROR_ALREADY_EXISTS only tells the caller that the file was there before.
  // It is set last so that registering the handle cannot disturb it.
  SetLastError(opened ? ERROR_ALREADY_EXISTS : NO_ERROR);
  return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  // The caller needs some way to learn the count: the count pointer or the OVERLAPPED.
  if ((!lpBuffer && nNumberOfBytesToRead) || (!lpNumberOfBytesRead && !lpOverlapped))
    return failWith(ERROR_INVALID_PARAMETER);
  auto file = fileOf(hFile, kRead);
  if (!file) return FALSE;
  off_t position = 0;
  bool positioned = readPosition(lpOverlapped, position);
  auto* bytes = static_cast<char*>(lpBuffer);
  DWORD total = 0;
  // Short reads are continued until the count is met or the end is reached, so a read from a pipe
  // waits for the full amount or for the writers to close.
  while (total < nNumberOfBytesToRead) {
    size_t want = nNumberOfBytesToRead - total;
    ssize_t n = positioned ? pread(file->fd(), bytes + total, want, position + total)
                           : read(file->fd(), bytes + total, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith(win32ErrorFromErrno(errno));
    // At the end of the file a read without a position succeeds with a count of 0.
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (positioned) {
    // pread leaves the file position alone, but Windows moves it for a synchronous handle: reading
    // 20 bytes at 100 leaves it at 120.
    lseek(file->fd(), position + total, SEEK_SET);
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = total;
    // A positioned read that starts at the end reports it, as on Windows.
    if (total == 0 && nNumberOfBytesToRead > 0) return failWith(ERROR_HANDLE_EOF);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = total;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  if ((!lpBuffer && nNumberOfBytesToWrite) || (!lpNumberOfBytesWritten && !lpOverlapped))
    return failWith(ERROR_INVALID_PARAMETER);
  auto file = fileOf(hFile, kWrite);
  if (!file) return FALSE;
  off_t position = 0;
  bool positioned = readPosition(lpOverlapped, position);
  // Both halves set to 0xFFFFFFFF ask to append, so this value must be caught before it is used as
  // an offset.
  if (positioned && lpOverlapped->Offset == 0xFFFFFFFF && lpOverlapped->OffsetHigh == 0xFFFFFFFF) {
    position = lseek(file->fd(), 0, SEEK_END);  // the end of the file, as on Windows
    if (position < 0) return failWith(win32ErrorFromErrno(errno));
  }
  const auto* bytes = static_cast<const char*>(lpBuffer);
  DWORD total = 0;
  while (total < nNumberOfBytesToWrite) {
    size_t want = nNumberOfBytesToWrite - total;
    ssize_t n = positioned ? pwrite(file->fd(), bytes + total, want, position + total)
                           : write(file->fd(), bytes + total, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Unlike other failures, this one reports how much had been written before it.
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = total;
      return failWith(n < 0 ? win32ErrorFromErrno(errno) : ERROR_DISK_FULL);
    }
    total += static_cast<DWORD>(n);
  }
  if (positioned) {
    lseek(file->fd(), position + total, SEEK_SET);
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = total;
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = total;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  if (dwMoveMethod > FILE_END) return failWith(ERROR_INVALID_PARAMETER);
  auto file = fileOf(hFile);
  if (!file) return FALSE;
  // Indexed by the move method, so it follows the order FILE_BEGIN, FILE_CURRENT, FILE_END; larger
  // values were refused above.
  static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t base = dwMoveMethod == FILE_BEGIN ? 0 : lseek(file->fd(), 0, whence[dwMoveMethod]);
  if (base < 0) return failWith(win32ErrorFromErrno(errno));
  long long target = 0;
  if (__builtin_add_overflow(static_cast<long long>(base), liDistanceToMove.QuadPart, &target))
    return failWith(ERROR_INVALID_PARAMETER);
  // Moving by -20 from position 10 gives -10 and is refused. A target past the end is allowed, as
  // on Windows, and does not change the size by itself.
  if (target < 0) return failWith(ERROR_NEGATIVE_SEEK);
  if (lseek(file->fd(), static_cast<off_t>(target), SEEK_SET) < 0) return failWith(win32ErrorFromErrno(errno));
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
  SetLastError(NO_ERROR);
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  LARGE_INTEGER distance;
  if (lpDistanceToMoveHigh) {
    // With a high part the low half is an unsigned piece of a 64-bit distance; without one it is
    // sign-extended. So -1 with a high part of 0 moves by 4294967295, but alone it moves back by
    // one byte.
    distance.LowPart = static_cast<DWORD>(lDistanceToMove);
    distance.HighPart = *lpDistanceToMoveHigh;
  } else {
    distance.QuadPart = lDistanceToMove;
  }
  auto file = fileOf(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  // Kept so that the move can be undone when the new position does not fit the return value.
  off_t before = lseek(file->fd(), 0, SEEK_CUR);
  LARGE_INTEGER position;
  if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  // 0xFFFFFFFF itself is INVALID_SET_FILE_POINTER, so 0xFFFFFFFE is the largest position that can
  // be returned alone.
  if (!lpDistanceToMoveHigh && position.QuadPart > 0xFFFFFFFELL) {
    // Without a high part the new position must fit into 32 bits.
    lseek(file->fd(), before, SEEK_SET);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = position.HighPart;
  // With a high part, a valid low half may equal INVALID_SET_FILE_POINTER; callers tell success
  // from failure by this cleared error.
  SetLastError(NO_ERROR);
  return position.LowPart;
}

// Cuts the file at the current position, or extends it with zeros when the position lies past the
// end.
BOOL SetEndOfFile(HANDLE hFile) {
  auto file = fileOf(hFile, kWrite);
  if (!file) return FALSE;
  off_t position = lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd(), position) != 0) return failWith(win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto file = fileOf(hFile, kWrite);
  if (!file) return FALSE;
  // fsync gives EINVAL for descriptors that cannot be synchronized, such as pipes; there is
  // nothing to flush then, so this counts as success.
  if (fsync(file->fd()) != 0 && errno != EINVAL) return failWith(win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  if (!lpFileSize) return failWith(ERROR_INVALID_PARAMETER);
  auto file = fileOf(hFile);
  if (!file) return FALSE;
  struct stat info {};
  if (fstat(file->fd(), &info) != 0) return failWith(win32ErrorFromErrno(errno));
  lpFileSize->QuadPart = info.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
  // A low half of 0xFFFFFFFF can be part of a real size, so the last error has to be cleared for
  // the caller to tell it from INVALID_FILE_SIZE.
  SetLastError(NO_ERROR);
  return size.LowPart;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
  auto file = fileOf(hFile);
  if (!file) return FALSE;
  struct statx info {};
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (statx(file->fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
    return failWith(win32ErrorFromErrno(errno));
  // Not every file system records a birth time; the mask says whether it did, and the time of the
  // last status change stands in otherwise.
  const statx_timestamp& created = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
  if (lpCreationTime) *lpCreationTime = fileTimeFromUnix(created.tv_sec, created.tv_nsec);
  if (lpLastAccessTime) *lpLastAccessTime = fileTimeFromUnix(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
  if (lpLastWriteTime) *lpLastWriteTime = fileTimeFromUnix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* /*lpCreationTime*/, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
  auto file = fileOf(hFile, kWrite);
  if (!file) return FALSE;
  // futimens expects the access time first and the modification time second. The creation time is
  // not applied, since POSIX offers no way to set it.
  timespec times[2] = {timespecFromFileTime(lpLastAccessTime), timespecFromFileTime(lpLastWriteTime)};
  if (futimens(file->fd(), times) != 0) return failWith(win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return failWith(ERROR_INVALID_PARAMETER);
  std::string path = toNativePath(lpFileName);
  struct stat info {};
  // lstat judges a symbolic link by itself, as unlink removes the link and not its target.
  if (lstat(path.c_str(), &info) != 0) return failWith(win32ErrorFromPathErrno(errno, path));
  // Directories and read-only files are not deleted by DeleteFile.
  if (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR)))
    return failWith(ERROR_ACCESS_DENIED);
  std::lock_guard lock(shareTable().mutex);
  // Checked and unlinked under one lock, so no open in this process can slip in between.
  if (deleteBlocked(path)) return failWith(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return failWith(win32ErrorFromPathErrno(errno, path));
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !lpNewFileName) return failWith(ERROR_INVALID_PARAMETER);
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return failWith(ERROR_NOT_SUPPORTED);
  std::string from = toNativePath(lpExistingFileName);
  std::string to = toNativePath(lpNewFileName);
  struct stat source {};
  if (lstat(from.c_str(), &source) != 0) return failWith(win32ErrorFromPathErrno(errno, from));
  bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
  std::lock_guard lock(shareTable().mutex);
  if (deleteBlocked(from)) return failWith(ERROR_SHARING_VIOLATION);
  struct stat target {};
  bool targetExists = lstat(to.c_str(), &target) == 0;
  // Moving a file onto its own name is allowed even without MOVEFILE_REPLACE_EXISTING.
  bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
  if (targetExists && !sameFile) {
    if (!replace) return failWith(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode)) return failWith(ERROR_ACCESS_DENIED);
    // Replacing removes the old target, so its open handles must share deletion as well.
    if (deleteBlocked(to)) return failWith(ERROR_SHARING_VIOLATION);
  }
  // The table's lock does not bind other processes. RENAME_NOREPLACE lets the kernel refuse a
  // target that appeared since the lstat above.
  int result = replace || sameFile ? rename(from.c_str(), to.c_str())
                                   : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE; the target was absent above,
    // under the lock.
    result = rename(from.c_str(), to.c_str());
  }
  if (result == 0) return TRUE;
  if (errno == EEXIST) return failWith(ERROR_ALREADY_EXISTS);
  // The source was found above, so ENOENT most likely concerns the target's directory and is
  // judged by that path.
  if (errno != EXDEV) return failWith(win32ErrorFromPathErrno(errno, errno == ENOENT ? to : from));
  // rename cannot cross file systems. Copying takes its place only with the caller's consent and
  // only for regular files.
  if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(source.st_mode)) return failWith(ERROR_NOT_SAME_DEVICE);
  // copyContent relies on the share table's lock, which is still held from above.
  DWORD error = copyContent(from, to, !replace);
  if (error != NO_ERROR) return failWith(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
  // The source goes only once the copy is complete, so a failed move leaves it in place.
  unlink(from.c_str());
  return TRUE;
}

// Never replaces an existing target, but may copy across file systems.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) return failWith(ERROR_INVALID_PARAMETER);
  std::string from = toNativePath(lpExistingFileName);
  std::string to = toNativePath(lpNewFileName);
  // Held for the whole copy, so other opens, closes, moves and deletes in this process wait until
  // it ends.
  std::lock_guard lock(shareTable().mutex);
  DWORD error = copyContent(from, to, bFailIfExists != FALSE);
  if (error != NO_ERROR) return failWith(error);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = toNativePath(lpFileName);
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : win32ErrorFromPathErrno(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Read-only is judged by the owner's write bit alone, whoever runs the program. DeleteFileW
  // applies the same test to regular files.
  return FILE_ATTRIBUTE_ARCHIVE | ((info.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  if (!lpFileName) return failWith(ERROR_INVALID_PARAMETER);
  std::string path = toNativePath(lpFileName);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return failWith(win32ErrorFromPathErrno(errno, path));
  // The read-only attribute has no effect on a directory here; the call succeeds and changes
  // nothing.
  if (S_ISDIR(info.st_mode)) return TRUE;
  mode_t mode = info.st_mode & 07777;
  // Setting read-only clears all three write bits, but lifting it restores only the owner's: 0664
  // becomes 0444 and then 0644.
  mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  if (chmod(path.c_str(), mode) != 0) return failWith(win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
  if (!lpPathName) return failWith(ERROR_INVALID_PARAMETER);
  std::string path = toNativePath(lpPathName);
  if (path.empty()) return failWith(ERROR_PATH_NOT_FOUND);
  if (mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return failWith(ERROR_ALREADY_EXISTS);
    // For mkdir, ENOENT means that a parent directory is missing.
    return failWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return failWith(ERROR_INVALID_PARAMETER);
  std::string path = toNativePath(lpPathName);
  if (rmdir(path.c_str()) != 0) {
    // rmdir gives ENOTDIR when the name belongs to a file, which Windows reports as
    // ERROR_DIRECTORY. A directory with content comes out as ERROR_DIR_NOT_EMPTY when errno is
    // ENOTEMPTY.
    if (errno == ENOTDIR) return failWith(ERROR_DIRECTORY);
    return failWith(win32ErrorFromPathErrno(errno, path));
  }
  return TRUE;
}
