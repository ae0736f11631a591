/*
 * Seals a caller's bytes and an optional description into one blob and opens such blobs again,
 * using libsodium's secretbox. Both directions check their arguments, load the user key from its
 * file, derive the cipher key from it together with the caller's entropy, and work on the plain
 * text in a buffer that is wiped on destruction. Sealing may create the key file on first use;
 * opening never does. The helpers report Win32 error codes, which the two public functions pass on
 * through SetLastError.
 */
#include "platform/win/crypt.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/global.h"
#include "platform/win/registry.h"
#include "platform/win/utf.h"

namespace kxwin {
namespace {

constexpr DWORD kErrorInternal = 1359;  // ERROR_INTERNAL_ERROR
constexpr BYTE kMagic[4] = {'K', 'X', 'D', 'P'};
constexpr BYTE kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof(kMagic) + 1;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr char kKeyFileName[] = "protect.key";
// Binds a derived key to this blob format, so that the user key is never
// used directly as a cipher key.
constexpr char kKeyContext[] = "kestrix data protection v1";

// One key size serves as the hash's key and as its output length in deriveKey, so it must lie
// within both ranges.
static_assert(crypto_generichash_BYTES_MIN <= kKeySize && kKeySize <= crypto_generichash_BYTES_MAX);
static_assert(crypto_generichash_KEYBYTES_MIN <= kKeySize && kKeySize <= crypto_generichash_KEYBYTES_MAX);

using Key = std::array<unsigned char, kKeySize>;

// Plain text and keys are wiped before their memory is given back.
class Secret {
 public:
  // The size is fixed here and the vector never grows; a reallocation would leave an unwiped copy
  // behind.
  explicit Secret(std::size_t size) : bytes_(size) {}
  ~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Holds a reference, so it must be declared after the key it wipes: it is then destroyed first, on
// every way out of the scope.
struct KeyWiper {
  Key& key;
  ~KeyWiper() { sodium_memzero(key.data(), key.size()); }
};

// loadUserKey creates a key only on ERROR_FILE_NOT_FOUND, so no errno but ENOENT may map to it.
// ELOOP is what O_NOFOLLOW yields for a symbolic link.
DWORD win32FromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_CANTOPEN;
  }
}

// sodium_init returns 1 when the library was already set up, hence >= 0. The result is kept, so a
// failure lasts for the whole process.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

DWORD makeDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a" first, then "/a/b" once find
    // returns npos.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // An existing directory is kept with the mode it has; 0700 applies just to those made here.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return win32FromErrno(errno);
  }
  return NO_ERROR;
}

// A single read may return fewer bytes than asked for, so this goes on until size is reached. The
// end of the file before that counts as failure.
bool readAll(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A key file that others can read, that belongs to someone else or is a
// link is refused and left as it is: replacing it would make every password
// sealed under it unreadable.
DWORD readKeyFile(const std::string& path, Key& key) {
  Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return win32FromErrno(errno);
  struct stat info {};
  // Asks about the open descriptor and not the path, so the checks apply to the very file that is
  // read below.
  if (fstat(file.fd, &info) != 0) return win32FromErrno(errno);
  // The mask 077 covers every group and other permission: 0600 passes, while 0640 leaves 040 and
  // is refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  if (info.st_size != static_cast<off_t>(kKeySize)) return ERROR_INVALID_DATA;
  if (!readAll(file.fd, key.data(), key.size())) return ERROR_INVALID_DATA;
  return NO_ERROR;
}

// The key is written completely into a private temporary file and then
// linked under its name, which fails when another process was first; so no
// reader ever sees a partial key and no existing key is ever replaced.
DWORD createKeyFile(const std::string& dir, const std::string& path) {
  if (DWORD error = makeDirectories(dir); error != NO_ERROR) return error;
  // The temporary file must be in the same directory, since a hard link cannot cross file systems.
  // mkstemp fills in the X characters.
  std::string temp = dir + "/.protect.key.XXXXXX";
  Fd file{mkstemp(temp.data())};
  if (file.fd < 0) return win32FromErrno(errno);
  Key fresh;
  KeyWiper wipe{fresh};
  randombytes_buf(fresh.data(), fresh.size());
  DWORD error = NO_ERROR;
  // fsync comes before the link, so the key's bytes have been flushed by the time its name
  // appears.
  if (fchmod(file.fd, 0600) != 0 || !writeAll(file.fd, fresh.data(), fresh.size()) || fsync(file.fd) != 0) {
    error = win32FromErrno(errno);
  } else if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    error = win32FromErrno(errno);
  }
  // Only the temporary name goes; a linked key file keeps the data under its own name. The error
  // was taken earlier because unlink may change errno.
  unlink(temp.c_str());
  return error;
}

