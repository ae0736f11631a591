/*
 * Checks CryptProtectData and CryptUnprotectData, which here depend on a key kept in a file,
 * protect.key, in the registry directory. The helpers protect and unprotect turn the C interface
 * into values: a blob, or a variant that holds either the plain text or the error code, so a test
 * compares both outcomes with one Result. The first protect in a directory creates the key.
 * Opening a blob later needs that same key, the same entropy and an unchanged blob.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/KXTestRegistry.h"
#include "platform/win.h"

namespace {

namespace fs = std::filesystem;

// Every test works in a registry directory of its own.
class WinCrypt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(registry_.root().empty()); }
  void useDirectory(const fs::path& dir) { registry_.use(dir); }
  // Worked out anew on each call, so after useDirectory it names the key of the new directory.
  fs::path keyFile() const { return registry_.dir() / "protect.key"; }

  std::vector<BYTE> protect(const std::string& text, DATA_BLOB* entropy = nullptr,
                            LPCWSTR description = L"password") {
    DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, description, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        << GetLastError();
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);  // the output is local memory
    return blob;
  }

  // The plain text, or the error code when unprotecting fails.
  std::variant<std::string, DWORD> unprotect(std::vector<BYTE> blob, DATA_BLOB* entropy = nullptr,
                                             std::wstring* description = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    LPWSTR text = nullptr;
    // The description is requested only when the caller wants it. The error code is read at once,
    // before another call can replace it.
    if (!CryptUnprotectData(&in, description ? &text : nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      return GetLastError();
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    if (description) {
      *description = text;
      LocalFree(text);
    }
    return plain;
  }

  KXTestRegistry registry_{"kx-crypt"};
};

using Result = std::variant<std::string, DWORD>;

TEST_F(WinCrypt, RoundTripKeepsDataAndDescription) {
  for (std::string secret : {std::string("s3cr\xC3\xA9t"), std::string(), std::string(1000, 'x')}) {
    auto blob = protect(secret, nullptr, L"Kennw\u00f6rter");
    // Searching for an empty text succeeds at the very start of the blob, so the comparison is
    // false for the empty secret and must be true for the others; comparing with !secret.empty()
    // covers both.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()) == blob.end(), !secret.empty())
        << "the plain text must not appear in the blob";
    std::wstring description;
    EXPECT_EQ(unprotect(blob, nullptr, &description), Result(secret));
    EXPECT_EQ(description, L"Kennw\u00f6rter");
  }
  // A fresh nonce each time: the same data never gives the same blob.
  EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(WinCrypt, KeyFileIsPrivateAndCreatedOnce) {
  ASSERT_FALSE(fs::exists(registry_.dir()));
  auto blob = protect("pw");
  struct stat info {};
  ASSERT_EQ(stat(keyFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_uid, geteuid());
  std::ifstream file(keyFile(), std::ios::binary);
  std::vector<char> key((std::istreambuf_iterator<char>(file)), {});
  // A second use must keep the key; a rewritten one would differ in its bytes and make the first
  // blob useless.
  protect("again");
  std::ifstream reread(keyFile(), std::ios::binary);
  EXPECT_EQ(std::vector<char>((std::istreambuf_iterator<char>(reread)), {}), key);
  EXPECT_EQ(unprotect(blob), Result("pw"));
  // No temporary key files are left beside it.
  int entries = 0;
  // Each name containing "protect" adds 1, so protect.key alone gives 1 and other files in the
  // directory do not count.
  for (auto& entry : fs::directory_iterator(registry_.dir())) entries += entry.path().filename().string().find("protect") != std::string::npos;
  EXPECT_EQ(entries, 1);
}

TEST_F(WinCrypt, ChangedOrTruncatedBlobIsRefused) {
  auto blob = protect("correct horse");
  // One bit is flipped in a fresh copy each time, so a byte that the check did not cover would
  // show up by its index.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto changed = blob;
    changed[i] ^= 0x01;
    ASSERT_EQ(unprotect(changed), Result(DWORD{ERROR_INVALID_DATA})) << "byte " << i;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, blob.size() - 1}) {
    EXPECT_EQ(unprotect(std::vector<BYTE>(blob.begin(), blob.begin() + size)), Result(DWORD{ERROR_INVALID_DATA}))
        << size;
  }
  // A stored plain-text password made of hex digits is not mistaken for a blob.
  std::string hex = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(unprotect(std::vector<BYTE>(hex.begin(), hex.end())), Result(DWORD{ERROR_INVALID_DATA}));
}

// Entropy must match exactly: the wrong one differs only in the case of its last letter, and both
// leaving it out and adding it to a blob made without it fail.
TEST_F(WinCrypt, EntropyIsBoundIn) {
  std::string salt = "entropy";
  DATA_BLOB entropy{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
  std::string other = "entropY";
  DATA_BLOB wrong{static_cast<DWORD>(other.size()), reinterpret_cast<BYTE*>(other.data())};
  auto blob = protect("pw", &entropy);
  EXPECT_EQ(unprotect(blob, &entropy), Result("pw"));
  EXPECT_EQ(unprotect(blob, &wrong), Result(DWORD{ERROR_INVALID_DATA}));
  EXPECT_EQ(unprotect(blob), Result(DWORD{ERROR_INVALID_DATA}));
  EXPECT_EQ(unprotect(protect("pw"), &entropy), Result(DWORD{ERROR_INVALID_DATA}));
}

TEST_F(WinCrypt, BlobOfAnotherUserKeyIsRefused) {
  auto blob = protect("pw");
  useDirectory(registry_.root() / "other-user");
  // No key yet: nothing can be ours, and unprotecting creates no key.
  EXPECT_EQ(unprotect(blob), Result(DWORD{ERROR_INVALID_DATA}));
  EXPECT_FALSE(fs::exists(keyFile()));
  // Now a key exists here, but a different one, so the refusal comes from the key itself and no
  // longer from its absence.
  protect("theirs");
  EXPECT_EQ(unprotect(blob), Result(DWORD{ERROR_INVALID_DATA}));
}

TEST_F(WinCrypt, KeyFileReadableByOthersIsRefusedAndKept) {
  auto blob = protect("pw");
  ASSERT_EQ(chmod(keyFile().c_str(), 0640), 0);
  std::string text = "x";
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(text.data())};
  DATA_BLOB out{};
  SetLastError(0);
  // Called directly because protect() expects success. The last error was cleared first, so the
  // code read next comes from this call.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(unprotect(blob), Result(DWORD{ERROR_ACCESS_DENIED}));
  // Once the user repairs the mode, the old blobs open again: the key was not replaced.
  ASSERT_EQ(chmod(keyFile().c_str(), 0600), 0);
  EXPECT_EQ(unprotect(blob), Result("pw"));

  // A key file that is a link to another file is not followed.
  fs::rename(keyFile(), registry_.dir() / "elsewhere.key");
  fs::create_symlink(registry_.dir() / "elsewhere.key", keyFile());
  EXPECT_EQ(unprotect(blob), Result(DWORD{ERROR_ACCESS_DENIED}));
}

TEST_F(WinCrypt, ConcurrentFirstUseSharesOneKey) {
  std::vector<std::vector<BYTE>> blobs(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector already sized to 8, so no lock is needed.
  // If two threads had kept different keys, some blobs would not open below.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { blobs[t] = protect("pw" + std::to_string(t)); });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(unprotect(blobs[t]), Result("pw" + std::to_string(t)));
}

TEST_F(WinCrypt, BadArgumentsAndUnsupportedFlags) {
  std::string text = "x";
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(text.data())};
  // Four bytes at a null pointer are refused, unlike the empty secret in the round trip, whose
  // size is 0.
  DATA_BLOB nullData{4, nullptr};
  DATA_BLOB out{};
  struct Case {
    DATA_BLOB* in;
    DATA_BLOB* out;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {nullptr, &out, 0, ERROR_INVALID_PARAMETER},
      {&in, nullptr, 0, ERROR_INVALID_PARAMETER},
      {&nullData, &out, 0, ERROR_INVALID_PARAMETER},
      {&in, &out, CRYPTPROTECT_LOCAL_MACHINE, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CryptProtectData(c.in, nullptr, nullptr, nullptr, nullptr, c.flags, c.out));
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_FALSE(CryptUnprotectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
