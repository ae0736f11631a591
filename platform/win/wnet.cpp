/*
 * Lists network resources through a replaceable provider. Opening an enumeration asks the current
 * provider for the children of a container, filters them and stores the result behind a handle.
 * Later calls copy that stored list piece by piece into the caller's buffer, so a change of
 * provider does not affect an enumeration already open. Results are returned directly as error
 * codes. The provider slot, the static provider and each enumeration have a mutex of their own.
 */
#include "platform/win/wnet.h"

#include <cstring>
#include <mutex>

#include "platform/win/handle.h"

namespace kxwin {
namespace {

// Success without children makes a network with nothing in it: opening works, and the first read
// reports ERROR_NO_MORE_ITEMS.
class EmptyNetwork : public NetworkProvider {
 public:
  DWORD listChildren(const NetResource*, std::vector<NetResource>&) override { return NO_ERROR; }
};

struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<NetworkProvider> provider = std::make_shared<EmptyNetwork>();
};

ProviderSlot& providerSlot() {
  static ProviderSlot* instance = new ProviderSlot;  // outlives every static user
  return *instance;
}

// Folds ASCII letters only, independent of the locale. Other characters must match exactly for two
// names to be equal.
std::wstring foldName(const std::wstring& name) {
  std::wstring folded = name;
  for (auto& c : folded)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return folded;
}

std::wstring textOf(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }

NetResource fromRecord(const NETRESOURCEW& record) {
  NetResource resource;
  resource.scope = record.dwScope;
  resource.type = record.dwType;
  resource.displayType = record.dwDisplayType;
  resource.usage = record.dwUsage;
  resource.localName = textOf(record.lpLocalName);
  resource.remoteName = textOf(record.lpRemoteName);
  resource.comment = textOf(record.lpComment);
  resource.provider = textOf(record.lpProvider);
  return resource;
}

// An empty string takes no room because it is handed out as a null pointer. Must agree with what
// place() in next() writes, or the strings would overrun the space counted for them.
SIZE_T textBytes(const std::wstring& text) { return text.empty() ? 0 : (text.size() + 1) * sizeof(WCHAR); }

SIZE_T entryBytes(const NetResource& r) {
  return sizeof(NETRESOURCEW) + textBytes(r.localName) + textBytes(r.remoteName) + textBytes(r.comment) +
         textBytes(r.provider);
}

bool wanted(const NetResource& r, DWORD type, DWORD usage) {
  // Only these two bits filter. Without them each usage passes; with both, having one of them is
  // enough.
  DWORD usageBits = usage & (RESOURCEUSAGE_CONNECTABLE | RESOURCEUSAGE_CONTAINER);
  if (usageBits != 0 && (r.usage & usageBits) == 0) return false;
  // Containers carry no resource type of their own and stay visible under a
  // type filter, or nothing below them could be reached.
  return type == RESOURCETYPE_ANY || r.type == RESOURCETYPE_ANY || r.type == type;
}

// A fixed list with a read position. The mutex lets threads share one handle without getting the
// same entry twice.
class NetEnumeration : public HandleObject {
 public:
  explicit NetEnumeration(std::vector<NetResource> entries) : entries_(std::move(entries)) {}

