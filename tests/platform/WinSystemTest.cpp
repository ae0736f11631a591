// Debugger output, modules, names, version, locale ids and system message
// texts, as Windows documents them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/win.h"
#include "platform/win/utf.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
class Environment {
 public:
  ~Environment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // No stored value means the variable did not exist before, so it is removed. Setting it to
        // an empty string would leave it defined.
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the change below, because the pointer from
    // getenv may become invalid once setenv or unsetenv runs. A variable that is absent is stored
    // as nullopt, which differs from one holding an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    // A null value asks for the variable to be absent, so a test can rule out whatever the calling
    // shell exported.
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::wstring widen(const std::string& text) { return kxwin::fromUtf8(text); }

// Three calls must give two lines: the null pointer is dropped without reaching the sink, and the
// narrow text arrives as wide text.
TEST(WinSystem, DebugOutputGoesToTheSink) {
  std::vector<std::wstring> lines;
  // The sink holds a reference to the local vector, so it has to be removed before this function
  // returns. It is cleared ahead of the ASSERT below, which returns early on failure.
  kxwin::setDebugOutputSink([&](const std::wstring& text) { lines.push_back(text); });
  OutputDebugStringW(L"E OPC line \u00E4\r\n");
  // The bytes C3 BC are the UTF-8 form of U+00FC, so the narrow call must decode its input as
  // UTF-8 to pass.
  OutputDebugStringA("narrow \xC3\xBC");
  OutputDebugStringW(nullptr);
  kxwin::setDebugOutputSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"E OPC line \u00E4\r\n");
  EXPECT_EQ(lines[1], L"narrow \u00FC");
}

// The variable changes between two calls in the same process, so a setting cached at the first
// call would fail the second half. The wide text must come out on stderr as UTF-8, here C3 A4 for
// U+00E4.
TEST(WinSystem, DebugOutputReachesStderrOnlyWhenAskedFor) {
  Environment env;
  env.set("KX_DEBUG_OUTPUT", nullptr);
  testing::internal::CaptureStderr();
  OutputDebugStringW(L"silent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  env.set("KX_DEBUG_OUTPUT", "1");
  testing::internal::CaptureStderr();
  OutputDebugStringW(L"heard \u00E4\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "heard \xC3\xA4\n");
}

// Supplies the expected path independently of the functions under test, by reading the link that
// Linux keeps for the running executable. An empty result stands for a failed read.
std::wstring programPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminator, so the string is built from the returned length. The check on n
  // also keeps a return of -1 from being cast to a huge size.
  return n > 0 ? widen(std::string(buffer, static_cast<size_t>(n))) : std::wstring();
}

TEST(WinSystem, ModuleFileNameOfTheProgram) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  // The returned count leaves out the terminator, so it serves directly as the string length, and
  // the terminator sits at path[n].
  EXPECT_EQ(std::wstring(path, n), programPath());
  EXPECT_EQ(path[n], L'\0');
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  // The explicit handle of the program and a null handle must name the same file, so the length
  // from the first call is expected again.
  EXPECT_EQ(GetModuleFileNameW(self, path, MAX_PATH * 4), n);
}