// Reads the key and, when it is missing and create is set, makes one and reads again. The second
// read matters: if another process linked its key first, createKeyFile succeeds all the same and
// the key on disk is the one to use.
DWORD loadUserKey(Key& key, bool create) {
  // The key lives beside the registry files, in the user's own directory.
  std::string dir = registryDirectory();
  if (dir.empty()) return ERROR_PATH_NOT_FOUND;
  std::string path = dir + "/" + kKeyFileName;
  DWORD error = readKeyFile(path, key);
  if (error != ERROR_FILE_NOT_FOUND || !create) return error;
  error = createKeyFile(dir, path);
  if (error != NO_ERROR) return error;
  return readKeyFile(path, key);
}

// Hashes the context and the entropy under the user key. The same entropy must be given to open a
// blob as was given to seal it; null entropy and an empty blob yield the same key.
void deriveKey(const Key& userKey, const DATA_BLOB* entropy, Key& out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, userKey.data(), userKey.size(), out.size());
  // sizeof includes the terminating zero. Changing the text or this length would make existing
  // blobs unreadable.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyContext), sizeof(kKeyContext));
  if (entropy && entropy->cbData > 0) crypto_generichash_update(&state, entropy->pbData, entropy->cbData);
  crypto_generichash_final(&state, out.data(), out.size());
  // The hash state was set up from the user key, so it is wiped like a key.
  sodium_memzero(&state, sizeof(state));
}

// An empty blob may have a null pointer, but the blob structure itself must be there.
bool validBlob(const DATA_BLOB* blob) { return blob && (blob->cbData == 0 || blob->pbData); }

