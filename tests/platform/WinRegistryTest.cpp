// The registry as a Windows program sees it, kept in .reg files: value round
// trips, buffer sizes, case-blind names, the HKEY_CLASSES_ROOT view,
// enumeration, deletes, and several writers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/KXTestRegistry.h"
#include "platform/win/registry.h"
#include "platform/win/utf.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kAppKey[] = L"Software\\Varnelo\\OPC Kestrix Demo Client";

// Every test works in a registry directory of its own.
class WinRegistry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(registry_.root().empty()); }
  // The raw bytes of a hive file, opened as binary so that line ends appear as stored. A file that
  // does not exist gives an empty string.
  std::string hiveText(const char* name = "HKEY_CURRENT_USER.reg") const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole file behind the registry's back, as another program would. The directory is
  // made first because it does not exist before the first write, and the temporary stream closes
  // the file before the function returns.
  void writeHive(const std::string& text, const char* name = "HKEY_CURRENT_USER.reg") const {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Must be declared before dir_: members are initialized in this order, and dir_ is set by a call
  // on registry_.
  KXTestRegistry registry_;
  const fs::path& dir_ = registry_.dir();
};

// Closes a key at the end of a scope.
struct Key {
  // Null means nothing to close. Pass a Key by reference, since a copy would close the same handle
  // a second time.
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

LSTATUS create(HKEY parent, const std::wstring& path, Key& key, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key.h,
                         disposition);
}

// The size is in bytes and counts the terminator that c_str() provides: "abc" is sent as 4 *
// sizeof(wchar_t). Passed as REG_MULTI_SZ, the text ends in this one terminator and not in the two
// that close a list.
LSTATUS setText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS setDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The value's type and bytes, or the error.
struct Read {
  LSTATUS status;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Asks twice: with a null buffer for the type and size, then for the bytes. size goes in as the
// room there is and comes out as the bytes used, so data is cut to it at the end. A null name
// means the default value. If the size query fails, data stays empty.
Read query(HKEY key, const wchar_t* name) {
  Read r;
  DWORD size = 0;
  r.status = RegQueryValueExW(key, name, nullptr, &r.type, nullptr, &size);
  if (r.status != ERROR_SUCCESS) return r;
  r.data.resize(size);
  r.status = RegQueryValueExW(key, name, nullptr, &r.type, r.data.data(), &size);
  r.data.resize(size);
  return r;
}

// Keeps the terminators, so expected texts are written with + L'\0'. The division drops a leftover
// part of a character.
std::wstring asText(const std::vector<BYTE>& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  return text;
}

// The reverse of asText. It adds no terminator; a caller that wants one puts it in the text.
std::vector<BYTE> wideBytes(const std::wstring& text) {
  std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

std::vector<std::wstring> subkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  // The index runs until ERROR_NO_MORE_ITEMS. Another error ends the loop as well, or a bad handle
  // would keep it going round for ever.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Set on each pass because the call replaces it by the length of the name. 256 is the longest
    // key name, 255 characters, plus its terminator.
    DWORD length = 256;
    LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// False for every error, not just for a missing key; tests that care which error it was call
// RegOpenKeyExW themselves.
bool keyExists(HKEY parent, const std::wstring& path) {
  Key key;
  return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key.h) == ERROR_SUCCESS;
}

// ---- values -----------------------------------------------------------------

struct ValueCase {
  // One value in two forms: the bytes that go through the API, with characters as wide as wchar_t,
  // and the line of the .reg file, where a letter in hex takes two bytes whatever that width is.
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;  // as handed to and from the W functions
  const char* line;        // the line Windows' own export would hold
};

std::vector<ValueCase> valueCases() {
  // Lowest byte first, as in memory: 0A 00 00 00 is 10, which the file writes as a number,
  // dword:0000000a. The qword stays a list of bytes in memory order.
  const BYTE dword[] = {0x0A, 0, 0, 0};
  const BYTE qword[] = {8, 7, 6, 5, 4, 3, 2, 1};
  // Quoted text escapes backslashes and quotes, so C:\"x" becomes C:\\\"x\". REG_DWORD has its own
  // form, REG_BINARY is bare hex, and the rest are hex(n) with the type number n: 2 for
  // REG_EXPAND_SZ, 7 for REG_MULTI_SZ, b for REG_QWORD. The list gives its length, 5, since its
  // text holds zeros that would end it early. The value without a name is written as @.
  return {
      {L"Text", REG_SZ, wideBytes(std::wstring(L"C:\\\"x\"") + L'\0'), "\"Text\"=\"C:\\\\\\\"x\\\"\""},
      {L"Expand", REG_EXPAND_SZ, wideBytes(std::wstring(L"%A%") + L'\0'),
       "\"Expand\"=hex(2):25,00,41,00,25,00,00,00"},
      {L"Multi", REG_MULTI_SZ, wideBytes(std::wstring(L"a\0b\0\0", 5)), "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {L"Count", REG_DWORD, {dword, dword + 4}, "\"Count\"=dword:0000000a"},
      {L"Big", REG_QWORD, {qword, qword + 8}, "\"Big\"=hex(b):08,07,06,05,04,03,02,01"},
      {L"Blob", REG_BINARY, {0xDE, 0xAD}, "\"Blob\"=hex:de,ad"},
      {L"Nothing", REG_NONE, {}, "\"Nothing\"=hex(0):"},
      {L"", REG_SZ, wideBytes(std::wstring(L"default") + L'\0'), "@=\"default\""},
  };
}

TEST_F(WinRegistry, ValuesRoundTripThroughTheFileInWindowsExportForm) {
  {
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, kAppKey, key), ERROR_SUCCESS);
    for (const auto& c : valueCases())
      ASSERT_EQ(RegSetValueExW(key.h, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                ERROR_SUCCESS);
  }
  const std::string text = hiveText();
  // rfind with position 0 can match only at the start, so this checks how the file begins: no byte
  // order mark, and a bare line feed after the header.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[HKEY_CURRENT_USER\\Software\\Varnelo\\OPC Kestrix Demo Client]\n"), std::string::npos);
  // The line feeds on both sides make it a whole line, so that a value with more after it does not
  // pass.
  for (const auto& c : valueCases()) EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;

