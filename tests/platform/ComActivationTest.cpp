// Activation as a Windows client sees it: built-in classes, the class table,
// InprocServer32 modules found through the registry, COSERVERINFO nodes,
// MULTI_QI results, ProgIDs and user types, and CoDisconnectObject.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/TestComModule.h"
#include "platform/com/com.h"
#include "platform/opc/common.h"
#include "platform/win/registry.h"
#include "platform/win/utf.h"
#include "support/KXTestRegistry.h"

namespace {

// Every registry write of this program goes to a directory of its own.
auto* const registryDirectory =
    static_cast<KXTestRegistryEnvironment*>(::testing::AddGlobalTestEnvironment(new KXTestRegistryEnvironment("kx-com-activation")));

const std::wstring kModule = kxwin::fromUtf8(KX_TEST_COM_MODULE);
const std::wstring kModuleNoEntry = kxwin::fromUtf8(KX_TEST_COM_MODULE_NOENTRY);

constexpr CLSID CLSID_Local = {0xE9D7B0A4, 0x1C3F, 0x4B8E, {0x8A, 0x51, 0x6D, 0x2F, 0x90, 0x3C, 0x7B, 0x14}};
// Must stay out of the class table and the registry, since a test expects its activation to fail.
constexpr CLSID CLSID_Unregistered = {0x0B6F4C2D, 0x5E81, 0x4A97, {0xB3, 0x2C, 0xE4, 0x17, 0x68, 0xD9, 0x05, 0xA3}};
// Tells who answered an activation. It has to differ from the -1 of valueOf and from
// kTestModuleValue, or the lookup-order tests could not tell a local object from another class.
constexpr LONG kLocalValue = 17;

// Goes up in the constructor of LocalObject and down in its destructor. TearDown expects 0, so an
// object that a test or the activation code forgets to release fails that test.
std::atomic<LONG> localObjects{0};

// A class of the test program itself, served through the class table.
class LocalObject final : public IKXTestValue, public IKXDisconnect {
 public:
  LocalObject() { ++localObjects; }
  // Both base interfaces bring an IUnknown of their own, so IID_IUnknown is answered with the
  // IKXTestValue one whichever pointer the caller asks through. COM identity depends on that:
  // comparing two IUnknown pointers tells whether they belong to one object.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IKXTestValue)
      *ppv = static_cast<IKXTestValue*>(this);
    else if (riid == IID_IKXDisconnect)
      *ppv = static_cast<IKXDisconnect*>(this);
    else
      return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The new count is kept in a local variable because references_ no longer exists once the
    // object has deleted itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT getValue(LONG* value) override {
    *value = kLocalValue;
    return S_OK;
  }
  HRESULT liveObjects(LONG* count) override {
    *count = localObjects;
    return S_OK;
  }
  // Counts the calls, so that a test can see whether CoDisconnectObject found this interface and
  // used it.
  HRESULT disconnectOutsideReferences() override {
    ++disconnects;
    return S_OK;
  }
  int disconnects = 0;

 private:
  // Private, so the object can be neither put on the stack nor deleted from outside; the last
  // Release ends it.
  ~LocalObject() { --localObjects; }
  // Starts at 1, the reference of whoever wrote new, who must therefore call Release once.
  std::atomic<ULONG> references_{1};
};

// Lives inside the fixture and not on the heap, so Release counts down without deleting. The count
// is public because the tests read it to see whether the class table gave its references back.
class LocalFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The new object holds one reference. A QueryInterface that succeeds makes it two, and the
    // Release below leaves one for the caller. When the interface is refused, the same Release
    // takes the count from 1 to 0 and deletes the object, so the failure path needs no code of its
    // own.
    auto* object = new LocalObject;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  // Nothing to lock, as the fixture decides how long the factory lives.
  HRESULT LockServer(BOOL) override { return S_OK; }
  std::atomic<ULONG> references{1};
};

// Creates the key if needed and sets its default value. With a null value the key is still created
// but gets no default value, which the broken-registration cases use. Returns the first status
// that is not ERROR_SUCCESS.
LONG setClassesRootDefault(const std::wstring& subkey, const wchar_t* value) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The size is in bytes and includes the terminating null: "not a guid" has 10 characters, so 11
  // * sizeof(wchar_t) bytes are written.
  if (value)
    status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status;
}

