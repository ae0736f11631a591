/*
 * Answers Windows system queries from POSIX sources: the dynamic linker's object list and
 * /proc/self/exe for modules, the passwd database for the account, gethostname for the computer,
 * and environment variables for the language. Helpers in the unnamed namespace fetch a value and
 * report failure by returning false or an empty result; the exported functions below them check
 * arguments, apply each call's own buffer-length convention and set the last error. State kept
 * between calls is the debug sink under its mutex, the program's dlopen handle and the version
 * override in atomics. Names, paths and languages are looked up afresh on every call.
 */
#include "platform/win/system.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win/file.h"
#include "platform/win/utf.h"

namespace kxwin {
namespace {

// --- debugger output -------------------------------------------------------

struct DebugOutput {
  std::mutex mutex;
  std::function<void(const std::wstring&)> sink;
};

DebugOutput& debugOutput() {
  static DebugOutput* instance = new DebugOutput;  // outlives every static user
  return *instance;
}

void writeToStderr(const std::wstring& text) {
  const char* enabled = std::getenv("KX_DEBUG_OUTPUT");
  if (!enabled || std::strcmp(enabled, "1") != 0) return;
  std::string bytes = toUtf8(text);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A short write advances p and loops; an error other than EINTR drops the rest silently, since
    // the caller has no status to receive.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void emitDebugOutput(const std::wstring& text) {
  std::function<void(const std::wstring&)> sink;
  {
    // The sink is copied under the lock and called after its release, so it may itself emit output
    // or replace the sink without deadlocking. A call already under way can therefore still reach
    // the old sink.
    std::lock_guard lock(debugOutput().mutex);
    sink = debugOutput().sink;
  }
  if (sink) {
    sink(text);
  } else {
    writeToStderr(text);
  }
}

// --- modules ---------------------------------------------------------------

void* programHandle() {
  // Opened once and never closed, so the value stays fixed and can be compared with the handles
  // callers pass in.
  static void* const handle = dlopen(nullptr, RTLD_LAZY);
  return handle;
}

// The loaded objects, program first. dlopen's handles are these entries.
std::vector<link_map*> loadedObjects() {
  // The entries belong to the dynamic linker: callers must not free them, and each is valid only
  // while its library stays loaded. On failure the list is empty, which the lookups treat as no
  // match.
  std::vector<link_map*> objects;
  link_map* map = nullptr;
  if (!programHandle() || dlinfo(programHandle(), RTLD_DI_LINKMAP, &map) != 0 || !map) return objects;
  while (map->l_prev) map = map->l_prev;
  for (; map; map = map->l_next) objects.push_back(map);
  return objects;
}

bool programPath(std::string& path) {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer counts as cut off and is retried at double size. The four attempts use 4096 to 32768
    // bytes, so the longest path accepted is 32767 bytes.
    if (static_cast<size_t>(n) < buffer.size()) {
      path.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
  return false;
}

bool modulePath(HMODULE module, std::string& path) {
  if (!module || module == programHandle()) return programPath(path);
  for (link_map* map : loadedObjects()) {
    // The handle is only compared as an address, never dereferenced, so a stale or made-up value
    // just fails to match.
    if (static_cast<void*>(map) != static_cast<void*>(module)) continue;
    if (!map->l_name || !*map->l_name) return programPath(path);
    path = map->l_name;
    return true;
  }
  return false;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Copies text and terminator when they fit; otherwise nothing is stored.
bool copyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  // The size counts the terminator: "abc" needs 4. A null buffer fails like a short one, which
  // lets callers ask for the needed length.
  if (!buffer || text.size() + 1 > size) return false;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// --- names -----------------------------------------------------------------

bool accountName(std::wstring& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving result null, hence both tests.
  // The entry's strings lie in buffer, so the name is converted before that goes away.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name &&
      *result->pw_name) {
    name = fromUtf8(result->pw_name);
    return true;
  }
  // An account without a passwd entry (as in some containers).
  for (const char* variable : {"LOGNAME", "USER"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      name = fromUtf8(value);
      return true;
    }
  }
  return false;
}

bool hostName(std::wstring& name) {
  char buffer[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if gethostname cuts
  // it.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  std::string_view host(buffer);
  // "build7.example.org" becomes "build7"; without a dot, find gives npos and the whole name is
  // kept.
  host = host.substr(0, host.find('.'));
  if (host.empty()) return false;
  name = fromUtf8(host);
  return true;
}

// --- version ---------------------------------------------------------------

std::atomic<bool> versionOverridden{false};
std::atomic<DWORD> overrideMajor{0};
std::atomic<DWORD> overrideMinor{0};

DWORD buildOf(DWORD major, DWORD minor) {
  struct Build {
    DWORD major, minor, build;
  };
  static constexpr Build builds[] = {{5, 0, 2195}, {5, 1, 2600}, {5, 2, 3790}, {6, 0, 6002},
                                     {6, 1, 7601}, {6, 2, 9200}, {6, 3, 9600}, {10, 0, 19045}};
  for (const Build& b : builds)
    if (b.major == major && b.minor == minor) return b.build;
  return 0;
}

// --- locale ----------------------------------------------------------------

bool isGerman(const char* name) {
  // The tests stop at the first mismatch, so a one-letter name such as "C" is never read past its
  // terminator.
  if ((name[0] != 'd' && name[0] != 'D') || (name[1] != 'e' && name[1] != 'E')) return false;
  char next = name[2];
  // A third letter means another language code: "de_DE" and "de" pass, "den" does not.
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'));
}

LANGID environmentLanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable decides even when it is not German: LC_ALL=C with LANG=de_DE
    // gives English.
    if (value && *value) return isGerman(value) ? MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)
                                                : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  }
  return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

}  // namespace

void setDebugOutputSink(std::function<void(const std::wstring&)> sink) {
  std::lock_guard lock(debugOutput().mutex);
  debugOutput().sink = std::move(sink);
}

void setVersionOverride(DWORD major, DWORD minor) {
  overrideMajor = major;
  overrideMinor = minor;
  // Set last, so a reader that sees the flag also sees the numbers stored before it.
  versionOverridden = true;
}

void clearVersionOverride() { versionOverridden = false; }

}  // namespace kxwin

