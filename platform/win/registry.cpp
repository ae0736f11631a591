// The registry functions: predefined and opened keys, the merged view of
// HKEY_CLASSES_ROOT, and the conversion of text data between the stored
// UTF-16 and our wchar_t.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>

#include "platform/win/handle.h"
#include "platform/win/registry_hive.h"
#include "platform/win/utf.h"

namespace {

using kxwin::reg::HiveId;
using kxwin::reg::Key;
using kxwin::reg::Path;
using kxwin::reg::Value;

constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr REGSAM kAllKeyRights = 0x3F;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;

enum class Root { CurrentUser, LocalMachine, ClassesRoot };

struct OpenKey : kxwin::HandleObject {
  OpenKey(Root r, Path p, REGSAM a) : root(r), path(std::move(p)), access(a) {}
  const Root root;
  const Path path;
  const REGSAM access;
  // Set when this process deletes the key, so that a key re-created under the
  // same name is not taken for the deleted one.
  std::atomic<bool> deleted{false};
};

// Every open key of the process, to mark those a delete removes.
std::vector<std::weak_ptr<OpenKey>>& openKeys() {
  static auto* keys = new std::vector<std::weak_ptr<OpenKey>>;  // outlives every static user
  return *keys;
}

struct Target {
  Root root = Root::CurrentUser;
  Path path;
  REGSAM access = kAllKeyRights;
  std::shared_ptr<OpenKey> open;  // null for a predefined key
};

using Lock = std::lock_guard<std::mutex>;

REGSAM grantedRights(REGSAM desired) {
  if (desired & (MAXIMUM_ALLOWED | kGenericAll)) return kAllKeyRights;
  REGSAM rights = desired & kAllKeyRights;
  if (desired & kGenericRead) rights |= KEY_READ & kAllKeyRights;
  if (desired & kGenericWrite) rights |= KEY_WRITE & kAllKeyRights;
  if (desired & kGenericExecute) rights |= KEY_EXECUTE & kAllKeyRights;
  return rights;
}

LSTATUS resolve(HKEY key, Target& target) {
  if (key == HKEY_CURRENT_USER) {
    target.root = Root::CurrentUser;
  } else if (key == HKEY_LOCAL_MACHINE) {
    target.root = Root::LocalMachine;
  } else if (key == HKEY_CLASSES_ROOT) {
    target.root = Root::ClassesRoot;
  } else {
    if (!key) return ERROR_INVALID_HANDLE;
    const DWORD lastError = GetLastError();  // a failed look-up is no error of the caller's thread
    target.open = kxwin::lookupHandleAs<OpenKey>(reinterpret_cast<HANDLE>(key));
    SetLastError(lastError);
    if (!target.open) return ERROR_INVALID_HANDLE;
    target.root = target.open->root;
    target.path = target.open->path;
    target.access = target.open->access;
  }
  return ERROR_SUCCESS;
}

// Splits a subkey path as Windows does: no leading '\', no empty name inside,
// one trailing '\' tolerated.
LSTATUS splitPath(LPCWSTR subKey, Path& path) {
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::wstring_view rest(subKey);
  if (rest.front() == L'\\') return ERROR_BAD_PATHNAME;
  if (rest.back() == L'\\') rest.remove_suffix(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, slash);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    // A line break could not be written into the hive's text.
    if (part.find_first_of(L"\r\n") != std::wstring_view::npos) return ERROR_INVALID_PARAMETER;
    path.emplace_back(part);
    if (slash == std::wstring_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return ERROR_SUCCESS;
}

LSTATUS checkValueName(std::wstring_view name) {
  if (name.size() > kMaxValueNameLength || name.find_first_of(L"\r\n") != std::wstring_view::npos)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

Path classesPath(const Path& path) {
  Path full{L"Software", L"Classes"};
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

// ---- the keys a root shows, in order of precedence -------------------------

struct View {
  const Key* keys[2] = {nullptr, nullptr};
  bool rootOfView = false;  // a predefined root exists whatever its files hold

  bool exists() const { return rootOfView || keys[0] || keys[1]; }
};

LSTATUS lookAt(Root root, const Path& path, View& view) {
  view = View{};
  view.rootOfView = path.empty();
  if (root == Root::ClassesRoot) {
    const Key* user = nullptr;
    const Key* machine = nullptr;
    if (LSTATUS status = kxwin::reg::currentHive(HiveId::CurrentUser, user)) return status;
    if (LSTATUS status = kxwin::reg::currentHive(HiveId::LocalMachine, machine)) return status;
    const Path full = classesPath(path);
    view.keys[0] = kxwin::reg::findKey(*user, full);
    view.keys[1] = kxwin::reg::findKey(*machine, full);
    return ERROR_SUCCESS;
  }
  const Key* hive = nullptr;
  LSTATUS status = kxwin::reg::currentHive(root == Root::CurrentUser ? HiveId::CurrentUser : HiveId::LocalMachine, hive);
  if (status != ERROR_SUCCESS) return status;
  view.keys[0] = kxwin::reg::findKey(*hive, path);
  return ERROR_SUCCESS;
}

// The view of an opened or predefined key; ERROR_KEY_DELETED once its key
// is gone.
LSTATUS lookAtTarget(const Target& target, View& view) {
  if (target.open && target.open->deleted) return ERROR_KEY_DELETED;
  LSTATUS status = lookAt(target.root, target.path, view);
  if (status == ERROR_SUCCESS && !view.exists()) return ERROR_KEY_DELETED;
  return status;
}

std::vector<const Key*> subkeysOf(const View& view) {
  // Both maps are ordered by folded name: merge them, HKCU's key first where a
  // name is in both, so that its spelling is the one listed.
  std::vector<std::pair<const std::wstring*, const Key*>> merged;
  for (const Key* key : view.keys) {
    if (!key) continue;
    for (const auto& [folded, sub] : key->subkeys) merged.emplace_back(&folded, sub.get());
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<const Key*> keys;
  for (std::size_t i = 0; i < merged.size(); ++i)
    if (i == 0 || *merged[i].first != *merged[i - 1].first) keys.push_back(merged[i].second);
  return keys;
}

std::vector<const Value*> valuesOf(const View& view) {
  std::vector<const Value*> values;
  for (const Key* key : view.keys) {
    if (!key) continue;
    for (const auto& value : key->values) {
      bool hidden = std::any_of(values.begin(), values.end(), [&](const Value* v) { return v->folded == value.folded; });
      if (!hidden) values.push_back(&value);
    }
  }
  return values;
}

const Value* findValue(const View& view, std::wstring_view name) {
  for (const Key* key : view.keys)
    if (key)
      if (const Value* value = key->findValue(name)) return value;
  return nullptr;
}

FILETIME writeTimeOf(Root root) {
  if (root == Root::LocalMachine) return kxwin::reg::hiveWriteTime(HiveId::LocalMachine);
  FILETIME user = kxwin::reg::hiveWriteTime(HiveId::CurrentUser);
  if (root == Root::CurrentUser) return user;
  FILETIME machine = kxwin::reg::hiveWriteTime(HiveId::LocalMachine);
  auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return ticks(user) >= ticks(machine) ? user : machine;
}

// ---- text data between the stored UTF-16 and our wchar_t ------------------

bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<BYTE> storedData(DWORD type, const BYTE* data, DWORD size) {
  if (!data || size == 0) return {};
  if (!isText(type)) return std::vector<BYTE>(data, data + size);
  // Bytes of our wchar_t; a partial character at the end is dropped.
  std::wstring text(size / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
  std::vector<BYTE> bytes;
  for (char16_t c : kxwin::toUtf16(text)) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// The data as the W functions hand it out: text in our wchar_t and always
// terminated (a list of texts by two NULs), stored terminators or not.
std::vector<BYTE> deliveredData(const Value& value) {
  if (!isText(value.type)) return value.data;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
    units += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
  std::wstring text = kxwin::fromUtf16(units);
  if (text.empty() || text.back() != L'\0') text += L'\0';
  if (value.type == REG_MULTI_SZ && text.size() > 1 && text[text.size() - 2] != L'\0') text += L'\0';
  std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// Windows' rules for a data buffer: no buffer asks for the size, a short one
// gets ERROR_MORE_DATA with the size needed.
LSTATUS deliver(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
  if (!size) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(data.size());
  if (!buffer) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(buffer, data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS copyName(const std::wstring& name, LPWSTR buffer, LPDWORD length) {
  if (name.size() + 1 > *length) return ERROR_MORE_DATA;
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// ---- changes ----------------------------------------------------------------

// The hive and path where a change of this key lands: HKEY_CLASSES_ROOT
// writes go to HKCU\Software\Classes.
HiveId landingHive(Root root) { return root == Root::LocalMachine ? HiveId::LocalMachine : HiveId::CurrentUser; }
Path landingPath(Root root, const Path& path) { return root == Root::ClassesRoot ? classesPath(path) : path; }

bool hasPrefix(const Path& path, const Path& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (kxwin::reg::foldName(path[i]) != kxwin::reg::foldName(prefix[i])) return false;
  return true;
}

// Marks the open keys of the hive at or below `path` (below only with
// `belowOnly`) as deleted. Keys opened through HKEY_CLASSES_ROOT are judged
// by the view at each use.
void markDeleted(HiveId hive, const Path& path, bool belowOnly) {
  auto& keys = openKeys();
  for (auto it = keys.begin(); it != keys.end();) {
    auto key = it->lock();
    if (!key) {
      it = keys.erase(it);
      continue;
    }
    const Root root = hive == HiveId::CurrentUser ? Root::CurrentUser : Root::LocalMachine;
    if (key->root == root && hasPrefix(key->path, path) && (!belowOnly || key->path.size() > path.size()))
      key->deleted = true;
    ++it;
  }
}

LSTATUS newHandle(Root root, Path path, REGSAM desired, PHKEY result) {
  auto key = std::make_shared<OpenKey>(root, std::move(path), grantedRights(desired));
  auto& keys = openKeys();
  keys.erase(std::remove_if(keys.begin(), keys.end(), [](const auto& k) { return k.expired(); }), keys.end());
  keys.push_back(key);
  *result = reinterpret_cast<HKEY>(kxwin::registerHandle(key));
  return ERROR_SUCCESS;
}

// Changes the target's own key, which must still exist.
LSTATUS changeKey(const Target& target, const std::function<LSTATUS(Key& key, bool& changed)>& change) {
  View view;
  if (LSTATUS status = lookAtTarget(target, view)) return status;
  const Path path = landingPath(target.root, target.path);
  const bool mayCreate = target.root == Root::ClassesRoot;  // the key may exist in HKLM only
  return kxwin::reg::updateHive(landingHive(target.root), [&](Key& root, bool& changed) {
    Key* key = kxwin::reg::findKey(root, path);
    bool created = false;
    if (!key && mayCreate) key = kxwin::reg::createKey(root, path, created);
    if (!key) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    LSTATUS status = change(*key, changed);
    changed = changed || created;
    return status;
  });
}

// The hives a delete through this root works on, with the path there.
std::vector<std::pair<HiveId, Path>> deletionPlaces(Root root, const Path& path) {
  if (root == Root::ClassesRoot)
    return {{HiveId::CurrentUser, classesPath(path)}, {HiveId::LocalMachine, classesPath(path)}};
  return {{landingHive(root), path}};
}

// Removes the key at `path` (with `tree`, everything below it too; with
// `keepKey`, only what is below it) from every hive of the root. Found tells
// whether any hive had the key.
LSTATUS deleteKeyFrom(Root root, const Path& path, bool tree, bool keepKey) {
  bool found = false;
  for (const auto& [hive, place] : deletionPlaces(root, path)) {
    LSTATUS status = kxwin::reg::updateHive(hive, [&](Key& hiveRoot, bool& changed) {
      Key* key = kxwin::reg::findKey(hiveRoot, place);
      if (!key) return static_cast<LSTATUS>(ERROR_SUCCESS);
      found = true;
      if (keepKey) {
        changed = !key->subkeys.empty() || !key->values.empty();
        key->subkeys.clear();
        key->values.clear();
        return static_cast<LSTATUS>(ERROR_SUCCESS);
      }
      if (!tree && !key->subkeys.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
      Path parentPath(place.begin(), place.end() - 1);
      kxwin::reg::findKey(hiveRoot, parentPath)->removeSubkey(place.back());
      changed = true;
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS) return status;
    markDeleted(hive, place, keepKey);
  }
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// An open key checked for the access a call needs, and what it holds.
LSTATUS openTarget(HKEY key, REGSAM needed, Target& target, View& view) {
  if (LSTATUS status = resolve(key, target)) return status;
  if (!(target.access & needed)) return ERROR_ACCESS_DENIED;
  return lookAtTarget(target, view);
}

// Keys have no class names here: the class text is always empty.
void clearClass(LPWSTR text, LPDWORD count) {
  if (!count) return;
  if (text && *count) text[0] = L'\0';
  *count = 0;
}

// The open key, the subkey's path below it and the full path from the root.
LSTATUS resolveSubKey(HKEY key, LPCWSTR subKey, Target& target, Path& sub, Path& full, View& view) {
  if (LSTATUS status = resolve(key, target)) return status;
  if (LSTATUS status = splitPath(subKey, sub)) return status;
  if (LSTATUS status = lookAtTarget(target, view)) return status;
  full = target.path;
  full.insert(full.end(), sub.begin(), sub.end());
  return ERROR_SUCCESS;
}

LSTATUS openOrCreate(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Lock lock(kxwin::reg::registryMutex());
  Target base;
  Path sub, full;
  View view;
  if (LSTATUS status = resolveSubKey(hKey, lpSubKey, base, sub, full, view)) return status;
  if (LSTATUS status = lookAt(base.root, full, view)) return status;
  if (!view.exists()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    const Path basePath = landingPath(base.root, base.path);
    const Path path = landingPath(base.root, full);
    const bool baseMayBeMissing = base.root == Root::ClassesRoot || !base.open;
    bool made = false;
    LSTATUS status = kxwin::reg::updateHive(landingHive(base.root), [&](Key& root, bool& changed) {
      // The parent may have gone meanwhile; a key then is not made again.
      if (!baseMayBeMissing && !kxwin::reg::findKey(root, basePath)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
      kxwin::reg::createKey(root, path, changed);
      made = changed;
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS) return status;
    // Another process may have made it meanwhile.
    if (lpdwDisposition) *lpdwDisposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  } else if (lpdwDisposition) {
    *lpdwDisposition = REG_OPENED_EXISTING_KEY;
  }
  return newHandle(base.root, std::move(full), samDesired, phkResult);
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return openOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) {
    // As on Windows: the same handle comes back.
    Lock lock(kxwin::reg::registryMutex());
    Target target;
    if (LSTATUS status = resolve(hKey, target)) return status;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return openOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!lpSubKey || !*lpSubKey) return RegOpenKeyW(hKey, lpSubKey, phkResult);
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, phkResult,
                         nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!hKey) return ERROR_INVALID_HANDLE;
  const DWORD lastError = GetLastError();
  const bool isKey = kxwin::lookupHandleAs<OpenKey>(reinterpret_cast<HANDLE>(hKey)) != nullptr;
  const bool closed = isKey && kxwin::closeHandle(reinterpret_cast<HANDLE>(hKey));
  SetLastError(lastError);
  return closed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  View view;
  if (LSTATUS status = openTarget(hKey, KEY_QUERY_VALUE, target, view)) return status;
  const Value* value = findValue(view, lpValueName ? lpValueName : L"");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (lpType) *lpType = value->type;
  return deliver(deliveredData(*value), lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  const std::wstring name = lpValueName ? lpValueName : L"";
  if (LSTATUS status = checkValueName(name)) return status;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  if (LSTATUS status = resolve(hKey, target)) return status;
  if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<BYTE> data = storedData(dwType, lpData, cbData);
  return changeKey(target, [&](Key& key, bool& changed) {
    key.setValue(name, dwType, std::move(data));
    changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegQueryValueW(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpData, PLONG lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  HKEY key = hKey;
  if (lpSubKey && *lpSubKey) {
    if (LSTATUS status = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_QUERY_VALUE, &key)) return status;
  }
  DWORD type = REG_NONE;
  DWORD size = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
  LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(lpData), &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    // A key without a default value reads as the empty text, as on Windows.
    status = ERROR_SUCCESS;
    type = REG_SZ;
    const DWORD needed = sizeof(wchar_t);
    if (lpData && size < needed) status = ERROR_MORE_DATA;
    else if (lpData) lpData[0] = L'\0';
    size = needed;
  } else if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type != REG_SZ && type != REG_EXPAND_SZ) {
    status = ERROR_INVALID_DATA;
  }
  if (key != hKey) RegCloseKey(key);
  if (lpcbData && status != ERROR_INVALID_DATA) *lpcbData = static_cast<LONG>(size);
  return status;
}

LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  HKEY key = hKey;
  if (lpSubKey && *lpSubKey) {
    if (LSTATUS status = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                         &key, nullptr))
      return status;
  }
  // The size comes from the text, as Windows ignores cbData here.
  LSTATUS status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                                  static_cast<DWORD>((std::wcslen(lpData) + 1) * sizeof(wchar_t)));
  if (key != hKey) RegCloseKey(key);
  return status;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  View view;
  if (LSTATUS status = openTarget(hKey, KEY_ENUMERATE_SUB_KEYS, target, view)) return status;
  const auto keys = subkeysOf(view);
  if (dwIndex >= keys.size()) return ERROR_NO_MORE_ITEMS;
  if (LSTATUS status = copyName(keys[dwIndex]->name, lpName, lpcchName)) return status;
  clearClass(lpClass, lpcchClass);
  if (lpftLastWriteTime) *lpftLastWriteTime = writeTimeOf(target.root);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  View view;
  if (LSTATUS status = openTarget(hKey, KEY_QUERY_VALUE, target, view)) return status;
  const auto values = valuesOf(view);
  if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = *values[dwIndex];
  if (LSTATUS status = copyName(value.name, lpValueName, lpcchValueName)) return status;
  if (lpType) *lpType = value.type;
  return deliver(deliveredData(value), lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  View view;
  if (LSTATUS status = openTarget(hKey, KEY_QUERY_VALUE, target, view)) return status;
  const auto keys = subkeysOf(view);
  const auto values = valuesOf(view);
  // Name lengths are characters without the terminator; value sizes bytes.
  DWORD maxKeyName = 0, maxValueName = 0, maxValue = 0;
  for (const Key* key : keys) maxKeyName = std::max(maxKeyName, static_cast<DWORD>(key->name.size()));
  for (const Value* value : values) {
    maxValueName = std::max(maxValueName, static_cast<DWORD>(value->name.size()));
    maxValue = std::max(maxValue, static_cast<DWORD>(deliveredData(*value).size()));
  }
  clearClass(lpClass, lpcchClass);
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(keys.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxKeyName;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = static_cast<DWORD>(values.size());
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = writeTimeOf(target.root);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  const std::wstring name = lpValueName ? lpValueName : L"";
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  View view;
  if (LSTATUS status = openTarget(hKey, KEY_SET_VALUE, target, view)) return status;
  bool found = false;
  for (const auto& [hive, place] : deletionPlaces(target.root, target.path)) {
    LSTATUS status = kxwin::reg::updateHive(hive, [&](Key& root, bool& changed) {
      Key* key = kxwin::reg::findKey(root, place);
      changed = key && key->removeValue(name);
      found = found || changed;
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS) return status;
  }
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  Path sub, full;
  View view;
  if (LSTATUS status = resolveSubKey(hKey, lpSubKey, target, sub, full, view)) return status;
  if (full.empty()) return ERROR_ACCESS_DENIED;  // a predefined key stays
  if (LSTATUS status = lookAt(target.root, full, view)) return status;
  if (!view.exists()) return ERROR_FILE_NOT_FOUND;
  // Through HKEY_CLASSES_ROOT the subkeys of both hives count.
  if (!subkeysOf(view).empty()) return ERROR_ACCESS_DENIED;
  return deleteKeyFrom(target.root, full, false, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  Path sub, full;
  View view;
  if (LSTATUS status = resolveSubKey(hKey, lpSubKey, target, sub, full, view)) return status;
  // Without a subkey the key itself stays and loses what it holds.
  const bool keepKey = sub.empty();
  LSTATUS status = deleteKeyFrom(target.root, full, true, keepKey);
  // A predefined root with nothing in its files still exists.
  if (status == ERROR_FILE_NOT_FOUND && keepKey) return ERROR_SUCCESS;
  return status;
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every change is on disk when its call returns.
  Lock lock(kxwin::reg::registryMutex());
  Target target;
  return resolve(hKey, target);
}