std::wstring classKey(REFCLSID clsid) {
  // A GUID in text form has 32 digits, 4 hyphens and 2 braces, which makes 38 characters, and the
  // null is the 39th.
  wchar_t text[39];
  StringFromGUID2(clsid, text, 39);
  return std::wstring(L"CLSID\\") + text;
}

// Returns -1 when the object has no IKXTestValue, so callers can use it on objects of a foreign
// class. It gives back the reference it takes, and the caller's own stays untouched.
LONG valueOf(IUnknown* object) {
  IKXTestValue* value = nullptr;
  LONG result = -1;
  if (SUCCEEDED(object->QueryInterface(IID_IKXTestValue, reinterpret_cast<void**>(&value)))) {
    value->getValue(&result);
    value->Release();
  }
  return result;
}

// Gives each test a COM apartment, a factory and at most one open registration. After the test it
// checks that the registration could be revoked and that neither factory references nor objects
// are left over.
class ComActivation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registryDirectory->registry().root().empty());
    // The servers' workers run in the multithreaded apartment.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // A test that revokes its class itself must set cookie back to 0, or this second revocation
    // fails. The cookie of a single-use class that has been served is still revoked here and has
    // to give S_OK.
    if (cookie) {
      EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
    // Checked after the revocation, because the table holds a reference to the factory while the
    // class is registered. The factory goes away with the fixture, so a reference still held
    // elsewhere would dangle.
    EXPECT_EQ(factory.references, 1u);
    EXPECT_EQ(localObjects, 0);
    CoUninitialize();
  }
  // Overwrites cookie, so an earlier registration has to be revoked before this is called again;
  // otherwise TearDown could not reach it.
  void registerLocal(DWORD flags = REGCLS_MULTIPLEUSE, REFCLSID clsid = CLSID_Local) {
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, flags, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
  }

  LocalFactory factory;
  // Zero means that nothing is registered, which is why registerLocal insists on a cookie other
  // than 0.
  DWORD cookie = 0;
};

TEST_F(ComActivation, MultiQiFillsEveryEntry) {
  registerLocal();
  struct Case {
    const char* name;
    std::vector<const IID*> iids;
    HRESULT call;
    std::vector<HRESULT> entries;
  } cases[] = {
      {"all", {&IID_IUnknown, &IID_IKXTestValue, &IID_IKXDisconnect}, S_OK, {S_OK, S_OK, S_OK}},
      {"some",
       {&IID_IUnknown, &IID_IKXTestAbsent, &IID_IKXTestValue, &IID_IMalloc},
       CO_S_NOTALLINTERFACES,
       {S_OK, E_NOINTERFACE, S_OK, E_NOINTERFACE}},
      {"none", {&IID_IKXTestAbsent, &IID_IMalloc}, E_NOINTERFACE, {E_NOINTERFACE, E_NOINTERFACE}},
  };
  for (const auto& c : cases) {
    std::vector<MULTI_QI> results;
    // The entries start with a junk pointer and E_FAIL, so one that the call leaves untouched
    // cannot pass for a filled one. In the case "some", entries 1 and 3 must have their junk
    // pointer replaced by null.
    for (const IID* iid : c.iids) results.push_back({iid, reinterpret_cast<IUnknown*>(0x1), E_FAIL});
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, nullptr,
                                 static_cast<DWORD>(results.size()), results.data()),
              c.call)
        << c.name;
    // Used for comparing addresses and holds no reference of its own. The entries not yet visited
    // keep the object alive while the loop runs.
    IUnknown* first = nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].hr, c.entries[i]) << c.name << " entry " << i;
      if (FAILED(c.entries[i])) {
        EXPECT_EQ(results[i].pItf, nullptr) << c.name << " entry " << i;
        continue;
      }
      ASSERT_NE(results[i].pItf, nullptr) << c.name << " entry " << i;
      // Every entry comes from the one object that was created.
      IUnknown* identity = nullptr;
      results[i].pItf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
      if (!first) first = identity;
      EXPECT_EQ(identity, first) << c.name;
      // Two references go back here: the one just taken for the identity check and the one the
      // entry came with.
      identity->Release();
      results[i].pItf->Release();
    }
    EXPECT_EQ(localObjects, 0) << c.name;  // nothing kept, not even when no entry fitted
  }
}

