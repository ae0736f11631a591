/*
 * Checks WNet enumeration against a small made-up network instead of a real one. The fixture
 * installs a StaticNetworkProvider for the process and takes it out after each test; WNetOpenEnumW
 * gets the children of a parent record from the provider set at that moment. list() then reads an
 * enumeration to its end and can hand back the raw records, which serve as parents for the next
 * level down. Those records point into buffers the fixture owns, so they are good until the test
 * ends. Other tests call the API directly for buffer sizes, refused arguments and a failing
 * provider.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win.h"

namespace {

using kxwin::NetResource;

// Fills the fields in order: scope, type, display type, usage, local name, remote name, comment,
// provider. The remote name doubles as the key under which children are added.
NetResource container(DWORD display, const std::wstring& name, const std::wstring& comment = L"") {
  return NetResource{RESOURCE_GLOBALNET, RESOURCETYPE_ANY, display, RESOURCEUSAGE_CONTAINER, L"", name, comment,
                     L"Test Network"};
}

class WinNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = std::make_shared<kxwin::StaticNetworkProvider>();
    net->add(L"", container(RESOURCEDISPLAYTYPE_NETWORK, L"Test Network"));
    net->add(L"Test Network", container(RESOURCEDISPLAYTYPE_DOMAIN, L"WORKGROUP"));
    net->add(L"Test Network", container(RESOURCEDISPLAYTYPE_DOMAIN, L"PLANT"));
    // The parent is spelled in lower case here and in upper case on the next line, yet both hosts
    // are listed under WORKGROUP: parents match without case.
    net->add(L"workgroup", container(RESOURCEDISPLAYTYPE_SERVER, L"\\\\HOST1", L"Line 1"));
    // No comment: it comes back as a null lpComment, not as an empty text.
    net->add(L"WORKGROUP", container(RESOURCEDISPLAYTYPE_SERVER, L"\\\\HOST2"));
    net->add(L"PLANT", container(RESOURCEDISPLAYTYPE_GENERIC, L"Building 7"));
    net->add(L"Building 7", container(RESOURCEDISPLAYTYPE_SERVER, L"\\\\PLC-GW"));
    // Two shares that differ in type, for the filters; neither is a container.
    net->add(L"\\\\HOST1", NetResource{RESOURCE_GLOBALNET, RESOURCETYPE_DISK, RESOURCEDISPLAYTYPE_SHARE,
                                        RESOURCEUSAGE_CONNECTABLE, L"", L"\\\\HOST1\\data", L"", L"Test Network"});
    net->add(L"\\\\HOST1", NetResource{RESOURCE_GLOBALNET, RESOURCETYPE_PRINT, RESOURCEDISPLAYTYPE_SHARE,
                                        RESOURCEUSAGE_CONNECTABLE, L"", L"\\\\HOST1\\lp", L"", L"Test Network"});
    kxwin::setNetworkProvider(net);
  }
  // The provider is shared by the process, and WinNetDefault expects to find none set.
  void TearDown() override { kxwin::setNetworkProvider(nullptr); }

  // Reads one whole enumeration as a browsing client does: buffers of 0x4000
  // bytes, as many entries as fit. Texts are "display|remote".
  std::vector<std::wstring> list(LPNETRESOURCEW parent, DWORD type = RESOURCETYPE_ANY, DWORD usage = 0,
                                 std::vector<NETRESOURCEW>* records = nullptr) {
    std::vector<std::wstring> names;
    HANDLE handle = nullptr;
    // EXPECT, since gtest's ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, type, usage, parent, &handle), NO_ERROR);
    DWORD result;
    for (;;) {
      // Records handed out point into their buffer, which the fixture keeps.
      auto& buffer = *buffers_.emplace_back(std::make_unique<std::vector<BYTE>>(0x4000));
      // Both are read and written by the call, so they are set anew for each buffer; 0xFFFFFFFF
      // asks for as many entries as fit.
      DWORD count = 0xFFFFFFFF, size = static_cast<DWORD>(buffer.size());
      result = WNetEnumResourceW(handle, &count, buffer.data(), &size);
      if (result != NO_ERROR) break;
      auto* entries = reinterpret_cast<NETRESOURCEW*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) {
        names.push_back(std::to_wstring(entries[i].dwDisplayType) + L"|" + entries[i].lpRemoteName);
        // Copies the record but not its texts: the pointers still lead into buffer.
        if (records) records->push_back(entries[i]);
      }
    }
    EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(WNetCloseEnum(handle), NO_ERROR);
    return names;
  }

  // Held through unique_ptr so that growing the outer vector moves pointers and not the buffers
  // that records point into.
  std::vector<std::unique_ptr<std::vector<BYTE>>> buffers_;
};

TEST(WinNetDefault, EmptyNeighbourhoodOpensAndEndsAtOnce) {
  HANDLE handle = nullptr;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &handle), NO_ERROR);
  std::vector<BYTE> buffer(0x4000);
  DWORD count = 0xFFFFFFFF, size = 0x4000;
  EXPECT_EQ(WNetEnumResourceW(handle, &count, buffer.data(), &size), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(WNetCloseEnum(handle), NO_ERROR);
  EXPECT_EQ(WNetCloseEnum(handle), ERROR_INVALID_HANDLE);
}

TEST_F(WinNet, WalksDomainsNestedContainersAndComputers) {
  std::vector<NETRESOURCEW> top;
  // The number is the display type: 6 network, 1 domain, 0 generic, 2 server. top[0] then goes
  // back in as the parent of the next call, as a client opening a branch would do.
  EXPECT_EQ(list(nullptr, RESOURCETYPE_ANY, 0, &top), std::vector<std::wstring>{L"6|Test Network"});
  std::vector<NETRESOURCEW> domains;
  EXPECT_EQ(list(&top[0], RESOURCETYPE_ANY, 0, &domains), (std::vector<std::wstring>{L"1|WORKGROUP", L"1|PLANT"}));
  EXPECT_EQ(list(&domains[0]), (std::vector<std::wstring>{L"2|\\\\HOST1", L"2|\\\\HOST2"}));
  std::vector<NETRESOURCEW> plant;
  EXPECT_EQ(list(&domains[1], RESOURCETYPE_ANY, 0, &plant), std::vector<std::wstring>{L"0|Building 7"});
  EXPECT_EQ(list(&plant[0]), std::vector<std::wstring>{L"2|\\\\PLC-GW"});
}

TEST_F(WinNet, RecordsAndTextsArePackedIntoTheCallersBuffer) {
  NETRESOURCEW workgroup{RESOURCE_GLOBALNET, RESOURCETYPE_ANY, RESOURCEDISPLAYTYPE_DOMAIN, RESOURCEUSAGE_CONTAINER,
                         nullptr, const_cast<LPWSTR>(L"WORKGROUP"), nullptr, const_cast<LPWSTR>(L"Test Network")};
  HANDLE handle = nullptr;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &workgroup, &handle), NO_ERROR);
  // Too small even for one entry: the size that one needs comes back.
  alignas(NETRESOURCEW) BYTE tiny[sizeof(NETRESOURCEW)];
  DWORD count = 0xFFFFFFFF, size = sizeof(tiny);
  ASSERT_EQ(WNetEnumResourceW(handle, &count, tiny, &size), ERROR_MORE_DATA);
  DWORD needed = static_cast<DWORD>(sizeof(NETRESOURCEW) + sizeof(WCHAR) * (8 + 7 + 13));  // remote, comment, provider
  EXPECT_EQ(size, needed);
  // What is left after the first entry is the size of a bare record, which cannot hold HOST2's
  // texts as well, so the call stops at one although as many as fit were asked for.
  std::vector<BYTE> buffer(needed + sizeof(NETRESOURCEW));  // room for one entry only
  count = 0xFFFFFFFF;
  size = static_cast<DWORD>(buffer.size());
  ASSERT_EQ(WNetEnumResourceW(handle, &count, buffer.data(), &size), NO_ERROR);
  ASSERT_EQ(count, 1u);
  // A view of the buffer's start, not a copy: after the next call the same reference shows HOST2.
  auto& host = *reinterpret_cast<NETRESOURCEW*>(buffer.data());
  EXPECT_EQ(host.dwDisplayType, RESOURCEDISPLAYTYPE_SERVER);
  EXPECT_EQ(host.dwUsage, RESOURCEUSAGE_CONTAINER);
  EXPECT_EQ(host.lpLocalName, nullptr);
  EXPECT_STREQ(host.lpRemoteName, L"\\\\HOST1");
  EXPECT_STREQ(host.lpComment, L"Line 1");
  EXPECT_STREQ(host.lpProvider, L"Test Network");
  for (LPWSTR text : {host.lpRemoteName, host.lpComment, host.lpProvider}) {
    auto* at = reinterpret_cast<BYTE*>(text);
    EXPECT_GE(at, buffer.data() + sizeof(NETRESOURCEW));
    EXPECT_LE(at + (wcslen(text) + 1) * sizeof(WCHAR), buffer.data() + buffer.size());
  }
  // One at a time when one is asked for.
  count = 1;
  size = static_cast<DWORD>(buffer.size());
  ASSERT_EQ(WNetEnumResourceW(handle, &count, buffer.data(), &size), NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(host.lpRemoteName, L"\\\\HOST2");
  EXPECT_EQ(host.lpComment, nullptr);
  EXPECT_EQ(WNetEnumResourceW(handle, &count, buffer.data(), &size), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(WNetCloseEnum(handle), NO_ERROR);
}

TEST_F(WinNet, TypeAndUsageFilters) {
  // A parent put together by hand: the remote name is enough, the provider may be null.
  NETRESOURCEW host{RESOURCE_GLOBALNET, RESOURCETYPE_ANY, RESOURCEDISPLAYTYPE_SERVER, RESOURCEUSAGE_CONTAINER,
                    nullptr, const_cast<LPWSTR>(L"\\\\HOST1"), nullptr, nullptr};
  EXPECT_EQ(list(&host), (std::vector<std::wstring>{L"3|\\\\HOST1\\data", L"3|\\\\HOST1\\lp"}));
  EXPECT_EQ(list(&host, RESOURCETYPE_PRINT), std::vector<std::wstring>{L"3|\\\\HOST1\\lp"});
  // Both shares are connectable and not containers, so this usage leaves none.
  EXPECT_EQ(list(&host, RESOURCETYPE_ANY, RESOURCEUSAGE_CONTAINER), std::vector<std::wstring>{});
  // Containers stay visible under a type filter.
  EXPECT_EQ(list(nullptr, RESOURCETYPE_DISK), std::vector<std::wstring>{L"6|Test Network"});
}

TEST_F(WinNet, RefusedRequests) {
  HANDLE handle = nullptr;
  NETRESOURCEW share{RESOURCE_GLOBALNET, RESOURCETYPE_DISK, RESOURCEDISPLAYTYPE_SHARE, RESOURCEUSAGE_CONNECTABLE,
                     nullptr, const_cast<LPWSTR>(L"\\\\HOST1\\data"), nullptr, nullptr};
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &share, &handle), ERROR_NOT_CONTAINER);
  EXPECT_EQ(WNetOpenEnumW(9, RESOURCETYPE_ANY, 0, nullptr, &handle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, 7, 0, nullptr, &handle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // With a null buffer and size 0 the answer is still about the handle.
  DWORD count = 1, size = 0;
  EXPECT_EQ(WNetEnumResourceW(nullptr, &count, nullptr, &size), ERROR_INVALID_HANDLE);
  HANDLE event = kxwin::registerHandle(std::make_shared<kxwin::HandleObject>());  // a handle of another kind
  EXPECT_EQ(WNetEnumResourceW(event, &count, nullptr, &size), ERROR_INVALID_HANDLE);
  // WNetCloseEnum must leave a foreign handle open, which the CloseHandle below proves.
  EXPECT_EQ(WNetCloseEnum(event), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
  // Nothing is connected or remembered.
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &handle), NO_ERROR);
  BYTE buffer[256];
  size = sizeof(buffer);
  EXPECT_EQ(WNetEnumResourceW(handle, &count, buffer, &size), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(WNetCloseEnum(handle), NO_ERROR);
}

TEST_F(WinNet, ProviderErrorsReachTheCaller) {
  struct Down : kxwin::NetworkProvider {
    DWORD listChildren(const NetResource*, std::vector<NetResource>&) override { return ERROR_NO_NETWORK; }
  };
  HANDLE open = nullptr;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &open), NO_ERROR);
  // Swapped between the two opens: the first enumeration has its list already, the second asks the
  // failing provider.
  kxwin::setNetworkProvider(std::make_shared<Down>());
  HANDLE handle = nullptr;
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &handle), ERROR_NO_NETWORK);
  EXPECT_EQ(handle, nullptr);
  // An enumeration opened before keeps what it was given.
  std::vector<BYTE> buffer(0x4000);
  DWORD count = 0xFFFFFFFF, size = 0x4000;
  EXPECT_EQ(WNetEnumResourceW(open, &count, buffer.data(), &size), NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(WNetCloseEnum(open), NO_ERROR);
}

}  // namespace
