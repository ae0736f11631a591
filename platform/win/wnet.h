// The network neighbourhood: enumeration of network containers (providers,
// domains) and computers, answered by a replaceable provider. The default
// provider knows no network: an enumeration opens and ends at once with
// ERROR_NO_MORE_ITEMS, as a client browsing an empty neighbourhood sees it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/types.h"

using LPHANDLE = HANDLE*;

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
};
using LPNETRESOURCEW = NETRESOURCEW*;
using NETRESOURCE = NETRESOURCEW;
using LPNETRESOURCE = NETRESOURCEW*;

constexpr DWORD RESOURCE_CONNECTED = 0x1;
constexpr DWORD RESOURCE_GLOBALNET = 0x2;
constexpr DWORD RESOURCE_REMEMBERED = 0x3;
constexpr DWORD RESOURCE_RECENT = 0x4;
constexpr DWORD RESOURCE_CONTEXT = 0x5;

constexpr DWORD RESOURCETYPE_ANY = 0x0;
constexpr DWORD RESOURCETYPE_DISK = 0x1;
constexpr DWORD RESOURCETYPE_PRINT = 0x2;
constexpr DWORD RESOURCETYPE_RESERVED = 0x8;
constexpr DWORD RESOURCETYPE_UNKNOWN = 0xFFFFFFFF;

constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 0x1;
constexpr DWORD RESOURCEUSAGE_CONTAINER = 0x2;
constexpr DWORD RESOURCEUSAGE_NOLOCALDEVICE = 0x4;
constexpr DWORD RESOURCEUSAGE_SIBLING = 0x8;
constexpr DWORD RESOURCEUSAGE_ATTACHED = 0x10;
constexpr DWORD RESOURCEUSAGE_ALL = RESOURCEUSAGE_CONNECTABLE | RESOURCEUSAGE_CONTAINER | RESOURCEUSAGE_ATTACHED;
constexpr DWORD RESOURCEUSAGE_RESERVED = 0x80000000;

constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0x0;
constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 0x1;
constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 0x2;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 0x3;
constexpr DWORD RESOURCEDISPLAYTYPE_FILE = 0x4;
constexpr DWORD RESOURCEDISPLAYTYPE_GROUP = 0x5;
constexpr DWORD RESOURCEDISPLAYTYPE_NETWORK = 0x6;
constexpr DWORD RESOURCEDISPLAYTYPE_ROOT = 0x7;
constexpr DWORD RESOURCEDISPLAYTYPE_SHAREADMIN = 0x8;
constexpr DWORD RESOURCEDISPLAYTYPE_DIRECTORY = 0x9;
constexpr DWORD RESOURCEDISPLAYTYPE_TREE = 0xA;
constexpr DWORD RESOURCEDISPLAYTYPE_NDSCONTAINER = 0xB;

constexpr DWORD ERROR_NO_NET_OR_BAD_PATH = 1203;
constexpr DWORD ERROR_NOT_CONTAINER = 1207;
constexpr DWORD ERROR_EXTENDED_ERROR = 1208;

// lpNetResource null is the top of the network; otherwise it must be a
// container (RESOURCEUSAGE_CONTAINER) as an earlier enumeration returned it,
// else ERROR_NOT_CONTAINER. The children are taken from the provider when the
// enumeration opens. Only RESOURCE_GLOBALNET asks the provider; there are no
// connected, remembered or context resources, so those scopes list nothing.
DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, LPHANDLE lphEnum);
// *lpcCount in: the entries wanted (0xFFFFFFFF as many as fit); out: the
// entries written. The records come first in the buffer, their texts after
// them; an absent text is a null pointer. NO_ERROR, ERROR_NO_MORE_ITEMS at the
// end, or ERROR_MORE_DATA with *lpBufferSize set to the size the next entry
// needs when not even that one fits.
DWORD WNetEnumResourceW(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize);
DWORD WNetCloseEnum(HANDLE hEnum);

inline DWORD WNetOpenEnum(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEW lpNetResource, LPHANDLE lphEnum) {
  return WNetOpenEnumW(dwScope, dwType, dwUsage, lpNetResource, lphEnum);
}
inline DWORD WNetEnumResource(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, LPDWORD lpBufferSize) {
  return WNetEnumResourceW(hEnum, lpcCount, lpBuffer, lpBufferSize);
}

namespace kxwin {

// One network resource as a provider describes it; empty texts become null
// pointers in NETRESOURCEW.
struct NetResource {
  DWORD scope = RESOURCE_GLOBALNET;
  DWORD type = RESOURCETYPE_ANY;
  DWORD displayType = RESOURCEDISPLAYTYPE_GENERIC;
  DWORD usage = 0;
  std::wstring localName;
  std::wstring remoteName;
  std::wstring comment;
  std::wstring provider;
};

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // Fills the children of a container (null: the top of the network).
  // NO_ERROR, or the Win32 error that WNetOpenEnumW is to return.
  virtual DWORD listChildren(const NetResource* container, std::vector<NetResource>& children) = 0;
};

// Null restores the default provider, which lists nothing. Called by the
// program's set-up or by tests; enumerations already open keep what they
// were given.
void setNetworkProvider(std::shared_ptr<NetworkProvider> provider);
std::shared_ptr<NetworkProvider> networkProvider();

// A provider serving a fixed tree, for tests and for configured networks.
// Containers are found by remote name, compared without (ASCII) case.
class StaticNetworkProvider : public NetworkProvider {
 public:
  // An empty parent name adds at the top of the network.
  void add(const std::wstring& parentRemoteName, NetResource child);
  DWORD listChildren(const NetResource* container, std::vector<NetResource>& children) override;

 private:
  struct Entry {
    std::wstring parentKey;
    NetResource resource;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kxwin