TEST_F(ComActivation, EntriesAndArgumentsAreChecked) {
  registerLocal();
  MULTI_QI result = {&IID_IUnknown, nullptr, S_OK};
  // Three ways to ask for nothing: a count of 0, no array, and an entry without an IID. Each is
  // refused as a whole with E_INVALIDARG, whereas a missing output pointer of CoCreateInstance
  // gives E_POINTER.
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, nullptr, 0, &result), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, nullptr), E_INVALIDARG);
  MULTI_QI noIid = {nullptr, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, &noIid), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  // Starts as junk, so the check for null below proves that a failed activation clears the
  // caller's pointer.
  IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_INPROC_SERVER, IID_IKXTestAbsent,
                             reinterpret_cast<void**>(&object)),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // The class refuses aggregation; every entry carries its answer.
  LocalObject* outer = new LocalObject;
  // The cast picks one of the two IUnknown bases; without it the conversion would be ambiguous and
  // would not compile.
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, static_cast<IKXTestValue*>(outer), CLSCTX_INPROC_SERVER, nullptr, 1,
                               &result),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(result.hr, CLASS_E_NOAGGREGATION);
  outer->Release();
}

TEST_F(ComActivation, ClassTableServesEveryServerContext) {
  registerLocal();
  // The value 0x15 is 0x1, 0x4 and 0x10 together, the in-process, local and remote server bits. A
  // class in the table has to be found for single bits as well as for combinations.
  for (DWORD context : {DWORD{CLSCTX_INPROC_SERVER}, DWORD{CLSCTX_LOCAL_SERVER}, DWORD{CLSCTX_REMOTE_SERVER},
                        DWORD{0x15}, CLSCTX_ALL}) {
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Local, nullptr, context, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK)
        << context;
    EXPECT_EQ(valueOf(object), kLocalValue);
    object->Release();
  }
  IUnknown* object = nullptr;
  // A context of 0 permits no kind of server, so it is a bad argument and not a class that was not
  // found.
  EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, 0, IID_IUnknown, reinterpret_cast<void**>(&object)), E_INVALIDARG);
}

TEST_F(ComActivation, RevokedAndUnknownClassesAreNotRegistered) {
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  registerLocal();
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.references, 1u);  // the table's reference is gone
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  // Already revoked, so TearDown must not try again.
  cookie = 0;
  EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
}

// The first activation uses the registration up, and the second finds no class although nobody has
// revoked it.
TEST_F(ComActivation, SingleUseClassServesOneActivation) {
  registerLocal(REGCLS_SINGLEUSE);
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
  object->Release();
  EXPECT_EQ(CoCreateInstance(CLSID_Local, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComActivation, GetClassObjectHandsOutTheFactory) {
  registerLocal();
  IClassFactory* classObject = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Local, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&classObject)),
            S_OK);
  // The very same pointer comes back, with no wrapper around it. The reference that came with it
  // is released at the end, or TearDown would find the factory's count above 1.
  EXPECT_EQ(classObject, &factory);
  IUnknown* object = nullptr;
  ASSERT_EQ(classObject->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
  EXPECT_EQ(valueOf(object), kLocalValue);
  object->Release();
  classObject->Release();
}

