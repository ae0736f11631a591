// A server module as a real in-process server is built: one class behind a
// class factory, the four exports, and self-registration under
// HKEY_CLASSES_ROOT. It links no platform library; the registry and task
// memory it calls are those of the program that loads it.
#include <dlfcn.h>

#include <atomic>
#include <new>
#include <string>

#include "modules/TestComModule.h"
#include "platform/win/registry.h"
#include "platform/win/utf.h"

namespace {

// DllGetClassObject hands out one static factory, whose CreateInstance makes heap objects that
// count themselves in and out. That count and the factory's lock count together decide what
// DllCanUnloadNow answers. DllRegisterServer writes a class key and a ProgID key that refer to
// each other, with the path of this library under the class key; DllUnregisterServer deletes both
// trees.
std::atomic<LONG> liveObjectCount{0};
std::atomic<LONG> serverLocks{0};

class TestObject final : public IKXTestValue {
 public:
  TestObject() { ++liveObjectCount; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKXTestValue) {
      *ppv = static_cast<IKXTestValue*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The new count is kept in a local because the member is gone once the object deletes itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT getValue(LONG* value) override {
    *value = kTestModuleValue;
    return S_OK;
  }
  HRESULT liveObjects(LONG* count) override {
    *count = liveObjectCount.load();
    return S_OK;
  }

 private:
  ~TestObject() { --liveObjectCount; }
  // Starts at 1, the creator's own reference, which CreateInstance gives up after its query.
  std::atomic<ULONG> references_{1};
};

class TestFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory has static storage, so its references are not counted: the results are constants,
  // Release destroys nothing, and QueryInterface can skip AddRef.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) TestObject;
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Drops the creator's reference. After a successful query the count has gone 1, 2, 1 and the
    // caller owns the object; after a failed one it goes from 1 to 0 and the object is deleted
    // here.
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    serverLocks += lock ? 1 : -1;
    return S_OK;
  }
};

TestFactory factory;

std::wstring clsidText() {
  // A GUID in braces takes 38 characters, and the terminator makes 39.
  wchar_t text[39];
  StringFromGUID2(CLSID_KXTestModuleObject, text, 39);
  return text;
}

LONG setDefault(const std::wstring& subkey, const std::wstring& value) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The null name selects the key's default value. The size is in bytes and includes the
  // terminator: 11 characters give 12 * sizeof(wchar_t).
  status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status;
}

std::wstring modulePath() {
  Dl_info info{};
  // Looks up the library that contains this very function, so the path is that of the loaded
  // module.
  if (!dladdr(reinterpret_cast<void*>(&modulePath), &info) || !info.dli_fname) return {};
  return kxwin::fromUtf8(info.dli_fname);
}

}  // namespace

KX_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_KXTestModuleObject) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, ppv);
}

KX_COM_EXPORT HRESULT DllCanUnloadNow() { return liveObjectCount == 0 && serverLocks == 0 ? S_OK : S_FALSE; }

KX_COM_EXPORT HRESULT DllRegisterServer() {
  const std::wstring classKey = L"CLSID\\" + clsidText();
  const std::wstring path = modulePath();
  if (path.empty()) return E_UNEXPECTED;
  // All six writes run, in this order, before any status is checked; a failure does not stop the
  // later ones, and the first failing status is returned.
  const LONG status[] = {
      setDefault(classKey, kTestModuleUserType),
      setDefault(classKey + L"\\InprocServer32", path),
      setDefault(classKey + L"\\ProgID", kTestModuleProgId),
      setDefault(classKey + L"\\AuxUserType\\2", kTestModuleShortType),
      setDefault(std::wstring(kTestModuleProgId), kTestModuleUserType),
      setDefault(std::wstring(kTestModuleProgId) + L"\\CLSID", clsidText()),
  };
  for (LONG s : status)
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
  return S_OK;
}

KX_COM_EXPORT HRESULT DllUnregisterServer() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText()).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kTestModuleProgId);
  return S_OK;
}
