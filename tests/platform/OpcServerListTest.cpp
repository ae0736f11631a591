/*
 * Registers five COM classes in a test registry and checks how the OPC server list reports them:
 * by category, by class ID, by ProgID and from another node. The fixture writes the classes before
 * each test and asks for both server list interfaces in one activation; the tests then compare
 * what those return with the table in SetUp. The expected sets follow from the categories, the
 * required category and the OPC mark in that table, so a change there changes them too. Teardown
 * releases the interfaces and deletes the per-user classes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/opc.h"
#include "support/KXTestRegistry.h"
#include "platform/win/utf.h"

namespace {

namespace fs = std::filesystem;

// One registry directory for the whole program: the registry may keep its
// location once it has been used.
const auto* const g_registry = ::testing::AddGlobalTestEnvironment(new KXTestRegistryEnvironment("kx-serverlist"));

constexpr CLSID kDa23 = {0x6A1B0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr CLSID kDa10 = {0x6A1B0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr CLSID kAe = {0x6A1B0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};
constexpr CLSID kLegacy = {0x6A1B0004, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x04}};
constexpr CLSID kNeedsX = {0x6A1B0005, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x05}};
// SetUp leaves this one out, so looking it up is the case of a missing class.
constexpr CLSID kUnregistered = {0x6A1B0006, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x06}};
constexpr CATID kCategoryX = {0x6A1B00FF, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0xFF}};

std::wstring text(REFGUID id) {
  // The text of a GUID takes 38 characters with its braces and dashes, plus the ending null, so 40
  // is enough.
  wchar_t buffer[40];
  StringFromGUID2(id, buffer, 40);
  return buffer;
}

// An empty value creates the key and writes nothing into it. Categories and the OPC mark are
// stored that way: the presence of the key is the information. A failed ASSERT returns from this
// helper only, so the caller goes on with its next key.
void setDefault(const std::wstring& path, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << kxwin::toUtf8(path);
  if (!value.empty()) {
    // The byte count includes the ending null: "Kx.SimDA" has 8 characters, so 9 times
    // sizeof(wchar_t) is passed.
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// SetUp fills this by position, so the order of the fields must match its table. An empty
// versionIndependent means that the key is not written at all.
struct ServerClass {
  CLSID clsid;
  std::wstring progId, name, versionIndependent;
  std::vector<CATID> implemented, required;
  bool opcMarker;
};

// Registers a class as server setups write it.
void registerClass(const ServerClass& c) {
  const std::wstring key = L"CLSID\\" + text(c.clsid);
  setDefault(key, c.name);
  setDefault(key + L"\\ProgID", c.progId);
  if (!c.versionIndependent.empty()) setDefault(key + L"\\VersionIndependentProgID", c.versionIndependent);
  for (const auto& cat : c.implemented) setDefault(key + L"\\Implemented Categories\\" + text(cat), L"");
  for (const auto& cat : c.required) setDefault(key + L"\\Required Categories\\" + text(cat), L"");
  setDefault(c.progId, c.name);
  setDefault(c.progId + L"\\CLSID", text(c.clsid));
  if (c.opcMarker) setDefault(c.progId + L"\\OPC", L"");
}

class OpcServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // kDa23 has two DA categories and the OPC mark, kLegacy only the mark, and kNeedsX requires a
    // category from its client, so the listing rules can be told apart.
    for (const auto& c : std::vector<ServerClass>{
             {kDa23, L"Kx.SimDA.2", L"Kx Simulated DA Server", L"Kx.SimDA", {CATID_OPCDAServer20, CATID_OPCDAServer30}, {}, true},
             {kDa10, L"Kx.SimDA10.1", L"Kx DA 1.0 Server", L"", {CATID_OPCDAServer10}, {}, false},
             {kAe, L"Kx.SimAE.1", L"Kx Simulated AE Server", L"Kx.SimAE", {CATID_OPCAEServer10}, {}, false},
             {kLegacy, L"Kx.Legacy.1", L"Kx Legacy Server", L"", {}, {}, true},
             {kNeedsX, L"Kx.NeedsX.1", L"Kx Server Requiring X", L"", {CATID_OPCDAServer20}, {kCategoryX}, false},
         })
      registerClass(c);
    // S_OK means that both interfaces were obtained; a partial result has another success code and
    // fails here. Each pItf holds its own reference, which TearDown gives back.
    MULTI_QI results[2] = {{&IID_IOPCServerList, nullptr, 0}, {&IID_IOPCServerList2, nullptr, 0}};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 2, results), S_OK);
    list_ = static_cast<IOPCServerList*>(results[0].pItf);
    list2_ = static_cast<IOPCServerList2*>(results[1].pItf);
  }
  // Runs after a failed SetUp too, hence the null checks. The interfaces must be released before
  // CoUninitialize.
  void TearDown() override {
    if (list_) list_->Release();
    if (list2_) list2_->Release();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes");
    CoUninitialize();
  }

  // The classes listed, read one at a time as the server browser reads them.
  std::set<std::wstring> listed(std::vector<CATID> implemented, std::vector<CATID> required = {},
                                ULONG requiredCount = 0) {
    // Zero stands for the size of the vector, so {kCategoryX} gives 1. Another count goes through
    // as it is: 0xFFFFFFFF tells the list to ignore required categories, and the vector is then
    // empty.
    if (requiredCount == 0) requiredCount = static_cast<ULONG>(required.size());
    IOPCEnumGUID* classes = nullptr;
    EXPECT_EQ(list2_->EnumClassesOfCategories(static_cast<ULONG>(implemented.size()), implemented.data(),
                                              requiredCount, required.data(), &classes),
              S_OK);
    std::set<std::wstring> result;
    std::vector<std::wstring> order;
    if (!classes) return result;
    GUID clsid;
    ULONG fetched = 0;
    // Next returns S_OK only while it can fill the one element asked for, so the end of the list
    // or an error stops the loop. A failed insert means that the class came a second time.
    while (classes->Next(1, &clsid, &fetched) == S_OK) {
      EXPECT_EQ(fetched, 1u);
      EXPECT_TRUE(result.insert(text(clsid)).second) << "listed twice";
    }
    classes->Release();
    // The first interface lists the same.
    IEnumGUID* same = nullptr;
    EXPECT_EQ(list_->EnumClassesOfCategories(static_cast<ULONG>(implemented.size()), implemented.data(),
                                             requiredCount, required.data(), &same),
              S_OK);
    std::set<std::wstring> again;
    while (same && same->Next(1, &clsid, nullptr) == S_OK) again.insert(text(clsid));
    if (same) same->Release();
    EXPECT_EQ(again, result);
    return result;
  }

  IOPCServerList* list_ = nullptr;
  IOPCServerList2* list2_ = nullptr;
};

// For DA 2.0 alone, kDa23 and kNeedsX both implement the category, but kNeedsX drops out because
// kCategoryX is not offered; offering it, or passing 0xFFFFFFFF, brings it back. Sets are
// compared, so the order of the listing does not matter.
TEST_F(OpcServerList, ListsTheClassesOfEachCategory) {
  struct Case {
    std::vector<CATID> implemented;
    std::vector<CATID> required;
    ULONG requiredCount;
    std::set<std::wstring> expected;
  } cases[] = {
      // Data Access 1.0 also finds servers known only by the "OPC" mark on their ProgID.
      {{CATID_OPCDAServer10}, {}, 0, {text(kDa10), text(kDa23), text(kLegacy)}},
      // A class requiring a category the client does not offer is left out.
      {{CATID_OPCDAServer20}, {}, 0, {text(kDa23)}},
      {{CATID_OPCDAServer20}, {kCategoryX}, 0, {text(kDa23), text(kNeedsX)}},
      {{CATID_OPCDAServer20}, {}, 0xFFFFFFFF, {text(kDa23), text(kNeedsX)}},
      {{CATID_OPCDAServer30}, {}, 0, {text(kDa23)}},
      {{CATID_OPCAEServer10}, {}, 0, {text(kAe)}},
      {{CATID_OPCDAServer20, CATID_OPCDAServer30}, {}, 0, {text(kDa23)}},  // once, although it has both
      {{kCategoryX}, {}, 0, {}},                                           // nobody implements it: empty
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.implemented, c.required, c.requiredCount), c.expected);
}

TEST_F(OpcServerList, GivesClassDetails) {
  LPOLESTR progId = nullptr, userType = nullptr, versionIndependent = nullptr;
  ASSERT_EQ(list2_->GetClassDetails(kDa23, &progId, &userType, &versionIndependent), S_OK);
  EXPECT_STREQ(progId, L"Kx.SimDA.2");
  EXPECT_STREQ(userType, L"Kx Simulated DA Server");
  EXPECT_STREQ(versionIndependent, L"Kx.SimDA");
  // The callee allocates these strings with the COM task allocator and the caller owns them.
  for (LPOLESTR s : {progId, userType, versionIndependent}) CoTaskMemFree(s);

  // A class without a version-independent ProgID gives an empty one.
  ASSERT_EQ(list2_->GetClassDetails(kDa10, &progId, &userType, &versionIndependent), S_OK);
  EXPECT_STREQ(progId, L"Kx.SimDA10.1");
  EXPECT_STREQ(versionIndependent, L"");
  for (LPOLESTR s : {progId, userType, versionIndependent}) CoTaskMemFree(s);

  ASSERT_EQ(list_->GetClassDetails(kAe, &progId, &userType), S_OK);
  EXPECT_STREQ(progId, L"Kx.SimAE.1");
  EXPECT_STREQ(userType, L"Kx Simulated AE Server");
  CoTaskMemFree(progId);
  CoTaskMemFree(userType);

  // A non-null pattern first, so the checks below show that the failing call cleared the outputs
  // itself. These values must not be freed.
  progId = userType = versionIndependent = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(list2_->GetClassDetails(kUnregistered, &progId, &userType, &versionIndependent), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(userType, nullptr);
  EXPECT_EQ(versionIndependent, nullptr);
  EXPECT_EQ(list_->GetClassDetails(kDa23, nullptr, &userType), E_INVALIDARG);
}

TEST_F(OpcServerList, ResolvesProgIDs) {
  CLSID clsid{};
  EXPECT_EQ(list2_->CLSIDFromProgID(L"Kx.SimAE.1", &clsid), S_OK);
  EXPECT_EQ(clsid, kAe);
  EXPECT_EQ(list_->CLSIDFromProgID(L"kx.simda.2", &clsid), S_OK);  // registry names compare without case
  // clsid still held kAe before this lookup, so a match also shows that it was overwritten.
  EXPECT_EQ(clsid, kDa23);
  EXPECT_EQ(list_->CLSIDFromProgID(L"Kx.NoSuchServer.1", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(list_->CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
}

TEST_F(OpcServerList, OtherNodesAreReachedOnlyWhenReachable) {
  std::wstring node = L"kx-unreachable-node";
  COSERVERINFO info{0, node.data(), nullptr, 0};
  MULTI_QI results[2] = {{&IID_IOPCServerList, nullptr, 0}, {&IID_IOPCServerList2, nullptr, 0}};
  // The code is the HRESULT form of RPC_S_SERVER_UNAVAILABLE; failing must also leave both
  // pointers null.
  EXPECT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, results),
            kxHr(0x800706BA));
  EXPECT_EQ(results[0].pItf, nullptr);
  EXPECT_EQ(results[1].pItf, nullptr);

  kxcom::registerSimulatedNode(node);
  ASSERT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, results), S_OK);
  // Borrows the reference in results[1], so the release below goes through results only.
  auto* remote = static_cast<IOPCServerList2*>(results[1].pItf);
  LPOLESTR progId = nullptr, userType = nullptr, versionIndependent = nullptr;
  EXPECT_EQ(remote->GetClassDetails(kAe, &progId, &userType, &versionIndependent), S_OK);
  for (LPOLESTR s : {progId, userType, versionIndependent}) CoTaskMemFree(s);
  results[0].pItf->Release();
  results[1].pItf->Release();
  // The fixture's teardown does not cover node registration, so the test takes it back itself.
  kxcom::unregisterSimulatedNode(node);
}

}  // namespace