TEST_F(ComActivation, NodesNameThisComputerOrAreUnreachable) {
  registerLocal();
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
  // gets cut off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::wstring upperHost = kxwin::fromUtf8(host);
  // The host name in capitals shows that letter case does not matter for this computer's own name,
  // just as "LocalHost" does for the loopback name.
  for (auto& ch : upperHost) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
  const HRESULT unreachable = kxHr(0x800706BA);
  struct Case {
    const wchar_t* node;
    HRESULT expected;
  } cases[] = {
      {nullptr, S_OK},          {L"", S_OK},     {L"localhost", S_OK},      {L"LocalHost", S_OK},
      {L"127.0.0.1", S_OK},     {L"::1", S_OK},  {upperHost.c_str(), S_OK}, {L"plant-floor-7", unreachable},
      {L"10.20.30.40", unreachable},
  };
  for (const auto& c : cases) {
    // The name field is not const, hence the cast.
    COSERVERINFO server = {0, const_cast<LPWSTR>(c.node), nullptr, 0};
    MULTI_QI results[2] = {{&IID_IUnknown, nullptr, S_OK}, {&IID_IKXTestValue, nullptr, S_OK}};
    const wchar_t* shown = c.node ? c.node : L"(null)";
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_REMOTE_SERVER, &server, 2, results), c.expected)
        << kxwin::toUtf8(shown);
    for (auto& result : results) {
      // When the node cannot be reached, both entries carry the result of the call. When it can,
      // both interfaces exist on LocalObject, so S_OK fits the call and the entries alike.
      EXPECT_EQ(result.hr, c.expected) << kxwin::toUtf8(shown);
      if (result.pItf) result.pItf->Release();
    }
  }
}

TEST_F(ComActivation, SimulatedNodeActivatesLocally) {
  registerLocal();
  COSERVERINFO server = {0, const_cast<LPWSTR>(L"Plant-Floor-7"), nullptr, 0};
  MULTI_QI result = {&IID_IKXTestValue, nullptr, S_OK};
  // Registered in small letters, asked for as "Plant-Floor-7" and removed in capitals, so the
  // three steps together show that node names are matched without regard to case.
  kxcom::registerSimulatedNode(L"plant-floor-7");
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &result), S_OK);
  ASSERT_NE(result.pItf, nullptr);
  EXPECT_EQ(valueOf(result.pItf), kLocalValue);
  result.pItf->Release();
  // The simulated node is not part of the fixture and outlasts it. Left in place, it would make
  // "plant-floor-7" reachable for the test that expects the opposite.
  kxcom::unregisterSimulatedNode(L"PLANT-FLOOR-7");
  EXPECT_EQ(CoCreateInstanceEx(CLSID_Local, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &result), kxHr(0x800706BA));
}

TEST_F(ComActivation, BuiltInClassesComeBeforeTheClassTable) {
  // A program cannot replace the global interface table or the server
  // enumerator by registering a class of its own under their CLSIDs.
  for (const CLSID& builtIn : {CLSID_StdGlobalInterfaceTable, CLSID_OpcServerList}) {
    registerLocal(REGCLS_MULTIPLEUSE, builtIn);
    IUnknown* object = nullptr;
    const HRESULT hr = CoCreateInstance(builtIn, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
    // Either outcome of the activation is accepted here. What counts is that the object, if there
    // is one, does not come from the local factory.
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(valueOf(object), -1);  // not the local class
      object->Release();
    }
    EXPECT_EQ(localObjects, 0);
    // Revoked inside the loop, because the next round registers again and would lose this cookie.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    cookie = 0;
  }
}

TEST_F(ComActivation, DisconnectReachesObjectsThatTakePart) {
  auto* object = new LocalObject;
  // The call gets the IKXTestValue pointer, so the hook can be reached only by asking the object
  // for IKXDisconnect. The counter is read straight from the object, which therefore has to be
  // released last.
  EXPECT_EQ(CoDisconnectObject(static_cast<IKXTestValue*>(object), 0), S_OK);
  EXPECT_EQ(object->disconnects, 1);
  object->Release();

  // An object without the hook: nothing to cut, still S_OK.
  EXPECT_EQ(CoDisconnectObject(&factory, 0), S_OK);
  EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
}

// The module registers itself as a real server module does and is then
// activated, described and unregistered through the registry alone.
class ComModule : public ComActivation {
 protected:
  void SetUp() override {
    // The base comes first, since it checks that the private registry directory exists and enters
    // the apartment before the module writes its keys.
    ComActivation::SetUp();
    ASSERT_EQ(kxcom::registerServerModule(kModule), S_OK);
  }
  void TearDown() override {
    // Expects the module to be registered still, so a test that unregisters it has to register it
    // again. The base class comes last because it leaves the apartment.
    EXPECT_EQ(kxcom::unregisterServerModule(kModule), S_OK);
    ComActivation::TearDown();
  }
};

