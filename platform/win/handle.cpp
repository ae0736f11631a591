#include "platform/win/handle.h"

#include <mutex>
#include <unordered_map>

namespace kxwin {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> objects;
  ULONG_PTR next = 4;
};

HandleTable& table() {
  static HandleTable* instance = new HandleTable;  // outlives every static user
  return *instance;
}

}  // namespace

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Values are multiples of 4 like Windows handles; skip ones still in use
  // after the counter wraps.
  do {
    t.next += 4;
    if (t.next == 0 || t.next == static_cast<ULONG_PTR>(-1)) t.next = 4;
  } while (t.objects.count(t.next) != 0);
  t.objects.emplace(t.next, std::move(object));
  return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

BOOL closeHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> last;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    last = std::move(it->second);
    t.objects.erase(it);
  }
  // `last` is destroyed outside the table's lock: an object's destructor may
  // itself use handles.
  return TRUE;
}

}  // namespace kxwin

BOOL CloseHandle(HANDLE hObject) { return kxwin::closeHandle(hObject); }
