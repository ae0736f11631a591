// The server enumerator: lists the classes registered under HKEY_CLASSES_ROOT
// by their component categories and tells their names.
#include "platform/opc/serverlist.h"

#include <atomic>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/com/enum.h"
#include "platform/com/runtime.h"
#include "platform/win/registry.h"

namespace kxopc {
namespace {

constexpr ULONG kAnyCategories = 0xFFFFFFFF;  // (ULONG)-1: ignore this list

using EnumOPCGUID = kxcom::Enumerator<IOPCEnumGUID, IID_IOPCEnumGUID, kxcom::EnumValuePolicy<GUID>>;

struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
  bool open(HKEY parent, const std::wstring& path) {
    return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS;
  }
};

// The names of a key's subkeys; none when the key does not exist.
std::vector<std::wstring> subkeyNames(HKEY parent, const std::wstring& path) {
  std::vector<std::wstring> names;
  Key key;
  if (!key.open(parent, path)) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[512];
    DWORD length = 512;
    LONG status = RegEnumKeyExW(key.handle, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;  // longer than any key name Windows allows
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::set<GUID> categoriesOf(const std::wstring& classKey, const wchar_t* which) {
  std::set<GUID> categories;
  for (const auto& name : subkeyNames(HKEY_CLASSES_ROOT, classKey + L"\\" + which)) {
    GUID id;
    if (kxcom::parseGuidText(name.c_str(), id)) categories.insert(id);
  }
  return categories;
}

// As the component categories manager decides: a class is listed when it
// implements any of the implemented categories asked for, and when every
// category it requires of its clients is among the required ones given.
bool matches(const std::wstring& classKey, ULONG cImplemented, const CATID* implemented, ULONG cRequired,
             const CATID* required) {
  if (cImplemented != kAnyCategories) {
    auto own = categoriesOf(classKey, L"Implemented Categories");
    bool any = false;
    for (ULONG i = 0; i < cImplemented && !any; ++i) any = own.count(implemented[i]) != 0;
    if (!any) return false;
  }
  if (cRequired != kAnyCategories) {
    std::set<GUID> offered(required, required + cRequired);
    for (const auto& id : categoriesOf(classKey, L"Required Categories"))
      if (!offered.count(id)) return false;
  }
  return true;
}

bool isDataAccess10(ULONG count, const CATID* ids) {
  if (count == kAnyCategories) return false;
  for (ULONG i = 0; i < count; ++i)
    if (ids[i] == CATID_OPCDAServer10) return true;
  return false;
}

// Data Access 1.0 servers that predate component categories mark their ProgID
// key with an "OPC" subkey; those count as implementing the DA 1.0 category.
void addMarkedDataAccess10Servers(ULONG cRequired, const CATID* required, std::set<GUID>& seen,
                                  std::vector<GUID>& classes) {
  for (const auto& name : subkeyNames(HKEY_CLASSES_ROOT, L"")) {
    if (name.empty() || name[0] == L'.') continue;
    Key marker;
    if (!marker.open(HKEY_CLASSES_ROOT, name + L"\\OPC")) continue;
    std::wstring text;
    GUID clsid;
    if (kxcom::readClassesRootDefault(name + L"\\CLSID", text) != ERROR_SUCCESS ||
        !kxcom::parseGuidText(text.c_str(), clsid))
      continue;
    if (seen.count(clsid)) continue;
    if (!matches(L"CLSID\\" + kxcom::guidText(clsid), kAnyCategories, nullptr, cRequired, required)) continue;
    seen.insert(clsid);
    classes.push_back(clsid);
  }
}

HRESULT findClasses(ULONG cImplemented, const CATID* implemented, ULONG cRequired, const CATID* required,
                    std::vector<GUID>& classes) {
  if ((cImplemented != kAnyCategories && cImplemented > 0 && !implemented) ||
      (cRequired != kAnyCategories && cRequired > 0 && !required))
    return E_INVALIDARG;
  std::set<GUID> seen;
  for (const auto& name : subkeyNames(HKEY_CLASSES_ROOT, L"CLSID")) {
    GUID clsid;
    if (!kxcom::parseGuidText(name.c_str(), clsid) || seen.count(clsid)) continue;
    if (!matches(L"CLSID\\" + name, cImplemented, implemented, cRequired, required)) continue;
    seen.insert(clsid);
    classes.push_back(clsid);
  }
  if (isDataAccess10(cImplemented, implemented)) addMarkedDataAccess10Servers(cRequired, required, seen, classes);
  return S_OK;
}

// A text the class may lack; missing ones are empty.
std::wstring classText(const std::wstring& subkey) {
  std::wstring text;
  if (kxcom::readClassesRootDefault(subkey, text) != ERROR_SUCCESS) text.clear();
  return text;
}

class ServerList final : public IOPCServerList, public IOPCServerList2 {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOPCServerList) {
      *ppv = static_cast<IOPCServerList*>(this);
    } else if (riid == IID_IOPCServerList2) {
      *ppv = static_cast<IOPCServerList2*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired, CATID rgcatidReq[],
                                  IEnumGUID** ppenumClsid) override {
    if (!ppenumClsid) return E_INVALIDARG;
    *ppenumClsid = nullptr;
    std::vector<GUID> classes;
    HRESULT hr = findClasses(cImplemented, rgcatidImpl, cRequired, rgcatidReq, classes);
    if (FAILED(hr)) return hr;
    return kxcom::createEnumGUID(std::move(classes), ppenumClsid);
  }

  HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired, CATID rgcatidReq[],
                                  IOPCEnumGUID** ppenumClsid) override {
    if (!ppenumClsid) return E_INVALIDARG;
    *ppenumClsid = nullptr;
    std::vector<GUID> classes;
    HRESULT hr = findClasses(cImplemented, rgcatidImpl, cRequired, rgcatidReq, classes);
    if (FAILED(hr)) return hr;
    return EnumOPCGUID::create(std::move(classes), ppenumClsid);
  }

  HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) override {
    return details(clsid, ppszProgID, ppszUserType, nullptr);
  }

  HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType,
                          LPOLESTR* ppszVerIndProgID) override {
    if (!ppszVerIndProgID) {
      if (ppszProgID) *ppszProgID = nullptr;
      if (ppszUserType) *ppszUserType = nullptr;
      return E_INVALIDARG;
    }
    return details(clsid, ppszProgID, ppszUserType, ppszVerIndProgID);
  }

  // Both interfaces declare it with one signature: one body serves both.
  HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
    if (!szProgId || !clsid) return E_INVALIDARG;
    return ::CLSIDFromProgID(szProgId, clsid);
  }

 private:
  ~ServerList() = default;

  // A registered class gives its ProgID, its name (the class key's default
  // value) and its version-independent ProgID; a text the class does not
  // register comes back empty. An unregistered class fails with
  // REGDB_E_CLASSNOTREG and hands out nothing.
  static HRESULT details(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType, LPOLESTR* versionIndependent) {
    for (LPOLESTR* out : {progId, userType, versionIndependent})
      if (out) *out = nullptr;
    if (!progId || !userType) return E_INVALIDARG;
    const std::wstring classKey = L"CLSID\\" + kxcom::guidText(clsid);
    Key key;
    if (!key.open(HKEY_CLASSES_ROOT, classKey)) return REGDB_E_CLASSNOTREG;
    std::vector<std::pair<LPOLESTR*, std::wstring>> texts = {{progId, classText(classKey + L"\\ProgID")},
                                                             {userType, classText(classKey)}};
    if (versionIndependent) texts.emplace_back(versionIndependent, classText(classKey + L"\\VersionIndependentProgID"));
    for (auto& [out, text] : texts) {
      if (FAILED(kxcom::toTaskMemText(text, out))) {
        for (auto& [done, unused] : texts) {
          CoTaskMemFree(*done);
          *done = nullptr;
        }
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }

  std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT createServerList(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* list = new (std::nothrow) ServerList;
  if (!list) return E_OUTOFMEMORY;
  HRESULT hr = static_cast<IOPCServerList*>(list)->QueryInterface(riid, ppv);
  static_cast<IOPCServerList*>(list)->Release();
  return hr;
}

}  // namespace kxopc
