/*
 * Checks how the server browser lists OPC servers and translates between CLSIDs, ProgIDs and
 * descriptions, using a registry and a remote computer made up for the test. A global environment
 * moves the registry to a temporary directory before anything reads it, and the suite set-up then
 * writes a few server classes there and registers the simulated node. Listing tests go through
 * browse, which turns the two result lists into a map from CLSID to flags so that order does not
 * matter. TestBrowser records what reaches the error hook. A second fixture plants a hand-written
 * enumerator to test merging, failing categories and the older interface.
 */
#include "client/KXCltServerBrowser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/opc.h"
#include "platform/win.h"
#include "platform/win/utf.h"

namespace {

namespace fs = std::filesystem;

// One fresh registry for the whole program, chosen before its first use.
class RegistryDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/kx-serverbrowser-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // Set before the reset, so that the registry starts afresh from the new directory.
    setenv("KX_REGISTRY_DIR", m_dir.c_str(), 1);
    kxwin::resetRegistryForTests();
  }
  void TearDown() override { fs::remove_all(m_dir); }

 private:
  fs::path m_dir;
};
// The initializer runs before main, which registers the environment in time for the first test.
// GoogleTest owns and deletes the object; the pointer exists just to have something to initialize.
const auto* const g_registry = ::testing::AddGlobalTestEnvironment(new RegistryDirectory);

constexpr CLSID kDa23 = {0x7B2C0001, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
constexpr CLSID kDa10 = {0x7B2C0002, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
constexpr CLSID kAe = {0x7B2C0003, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x03}};
constexpr CLSID kLegacy = {0x7B2C0004, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x04}};
// Written solely below a key starting with a dot, so it must not turn up in any listing.
constexpr CLSID kDotted = {0x7B2C0005, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x05}};
// Not written to the registry at all; it serves the lookups that have to fail.
constexpr CLSID kUnregistered = {0x7B2C0006, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x06}};

constexpr HRESULT kRpcServerUnavailable = kxHr(0x800706BA);
constexpr HRESULT kClassNotRegistered = kxHr(0x80040154);
constexpr HRESULT kInvalidClassString = kxHr(0x800401F3);

const wchar_t kSimulatedNode[] = L"plant-pc";
// Not registered as a simulated node, so connecting to it fails.
const wchar_t kUnreachableNode[] = L"nowhere-pc";

std::wstring text(REFGUID id) {
  // A GUID in braces takes 38 characters plus the terminating null, 39 in all, so 40 is enough.
  wchar_t buffer[40];
  StringFromGUID2(id, buffer, 40);
  return buffer;
}

