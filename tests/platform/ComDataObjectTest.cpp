/*
 * Checks who frees what when ReleaseStgMedium runs, and that the FORMATETC and STATDATA
 * enumerators give out copies that stand on their own. Counted plays the release owner, the stream
 * and the advise sink in turn, so its reference count shows what was kept or given back. Blocks
 * and files are looked at after the release to see whether they survived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/win.h"

namespace {

// Release only counts and never deletes, so a test can read refs after the last reference is gone.
// QueryInterface refuses everything, so the code under test has to work with the pointer it was
// given.
class Counted final : public IAdviseSink {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IMoniker*) override {}
  void OnSave() override {}
  void OnClose() override {}
  std::atomic<ULONG> refs{1};
};

TEST(ComDataObject, ReleaseStgMediumFreesWhatTheMediumOwns) {
  // Without pUnkForRelease the global block belongs to the medium.
  STGMEDIUM owned{};
  owned.tymed = TYMED_HGLOBAL;
  owned.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 32);
  HGLOBAL block = owned.hGlobal;
  ReleaseStgMedium(&owned);
  // Cleared first, so the error read below can only come from GlobalSize.
  SetLastError(0);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(owned.tymed, DWORD{TYMED_NULL});
  EXPECT_EQ(owned.hGlobal, nullptr);
  ReleaseStgMedium(&owned);  // a released medium holds nothing
  ReleaseStgMedium(nullptr);

  // With pUnkForRelease the block stays with whoever pUnkForRelease speaks for.
  Counted keeper;
  // This second reference is the one the medium gives up: 2 before the release, 1 after it.
  keeper.AddRef();
  STGMEDIUM lent{};
  lent.tymed = TYMED_HGLOBAL;
  lent.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 32);
  lent.pUnkForRelease = &keeper;
  block = lent.hGlobal;
  ReleaseStgMedium(&lent);
  EXPECT_EQ(GlobalSize(block), 32u);
  EXPECT_EQ(keeper.refs, 1u);
  EXPECT_EQ(lent.pUnkForRelease, nullptr);
  // The block was only lent to the medium, so the test still has to free it.
  GlobalFree(block);
}

TEST(ComDataObject, StreamsAreReleasedAndFilesKept) {
  Counted stream;
  stream.AddRef();
  STGMEDIUM medium{};
  medium.tymed = TYMED_ISTREAM;
  medium.pstm = reinterpret_cast<IStream*>(static_cast<IUnknown*>(&stream));
  ReleaseStgMedium(&medium);
  EXPECT_EQ(stream.refs, 1u);

  // The process id keeps test runs at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("kx-medium-" + std::to_string(::getpid()));
  std::ofstream(path) << "data";
  std::wstring name = path.wstring();
  medium.tymed = TYMED_FILE;
  // Taken from task memory because the medium owns the name and releasing it frees it there. The
  // extra element holds the terminating zero.
  medium.lpszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  std::wmemcpy(medium.lpszFileName, name.c_str(), name.size() + 1);
  medium.pUnkForRelease = nullptr;
  ReleaseStgMedium(&medium);  // the name is freed (the sanitizers see a leak otherwise)
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

TEST(ComDataObject, EnumeratorsHandOutCopiesWithReferences) {
  IEnumFORMATETC* formats = nullptr;
  DVTARGETDEVICE device{};
  // The format goes in with a target device and comes out with ptd null, so a caller never gets a
  // pointer to this local.
  ASSERT_EQ(kxcom::createEnumFORMATETC({{0xC001, &device, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}}, &formats), S_OK);
  FORMATETC format{};
  ULONG fetched = 0;
  ASSERT_EQ(formats->Next(1, &format, &fetched), S_OK);
  EXPECT_EQ(format.cfFormat, 0xC001);
  EXPECT_EQ(format.ptd, nullptr);
  EXPECT_EQ(format.tymed, DWORD{TYMED_HGLOBAL});
  EXPECT_EQ(formats->Next(1, &format, &fetched), S_FALSE);
  formats->Release();

  Counted sink;
  IEnumSTATDATA* connections = nullptr;
  STATDATA advised{{0xC002, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, ADVF_PRIMEFIRST, &sink, 7};
  ASSERT_EQ(kxcom::createEnumSTATDATA({advised}, &connections), S_OK);
  // One for the local itself and one held by the enumerator's list. The copy fetched below adds a
  // third, which the caller must release.
  EXPECT_EQ(sink.refs, 2u);
  STATDATA data{};
  ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
  EXPECT_EQ(data.pAdvSink, &sink);
  EXPECT_EQ(data.dwConnection, 7u);
  EXPECT_EQ(data.advf, DWORD{ADVF_PRIMEFIRST});
  EXPECT_EQ(sink.refs, 3u);
  data.pAdvSink->Release();
  connections->Release();
  EXPECT_EQ(sink.refs, 1u);
}

}  // namespace
