// The hive files: where they live, reloading a hive whose file changed, and
// writing a change under the lock file so that processes sharing the
// directory never lose each other's changes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/win/registry_hive.h"
#include "platform/win/utf.h"

namespace kxwin::reg {
namespace {

// A rename gives the hive a new inode, so these tell one version of the file
// from the next; the times only matter once an inode number is reused.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct HiveState {
  Key root;
  bool loaded = false;
  bool bad = false;
  bool exists = false;
  FileIdentity identity;
};

struct Store {
  bool resolved = false;
  std::string directory;
  HiveState hives[2];
};

Store& store() {
  static Store* instance = new Store;  // outlives every static user
  return *instance;
}

HiveState& stateOf(HiveId id) { return store().hives[id == HiveId::CurrentUser ? 0 : 1]; }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

DWORD statusFromErrno(int error, DWORD fallback) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return fallback;
  }
}

std::string resolveDirectory() {
  if (const char* dir = std::getenv("KX_REGISTRY_DIR"); dir && *dir) return dir;
  // XDG says a relative XDG_CONFIG_HOME is to be ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/kestrix";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return {};
  }
  return home + "/.config/kestrix";
}

DWORD makeDirectories(const std::string& path) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return statusFromErrno(errno, ERROR_CANTWRITE);
  }
  return ERROR_SUCCESS;
}

std::string hivePath(HiveId id) { return registryDirectoryLocked() + "/" + toUtf8(hiveRootName(id)) + ".reg"; }

bool readAll(int fd, std::string& text) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the hive's file unless the cached tree is of the same version;
// `force` rereads it in any case.
LSTATUS load(HiveId id, bool force) {
  HiveState& hive = stateOf(id);
  if (registryDirectoryLocked().empty()) {
    hive = HiveState{};
    hive.loaded = true;
    return ERROR_SUCCESS;
  }
  int fd = open(hivePath(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return statusFromErrno(errno, ERROR_CANTREAD);
    hive = HiveState{};
    hive.loaded = true;
    return ERROR_SUCCESS;
  }
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return statusFromErrno(errno, ERROR_CANTREAD);
  const FileIdentity identity = identityOf(st);
  if (!force && hive.loaded && hive.exists && hive.identity == identity) return hive.bad ? ERROR_BADDB : ERROR_SUCCESS;
  std::string text;
  if (!readAll(fd, text)) return statusFromErrno(errno, ERROR_CANTREAD);
  hive.loaded = true;
  hive.exists = true;
  hive.identity = identity;
  hive.bad = !parseHive(text, hiveRootName(id), hive.root);
  if (hive.bad) {
    hive.root = Key{};
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

void syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Replaces the file with the tree; the caller holds the hive's lock file.
LSTATUS writeHive(HiveId id) {
  HiveState& hive = stateOf(id);
  const std::string path = hivePath(id);
  const std::string text = formatHive(hive.root, hiveRootName(id));
  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return statusFromErrno(errno, ERROR_CANTWRITE);
  bool written = writeAll(fd, text) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) error = errno;
    unlink(temporary.c_str());
    return statusFromErrno(error, ERROR_CANTWRITE);
  }
  syncDirectory(registryDirectoryLocked());
  // No other writer can replace the file while we hold the lock.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    hive.identity = identityOf(st);
    hive.exists = true;
  } else {
    hive.loaded = false;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::mutex& registryMutex() {
  static std::mutex* instance = new std::mutex;  // outlives every static user
  return *instance;
}

std::string registryDirectoryLocked() {
  Store& s = store();
  if (!s.resolved) {
    s.directory = resolveDirectory();
    s.resolved = true;
  }
  return s.directory;
}

void forgetHivesLocked() {
  Store& s = store();
  s.resolved = false;
  s.directory.clear();
  for (auto& hive : s.hives) hive = HiveState{};
}

LSTATUS currentHive(HiveId id, const Key*& root) {
  LSTATUS status = load(id, false);
  root = status == ERROR_SUCCESS ? &stateOf(id).root : nullptr;
  return status;
}

LSTATUS updateHive(HiveId id, const std::function<LSTATUS(Key& root, bool& changed)>& change) {
  const std::string dir = registryDirectoryLocked();
  if (DWORD status = makeDirectories(dir)) return static_cast<LSTATUS>(status);
  int lock = open((hivePath(id) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return statusFromErrno(errno, ERROR_CANTWRITE);
  FdCloser closer{lock};  // closing releases the lock
  while (flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return statusFromErrno(errno, ERROR_LOCK_VIOLATION);
  // Under the lock the file is reread whatever it looks like: another
  // process's version may carry the identity of one we saw before.
  LSTATUS status = load(id, true);
  if (status != ERROR_SUCCESS) return status;
  bool changed = false;
  status = change(stateOf(id).root, changed);
  if (status != ERROR_SUCCESS || !changed) return status;
  status = writeHive(id);
  // The tree now holds a change that the file lacks: read the file again.
  if (status != ERROR_SUCCESS) stateOf(id).loaded = false;
  return status;
}

FILETIME hiveWriteTime(HiveId id) {
  const HiveState& hive = stateOf(id);
  if (!hive.exists) return FILETIME{0, 0};
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr ULONGLONG kEpochOffset = 116444736000000000ULL;
  ULONGLONG ticks = kEpochOffset + static_cast<ULONGLONG>(hive.identity.modified.tv_sec) * 10000000ULL +
                    static_cast<ULONGLONG>(hive.identity.modified.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace kxwin::reg

namespace kxwin {

std::string registryDirectory() {
  std::lock_guard lock(reg::registryMutex());
  return reg::registryDirectoryLocked();
}

void resetRegistryForTests() {
  std::lock_guard lock(reg::registryMutex());
  reg::forgetHivesLocked();
}

}  // namespace kxwin