void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString) kxwin::emitDebugOutput(lpOutputString);
}

void OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString) kxwin::emitDebugOutput(kxwin::fromUtf8(lpOutputString));
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!kxwin::modulePath(hModule, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::wstring wide = kxwin::fromUtf8(path);
  // Rejecting zero here also keeps nSize - 1 below from wrapping round.
  if (nSize == 0 || !lpFilename) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // With nSize 10, a path of 9 characters fits with its terminator and returns 9; one of 10 is cut
  // to 9 and returns 10.
  if (wide.size() < nSize) {
    std::wmemcpy(lpFilename, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
  }
  std::wmemcpy(lpFilename, wide.c_str(), nSize - 1);
  lpFilename[nSize - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return static_cast<HMODULE>(kxwin::programHandle());
  std::string name = kxwin::toNativePath(lpModuleName);
  // A name containing a slash must equal the whole loaded path; a bare one may also match the file
  // name alone. Both comparisons are exact, including case.
  bool byFileName = name.find('/') == std::string::npos;
  for (link_map* map : kxwin::loadedObjects()) {
    // Entries without a name, such as the program's own, are skipped, so the program is found only
    // through a null name.
    if (!map->l_name || !*map->l_name) continue;
    std::string_view path(map->l_name);
    if (path == name || (byFileName && kxwin::baseName(path) == name)) return reinterpret_cast<HMODULE>(map);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  if (!lpszLongPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string native = kxwin::toNativePath(lpszLongPath);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) {
    SetLastError(kxwin::win32ErrorFromPathErrno(errno, native));
    return 0;
  }
  std::wstring path(lpszLongPath);
  // For "/tmp" the result is 4 when copied and 5, counting the terminator, when the buffer is null
  // or too small; the latter sets no error.
  if (!kxwin::copyOut(path, lpszShortPath, cchBuffer)) return static_cast<DWORD>(path.size() + 1);
  return static_cast<DWORD>(path.size());
}

BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  if (!pcbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name;
  if (!kxwin::accountName(name)) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  // The capacity must be read before the next statement overwrites it with the needed length.
  bool copied = kxwin::copyOut(name, lpBuffer, *pcbBuffer);
  *pcbBuffer = needed;
  if (!copied) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name;
  if (!kxwin::hostName(name)) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  // The count differs by outcome: "build7" reports 6 on success but 7 when the buffer is too
  // small.
  if (!kxwin::copyOut(name, lpBuffer, *nSize)) {
    *nSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *nSize = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Saved because clearing the structure below wipes this field; it is put back afterwards.
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD major = 10;
  DWORD minor = 0;
  if (kxwin::versionOverridden) {
    major = kxwin::overrideMajor;
    minor = kxwin::overrideMinor;
  }
  if (size == sizeof(OSVERSIONINFOEXW)) {
    // Both structures begin with the same fields in the same order, so the shared ones are filled
    // through the original pointer for either size.
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
    *ex = OSVERSIONINFOEXW{};
    ex->wProductType = VER_NT_WORKSTATION;
    ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
  } else {
    *lpVersionInformation = OSVERSIONINFOW{};
  }
  lpVersionInformation->dwOSVersionInfoSize = size;
  lpVersionInformation->dwMajorVersion = major;
  lpVersionInformation->dwMinorVersion = minor;
  // An overridden version absent from the table gets build 0.
  lpVersionInformation->dwBuildNumber = kxwin::buildOf(major, minor);
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

LANGID GetUserDefaultLangID() { return kxwin::environmentLanguage(); }
LANGID GetSystemDefaultLangID() { return kxwin::environmentLanguage(); }
LANGID GetUserDefaultUILanguage() { return kxwin::environmentLanguage(); }
LANGID GetSystemDefaultUILanguage() { return kxwin::environmentLanguage(); }
// SORT_DEFAULT is 0, so the locale id equals the language id, for example 1031 for German.
LCID GetUserDefaultLCID() { return MAKELCID(kxwin::environmentLanguage(), SORT_DEFAULT); }
LCID GetSystemDefaultLCID() { return MAKELCID(kxwin::environmentLanguage(), SORT_DEFAULT); }
LCID GetThreadLocale() { return MAKELCID(kxwin::environmentLanguage(), SORT_DEFAULT); }
