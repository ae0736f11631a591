// Server modules: shared libraries named by InprocServer32, loaded with
// dlopen and kept loaded for the life of the process (unloading a module
// while one of its objects lives would leave code pointers dangling).
#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/com/com.h"
#include "platform/com/runtime.h"
#include "platform/win/utf.h"

namespace {

constexpr DWORD kErrorBadExeFormat = 193;

struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, void*> handles;  // by path
};

LoadedModules& loadedModules() {
  static LoadedModules modules;
  return modules;
}

// The Windows results: a module that is not there is "module not found",
// one that is there but cannot be loaded is "not a valid application".
HRESULT openModule(const std::wstring& path, void** handle) {
  *handle = nullptr;
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  const std::string file = kxwin::toUtf8(path);
  std::lock_guard<std::mutex> lock(loadedModules().mutex);
  auto it = loadedModules().handles.find(file);
  if (it != loadedModules().handles.end()) {
    *handle = it->second;
    return S_OK;
  }
  void* opened = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!opened) {
    const bool present = file.find('/') != std::string::npos && access(file.c_str(), F_OK) == 0;
    return HRESULT_FROM_WIN32(present ? kErrorBadExeFormat : ERROR_MOD_NOT_FOUND);
  }
  loadedModules().handles.emplace(file, opened);
  *handle = opened;
  return S_OK;
}

HRESULT runModuleEntry(const std::wstring& path, const char* entry) {
  void* module;
  const HRESULT hr = openModule(path, &module);
  if (FAILED(hr)) return hr;
  auto* function = reinterpret_cast<HRESULT (*)()>(dlsym(module, entry));
  if (!function) return CO_E_ERRORINDLL;
  return function();
}

}  // namespace

namespace kxcom {

HRESULT getModuleClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  std::wstring path;
  if (readClassesRootDefault(L"CLSID\\" + guidText(clsid) + L"\\InprocServer32", path) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  void* module;
  const HRESULT hr = openModule(path, &module);
  if (FAILED(hr)) return hr;
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  return getClassObject(clsid, riid, ppv);
}

HRESULT registerServerModule(const std::wstring& path) { return runModuleEntry(path, "DllRegisterServer"); }

HRESULT unregisterServerModule(const std::wstring& path) { return runModuleEntry(path, "DllUnregisterServer"); }

}  // namespace kxcom

void CoFreeUnusedLibraries() {}