  // A fresh start reads the file, not what this process remembers.
  kxwin::resetRegistryForTests();
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &key.h), ERROR_SUCCESS);
  for (const auto& c : valueCases()) {
    Read r = query(key.h, c.name);
    ASSERT_EQ(r.status, ERROR_SUCCESS) << c.line;
    EXPECT_EQ(r.type, c.type) << c.line;
    EXPECT_EQ(r.data, c.data) << c.line;
  }
}

TEST_F(WinRegistry, TextBeyondTheBasicPlaneRoundTrips) {
  // U+1D11E lies above 0xFFFF: UTF-16 needs two units for it and UTF-8 four bytes. The file holds
  // quoted text as UTF-8, which the search for toUtf8(text) shows.
  const std::wstring text = L"Gr\u00FC\u00DFe \u20AC \U0001D11E";
  {
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key.h, L"Greeting", text), ERROR_SUCCESS);
    ASSERT_EQ(setText(key.h, L"Multi", text, REG_MULTI_SZ), ERROR_SUCCESS);
  }
  EXPECT_NE(hiveText().find("\"Greeting\"=\"" + kxwin::toUtf8(text) + "\""), std::string::npos);
  kxwin::resetRegistryForTests();
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix", 0, KEY_READ, &key.h), ERROR_SUCCESS);
  EXPECT_EQ(asText(query(key.h, L"Greeting").data), text + L'\0');
  // A list handed in with one terminator comes back ending in two.
  EXPECT_EQ(asText(query(key.h, L"Multi").data), text + L'\0' + L'\0');
}

