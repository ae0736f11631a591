// System services: debugger output, modules, user and computer names, the
// system version, locale ids and system message texts.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/win/errors.h"
#include "platform/win/types.h"

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// ---------------------------------------------------------------------------
// Debugger output: goes to stderr when the environment variable
// KX_DEBUG_OUTPUT is "1", else nowhere, unless a sink is set.
void OutputDebugStringW(LPCWSTR lpOutputString);
void OutputDebugStringA(LPCSTR lpOutputString);

namespace kxwin {
// Replaces the debugger (for tests); an empty function restores it.
void setDebugOutputSink(std::function<void(const std::wstring&)> sink);
}  // namespace kxwin

// ---------------------------------------------------------------------------
// Modules: a module handle is the handle dlopen gave for a shared library, or
// GetModuleHandleW(nullptr) for the program.
//
// A null module names the program (/proc/self/exe). Truncation stores nSize
// characters with the last one the terminator, returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER; an unknown module fails with ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Null gives the program's handle; a name gives the loaded library whose path
// or file name it is (no reference is added); else null with
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// File names have no short form here: the path itself, if the file exists.
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);

// ---------------------------------------------------------------------------
// User and computer names.
constexpr DWORD UNLEN = 256;
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The account's name. *pcbBuffer (characters) receives the length with the
// terminator, on success and with ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
// The host name's first label. *nSize receives the length without the
// terminator on success, the size needed (with it) and ERROR_BUFFER_OVERFLOW
// when the buffer is too small.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);

// ---------------------------------------------------------------------------
// System version.
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// Reports Windows 10.0 (build 19045) unless a test overrides it; a size
// other than either structure's fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

namespace kxwin {
// For tests of older systems (e.g. 5.0 for Windows 2000).
void setVersionOverride(DWORD major, DWORD minor);
void clearVersionOverride();
}  // namespace kxwin

// ---------------------------------------------------------------------------
// Language and locale ids.
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_INVARIANT = 0x7F;
constexpr WORD LANG_GERMAN = 0x07;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD LANG_SWEDISH = 0x1D;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr WORD SUBLANG_GERMAN = 0x01;
constexpr WORD SUBLANG_SWEDISH = 0x01;
constexpr WORD SORT_DEFAULT = 0x0;

constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(LANGID lang) { return static_cast<WORD>(lang & 0x3FF); }
constexpr WORD SUBLANGID(LANGID lang) { return static_cast<WORD>(lang >> 10); }
constexpr LCID MAKELCID(LANGID lang, WORD sort) { return (static_cast<DWORD>(sort) << 16) | lang; }
constexpr LANGID LANGIDFROMLCID(LCID lcid) { return static_cast<LANGID>(lcid & 0xFFFF); }
constexpr WORD SORTIDFROMLCID(LCID lcid) { return static_cast<WORD>((lcid >> 16) & 0xF); }

constexpr LANGID LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
constexpr LANGID LANG_SYSTEM_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);
constexpr LCID LOCALE_USER_DEFAULT = MAKELCID(LANG_USER_DEFAULT, SORT_DEFAULT);
constexpr LCID LOCALE_SYSTEM_DEFAULT = MAKELCID(LANG_SYSTEM_DEFAULT, SORT_DEFAULT);
constexpr LCID LOCALE_NEUTRAL = MAKELCID(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), SORT_DEFAULT);
constexpr LCID LOCALE_INVARIANT = MAKELCID(MAKELANGID(LANG_INVARIANT, SUBLANG_NEUTRAL), SORT_DEFAULT);

// From the environment, read on every call: the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty; a German locale ("de", "de_DE.UTF-8",
// ...) gives 1031 (German, Germany), anything else 1033 (English, US).
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LCID GetThreadLocale();
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();

// ---------------------------------------------------------------------------
// System message texts, in English, ending in "\r\n" as Windows writes them.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// FORMAT_MESSAGE_FROM_SYSTEM with the Win32 codes and the HRESULTs this
// system produces (FACILITY_WIN32 HRESULTs give their Win32 code's text); the
// language must be neutral (0, 0x400, 0x800) or English, others fail with
// ERROR_RESOURCE_LANG_NOT_FOUND. FORMAT_MESSAGE_FROM_HMODULE looks in the
// message table registered for the module (null: the program), searched first
// when both are given: a specific language only in its own table (else
// ERROR_RESOURCE_LANG_NOT_FOUND); a neutral one in the user's default
// language, then US English, then any language that has the code. A module
// without a table fails with ERROR_RESOURCE_TYPE_NOT_FOUND. Or
// FORMAT_MESSAGE_FROM_STRING. An unknown code fails with
// ERROR_MR_MID_NOT_FOUND. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// lpBuffer receives a LocalAlloc block (free it with LocalFree). Inserts %1 to
// %99 take wide texts, or the printf form between '!' (e.g. %1!lu!), from
// Arguments (a va_list*, or with FORMAT_MESSAGE_ARGUMENT_ARRAY a DWORD_PTR
// array); "%%" gives '%', "%n" a line break, "%0" ends the text without a
// final line break. The width mask 0xFF turns each line break of the text
// into a blank (so "Access is denied. " keeps no break at its end); other
// widths also wrap the lines at blanks before that many characters.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);

namespace kxwin {
// The message table a module carries in one language, as a message compiler
// would have built it (each text with its line break at the end). A second
// registration of the same module and language replaces the first.
void registerMessageTable(HMODULE module, LANGID language, std::unordered_map<DWORD, std::wstring> messages);
}  // namespace kxwin