// Creates the key and, unless the value is empty, sets its default value. An empty value leaves a
// bare key, which is enough where the presence of the key is the information, as with "OPC" and
// the category keys.
void setDefault(const std::wstring& path, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (!value.empty()) {
    // The size is in bytes and includes the terminating null. EXPECT rather than ASSERT, so that a
    // failure still reaches RegCloseKey.
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// What registerClass writes for one server. An empty versionIndependent leaves that key out, and
// opcKey adds the marker that the registry scan looks for.
struct ServerClass {
  CLSID clsid;
  std::wstring progID, name, versionIndependent;
  std::vector<CATID> categories;
  bool opcKey;
};

// As server setups register themselves; DA 1.0 servers also mark their
// ProgID key with an "OPC" subkey.
void registerClass(const ServerClass& c) {
  const std::wstring key = L"CLSID\\" + text(c.clsid);
  setDefault(key, c.name);
  setDefault(key + L"\\ProgID", c.progID);
  if (!c.versionIndependent.empty()) setDefault(key + L"\\VersionIndependentProgID", c.versionIndependent);
  for (const CATID& category : c.categories) setDefault(key + L"\\Implemented Categories\\" + text(category), L"");
  setDefault(c.progID, c.name);
  // The way back from ProgID to CLSID; the scan needs it next to the "OPC" marker.
  setDefault(c.progID + L"\\CLSID", text(c.clsid));
  if (c.opcKey) setDefault(c.progID + L"\\OPC", L"");
}

// The browser with its error hook recorded.
class TestBrowser : public KXCltServerBrowser {
 public:
  // Keeps the pairs in order of arrival, so tests can check how often the hook ran as well as with
  // what.
  void onError(HRESULT result, DWORD code) override { errors.emplace_back(result, code); }
  // Caches an enumerator as connectServerList would have.
  void useServerList(IOPCServerList* list) {
    // Takes a reference on the browser's behalf; the caller keeps its own and releases it
    // separately.
    list->AddRef();
    m_serverList = list;
  }
  std::vector<std::pair<HRESULT, DWORD>> errors;
};

using Listing = std::map<std::wstring, DWORD>;  // CLSID text -> flags

// Browses and checks that the flag map has one entry per listed CLSID.
Listing browse(KXCltServerBrowser& browser, DWORD flags, BOOL expected = TRUE) {
  // Both lists start empty, so the positions counted below begin at 0, like the keys of the flag
  // map.
  KXCmnList clsids;
  KXCmnList flagList;
  EXPECT_EQ(browser.browseServers(flags, clsids, &flagList), expected);
  Listing listing;
  DWORD index = 0;
  for (KXCmnListPosition at = clsids.getStartPosition(); at; ++index) {
    // getNext also moves the position on, so the loop header advances just the index.
    const auto* clsid = static_cast<const CLSID*>(clsids.getNext(at));
    BOOL found = FALSE;
    // The flag map is keyed by the CLSID's place in the list. The separate found answer tells a
    // missing entry from a stored value of 0.
    void* value = flagList.find(KXCmnListKey(index), &found);
    EXPECT_TRUE(found);
    // The flags are stored in the pointer value itself, hence the cast through uintptr_t. A CLSID
    // already in the map makes second false, which reports a duplicate.
    EXPECT_TRUE(listing.emplace(text(*clsid), static_cast<DWORD>(reinterpret_cast<uintptr_t>(value))).second)
        << "listed twice";
  }
  // Catches flag entries that belong to no listed CLSID.
  EXPECT_EQ(flagList.getCount(), clsids.getCount());
  return listing;
}

class KXCltServerBrowserTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because the tests only read these classes. The COM entry made here is
  // undone in TearDownTestSuite.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Each class can be found in a different way: by two DA categories plus the marker, by the DA
    // 1.0 category plus the marker, by the AE category alone, and by the marker alone.
    const ServerClass classes[] = {
        {kDa23, L"Kx.Test.DA23.1", L"Kx Test DA Server", L"Kx.Test.DA23", {CATID_OPCDAServer20, CATID_OPCDAServer30},
         true},
        {kDa10, L"Kx.Test.DA10.1", L"Kx Test DA 1.0 Server", L"", {CATID_OPCDAServer10}, true},
        {kAe, L"Kx.Test.AE.1", L"Kx Test AE Server", L"Kx.Test.AE", {CATID_OPCAEServer10}, false},
        {kLegacy, L"Kx.Test.Legacy.1", L"Kx Test Legacy Server", L"", {}, true},
    };
    for (const ServerClass& c : classes) registerClass(c);
    // A key whose name begins with a dot is no ProgID, whatever it holds.
    setDefault(L".kxtest\\OPC", L"");
    setDefault(L".kxtest\\CLSID", text(kDotted));
    // OPC keys without a usable CLSID.
    setDefault(L"Kx.Test.NoClsid.1\\OPC", L"");
    setDefault(L"Kx.Test.BadClsid.1\\OPC", L"");
    setDefault(L"Kx.Test.BadClsid.1\\CLSID", L"not a class id");
    kxcom::registerSimulatedNode(kSimulatedNode);
  }
  static void TearDownTestSuite() {
    kxcom::unregisterSimulatedNode(kSimulatedNode);
    CoUninitialize();
  }

  // GoogleTest builds a new fixture for each test, so node name, cached enumerator and recorded
  // errors do not carry over.
  KXCmnPointer<TestBrowser> m_browser{new TestBrowser};
};