TEST_F(WinRegistry, ReadsAFileAsWindowsWritesIt) {
  // Has forms that the registry's own files in these tests do not: a byte order mark, CR LF line
  // ends, a comment and capital hex digits. Hex data goes on after a backslash at the end of a
  // line, and the indent of the next line is not part of it.
  writeHive(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; exported\r\n"
      "[HKEY_CURRENT_USER\\Software\\Kestrix]\r\n"
      "@=\"Default \\\"quoted\\\"\"\r\n"
      "\"Path\"=\"C:\\\\Program Files\\\\KX\"\r\n"
      "\"Mask\"=dword:FFFF000F\r\n"
      "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      "  16,17,18,19\r\n"
      "\"Expand\"=hex(2):25,00,41,00,25,\\\r\n"
      "  00,00,00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Kestrix\\Empty]\r\n");
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix", 0, KEY_READ, &key.h), ERROR_SUCCESS);
  EXPECT_EQ(asText(query(key.h, nullptr).data), std::wstring(L"Default \"quoted\"") + L'\0');
  EXPECT_EQ(asText(query(key.h, L"Path").data), std::wstring(L"C:\\Program Files\\KX") + L'\0');
  Read mask = query(key.h, L"Mask");
  EXPECT_EQ(mask.type, REG_DWORD);
  EXPECT_EQ(mask.data, (std::vector<BYTE>{0x0F, 0x00, 0xFF, 0xFF}));
  Read blob = query(key.h, L"Long");
  EXPECT_EQ(blob.type, REG_BINARY);
  // 22 bytes, 00 to 15, stand before the backslash and 4 after it. Byte 25 is then 0x19, which is
  // 25.
  ASSERT_EQ(blob.data.size(), 26u);
  EXPECT_EQ(blob.data[25], 0x19);
  EXPECT_EQ(asText(query(key.h, L"Expand").data), std::wstring(L"%A%") + L'\0');
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, L"Software\\Kestrix\\Empty"));
}

TEST_F(WinRegistry, LongHexDataIsContinuedOnFurtherLines) {
  std::vector<BYTE> data(300);
  // The cast wraps at 256, so byte 256 is 0 again. At two digits and a comma each, 300 bytes take
  // about 900 characters and cannot fit on one line of 80.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  {
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.h, L"Blob", 0, REG_BINARY, data.data(), 300), ERROR_SUCCESS);
  }
  std::istringstream lines(hiveText());
  std::string line;
  int continued = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    if (!line.empty() && line.back() == '\\') ++continued;
  }
  EXPECT_GT(continued, 0);
  kxwin::resetRegistryForTests();
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix", 0, KEY_READ, &key.h), ERROR_SUCCESS);
  EXPECT_EQ(query(key.h, L"Blob").data, data);
}

TEST_F(WinRegistry, AFileThatIsNoHiveIsRefusedAndLeftAsItIs) {
  const std::string garbage = "this is not a registry file\n";
  writeHive(garbage);
  Key key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key.h), static_cast<LSTATUS>(ERROR_BADDB));
  // Creating must fail too: a write would replace a file that could not be read with one holding
  // just the new key.
  EXPECT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), static_cast<LSTATUS>(ERROR_BADDB));
  EXPECT_EQ(hiveText(), garbage);
  // The other hive is unaffected.
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, L"Software\\Kestrix", key), ERROR_SUCCESS);
}

// ---- sizes --------------------------------------------------------------------