  // On entry count is the largest number of entries wanted; on success it is the number delivered.
  DWORD next(DWORD& count, BYTE* buffer, DWORD& bufferSize) {
    std::lock_guard lock(mutex_);
    if (position_ == entries_.size()) {
      count = 0;
      return ERROR_NO_MORE_ITEMS;
    }
    std::size_t fit = 0;
    SIZE_T used = 0;
    while (position_ + fit < entries_.size() && fit < count) {
      SIZE_T size = entryBytes(entries_[position_ + fit]);
      // Stops at the first entry that does not fit, even if a later one would, so the order is
      // kept and none is passed over.
      if (used + size > bufferSize) break;
      used += size;
      ++fit;
    }
    if (fit == 0) {
      // Tells the caller the size needed for the next entry. The position stays put, so a retry
      // with a larger buffer gets that same entry.
      bufferSize = static_cast<DWORD>(entryBytes(entries_[position_]));
      return ERROR_MORE_DATA;
    }
    // The records form an array at the front and their strings follow. With two entries the text
    // starts at 2 * sizeof(NETRESOURCEW), and the sizes summed above cover both parts.
    BYTE* text = buffer + fit * sizeof(NETRESOURCEW);
    auto place = [&text](const std::wstring& value) -> LPWSTR {
      if (value.empty()) return nullptr;
      // The record's pointers lead into the caller's own buffer, so they last only as long as it
      // does and break if it is copied elsewhere.
      auto* start = reinterpret_cast<LPWSTR>(text);
      std::memcpy(text, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
      text += (value.size() + 1) * sizeof(WCHAR);
      return start;
    };
    for (std::size_t i = 0; i < fit; ++i) {
      const NetResource& r = entries_[position_ + i];
      NETRESOURCEW record{r.scope, r.type, r.displayType, r.usage, nullptr, nullptr, nullptr, nullptr};
      record.lpLocalName = place(r.localName);
      record.lpRemoteName = place(r.remoteName);
      record.lpComment = place(r.comment);
      record.lpProvider = place(r.provider);
      // Written bytewise: the caller's buffer need not be aligned for us.
      std::memcpy(buffer + i * sizeof(NETRESOURCEW), &record, sizeof(record));
    }
    position_ += fit;
    count = static_cast<DWORD>(fit);
    return NO_ERROR;
  }

 private:
  std::mutex mutex_;
  std::vector<NetResource> entries_;
  // Index of the first entry not yet delivered; never above entries_.size().
  std::size_t position_ = 0;
};

}  // namespace

void setNetworkProvider(std::shared_ptr<NetworkProvider> provider) {
  auto& slot = providerSlot();
  std::lock_guard lock(slot.mutex);
  // Null puts the empty network back, so the slot always holds a provider and callers need no null
  // test.
  slot.provider = provider ? std::move(provider) : std::make_shared<EmptyNetwork>();
}

std::shared_ptr<NetworkProvider> networkProvider() {
  auto& slot = providerSlot();
  std::lock_guard lock(slot.mutex);
  // Returns a shared reference, so the provider can be called without the slot's lock and survives
  // being replaced meanwhile.
  return slot.provider;
}

void StaticNetworkProvider::add(const std::wstring& parentRemoteName, NetResource child) {
  std::lock_guard lock(mutex_);
  // The key is folded once on entry; listChildren folds the name it looks for in the same way.
  entries_.push_back(Entry{foldName(parentRemoteName), std::move(child)});
}

DWORD StaticNetworkProvider::listChildren(const NetResource* container, std::vector<NetResource>& children) {
  // No container means the root, whose children are the entries added under an empty parent name.
  std::wstring key = container ? foldName(container->remoteName) : std::wstring();
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.parentKey == key) children.push_back(entry.resource);
  return NO_ERROR;
}

}  // namespace kxwin

DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, LPHANDLE lphEnum) {
  using namespace kxwin;
  if (!lphEnum) return ERROR_INVALID_PARAMETER;
  *lphEnum = nullptr;
  bool knownScope = dwScope == RESOURCE_CONNECTED || dwScope == RESOURCE_GLOBALNET ||
                    dwScope == RESOURCE_REMEMBERED || dwScope == RESOURCE_CONTEXT;
  bool knownType = dwType == RESOURCETYPE_ANY || dwType == RESOURCETYPE_DISK || dwType == RESOURCETYPE_PRINT;
  if (!knownScope || !knownType || (dwUsage & ~(RESOURCEUSAGE_ALL | RESOURCEUSAGE_RESERVED)) != 0)
    return ERROR_INVALID_PARAMETER;

  std::vector<NetResource> entries;
  // The other known scopes skip the provider and yield a valid handle to an empty list.
  if (dwScope == RESOURCE_GLOBALNET) {
    std::vector<NetResource> children;
    NetResource container;
    if (lpNetResource) {
      if ((lpNetResource->dwUsage & RESOURCEUSAGE_CONTAINER) == 0) return ERROR_NOT_CONTAINER;
      container = fromRecord(*lpNetResource);
    }
    // The temporary shared pointer keeps the provider alive until the call returns.
    DWORD error = networkProvider()->listChildren(lpNetResource ? &container : nullptr, children);
    if (error != NO_ERROR) return error;
    for (auto& child : children)
      if (wanted(child, dwType, dwUsage)) entries.push_back(std::move(child));
  }
  *lphEnum = registerHandle(std::make_shared<NetEnumeration>(std::move(entries)));
  return NO_ERROR;
}

DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize) {
  auto enumeration = kxwin::lookupHandleAs<kxwin::NetEnumeration>(hEnum);
  if (!enumeration) return ERROR_INVALID_HANDLE;
  // A null buffer is accepted with size 0. That is a way to ask for the size: nothing fits, so
  // next() answers ERROR_MORE_DATA with the bytes needed, unless the list is at its end.
  if (!lpcCount || !lpBufferSize || *lpcCount == 0 || (!lpBuffer && *lpBufferSize != 0))
    return ERROR_INVALID_PARAMETER;
  return enumeration->next(*lpcCount, static_cast<BYTE*>(lpBuffer), *lpBufferSize);
}

DWORD WNetCloseEnum(HANDLE hEnum) {
  // Checks the kind first, so a handle to something else, such as an event, is refused and stays
  // open.
  if (!kxwin::lookupHandleAs<kxwin::NetEnumeration>(hEnum)) return ERROR_INVALID_HANDLE;
  // Can still fail if another thread closes the handle after the check.
  return kxwin::closeHandle(hEnum) ? NO_ERROR : ERROR_INVALID_HANDLE;
}
