// The registry's in-memory tree and its .reg text form, and the files that
// hold the two hives. Internal to the registry implementation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry.h"

namespace kxwin::reg {

// The form in which names compare: Windows compares key and value names
// without case, whatever the process locale is.
std::wstring foldName(std::wstring_view name);

struct Value {
  std::wstring name;
  std::wstring folded;
  DWORD type = REG_NONE;
  // As Windows keeps it: the text types in UTF-16LE, with whatever
  // terminators the writer gave.
  std::vector<BYTE> data;
};

struct Key {
  std::wstring name;
  // Keyed by the folded name, which is also the order in which Windows
  // enumerates subkeys.
  std::map<std::wstring, std::unique_ptr<Key>> subkeys;
  // In the order of their creation, as Windows enumerates values.
  std::vector<Value> values;

  Key* findSubkey(std::wstring_view name) const;
  // The existing subkey of that name, or a new one; `created` tells which.
  Key* addSubkey(std::wstring_view name, bool& created);
  bool removeSubkey(std::wstring_view name);
  const Value* findValue(std::wstring_view name) const;
  void setValue(std::wstring_view name, DWORD type, std::vector<BYTE> data);
  bool removeValue(std::wstring_view name);
};

using Path = std::vector<std::wstring>;

// Null when a key of the path is missing.
Key* findKey(const Key& root, const Path& path);
// Creates the missing keys of the path; `created` is set when the last one
// was new.
Key* createKey(Key& root, const Path& path, bool& created);

// The .reg text of a hive whose root key is called `rootName`
// ("HKEY_CURRENT_USER"), UTF-8.
std::string formatHive(const Key& root, std::wstring_view rootName);
// False for a text that is not a hive of that root; `root` is then
// unchanged.
bool parseHive(std::string_view text, std::wstring_view rootName, Key& root);

enum class HiveId { CurrentUser, LocalMachine };
std::wstring_view hiveRootName(HiveId id);

// Guards every hive and the open-key bookkeeping within this process; the
// functions below expect the caller to hold it.
std::mutex& registryMutex();
std::string registryDirectoryLocked();
void forgetHivesLocked();

// The current tree of a hive, reloaded when its file changed since the last
// look (an absent file is an empty hive). ERROR_BADDB for a file that is not
// a hive; the file is then left as it is.
LSTATUS currentHive(HiveId id, const Key*& root);
// Under the hive's file lock: reloads the file, lets `change` alter the tree
// and, when it succeeded and reports a change, writes the tree back through a
// temporary file renamed over the hive.
LSTATUS updateHive(HiveId id, const std::function<LSTATUS(Key& root, bool& changed)>& change);
// The time the hive's file was last written (zero when there is none).
FILETIME hiveWriteTime(HiveId id);

}  // namespace kxwin::reg