TEST_F(KXCltServerBrowserTest, NewBrowserIsForTheLocalComputer) {
  EXPECT_STREQ(m_browser->getNodeName(), L"localhost");
  EXPECT_TRUE(m_browser->isLocalNode());
  const std::wstring traceId = m_browser->getObjTraceId();
  EXPECT_EQ(traceId.rfind(L"[OTH|", 0), 0u) << traceId;
  // The text "| SERVER BROWSER]" is 17 characters long. Just the start and the end are compared,
  // because the part between them differs per object.
  EXPECT_EQ(traceId.substr(traceId.size() - 17), L"| SERVER BROWSER]");
  const struct {
    const wchar_t* node;
    // An empty name means the local computer. The comparison respects case, so LOCALHOST counts as
    // a remote node.
    BOOL local;
  } cases[] = {{L"", TRUE}, {L"localhost", TRUE}, {L"LOCALHOST", FALSE}, {kSimulatedNode, FALSE}};
  for (const auto& c : cases) {
    m_browser->setNodeName(c.node);
    EXPECT_EQ(m_browser->isLocalNode(), c.local) << kxwin::toUtf8(c.node);
  }
}

TEST_F(KXCltServerBrowserTest, ListsServersByCategoryMergingDuplicates) {
  const std::wstring da23 = text(kDa23), da10 = text(kDa10), ae = text(kAe), legacy = text(kLegacy);
  // The flags of a class are the searches that found it, combined. With 0x1F, kDa23 is found by
  // 0x01, 0x02, 0x04 and 0x10, which gives 0x17. kAe has no "OPC" key, so 0x01 and 0x02 miss it
  // and it keeps 0x08.
  const struct {
    DWORD flags;
    Listing expected;
  } cases[] = {
      // The registry scan finds the ProgID keys with "OPC" and "CLSID".
      {0x01, {{da23, 0x01}, {da10, 0x01}, {legacy, 0x01}}},
      // OPCEnum lists the marked servers under DA 1.0 as well.
      {0x02, {{da23, 0x02}, {da10, 0x02}, {legacy, 0x02}}},
      {0x04, {{da23, 0x04}}},
      {0x10, {{da23, 0x10}}},
      {0x14, {{da23, 0x14}}},
      {0x08, {{ae, 0x08}}},
      {0x1F, {{da23, 0x17}, {da10, 0x03}, {legacy, 0x03}, {ae, 0x08}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags);
    // One browser serves all the cases, so a listing must not be affected by the one before.
    EXPECT_EQ(browse(*m_browser, c.flags), c.expected);
  }
  EXPECT_TRUE(m_browser->errors.empty());
  // getLastError keeps the latest recorded result even if it is no failure, while the error hook
  // stays silent.
  DWORD code = 0;
  EXPECT_EQ(m_browser->getLastError(&code), S_FALSE);  // the enumerator's end of list
  EXPECT_EQ(code, KXCLT_E_ENUMERATE_SERVERS);
}

TEST_F(KXCltServerBrowserTest, BrowseAppendsToAListAlreadySetUp) {
  KXCmnList clsids;
  // The flag map is optional; null is accepted.
  ASSERT_TRUE(m_browser->browseServers(0x04, clsids, nullptr));
  // The second call must add to the list without clearing it or changing the order, so the DA
  // server stays ahead of the AE server.
  ASSERT_TRUE(m_browser->browseServers(0x08, clsids, nullptr));
  EXPECT_EQ(clsids.getCount(), 2u);
  KXCmnListPosition at = clsids.getStartPosition();
  EXPECT_EQ(text(*static_cast<const CLSID*>(clsids.getNext(at))), text(kDa23));
  EXPECT_EQ(text(*static_cast<const CLSID*>(clsids.getNext(at))), text(kAe));
}

TEST_F(KXCltServerBrowserTest, RemoteNodeIsBrowsedThroughItsEnumeratorOnly) {
  m_browser->setNodeName(kSimulatedNode);
  // The registry scan covers the local computer alone. For a remote node, asking for nothing else
  // succeeds with an empty list.
  EXPECT_EQ(browse(*m_browser, 0x01), Listing{});
  // 0x15 is 0x01, 0x04 and 0x10 together. The first finds nothing on a remote node, so 0x14 is
  // left.
  EXPECT_EQ(browse(*m_browser, 0x15), (Listing{{text(kDa23), 0x14}}));
  EXPECT_TRUE(m_browser->errors.empty());
}

TEST_F(KXCltServerBrowserTest, UnreachableNodeFailsThroughTheErrorHook) {
  m_browser->setNodeName(kUnreachableNode);
  EXPECT_EQ(browse(*m_browser, 0x14, FALSE), Listing{});
  // Two categories were asked for, but the connection fails before either is listed, so there is a
  // single error.
  ASSERT_EQ(m_browser->errors.size(), 1u);
  EXPECT_EQ(m_browser->errors[0], std::make_pair(kRpcServerUnavailable, KXCLT_E_CREATE_SERVER_BROWSER));
  DWORD code = 0;
  EXPECT_EQ(m_browser->getLastError(&code), kRpcServerUnavailable);
  EXPECT_EQ(code, KXCLT_E_CREATE_SERVER_BROWSER);

  CLSID clsid = {};
  KXCmnString description, progID, versionIndependent;
  // These four calls also fail at the connection and report one error each, which brings the count
  // from 1 to 5.
  EXPECT_FALSE(m_browser->getCLSIDFromProgID(L"Kx.Test.DA23.1", &clsid));
  EXPECT_FALSE(m_browser->getClassDetails(kDa23, description, progID, versionIndependent));
  EXPECT_FALSE(m_browser->getProgID(kDa23, progID));
  EXPECT_FALSE(m_browser->getClassDescription(kDa23, description));
  EXPECT_EQ(m_browser->errors.size(), 5u);
  for (const auto& error : m_browser->errors)
    EXPECT_EQ(error, std::make_pair(kRpcServerUnavailable, KXCLT_E_CREATE_SERVER_BROWSER));
}

TEST_F(KXCltServerBrowserTest, NewNodeNameDropsTheCachedEnumerator) {
  ASSERT_TRUE(m_browser->connectServerList());
  m_browser->setNodeName(kUnreachableNode);
  // This would succeed if the enumerator of the previous node were still in use.
  EXPECT_FALSE(m_browser->connectServerList());
  m_browser->setNodeName(kSimulatedNode);
  EXPECT_TRUE(m_browser->connectServerList());
  // The error comes from the unreachable node; both successful connections add none.
  EXPECT_EQ(m_browser->errors.size(), 1u);
}

TEST_F(KXCltServerBrowserTest, ClassDescriptionsAndProgIDsLocallyAndRemotely) {
  // The first two names take the local way and the last the remote one; both must give the same
  // answers.
  for (const wchar_t* node : {L"", L"localhost", kSimulatedNode}) {
    SCOPED_TRACE(kxwin::toUtf8(node));
    m_browser->setNodeName(node);
    // Filled beforehand to show that getClassDetails overwrites it.
    KXCmnString description, progID, versionIndependent(L"stale");
    EXPECT_TRUE(m_browser->getClassDescription(kDa23, description));
    EXPECT_STREQ(description, L"Kx Test DA Server");
    EXPECT_TRUE(m_browser->getProgID(kDa23, progID));
    EXPECT_STREQ(progID, L"Kx.Test.DA23.1");
    EXPECT_TRUE(m_browser->getClassDetails(kAe, description, progID, versionIndependent));
    EXPECT_STREQ(description, L"Kx Test AE Server");
    EXPECT_STREQ(progID, L"Kx.Test.AE.1");
    EXPECT_STREQ(versionIndependent, L"Kx.Test.AE");
    // This class has no version-independent ProgID, so the text left by the AE server must be
    // emptied, not kept.
    EXPECT_TRUE(m_browser->getClassDetails(kDa10, description, progID, versionIndependent));
    EXPECT_STREQ(versionIndependent, L"");
    EXPECT_TRUE(m_browser->errors.empty());

    // An unregistered class fails with REGDB_E_CLASSNOTREG and keeps the texts.
    description = L"kept";
    progID = L"kept";
    EXPECT_FALSE(m_browser->getClassDescription(kUnregistered, description));
    EXPECT_FALSE(m_browser->getProgID(kUnregistered, progID));
    EXPECT_FALSE(m_browser->getClassDetails(kUnregistered, description, progID, versionIndependent));
    EXPECT_STREQ(description, L"kept");
    EXPECT_STREQ(progID, L"kept");
    ASSERT_EQ(m_browser->errors.size(), 3u);
    for (const auto& error : m_browser->errors) EXPECT_EQ(error, std::make_pair(kClassNotRegistered, KXCLT_E_CLASS_DETAILS));
    // The next node expects an empty list at its first check and exactly three errors at its last.
    m_browser->errors.clear();
  }
}

TEST_F(KXCltServerBrowserTest, ProgIDsResolveThroughTheNodesEnumerator) {
  m_browser->setNodeName(kSimulatedNode);
  CLSID clsid = {};
  EXPECT_TRUE(m_browser->getCLSIDFromProgID(L"Kx.Test.DA23.1", &clsid));
  EXPECT_EQ(text(clsid), text(kDa23));
  // A null target is allowed, which lets a caller just test whether the ProgID resolves.
  EXPECT_TRUE(m_browser->getCLSIDFromProgID(L"Kx.Test.AE.1", nullptr));
  DWORD code = 0;
  // A successful lookup is recorded too, with S_OK and the code of the step.
  EXPECT_EQ(m_browser->getLastError(&code), S_OK);
  EXPECT_EQ(code, KXCLT_E_CLSID_FROM_PROGID);

  // Preset so that a write during the failed lookup would be noticed.
  clsid = kUnregistered;
  EXPECT_FALSE(m_browser->getCLSIDFromProgID(L"Kx.Test.Missing.1", &clsid));
  EXPECT_EQ(text(clsid), text(kUnregistered));
  ASSERT_EQ(m_browser->errors.size(), 1u);
  EXPECT_EQ(m_browser->errors[0], std::make_pair(kInvalidClassString, KXCLT_E_CLSID_FROM_PROGID));
}

// An enumerator that offers only IOPCServerList, as older OPCEnum builds do;
// its categories list fixed classes, and a category may be made to fail.
class OldServerList final : public IOPCServerList {
 public:
  // Hands out a fixed list of classes. It starts with one reference, which passes to whoever
  // receives the pointer.
  struct Enum final : IEnumGUID {
    // failAtEnd is what Next answers once the classes run out: S_FALSE for a normal end, or an
    // error to imitate a connection that breaks after some results.
    Enum(std::vector<CLSID> classes, HRESULT failAtEnd) : m_classes(std::move(classes)), m_failAtEnd(failAtEnd) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (riid != IID_IUnknown && riid != IID_IEnumGUID) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      *ppv = static_cast<IEnumGUID*>(this);
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
      // Kept in a local, because the member no longer exists after delete this.
      const ULONG left = --m_references;
      if (left == 0) delete this;
      return left;
    }
    HRESULT Next(ULONG celt, GUID* rgelt, ULONG* fetched) override {
      // Serves one class per call; a caller asking for more gets an error.
      if (celt != 1) return E_INVALIDARG;
      if (m_next == m_classes.size()) {
        if (fetched) *fetched = 0;
        return m_failAtEnd;
      }
      *rgelt = m_classes[m_next++];
      if (fetched) *fetched = 1;
      return S_OK;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
      m_next = 0;
      return S_OK;
    }
    HRESULT Clone(IEnumGUID**) override { return E_NOTIMPL; }

   private:
    // Private, so the object cannot live on the stack and ends through Release.
    ~Enum() = default;
    std::vector<CLSID> m_classes;
    HRESULT m_failAtEnd;
    size_t m_next = 0;
    std::atomic<ULONG> m_references{1};
  };

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Refuses anything beyond the basic interface, so a caller cannot obtain a newer one from this
    // object.
    if (riid != IID_IUnknown && riid != IID_IOPCServerList) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IOPCServerList*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

  HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired, CATID[],
                                  IEnumGUID** ppenumClsid) override {
    *ppenumClsid = nullptr;
    // Expects one category per call, which is what lets the browser tell which flag a class
    // belongs to.
    if (cImplemented != 1 || cRequired != 0) return E_INVALIDARG;
    const CATID& category = rgcatidImpl[0];
    ++enumCalls;
    // The two failures differ: a refused category yields no enumerator, a broken one yields its
    // classes first and fails at the end.
    if (category == refusedCategory) return E_FAIL;
    HRESULT end = category == brokenCategory ? kxHr(0x80010108) : S_FALSE;
    // kDa10 stands under DA 1.0 and 2.0, and kDa23 under 2.0 and 3.0, so the browser has
    // duplicates to merge.
    if (category == CATID_OPCDAServer10) *ppenumClsid = new Enum({kDa10, kLegacy}, end);
    else if (category == CATID_OPCDAServer20) *ppenumClsid = new Enum({kDa23, kDa10}, end);
    else if (category == CATID_OPCDAServer30) *ppenumClsid = new Enum({kDa23}, end);
    else *ppenumClsid = new Enum({}, end);
    return S_OK;
  }
  HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) override {
    // Knows a single class. The texts it returns are allocated with the COM task allocator, as the
    // receiver has to free them.
    if (clsid != kDa23) return kClassNotRegistered;
    *ppszProgID = KXCmnString(L"Old.DA.1").toCoTaskMem();
    *ppszUserType = KXCmnString(L"Old DA Server").toCoTaskMem();
    return S_OK;
  }
  HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
    if (!isEqualText(szProgId, L"Old.DA.1")) return kInvalidClassString;
    *clsid = kDa23;
    return S_OK;
  }

  int enumCalls = 0;
  CATID refusedCategory = {};
  CATID brokenCategory = {};

 private:
  ~OldServerList() = default;
  std::atomic<ULONG> m_references{1};
};