TEST_F(ComModule, CreatesTheModulesClassWithPartialResults) {
  MULTI_QI results[3] = {{&IID_IKXTestValue, nullptr, S_OK}, {&IID_IKXTestAbsent, nullptr, S_OK},
                         {&IID_IUnknown, nullptr, S_OK}};
  ASSERT_EQ(CoCreateInstanceEx(CLSID_KXTestModuleObject, nullptr, CLSCTX_INPROC_SERVER, nullptr, 3, results),
            CO_S_NOTALLINTERFACES);
  EXPECT_EQ(results[0].hr, S_OK);
  EXPECT_EQ(results[1].hr, E_NOINTERFACE);
  EXPECT_EQ(results[1].pItf, nullptr);
  EXPECT_EQ(results[2].hr, S_OK);
  ASSERT_NE(results[0].pItf, nullptr);
  // The entry was requested as IID_IKXTestValue, so its IUnknown pointer really is that interface
  // and the downcast holds. The pointer in results[2] could not be used this way.
  auto* value = static_cast<IKXTestValue*>(results[0].pItf);
  LONG number = 0, live = 0;
  value->getValue(&number);
  value->liveObjects(&live);
  EXPECT_EQ(number, kTestModuleValue);
  // Two interfaces were handed out, but they belong to one object.
  EXPECT_EQ(live, 1);
  // Both references go before the thread starts. If one stayed, the thread would count 2 live
  // objects and not 1.
  results[2].pItf->Release();
  value->Release();

  // Through the node of this computer and from a second thread too.
  std::thread other([] {
    // This thread enters a single-threaded apartment, unlike the fixture's thread, so the module's
    // class is activated from both kinds.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    COSERVERINFO server = {0, const_cast<LPWSTR>(L"localhost"), nullptr, 0};
    MULTI_QI result = {&IID_IKXTestValue, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_KXTestModuleObject, nullptr, 0x15, &server, 1, &result), S_OK);
    if (result.pItf) {
      LONG live = 0;
      static_cast<IKXTestValue*>(result.pItf)->liveObjects(&live);
      EXPECT_EQ(live, 1);
      // Released before CoUninitialize, while the thread still has its apartment.
      result.pItf->Release();
    }
    CoUninitialize();
  });
  other.join();
}

TEST_F(ComModule, ClassTableComesBeforeTheRegistry) {
  // Now the CLSID is known twice, to the class table and to the registry, and the value read below
  // tells which of them served it.
  registerLocal(REGCLS_MULTIPLEUSE, CLSID_KXTestModuleObject);
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KXTestModuleObject, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(valueOf(object), kLocalValue);
  object->Release();
}

TEST_F(ComModule, ProgIdAndUserTypesComeFromTheClassKeys) {
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(kTestModuleProgId, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KXTestModuleObject);
  // Cleared again, so that the second lookup cannot pass on the result of the first.
  clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromString(L"kestrix.testmodule.1", &clsid), S_OK);  // a ProgID is taken too, case-blind
  EXPECT_EQ(clsid, CLSID_KXTestModuleObject);

  LPOLESTR text = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_KXTestModuleObject, &text), S_OK);
  EXPECT_STREQ(text, kTestModuleProgId);
  // The returned string belongs to the caller and comes from the COM task allocator, so it has to
  // be freed there.
  CoTaskMemFree(text);

  struct Case {
    DWORD form;
    const wchar_t* expected;
  } cases[] = {
      {USERCLASSTYPE_FULL, kTestModuleUserType},
      {USERCLASSTYPE_SHORT, kTestModuleShortType},
      {USERCLASSTYPE_APPNAME, kTestModuleUserType},  // no AuxUserType\3: the full name stands in
  };
  for (const auto& c : cases) {
    text = nullptr;
    ASSERT_EQ(OleRegGetUserType(CLSID_KXTestModuleObject, c.form, &text), S_OK) << c.form;
    EXPECT_STREQ(text, c.expected) << c.form;
    CoTaskMemFree(text);
  }
}