TEST(WinSystem, ModuleFileNameTruncates) {
  std::wstring full = programPath();
  // The path has to be longer than the five characters that fit beside the terminator, otherwise
  // nothing would be cut off.
  ASSERT_GT(full.size(), 5u);
  wchar_t path[6];
  SetLastError(0);
  // The truncated name fills the buffer, terminator included.
  EXPECT_EQ(GetModuleFileNameW(nullptr, path, 6), 6u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Building the string without a length relies on the terminator in the sixth element: five
  // characters of the path plus the zero fill the buffer.
  EXPECT_EQ(std::wstring(path), full.substr(0, 5));
}

// A module handle here is the very pointer that dlopen returns: it is cast to HMODULE for the path
// lookup, and GetModuleHandleW must give the same pointer back for the bare file name.
TEST(WinSystem, ModuleFileNameOfALoadedLibrary) {
  void* library = dlopen("libm.so.6", RTLD_NOW);
  ASSERT_NE(library, nullptr);
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(library), path, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  std::wstring name(path, n);
  // Just the last nine characters, the length of "libm.so.6", are compared, because the directory
  // differs between systems.
  EXPECT_EQ(name.substr(name.size() - 9), L"libm.so.6");
  // This lookup has to come before dlclose, while the test still holds its reference to the
  // library.
  EXPECT_EQ(GetModuleHandleW(L"libm.so.6"), static_cast<HMODULE>(library));
  dlclose(library);

  // The address of a local integer is a valid pointer that belongs to no loaded module. The call
  // must report this through its return value and the last error.
  int notAModule = 0;
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(L"no-such-library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The size goes in as the buffer's capacity and comes out as a count with the terminator, on
// success and on failure alike. For a four-letter name, success gives 5, and a capacity of 4 fails
// and is raised to 5.
TEST(WinSystem, UserNameSizesCountTheTerminator) {
  // The effective user id is looked up, which can differ from the real one. Accounts without an
  // entry, as in some containers, skip the test since there is no name to compare with.
  passwd* entry = getpwuid(geteuid());
  if (!entry) GTEST_SKIP() << "account without passwd entry";
  std::wstring expected = widen(entry->pw_name);
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::wstring(name), expected);
  EXPECT_EQ(size, expected.size() + 1);
  DWORD small = static_cast<DWORD>(expected.size());  // no room for the terminator
  SetLastError(0);
  EXPECT_FALSE(GetUserNameW(name, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, expected.size() + 1);
}

TEST(WinSystem, ComputerNameIsTheHostNamesFirstLabel) {
  char host[256] = {};
  // One byte is held back from gethostname, so the zero-filled array stays terminated even if the
  // name fills the rest.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string label(host);
  // A host name "node.example" gives "node". Without a dot, find returns npos and substr keeps the
  // whole name.
  label = label.substr(0, label.find('.'));
  std::wstring expected = widen(label);
  wchar_t name[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::wstring(name), expected);
  EXPECT_EQ(size, expected.size());  // without the terminator, unlike GetUserNameW
  // A capacity of one has room for the terminator alone, so any non-empty name fails. The required
  // size that comes back includes the terminator, unlike the count on success, and the error code
  // differs from the one GetUserNameW sets.
  DWORD small = 1;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(name, &small));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, expected.size() + 1);
}

TEST(WinSystem, VersionIsXpOrLaterUnlessOverridden) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  // Version 5.1 is the lower bound. The minor number matters just for major version 5, so 6.0
  // passes although its minor number is below 1.
  EXPECT_TRUE(info.dwMajorVersion > 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion >= 1));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);

  OSVERSIONINFOEXW ex{};
  // The size field tells the callee which of the two structures it was given. The extended one
  // starts with the same fields as the plain one, which is why the pointer cast below works.
  ex.dwOSVersionInfoSize = sizeof ex;
  // The override supplies major and minor alone, yet build 2195 is expected with it, so the build
  // number has to follow from the version. The override is removed before the checks so that it
  // does not reach later tests.
  kxwin::setVersionOverride(5, 0);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  kxwin::clearVersionOverride();
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwBuildNumber, 2195u);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

  // One byte less than the plain structure matches neither accepted size, so the call must refuse
  // it.
  info.dwOSVersionInfoSize = sizeof info - 1;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The first non-empty value of LC_ALL, LC_MESSAGES and LANG decides. German gives 1031 whatever
// the country or encoding suffix, so de_AT matches de_DE, and the other inputs listed, including
// Swedish and no setting at all, give 1033.
TEST(WinSystem, LocaleIdsFollowTheEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    LCID expected;
  } const cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 1031},
      {nullptr, nullptr, "de", 1031},
      {nullptr, nullptr, "de_AT", 1031},
      {nullptr, nullptr, "en_US.UTF-8", 1033},
      {nullptr, nullptr, "sv_SE.UTF-8", 1033},
      {nullptr, nullptr, "C", 1033},
      {nullptr, nullptr, nullptr, 1033},
      {"de_DE.UTF-8", nullptr, "en_US.UTF-8", 1031},   // LC_ALL first
      {"en_US.UTF-8", "de_DE", "de_DE", 1033},
      {"", "de_DE.UTF-8", "en_US", 1031},              // an empty value counts as unset
      {nullptr, "en_GB", "de_DE", 1033},
  };
  for (const Case& c : cases) {
    // Null entries are printed as "-", since streaming a null character pointer is not a usable
    // way to show an unset variable.
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "-") << "/" << (c.lcMessages ? c.lcMessages : "-")
                                    << "/" << (c.lang ? c.lang : "-"));
    // A new object for each case puts the variables back at the end of the iteration, so no case
    // sees the settings of the one before.
    Environment env;
    env.set("LC_ALL", c.lcAll);
    env.set("LC_MESSAGES", c.lcMessages);
    env.set("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultLCID(), c.expected);
    EXPECT_EQ(GetSystemDefaultLCID(), c.expected);
    EXPECT_EQ(GetThreadLocale(), c.expected);
    // A language id is the low 16 bits of the locale id. With the default sort order the upper
    // bits are zero, so both have the same number.
    EXPECT_EQ(GetUserDefaultLangID(), LANGIDFROMLCID(c.expected));
    EXPECT_EQ(GetUserDefaultUILanguage(), LANGIDFROMLCID(c.expected));
  }
}