// Least significant byte first whatever the machine's byte order: 0x105 is stored as 05 01 00 00.
// getDword reverses it.
void putDword(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getDword(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace
}  // namespace kxwin

// Blob: "KXDP", version 1, a random nonce, then the sealed plain text, which
// is the description's length (DWORD), the description (UTF-8) and the data.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  using namespace kxwin;
  constexpr DWORD allowed =
      CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT | CRYPTPROTECT_NO_RECOVERY | CRYPTPROTECT_VERIFY_PROTECTION;
  if (!validBlob(pDataIn) || !pDataOut || (pOptionalEntropy && !validBlob(pOptionalEntropy)))
    return fail(ERROR_INVALID_PARAMETER);
  // Tested ahead of the general flag check, which would otherwise answer ERROR_INVALID_PARAMETER
  // for this flag as well.
  if (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) return fail(ERROR_NOT_SUPPORTED);
  if (dwFlags & ~allowed) return fail(ERROR_INVALID_PARAMETER);
  if (!sodiumReady()) return fail(kErrorInternal);

  std::string description = szDataDescr ? toUtf8(szDataDescr) : std::string();
  std::size_t plainSize = 4 + description.size() + pDataIn->cbData;
  // Ten bytes without a description give a plain text of 4 + 0 + 10 = 14 bytes and a blob of 5 +
  // 24 + 16 + 14 = 59.
  std::size_t blobSize = kHeaderSize + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plainSize;
  // The size has to fit the DWORD cbData of the output blob.
  if (blobSize > 0xFFFFFFFFu) return fail(ERROR_INVALID_PARAMETER);

  Key userKey, key;
  KeyWiper wipeUser{userKey}, wipeKey{key};
  if (DWORD error = loadUserKey(userKey, true); error != NO_ERROR) return fail(error);
  deriveKey(userKey, pOptionalEntropy, key);

  Secret plain(plainSize);
  putDword(plain.data(), static_cast<std::uint32_t>(description.size()));
  std::memcpy(plain.data() + 4, description.data(), description.size());
  if (pDataIn->cbData) std::memcpy(plain.data() + 4 + description.size(), pDataIn->pbData, pDataIn->cbData);

  auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, blobSize));
  if (!out) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, kMagic, sizeof(kMagic));
  out[sizeof(kMagic)] = kVersion;
  unsigned char* nonce = out + kHeaderSize;
  // Blobs with the same entropy share a cipher key, so each needs a fresh nonce; reusing one would
  // break the cipher's secrecy. Equal inputs therefore give different blobs.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  // Writes the 16-byte tag followed by the cipher text, which fills the allocation exactly to its
  // end.
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key.data());
  pDataOut->cbData = static_cast<DWORD>(blobSize);
  pDataOut->pbData = out;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  using namespace kxwin;
  constexpr DWORD allowed = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_VERIFY_PROTECTION;
  if (ppszDataDescr) *ppszDataDescr = nullptr;
  if (!validBlob(pDataIn) || !pDataOut || (pOptionalEntropy && !validBlob(pOptionalEntropy)))
    return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & ~allowed) return fail(ERROR_INVALID_PARAMETER);
  if (!sodiumReady()) return fail(kErrorInternal);

  // 5 + 24 + 16 + 4 = 49 bytes, the size of a blob with no description and no data. Checking this
  // first keeps the size subtractions below from wrapping and guarantees that the length field can
  // be read.
  constexpr std::size_t minimum = kHeaderSize + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 4;
  const unsigned char* blob = pDataIn->pbData;
  if (pDataIn->cbData < minimum || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 || blob[sizeof(kMagic)] != kVersion)
    return fail(ERROR_INVALID_DATA);

  Key userKey, key;
  KeyWiper wipeUser{userKey}, wipeKey{key};
  if (DWORD error = loadUserKey(userKey, false); error != NO_ERROR)
    return fail(error == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_DATA : error);
  deriveKey(userKey, pOptionalEntropy, key);

  const unsigned char* nonce = blob + kHeaderSize;
  const unsigned char* sealed = nonce + crypto_secretbox_NONCEBYTES;
  std::size_t sealedSize = pDataIn->cbData - kHeaderSize - crypto_secretbox_NONCEBYTES;
  Secret plain(sealedSize - crypto_secretbox_MACBYTES);
  // Verifies the tag before it decrypts, so nothing from the plain text is interpreted unless key,
  // entropy and content all fit.
  if (crypto_secretbox_open_easy(plain.data(), sealed, sealedSize, nonce, key.data()) != 0)
    return fail(ERROR_INVALID_DATA);
  std::size_t descriptionSize = getDword(plain.data());
  // Compares against the remaining size instead of adding to descriptionSize: with 14 plain bytes,
  // a description of at most 10 is accepted.
  if (descriptionSize > plain.size() - 4) return fail(ERROR_INVALID_DATA);
  std::size_t dataSize = plain.size() - 4 - descriptionSize;

  auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dataSize));
  if (!data) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(data, plain.data() + 4 + descriptionSize, dataSize);
  if (ppszDataDescr) {
    std::wstring description =
        fromUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()) + 4, descriptionSize));
    auto* text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (description.size() + 1) * sizeof(WCHAR)));
    if (!text) {
      // This copy is outside the care of Secret, so it is wiped by hand before it is freed.
      sodium_memzero(data, dataSize);
      LocalFree(data);
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::wmemcpy(text, description.c_str(), description.size() + 1);
    *ppszDataDescr = text;
  }
  // The output blob is filled in last, so a failed call leaves the caller's structure untouched.
  pDataOut->cbData = static_cast<DWORD>(dataSize);
  pDataOut->pbData = data;
  return TRUE;
}