TEST_F(ComModule, UnregisteredModuleIsGone) {
  ASSERT_EQ(kxcom::unregisterServerModule(kModule), S_OK);
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KXTestModuleObject, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(kTestModuleProgId, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(kTestModuleProgId, &clsid), CO_E_CLASSSTRING);
  // Starts as junk to show that a failed lookup sets the pointer to null.
  LPOLESTR text = reinterpret_cast<LPOLESTR>(0x1);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_KXTestModuleObject, &text), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(OleRegGetUserType(CLSID_KXTestModuleObject, USERCLASSTYPE_FULL, &text), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(kxcom::registerServerModule(kModule), S_OK);  // for TearDown
}

TEST_F(ComActivation, BrokenRegistrationsGiveTheWindowsResults) {
  const std::string garbage = (registryDirectory->registry().root() / "not-a-module.so").string();
  std::ofstream(garbage) << "not an ELF file";
  // Has to outlive the table of cases, which keeps just the pointer from c_str().
  const std::wstring garbageW = kxwin::fromUtf8(garbage);
  struct Case {
    const char* name;
    CLSID clsid;
    const wchar_t* module;
    HRESULT expected;
  } cases[] = {
      {"missing module", {0x5A0C9E31, 0x7D42, 0x4F6B, {0x91, 0xE8, 0x2B, 0x44, 0x0F, 0xA7, 0x63, 0xC5}},
       L"/nonexistent/libkx-missing.so", kxHr(0x8007007E)},
      {"not a library", {0x5A0C9E32, 0x7D42, 0x4F6B, {0x91, 0xE8, 0x2B, 0x44, 0x0F, 0xA7, 0x63, 0xC5}},
       garbageW.c_str(), kxHr(0x800700C1)},
      {"no InprocServer32 value", {0x5A0C9E33, 0x7D42, 0x4F6B, {0x91, 0xE8, 0x2B, 0x44, 0x0F, 0xA7, 0x63, 0xC5}},
       nullptr, REGDB_E_CLASSNOTREG},
  };
  for (const auto& c : cases) {
    // A null module creates InprocServer32 without a default value. Activation then answers as if
    // the class were not registered, while a path that leads nowhere or to something else gives a
    // loader error.
    ASSERT_EQ(setClassesRootDefault(classKey(c.clsid) + L"\\InprocServer32", c.module), ERROR_SUCCESS) << c.name;
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
              c.expected)
        << c.name;
    EXPECT_EQ(object, nullptr);
    // A class key without a name of its own: registered, but its user type
    // cannot be read.
    LPOLESTR text = nullptr;
    EXPECT_EQ(OleRegGetUserType(c.clsid, USERCLASSTYPE_FULL, &text), REGDB_E_READREGDB) << c.name;
    // Removes the whole class key, so that a broken registration does not outlast its case.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey(c.clsid).c_str());
  }
  EXPECT_EQ(kxcom::registerServerModule(L"/nonexistent/libkx-missing.so"), kxHr(0x8007007E));
}

TEST_F(ComActivation, ModuleWithoutClassObjectEntryIsAnErrorInTheDll) {
  // Registering works although the module cannot hand out a class object. The fault shows at
  // activation as CO_E_ERRORINDLL, and once the keys are gone the same call reports an
  // unregistered class.
  ASSERT_EQ(kxcom::registerServerModule(kModuleNoEntry), S_OK);
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KXTestNoEntry, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_ERRORINDLL);
  EXPECT_EQ(kxcom::unregisterServerModule(kModuleNoEntry), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_KXTestNoEntry, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComActivation, UnknownProgIdIsAnInvalidClassString) {
  // Starts with a known CLSID, so that the check after the two failed lookups shows that they left
  // it alone.
  CLSID clsid = CLSID_Local;
  EXPECT_EQ(CLSIDFromProgID(L"Kestrix.NoSuchServer.1", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(L"Kestrix.NoSuchServer.1", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsid, CLSID_Local);
  // A ProgID whose CLSID value is no GUID text.
  ASSERT_EQ(setClassesRootDefault(L"Kestrix.Broken.1\\CLSID", L"not a guid"), ERROR_SUCCESS);
  // Here the ProgID is found but its CLSID text cannot be parsed, and the caller gets the same
  // answer as for an unknown ProgID.
  EXPECT_EQ(CLSIDFromProgID(L"Kestrix.Broken.1", &clsid), CO_E_CLASSSTRING);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Kestrix.Broken.1");
}

}  // namespace
