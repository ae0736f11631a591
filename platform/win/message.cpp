// Registered window messages and the window table behind PostMessageW.
#include "platform/win/message.h"

#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/text.h"

namespace {

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;
constexpr size_t kMaxAtomName = 255;

struct MessageNames {
  std::mutex mutex;
  // Key: the name folded to lower case, since atom names compare without case.
  std::unordered_map<std::wstring, UINT> ids;
  UINT next = kFirstRegisteredMessage;
};

MessageNames& messageNames() {
  static MessageNames* names = new MessageNames;  // outlives every static user
  return *names;
}

struct Window {
  kxwin::WindowPostFunction post;
  // Posts running now; unregisterWindow waits for them.
  int active = 0;
};

struct WindowTable {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::uintptr_t next = 1;
};

WindowTable& windowTable() {
  static WindowTable* table = new WindowTable;  // outlives every static user
  return *table;
}

// The window whose post function this thread is running, so that a post
// function that unregisters its own window does not wait for itself.
thread_local const Window* postingWindow = nullptr;

}  // namespace

namespace kxwin {

HWND registerWindow(WindowPostFunction post) {
  if (!post) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& table = windowTable();
  auto window = std::make_shared<Window>();
  window->post = std::move(post);
  std::lock_guard lock(table.mutex);
  // Spaced like real handles; never dereferenced.
  HWND handle = reinterpret_cast<HWND>(table.next++ << 4);
  table.windows.emplace(handle, std::move(window));
  return handle;
}

BOOL unregisterWindow(HWND window) {
  auto& table = windowTable();
  std::unique_lock lock(table.mutex);
  auto it = table.windows.find(window);
  if (it == table.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Window> entry = std::move(it->second);
  table.windows.erase(it);
  const int own = postingWindow == entry.get() ? 1 : 0;
  table.idle.wait(lock, [&] { return entry->active <= own; });
  return TRUE;
}

}  // namespace kxwin

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (!lpString || !*lpString || std::wcslen(lpString) > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring key(lpString);
  for (auto& c : key) c = kxwin::toLower(c);
  auto& names = messageNames();
  std::lock_guard lock(names.mutex);
  auto it = names.ids.find(key);
  if (it != names.ids.end()) return it->second;
  if (names.next > kLastRegisteredMessage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT id = names.next++;
  names.ids.emplace(std::move(key), id);
  return id;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& table = windowTable();
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.windows.find(hWnd);
    if (it == table.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    window = it->second;
    ++window->active;
  }
  // Called without the table lock, so a post function may post again.
  const Window* outer = postingWindow;
  postingWindow = window.get();
  struct Done {
    WindowTable& table;
    Window& window;
    const Window* outer;
    ~Done() {
      postingWindow = outer;
      std::lock_guard lock(table.mutex);
      --window.active;
      table.idle.notify_all();
    }
  } done{table, *window, outer};
  window->post(Msg, wParam, lParam);
  return TRUE;
}