class KXCltServerBrowserOldEnumeratorTest : public KXCltServerBrowserTest {
 protected:
  void SetUp() override {
    m_list = new OldServerList;
    // Must come before useServerList, because a new node name drops the cached enumerator.
    m_browser->setNodeName(kSimulatedNode);
    m_browser->useServerList(m_list);
  }
  // Gives up the fixture's creation reference; the one taken in useServerList belongs to the
  // browser.
  void TearDown() override { m_list->Release(); }
  OldServerList* m_list = nullptr;
};

TEST_F(KXCltServerBrowserOldEnumeratorTest, AllDaCategoriesThroughServerListMerged) {
  // 0x16 asks for 0x02, 0x04 and 0x10, the DA 1.0, 2.0 and 3.0 categories. kDa10 is listed under
  // the first two, so its flags are 0x02 plus 0x04, or 0x06.
  EXPECT_EQ(browse(*m_browser, 0x16),
            (Listing{{text(kDa10), 0x06}, {text(kLegacy), 0x02}, {text(kDa23), 0x14}}));
  // One request per category, three in all.
  EXPECT_EQ(m_list->enumCalls, 3);
  EXPECT_TRUE(m_browser->errors.empty());
}

TEST_F(KXCltServerBrowserOldEnumeratorTest, FailingCategoryIsReportedAndTheOthersStillListed) {
  m_list->refusedCategory = CATID_OPCDAServer10;
  m_list->brokenCategory = CATID_OPCDAServer20;
  // The broken enumerator's classes before the failure are kept.
  EXPECT_EQ(browse(*m_browser, 0x16, FALSE), (Listing{{text(kDa10), 0x04}, {text(kDa23), 0x14}}));
  // Just the refused category reaches the error hook; the list that broke off at its end adds no
  // second entry.
  ASSERT_EQ(m_browser->errors.size(), 1u);
  EXPECT_EQ(m_browser->errors[0], std::make_pair(E_FAIL, KXCLT_E_ENUMERATE_SERVERS));
}

TEST_F(KXCltServerBrowserOldEnumeratorTest, DetailsWithoutVersionIndependentProgID) {
  // The older GetClassDetails has no output for this text, so the browser must empty it or a
  // previous class's value would remain.
  KXCmnString description, progID, versionIndependent(L"from another class");
  EXPECT_TRUE(m_browser->getClassDetails(kDa23, description, progID, versionIndependent));
  EXPECT_STREQ(description, L"Old DA Server");
  EXPECT_STREQ(progID, L"Old.DA.1");
  EXPECT_STREQ(versionIndependent, L"");
  EXPECT_TRUE(m_browser->getProgID(kDa23, progID));
  EXPECT_TRUE(m_browser->getClassDescription(kDa23, description));
  CLSID clsid = {};
  EXPECT_TRUE(m_browser->getCLSIDFromProgID(L"Old.DA.1", &clsid));
  EXPECT_EQ(text(clsid), text(kDa23));
  EXPECT_TRUE(m_browser->errors.empty());
}

}  // namespace