// A language id holds the sublanguage above bit 10 and the primary language in the low ten bits.
// Swedish is (1 << 10) + 29 = 1053, German (1 << 10) + 7 = 1031, and 0x809 >> 10 gives sublanguage
// 2.
TEST(WinSystem, LanguageIdValuesAreWindowsOnes) {
  EXPECT_EQ(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), 0x400);
  EXPECT_EQ(LOCALE_USER_DEFAULT, 1024u);
  EXPECT_EQ(LOCALE_SYSTEM_DEFAULT, 2048u);
  EXPECT_EQ(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT), 1031u);
  EXPECT_EQ(MAKELANGID(LANG_SWEDISH, SUBLANG_SWEDISH), 1053);
  EXPECT_EQ(PRIMARYLANGID(1031), LANG_GERMAN);
  EXPECT_EQ(SUBLANGID(0x809), 2);
}

std::wstring systemText(DWORD code, DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS) {
  wchar_t buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 512, nullptr);
  return n ? std::wstring(buffer, n) : L"<none>";
}

// Codes come both as plain Win32 errors and as HRESULTs. An HRESULT made from a Win32 error must
// give that error's text, as with ERROR_PATH_NOT_FOUND. The trailing line break is part of each
// text.
TEST(WinSystem, SystemMessageTexts) {
  struct Case {
    DWORD code;
    const wchar_t* text;
  } const cases[] = {
      {static_cast<DWORD>(E_FAIL), L"Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), L"No such interface supported\r\n"},
      {static_cast<DWORD>(E_INVALIDARG), L"The parameter is incorrect.\r\n"},
      {static_cast<DWORD>(E_ACCESSDENIED), L"Access is denied.\r\n"},
      {static_cast<DWORD>(E_OUTOFMEMORY), L"Not enough memory resources are available to complete this operation.\r\n"},
      {static_cast<DWORD>(E_NOTIMPL), L"Not implemented\r\n"},
      {static_cast<DWORD>(E_UNEXPECTED), L"Catastrophic failure\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)), L"The RPC server is unavailable.\r\n"},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), L"Class not registered\r\n"},
      {static_cast<DWORD>(DISP_E_TYPEMISMATCH), L"Type mismatch.\r\n"},
      {static_cast<DWORD>(DISP_E_OVERFLOW), L"Out of present range.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), L"The system cannot find the path specified.\r\n"},
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
      {ERROR_SHARING_VIOLATION,
       L"The process cannot access the file because it is being used by another process.\r\n"},
      {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_EQ(systemText(c.code), c.text);
  }
}

TEST(WinSystem, SystemMessageFailures) {
  wchar_t buffer[8];
  SetLastError(0);
  // Toolkit codes live in the program's own message table, not the system's.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xE00003F6, 0, buffer,
                           8, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0,
                           buffer, 8, nullptr),
            0u);
  // "Access is denied." with its line break has 19 characters and cannot fit into 8, so the code
  // is found but the copy is refused.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                           MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), buffer, 8, nullptr),
            0u);
  // The buffer is too small here as well, so this result also fixes which error wins: the missing
  // language is reported, not the size.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
}

TEST(WinSystem, SystemMessageInAllocatedBuffer) {
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
  // that the call fills in, hence the cast of &text. The size argument is then a minimum, and zero
  // asks for none.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(E_FAIL), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // The 17 characters of "Unspecified error" plus carriage return and line feed make 19; the
  // terminator is not counted.
  ASSERT_EQ(n, 19u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text), L"Unspecified error\r\n");
  // The caller owns the allocated text and must release it with LocalFree, which returns null on
  // success.
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(WinSystem, SystemMessageWidthAndInserts) {
  // The width mask leaves no line break.
  std::wstring joined = systemText(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK);
  EXPECT_EQ(joined.find(L"\r\n"), std::wstring::npos);
  EXPECT_EQ(joined.substr(0, 17), L"Access is denied.");
  // A width wraps the text at blanks, keeping every word.
  std::wstring wrapped = systemText(ERROR_SHARING_VIOLATION, FORMAT_MESSAGE_IGNORE_INSERTS | 20);
  std::wstring words;
  size_t start = 0;
  // Each pass takes one line up to its break and steps over the two break characters. The pieces
  // are joined with single blanks, so the result can be compared with the unwrapped sentence
  // wherever the breaks fell.
  for (size_t end; (end = wrapped.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
    EXPECT_LE(end - start, 20u);
    words += (words.empty() ? L"" : L" ") + wrapped.substr(start, end - start);
  }
  // The text after the last break is not seen by the loop, so it is added here. Blanks left at the
  // end are then stripped before the comparison.
  words += (words.empty() ? L"" : L" ") + wrapped.substr(start);
  while (!words.empty() && words.back() == L' ') words.pop_back();
  EXPECT_EQ(words, L"The process cannot access the file because it is being used by another process.");
  // Ignored inserts pass through unchanged.
  EXPECT_NE(systemText(ERROR_MR_MID_NOT_FOUND).find(L"0x%1"), std::wstring::npos);

  // Each array element holds one insert: a pointer to wide text for %1, which is a string by
  // default, and the number itself for %2, which is marked !lu!.
  DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(L"group"), 3};
  wchar_t buffer[64];
  // In the template, %n produces the line break and %0 ends the message without adding another, so
  // the result has exactly one.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1 holds %2!lu! items%n%0",
                           0, 0, buffer, 64, reinterpret_cast<va_list*>(arguments));
  EXPECT_EQ(std::wstring(buffer, n), L"group holds 3 items\r\n");
  // An insert without arguments is refused rather than read from nowhere.
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"%1", 0, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Works like systemText but searches message tables, where the null module stands for the program
// itself. Callers may add FORMAT_MESSAGE_FROM_SYSTEM to let the search go on to the system texts.
std::wstring moduleText(DWORD code, DWORD language, DWORD flags = 0) {
  wchar_t buffer[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | flags, nullptr, code,
                           language, buffer, 256, nullptr);
  return n ? std::wstring(buffer, n) : L"<none>";
}

TEST(WinSystem, ModuleMessageTablesByLanguage) {
  SetLastError(0);
  // This lookup has to run before the registrations below, since it checks the error for a module
  // with no table at all.
  EXPECT_EQ(moduleText(0xE00003F6, 0x400), L"<none>");  // no table registered yet
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  // The two tables share one code, and each has one that the other lacks. That lets the lookups
  // below tell the user's language, the English fallback and the any-language fallback apart.
  kxwin::registerMessageTable(nullptr, 1033,
                              {{0xE00003F6, L"Failed to create OPC Server object.\r\n"},
                               {0x600004E6, L"OPC server version 2.0.\r\n"}});
  kxwin::registerMessageTable(nullptr, 1031,
                              {{0xE00003F6, L"Das OPC Server Objekt konnte nicht erzeugt werden.\r\n"},
                               {0xE00003FC, L"Das Objekt hat keine Referenz zum \u00FCbergeordneten Objekt.\r\n"}});
  Environment env;
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both must be absent for the LANG changes
  // below to have an effect.
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", nullptr);
  env.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(moduleText(0xE00003F6, 0x400), L"Failed to create OPC Server object.\r\n");
  env.set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(moduleText(0xE00003F6, 0x400), L"Das OPC Server Objekt konnte nicht erzeugt werden.\r\n");
  // The user's language lacks the code: US English is next.
  EXPECT_EQ(moduleText(0x600004E6, 0x400), L"OPC server version 2.0.\r\n");
  env.set("LANG", "en_US.UTF-8");
  // Nor English: any language that has it.
  EXPECT_EQ(moduleText(0xE00003FC, 0), L"Das Objekt hat keine Referenz zum \u00FCbergeordneten Objekt.\r\n");
  // A specific language is looked up in its own table only.
  EXPECT_EQ(moduleText(0x600004E6, 1031), L"<none>");
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(moduleText(0xE00003F6, 1053), L"<none>");
  // No Swedish table exists, so the language is reported as missing. The German table above does
  // exist and merely lacks the code, which gives the other error.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(moduleText(0x12345, 0x400), L"<none>");
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // Module first, then the system.
  EXPECT_EQ(moduleText(ERROR_ACCESS_DENIED, 0x400, FORMAT_MESSAGE_FROM_SYSTEM), L"Access is denied.\r\n");
}

}  // namespace
