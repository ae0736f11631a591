// Which COSERVERINFO nodes activation can reach: this computer under its
// usual names, and the nodes that tests declare.
#include <unistd.h>

#include <climits>
#include <cwctype>
#include <mutex>
#include <set>

#include "platform/com/com.h"
#include "platform/com/runtime.h"
#include "platform/win/utf.h"

namespace {

// Works on its own copy, one character at a time, so the length does not change. Stored names and
// looked-up names both pass through here, which is what makes the comparisons ignore case.
std::wstring lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

struct SimulatedNodes {
  std::mutex mutex;
  std::set<std::wstring> names;  // lower-case
};

// Built on first use, so other static initialisers can already register nodes.
SimulatedNodes& simulatedNodes() {
  static SimulatedNodes nodes;
  return nodes;
}

// Expects a name already in lower case.
bool namesThisHost(const std::wstring& name) {
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, so the zero-filled buffer stays terminated even if the
  // name is cut off.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return false;
  const std::wstring full = lowered(kxwin::fromUtf8(host));
  if (name == full) return true;
  // A NetBIOS-style short name, as Windows users name their computers.
  const auto dot = full.find(L'.');
  // A host called "build7.lan" also answers to "build7".
  return dot != std::wstring::npos && name == full.substr(0, dot);
}

}  // namespace

namespace kxcom {

bool isLocalNode(LPCWSTR name) {
  if (!name || !*name) return true;
  const std::wstring node = lowered(name);
  return node == L"localhost" || node == L"127.0.0.1" || node == L"::1" || namesThisHost(node);
}

bool isReachableNode(LPCWSTR name) {
  if (isLocalNode(name)) return true;
  std::lock_guard<std::mutex> lock(simulatedNodes().mutex);
  return simulatedNodes().names.count(lowered(name)) != 0;
}

// Names form a set, so registering one twice still takes a single unregister to remove it.
void registerSimulatedNode(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(simulatedNodes().mutex);
  simulatedNodes().names.insert(lowered(name));
}

void unregisterSimulatedNode(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(simulatedNodes().mutex);
  simulatedNodes().names.erase(lowered(name));
}

}  // namespace kxcom
