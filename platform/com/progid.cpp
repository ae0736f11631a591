// Class information from the registry keys Windows keeps under
// HKEY_CLASSES_ROOT: CLSIDFromProgID, ProgIDFromCLSID and OleRegGetUserType.
#include <vector>

#include "platform/com/com.h"
#include "platform/com/runtime.h"
#include "platform/win/registry.h"

namespace kxcom {

namespace {

struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

LONG readClassesRootDefault(const std::wstring& subkey, std::wstring& value, bool* keyExists) {
  if (keyExists) *keyExists = false;
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  KeyCloser closer{key};
  if (keyExists) *keyExists = true;
  DWORD type = REG_NONE;
  DWORD size = 0;
  status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
  // Room for the reported size whether it counts two or four bytes a
  // character, zero-filled so that an unterminated value still ends.
  std::vector<wchar_t> buffer(size / 2 + 2, L'\0');
  status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (status != ERROR_SUCCESS) return status;
  value.assign(buffer.data());
  return ERROR_SUCCESS;
}

}  // namespace kxcom

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  std::wstring text;
  // An unknown ProgID and a registered text that is no CLSID both give
  // "invalid class string" on Windows.
  if (!*lpszProgID || kxcom::readClassesRootDefault(std::wstring(lpszProgID) + L"\\CLSID", text) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  GUID clsid;
  if (!kxcom::parseGuidText(text.c_str(), clsid)) return CO_E_CLASSSTRING;
  *lpclsid = clsid;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::wstring progId;
  if (kxcom::readClassesRootDefault(L"CLSID\\" + kxcom::guidText(clsid) + L"\\ProgID", progId) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  return kxcom::toTaskMemText(progId, lplpszProgID);
}

HRESULT OleRegGetUserType(REFCLSID clsid, DWORD dwFormOfType, LPOLESTR* pszUserType) {
  if (!pszUserType) return E_INVALIDARG;
  *pszUserType = nullptr;
  if (dwFormOfType < USERCLASSTYPE_FULL || dwFormOfType > USERCLASSTYPE_APPNAME) return E_INVALIDARG;
  const std::wstring classKey = L"CLSID\\" + kxcom::guidText(clsid);
  std::wstring userType;
  // The short name and the application name live under AuxUserType; where
  // a class gives none, its full name stands in.
  if (dwFormOfType != USERCLASSTYPE_FULL &&
      kxcom::readClassesRootDefault(classKey + L"\\AuxUserType\\" + std::to_wstring(dwFormOfType), userType) ==
          ERROR_SUCCESS)
    return kxcom::toTaskMemText(userType, pszUserType);
  bool classExists = false;
  if (kxcom::readClassesRootDefault(classKey, userType, &classExists) != ERROR_SUCCESS)
    return classExists ? REGDB_E_READREGDB : REGDB_E_CLASSNOTREG;
  return kxcom::toTaskMemText(userType, pszUserType);
}
