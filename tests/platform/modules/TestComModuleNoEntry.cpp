// A module that registers a class but exports no DllGetClassObject, as a
// damaged or foreign library named by InprocServer32 would.
#include <dlfcn.h>

#include <string>

#include "modules/TestComModule.h"
#include "platform/win/registry.h"
#include "platform/win/utf.h"

namespace {

// Registers a class under this library's own path, which dladdr finds from the address of a
// function inside it. Registration and removal both build their key with classKey, so they address
// the same tree. An empty path means the lookup failed, and registration then ends before it
// touches the registry.
std::wstring modulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&modulePath), &info) || !info.dli_fname) return {};
  return kxwin::fromUtf8(info.dli_fname);
}

std::wstring classKey() {
  wchar_t text[39];
  StringFromGUID2(CLSID_KXTestNoEntry, text, 39);
  return std::wstring(L"CLSID\\") + text;
}

}  // namespace

KX_COM_EXPORT HRESULT DllRegisterServer() {
  const std::wstring path = modulePath();
  if (path.empty()) return E_UNEXPECTED;
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, (classKey() + L"\\InprocServer32").c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  // ERROR_SUCCESS converts to S_OK, so this one return serves success and failure alike, after the
  // key is closed.
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

KX_COM_EXPORT HRESULT DllUnregisterServer() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey().c_str());
  return S_OK;
}