TEST_F(WinRegistry, BufferSizesFollowWindowsRules) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.h, L"TraceFile", L"abc"), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key.h, L"TraceError", 0xFFFF000F), ERROR_SUCCESS);

  // No buffer: a size query that succeeds.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceFile", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4 * sizeof(wchar_t));

  // Too short: ERROR_MORE_DATA and the size needed.
  wchar_t text[8];
  // One character short of the four that abc needs with its terminator. size goes in as the room
  // and comes out as the need.
  size = 3 * sizeof(wchar_t);
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceFile", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4 * sizeof(wchar_t));

  // sizeof(buffer) is always right.
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceFile", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 4 * sizeof(wchar_t));
  EXPECT_STREQ(text, L"abc");

  BYTE small[2];
  // Two bytes for a DWORD of four: size and type are delivered even though the call fails.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceError", nullptr, &type, small, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);

  // A data buffer without its size is refused; neither asks for existence.
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceFile", nullptr, nullptr, small, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueExW(key.h, L"TraceFile", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key.h, L"Missing", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinRegistry, TextStoredWithoutItsTerminatorComesBackTerminated) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
  // The X lies behind the 3 characters that are passed. It would show up if more was stored than
  // the size says.
  const wchar_t raw[] = {L'a', L'b', L'c', L'X'};
  ASSERT_EQ(RegSetValueExW(key.h, L"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), 3 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExW(key.h, L"Raw", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4 * sizeof(wchar_t));  // room for the terminator it lacks
  wchar_t text[4];
  // Filled with # so that the zero at the end must come from the call and not from what the array
  // held before.
  std::wmemset(text, L'#', 4);
  ASSERT_EQ(RegQueryValueExW(key.h, L"Raw", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  // The terminator is added on reading. In the file, quoted text stands for text with a
  // terminator, so this value has to be written as hex(1) to stay as it was given.
  EXPECT_EQ(std::wstring(text, 4), std::wstring(L"abc") + L'\0');
  // It is kept as written: no terminator in the file either.
  EXPECT_NE(hiveText().find("\"Raw\"=hex(1):61,00,62,00,63,00\n"), std::string::npos) << hiveText();
}

// ---- names and paths ---------------------------------------------------------

TEST_F(WinRegistry, NamesCompareWithoutCaseAndKeepTheirCase) {
  {
    Key key;
    DWORD disposition = 0;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\MixedCase\\\u00C4rger", key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(setText(key.h, L"TraceFile", L"one"), ERROR_SUCCESS);
    ASSERT_EQ(setText(key.h, L"TRACEFILE", L"two"), ERROR_SUCCESS);  // the same value
  }
  Key again;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"SOFTWARE\\kestrix\\mixedcase\\\u00E4RGER", again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The second write replaced the data, while the enumeration below still gives the first
  // spelling, TraceFile, at index 0 and nothing at index 1.
  EXPECT_EQ(asText(query(again.h, L"tracefile").data), std::wstring(L"two") + L'\0');

  wchar_t name[64];
  DWORD length = 64;
  ASSERT_EQ(RegEnumValueW(again.h, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"TraceFile");
  EXPECT_EQ(RegEnumValueW(again.h, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));

  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\KESTRIX", 0, KEY_READ, &parent.h), ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(parent.h), std::vector<std::wstring>{L"MixedCase"});
}

TEST_F(WinRegistry, SubkeyPathsAreCheckedAsWindowsChecksThem) {
  Key made;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", made), ERROR_SUCCESS);
  // What each path gives when opened and then when created. A leading or doubled backslash is a
  // bad path, one trailing backslash is allowed. The length limit is for a single name: 255
  // characters are not found at first and can be created, 256 are refused either way.
  struct Case {
    std::wstring path;
    LSTATUS open;
    LSTATUS create;
  } cases[] = {
      {L"\\Software\\Kestrix", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {L"Software\\Kestrix\\", ERROR_SUCCESS, ERROR_SUCCESS},
      {L"Software\\\\Kestrix", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {L"Software\\" + std::wstring(255, L'k'), ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {L"Software\\" + std::wstring(256, L'k'), ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Open comes first: after the create, the 255-character key would exist and no longer give
    // ERROR_FILE_NOT_FOUND.
    Key opened, created;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, KEY_READ, &opened.h), c.open)
        << kxwin::toUtf8(c.path);
    EXPECT_EQ(c.open == ERROR_SUCCESS, opened.h != nullptr);
    EXPECT_EQ(create(HKEY_CURRENT_USER, c.path, created), c.create) << kxwin::toUtf8(c.path);
  }
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
  EXPECT_EQ(setText(key.h, std::wstring(16383, L'v').c_str(), L"x"), ERROR_SUCCESS);
  EXPECT_EQ(setText(key.h, std::wstring(16384, L'v').c_str(), L"x"), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

// ---- the classes root --------------------------------------------------------

class WinRegistryClasses : public WinRegistry {
 protected:
  // Sets up the three cases of the merged view: .kxc is in both hives with different spellings,
  // the CLSID key is in the machine's only, AppID in the user's only. Both .kxc keys have a
  // default value, and Content Type is the machine's alone.
  void SetUp() override {
    WinRegistry::SetUp();
    Key machine, machineOnly, user;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.kxc", machine), ERROR_SUCCESS);
    ASSERT_EQ(setText(machine.h, nullptr, L"Machine.Type"), ERROR_SUCCESS);
    ASSERT_EQ(setText(machine.h, L"Content Type", L"application/x-kxc"), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", machineOnly),
              ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Classes\\.KXC", user), ERROR_SUCCESS);
    ASSERT_EQ(setText(user.h, nullptr, L"User.Type"), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Classes\\AppID", user), ERROR_SUCCESS);
  }
};

TEST_F(WinRegistryClasses, TheUserHidesTheMachineAndBothAreListedOnce) {
  Key kxc;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".kxc", 0, KEY_READ, &kxc.h), ERROR_SUCCESS);
  // The merge works value by value: the default comes from the user's key, Content Type from the
  // machine's key behind it.
  EXPECT_EQ(asText(query(kxc.h, nullptr).data), std::wstring(L"User.Type") + L'\0');
  EXPECT_EQ(asText(query(kxc.h, L"content type").data), std::wstring(L"application/x-kxc") + L'\0');
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(kxc.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u);

  // Sorted without case, the user's spelling where both have the key.
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT), (std::vector<std::wstring>{L".KXC", L"AppID", L"CLSID"}));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-000000000001}"));
}

TEST_F(WinRegistryClasses, WritesLandInTheUsersClasses) {
  {
    Key command;
    DWORD disposition = 0;
    ASSERT_EQ(create(HKEY_CLASSES_ROOT, L"Varnelo.OPCKestrixDemo.Client\\shell\\open\\command", command, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(setText(command.h, nullptr, L"/opt/kx/kxclient -Load %1"), ERROR_SUCCESS);
  }
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\Varnelo.OPCKestrixDemo.Client\\shell\\open\\command"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Varnelo.OPCKestrixDemo.Client"));

  // A value written to a key of the machine only goes to the user too.
  {
    Key clsid;
    // The key is found in the machine's hive, but the handle stands for the merged key, so the
    // write below makes the same path under the user's Software\Classes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-000000000001}", 0, KEY_WRITE,
                            &clsid.h),
              ERROR_SUCCESS);
    ASSERT_EQ(setText(clsid.h, nullptr, L"Sim DA"), ERROR_SUCCESS);
  }
  Key user;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", 0,
                          KEY_READ, &user.h),
            ERROR_SUCCESS);
  EXPECT_EQ(asText(query(user.h, nullptr).data), std::wstring(L"Sim DA") + L'\0');
  EXPECT_EQ(hiveText("HKEY_LOCAL_MACHINE.reg").find("Sim DA"), std::string::npos);
}

TEST_F(WinRegistryClasses, DeletesRemoveTheKeyFromTheView) {
  // Unlike a write, a delete reaches both hives. If it took the user's key alone, the machine's
  // .kxc would show through in its place.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L".kxc"), ERROR_SUCCESS);
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L".kxc"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.kxc"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\.kxc"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L".kxc"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // CLSID has a subkey in the machine's hive.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-000000000001}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID"), ERROR_SUCCESS);
}

// ---- enumeration and information ---------------------------------------------

TEST_F(WinRegistry, EnumerationGivesNamesInCharactersAndEndsWithNoMoreItems) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", key), ERROR_SUCCESS);
  // Made out of order, so that the sorted list below cannot come from the order of creation.
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma"}) {
    Key sub;
    ASSERT_EQ(create(key.h, name, sub), ERROR_SUCCESS);
  }
  ASSERT_EQ(setText(key.h, L"Second", L"text"), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key.h, L"First", 1), ERROR_SUCCESS);

  EXPECT_EQ(subkeyNames(key.h), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  wchar_t name[8];
  DWORD length = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key.h, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // length goes in as the room including the terminator and comes out without it: 6, then 5.
  length = 6;
  EXPECT_EQ(RegEnumKeyExW(key.h, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(RegEnumKeyW(key.h, 3, name, 8), static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));

  // Values in the order they were made, with their data.
  DWORD type = 0;
  BYTE data[64];
  DWORD size = sizeof data;
  length = 8;
  ASSERT_EQ(RegEnumValueW(key.h, 0, name, &length, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"Second");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 5 * sizeof(wchar_t));
  size = 2;
  length = 8;
  EXPECT_EQ(RegEnumValueW(key.h, 1, name, &length, nullptr, &type, data, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);
  length = 5;  // "First" needs 6
  EXPECT_EQ(RegEnumValueW(key.h, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  length = 8;
  EXPECT_EQ(RegEnumValueW(key.h, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));

  // Lengths of names count characters without the terminator: 5 for Alpha or gamma, 6 for Second.
  // The largest value is in bytes with its terminator: "text" takes 5 * sizeof(wchar_t), more than
  // the 4 of the DWORD.
  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxValueName,
                             &maxValue, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(maxSubkey, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxValueName, 6u);
  EXPECT_EQ(maxValue, 5 * sizeof(wchar_t));
}

// ---- deletes and handles ------------------------------------------------------

TEST_F(WinRegistry, DeleteKeyRefusesSubkeysAndDeleteTreeRemovesThem) {
  Key leaf;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\A\\B", leaf), ERROR_SUCCESS);
  ASSERT_EQ(setText(leaf.h, L"v", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Kestrix\\A"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Kestrix\\Missing"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteValueW(leaf.h, L"missing"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteValueW(leaf.h, L"V"), ERROR_SUCCESS);
  EXPECT_EQ(query(leaf.h, L"v").status, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kestrix\\A"), ERROR_SUCCESS);
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Kestrix\\A"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kestrix\\A"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // Without a subkey the key stays and loses its contents.
  Key kestrix;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix", kestrix), ERROR_SUCCESS);
  Key sub;
  ASSERT_EQ(create(kestrix.h, L"C", sub), ERROR_SUCCESS);
  ASSERT_EQ(setText(kestrix.h, L"v", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(kestrix.h, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, L"Software\\Kestrix"));
  EXPECT_TRUE(subkeyNames(kestrix.h).empty());
  EXPECT_EQ(query(kestrix.h, L"v").status, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

TEST_F(WinRegistry, AHandleToADeletedKeyGivesKeyDeleted) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\Doomed", key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Kestrix\\Doomed"), ERROR_SUCCESS);
  // The handle belongs to the key and not to its path, so it fails as deleted instead of making
  // the key again.
  EXPECT_EQ(setDword(key.h, L"x", 1), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  // A new key of the same name is another key.
  Key again;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\Doomed", again), ERROR_SUCCESS);
  // The path exists again, yet the old handle stays dead; otherwise it would read and write a key
  // it never opened.
  EXPECT_EQ(query(key.h, L"x").status, static_cast<LSTATUS>(ERROR_KEY_DELETED));
  Key sub;
  EXPECT_EQ(create(key.h, L"Sub", sub), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  // A handle to a deleted key can still be closed. Setting h to null then keeps ~Key from closing
  // it twice.
  EXPECT_EQ(RegCloseKey(key.h), ERROR_SUCCESS);
  key.h = nullptr;

  // Deleted by another writer of the file.
  ASSERT_EQ(setDword(again.h, L"x", 1), ERROR_SUCCESS);
  // The new file lacks Doomed. The next call through the API has to notice that the file changed,
  // although this process read and wrote it before.
  writeHive("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kestrix]\n");
  EXPECT_EQ(query(again.h, L"x").status, static_cast<LSTATUS>(ERROR_KEY_DELETED));
}

TEST_F(WinRegistry, HandlesAreCheckedAndRightsKept) {
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);  // predefined keys stay open
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12344))),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(nullptr), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Kestrix", &key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(setDword(key, L"x", 1), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  Key readOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix", 0, KEY_READ, &readOnly.h), ERROR_SUCCESS);
  // The rights asked for at open stay with the handle: KEY_READ refuses writes and new subkeys,
  // KEY_WRITE refuses reads.
  EXPECT_EQ(setDword(readOnly.h, L"x", 1), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  Key sub;
  EXPECT_EQ(create(readOnly.h, L"Sub", sub), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  Key writeOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix", 0, KEY_WRITE, &writeOnly.h), ERROR_SUCCESS);
  EXPECT_EQ(setDword(writeOnly.h, L"x", 1), ERROR_SUCCESS);
  EXPECT_EQ(query(writeOnly.h, L"x").status, static_cast<LSTATUS>(ERROR_ACCESS_DENIED));

  // Not null beforehand, so the check below shows that a failed open clears the handle.
  HKEY missing = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Nothing", 0, KEY_READ, &missing),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing, nullptr);
}

TEST_F(WinRegistry, DefaultValuesOfSubkeysAsText) {
  // The key does not exist yet, so the call makes it. The size passed as 0 does not shorten
  // anything: the text is stored up to its terminator.
  EXPECT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, L".kxc", REG_SZ, L"Varnelo.OPCKestrixDemo.Client", 0), ERROR_SUCCESS);
  wchar_t text[64];
  LONG size = sizeof text;
  EXPECT_EQ(RegQueryValueW(HKEY_CLASSES_ROOT, L".kxc", text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, L"Varnelo.OPCKestrixDemo.Client");
  EXPECT_EQ(size, static_cast<LONG>(30 * sizeof(wchar_t)));

  // A key without a default value reads as the empty text.
  Key bare;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\Bare", bare), ERROR_SUCCESS);
  size = sizeof text;
  EXPECT_EQ(RegQueryValueW(HKEY_CURRENT_USER, L"Software\\Kestrix\\Bare", text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, L"");
  EXPECT_EQ(size, static_cast<LONG>(sizeof(wchar_t)));
  size = sizeof text;
  EXPECT_EQ(RegQueryValueW(HKEY_CURRENT_USER, L"Software\\Kestrix\\None", text, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegSetValueW(HKEY_CURRENT_USER, L"Software\\Kestrix", REG_DWORD, L"x", 0),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

// ---- where the hives live ------------------------------------------------------

// Puts an environment variable back as it was.
struct EnvironmentKept {
  // The value is copied because the text getenv points to may change with the next setenv. The
  // name is kept as a pointer, so pass a literal or something that outlives this object.
  explicit EnvironmentKept(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) saved = v;
    wasSet = std::getenv(n) != nullptr;
  }
  ~EnvironmentKept() {
    // A variable that was unset is removed again; setting it to an empty text would be a different
    // state.
    if (wasSet) setenv(name, saved.c_str(), 1);
    else unsetenv(name);
  }
  const char* name;
  std::string saved;
  bool wasSet = false;
};

TEST_F(WinRegistry, TheDirectoryComesFromTheEnvironmentAndIsMadePrivate) {
  EXPECT_EQ(kxwin::registryDirectory(), dir_.string());
  EXPECT_FALSE(fs::exists(dir_));  // reading makes nothing
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software"));
  EXPECT_FALSE(fs::exists(dir_));
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"Software\\Varnelo\\VIDOdurUderur", key), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir_ / "HKEY_LOCAL_MACHINE.reg"));
  EXPECT_FALSE(fs::exists(dir_ / "HKEY_CURRENT_USER.reg"));

  // Declared before the changes below, so that they see the old values; their destructors put them
  // back at the end of the test.
  EnvironmentKept home("HOME"), config("XDG_CONFIG_HOME");
  unsetenv("KX_REGISTRY_DIR");
  // With KX_REGISTRY_DIR unset, XDG_CONFIG_HOME gives the parent directory; with that unset too,
  // it is .config under HOME.
  setenv("XDG_CONFIG_HOME", "/tmp/kx-xdg", 1);
  kxwin::resetRegistryForTests();
  EXPECT_EQ(kxwin::registryDirectory(), "/tmp/kx-xdg/kestrix");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/kx-home", 1);
  kxwin::resetRegistryForTests();
  EXPECT_EQ(kxwin::registryDirectory(), "/tmp/kx-home/.config/kestrix");
}

// ---- several writers ---------------------------------------------------------------

constexpr int kKeysPerWriter = 200;

// Reports failure as a result and not with a gtest check, because it also runs in a forked child,
// whose checks the parent would not see. A pass makes two changes, the key and its value, so other
// writers can get between them.
bool writeKeys(const std::wstring& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    Key key;
    if (create(HKEY_CURRENT_USER, L"Software\\Kestrix\\Load\\" + prefix + std::to_wstring(i), key) != ERROR_SUCCESS)
      return false;
    if (setDword(key.h, L"Index", static_cast<DWORD>(i)) != ERROR_SUCCESS) return false;
  }
  return true;
}

// Checks the count as well as every key: two prefixes with 200 keys give 400. The ASSERTs leave
// this function but not the test that called it.
void expectAllKeys(const std::vector<std::wstring>& prefixes, int count) {
  Key load;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrix\\Load", 0, KEY_READ, &load.h), ERROR_SUCCESS);
  const auto names = subkeyNames(load.h);
  std::set<std::wstring> present(names.begin(), names.end());
  EXPECT_EQ(present.size(), prefixes.size() * count);
  for (const auto& prefix : prefixes)
    for (int i = 0; i < count; ++i) {
      Key key;
      ASSERT_EQ(RegOpenKeyExW(load.h, (prefix + std::to_wstring(i)).c_str(), 0, KEY_READ, &key.h), ERROR_SUCCESS)
          << kxwin::toUtf8(prefix) << i;
      Read r = query(key.h, L"Index");
      ASSERT_EQ(r.data.size(), 4u);
      EXPECT_EQ(r.data[0] | (r.data[1] << 8), i);
    }
}

TEST_F(WinRegistry, TwoProcessesWritingAtOnceLoseNothing) {
  // This process has read the hive before, so it must notice the others'
  // versions of the file.
  {
    Key before;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kestrix\\Before", before), ERROR_SUCCESS);
  }
  // The pipe is a starting gate: nothing is ever written to it, and closing the last write end
  // lets the children go.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (const wchar_t* prefix : {L"first", L"second"}) {
    pid_t pid = fork();
    if (pid < 0) break;  // the children made so far are released below
    if (pid == 0) {
      // The child has its own copy of the write end. While that is open, its read would never
      // reach the end of the file.
      close(go[1]);
      // Both start when the parent closes the pipe.
      char c;
      // read returns 0 once every write end is closed, which ends the loop; it is repeated only
      // when a signal interrupts it.
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      // _exit ends the child without going back into gtest or running inherited exit handlers; the
      // code carries the result.
      _exit(writeKeys(prefix, kKeysPerWriter) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  // The parent must close its write end before waitpid, or the children would never start and it
  // would wait for ever.
  close(go[1]);
  EXPECT_EQ(children.size(), 2u);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, L"Software\\Kestrix\\Before"));
  expectAllKeys({L"first", L"second"}, kKeysPerWriter);
}

TEST_F(WinRegistry, ThreadsWritingAtOnceLoseNothing) {
  std::vector<std::thread> threads;
  std::vector<std::wstring> prefixes{L"t0-", L"t1-", L"t2-", L"t3-"};
  std::atomic<int> failures{0};
  // Each thread has keys of its own but shares one hive with the others, so a writer that put back
  // an older state would lose their keys: 4 * 50 must be there at the end.
  for (const auto& prefix : prefixes)
    threads.emplace_back([&failures, prefix] {
      if (!writeKeys(prefix, 50)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  expectAllKeys(prefixes, 50);
}

}  // namespace
