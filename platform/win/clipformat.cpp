#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/global.h"

namespace kxwin {
namespace {

constexpr UINT kFirstFormat = 0xC000;
constexpr UINT kLastFormat = 0xFFFF;

struct FormatTable {
  std::mutex mutex;
  std::unordered_map<std::wstring, UINT> formats;  // keyed by the folded name
  UINT next = kFirstFormat;
};

FormatTable& formatTable() {
  static FormatTable* instance = new FormatTable;  // outlives every static user
  return *instance;
}

// ASCII folding only, so that the key of a name never depends on the process
// locale in force when it was registered.
std::wstring foldName(LPCWSTR name) {
  std::wstring folded(name);
  for (auto& c : folded)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return folded;
}

}  // namespace
}  // namespace kxwin

UINT RegisterClipboardFormatW(LPCWSTR lpszFormat) {
  if (!lpszFormat || !*lpszFormat) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto key = kxwin::foldName(lpszFormat);
  auto& t = kxwin::formatTable();
  std::lock_guard lock(t.mutex);
  auto it = t.formats.find(key);
  if (it != t.formats.end()) return it->second;
  if (t.next > kxwin::kLastFormat) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT format = t.next++;
  t.formats.emplace(std::move(key), format);
  return format;
}
