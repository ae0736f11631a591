// System message texts for FormatMessageW.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win/file.h"
#include "platform/win/format.h"
#include "platform/win/global.h"
#include "platform/win/system.h"

namespace kxwin {
namespace {

// Windows' English wording; every text ends with the line break that the
// system's message table holds.
const std::unordered_map<DWORD, const wchar_t*>& systemMessages() {
  // Built once, on the first call; C++ makes that first initialization safe between threads. The
  // values point to string literals, so a pointer handed out stays valid for the life of the
  // process. The text of 317 holds %1 and %2, so asking for it without arguments fails unless
  // inserts are ignored.
  static const std::unordered_map<DWORD, const wchar_t*> table = {
      // Win32 error codes
      {0, L"The operation completed successfully.\r\n"},
      {1, L"Incorrect function.\r\n"},
      {2, L"The system cannot find the file specified.\r\n"},
      {3, L"The system cannot find the path specified.\r\n"},
      {4, L"The system cannot open the file.\r\n"},
      {5, L"Access is denied.\r\n"},
      {6, L"The handle is invalid.\r\n"},
      {8, L"Not enough memory resources are available to process this command.\r\n"},
      {13, L"The data is invalid.\r\n"},
      {14, L"Not enough memory resources are available to complete this operation.\r\n"},
      {17, L"The system cannot move the file to a different disk drive.\r\n"},
      {18, L"There are no more files.\r\n"},
      {19, L"The media is write protected.\r\n"},
      {21, L"The device is not ready.\r\n"},
      {25, L"The drive cannot locate a specific area or track on the disk.\r\n"},
      {31, L"A device attached to the system is not functioning.\r\n"},
      {32, L"The process cannot access the file because it is being used by another process.\r\n"},
      {33, L"The process cannot access the file because another process has locked a portion of the file.\r\n"},
      {38, L"Reached the end of the file.\r\n"},
      {50, L"The request is not supported.\r\n"},
      {53, L"The network path was not found.\r\n"},
      {80, L"The file exists.\r\n"},
      {87, L"The parameter is incorrect.\r\n"},
      {109, L"The pipe has been ended.\r\n"},
      {111, L"The file name is too long.\r\n"},
      {112, L"There is not enough space on the disk.\r\n"},
      {120, L"This function is not supported on this system.\r\n"},
      {122, L"The data area passed to a system call is too small.\r\n"},
      {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {126, L"The specified module could not be found.\r\n"},
      {127, L"The specified procedure could not be found.\r\n"},
      {131, L"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
      {145, L"The directory is not empty.\r\n"},
      {157, L"The segment is already discarded and cannot be locked.\r\n"},
      {158, L"The segment is already unlocked.\r\n"},
      {170, L"The requested resource is in use.\r\n"},
      {183, L"Cannot create a file when that file already exists.\r\n"},
      {206, L"The filename or extension is too long.\r\n"},
      {223, L"The file size exceeds the limit allowed and cannot be saved.\r\n"},
      {234, L"More data is available.\r\n"},
      {258, L"The wait operation timed out.\r\n"},
      {259, L"No more data is available.\r\n"},
      {267, L"The directory name is invalid.\r\n"},
      {317, L"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
      {1004, L"Invalid flags.\r\n"},
      {1009, L"The configuration registry database is corrupt.\r\n"},
      {1010, L"The configuration registry key is invalid.\r\n"},
      {1011, L"The configuration registry key could not be opened.\r\n"},
      {1012, L"The configuration registry key could not be read.\r\n"},
      {1013, L"The configuration registry key could not be written.\r\n"},
      {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
      {1113, L"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {1117, L"The request could not be performed because of an I/O device error.\r\n"},
      {1168, L"Element not found.\r\n"},
      {1222, L"The network is not present or not started.\r\n"},
      {1223, L"The operation was canceled by the user.\r\n"},
      {1460, L"This operation returned because the timeout period expired.\r\n"},
      {1722, L"The RPC server is unavailable.\r\n"},
      {1726, L"The remote procedure call failed.\r\n"},
      {1813, L"The specified resource type cannot be found in the image file.\r\n"},
      {1815, L"The specified resource language ID cannot be found in the image file.\r\n"},
      {1921, L"The name of the file cannot be resolved by the system.\r\n"},
      {2250, L"This network connection does not exist.\r\n"},
      // HRESULTs outside FACILITY_WIN32
      {0x8000FFFF, L"Catastrophic failure\r\n"},
      {0x80004001, L"Not implemented\r\n"},
      {0x80004002, L"No such interface supported\r\n"},
      {0x80004003, L"Invalid pointer\r\n"},
      {0x80004004, L"Operation aborted\r\n"},
      {0x80004005, L"Unspecified error\r\n"},
      {0x8000000A, L"The data necessary to complete this operation is not yet available.\r\n"},
      {0x80040003, L"This implementation doesn't take advises\r\n"},
      {0x80040004, L"There is no connection for this connection ID\r\n"},
      {0x80040064, L"Invalid FORMATETC structure\r\n"},
      {0x80040069, L"Invalid tymed\r\n"},
      {0x80040110, L"Class does not support aggregation (or class object is remote)\r\n"},
      {0x80040111, L"ClassFactory cannot supply requested class\r\n"},
      {0x80040150, L"Could not read key from registry\r\n"},
      {0x80040151, L"Could not write key to registry\r\n"},
      {0x80040152, L"Could not find the key in the registry\r\n"},
      {0x80040154, L"Class not registered\r\n"},
      {0x80040155, L"Interface not registered\r\n"},
      {0x800401F0, L"CoInitialize has not been called.\r\n"},
      {0x800401F3, L"Invalid class string\r\n"},
      {0x800401F8, L"DLL for class not found\r\n"},
      {0x800401F9, L"Error in the DLL\r\n"},
      {0x800401FD, L"Object is not connected to server\r\n"},
      {0x80080005, L"Server execution failed\r\n"},
      {0x00080012, L"Not all the requested interfaces were available\r\n"},
      {0x80010001, L"Call was rejected by callee.\r\n"},
      {0x80010002, L"Call was canceled by the message filter.\r\n"},
      {0x8001000F, L"Received data is invalid; could be server or client data.\r\n"},
      {0x80010100, L"System call failed.\r\n"},
      {0x80010105, L"The server threw an exception.\r\n"},
      {0x80010106, L"Cannot change thread mode after it is set.\r\n"},
      {0x80010108, L"The object invoked has disconnected from its clients.\r\n"},
      {0x80010119,
       L"Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be changed "
       L"once initialized.\r\n"},
      {0x8001011F, L"This operation returned because the timeout period expired.\r\n"},
      {0x80020001, L"Unknown interface.\r\n"},
      {0x80020004, L"Parameter not found.\r\n"},
      {0x80020005, L"Type mismatch.\r\n"},
      {0x80020008, L"Bad variable type.\r\n"},
      {0x8002000A, L"Out of present range.\r\n"},
      {0x8002000B, L"Invalid index.\r\n"},
      {0x8002000D, L"Memory is locked.\r\n"},
  };
  return table;
}

const wchar_t* systemMessage(DWORD id) {
  // The id is tried as it stands first, so an HRESULT with its own entry is found directly. The
  // result is null when neither look-up finds a text.
  const auto& table = systemMessages();
  auto it = table.find(id);
  if (it != table.end()) return it->second;
  // A FACILITY_WIN32 HRESULT carries the text of its Win32 code.
  auto hr = static_cast<HRESULT>(id);
  // For 0x80070005 the severity bit is set, the facility is 7 and the code is 5, so the text is
  // "Access is denied." A success value such as 0x00070005 is not reduced to its code and gets no
  // text.
  if (HRESULT_SEVERITY(hr) == SEVERITY_ERROR && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
    it = table.find(HRESULT_CODE(hr));
    if (it != table.end()) return it->second;
  }
  return nullptr;
}

bool languageAvailable(DWORD language) {
  // The cast keeps 16 bits only, hence the range test below: 0x10409 would otherwise pass as
  // 0x0409. The sublanguage plays no part, so 0x0809 is served with the same English texts as
  // 0x0409.
  auto primary = PRIMARYLANGID(static_cast<LANGID>(language));
  return language <= 0xFFFF && (primary == LANG_NEUTRAL || primary == LANG_ENGLISH);
}

std::wstring formatOne(const wchar_t* format, ...) {
  // This wrapper exists to turn a single value into the va_list that formatWide takes. When
  // formatWide reports failure, whatever it had written is dropped and the result is empty.
  va_list args;
  va_start(args, format);
  std::wstring text;
  bool ok = formatWide(text, format, args);
  va_end(args);
  return ok ? text : std::wstring();
}

// A line break written by the text itself ("\r\n"), as opposed to one asked
// for with %n, which survives the width processing.
constexpr wchar_t kSoftBreak = 0xFFFF;

// The arguments of one FormatMessageW call. The same caller pointer is stored as both list and
// array, and fromArray tells which reading is right; loadInserts then copies the arguments into
// values, where insert %n is values[n - 1].
struct Inserts {
  bool ignore = false;
  bool fromArray = false;
  va_list* list = nullptr;
  const DWORD_PTR* array = nullptr;
  std::vector<DWORD_PTR> values;
};

// The highest insert number the text uses.
int highestInsert(std::wstring_view text) {
  int highest = 0;
  // This scan has to step through the text just as expand does, or too few values would be loaded.
  // Skipping the character after each % keeps "%%1" from counting as insert 1. Inserts behind a %0
  // are counted too, although expand stops there.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'%') continue;
    wchar_t c = text[i + 1];
    if (c >= L'1' && c <= L'9') {
      int n = c - L'0';
      if (i + 2 < text.size() && text[i + 2] >= L'0' && text[i + 2] <= L'9') n = n * 10 + (text[i + 2] - L'0');
      highest = std::max(highest, n);
    }
    ++i;
  }
  return highest;
}

bool loadInserts(Inserts& inserts, std::wstring_view text) {
  int count = highestInsert(text);
  // A text without inserts needs no arguments, so a null Arguments pointer is accepted for it.
  if (count == 0) return true;
  if (inserts.fromArray) {
    if (!inserts.array) return false;
    // The array carries no length; the caller must supply at least as many entries as the highest
    // insert number. A text with only %3 still reads three.
    inserts.values.assign(inserts.array, inserts.array + count);
    return true;
  }
  if (!inserts.list) return false;
  // Every argument fills one 64-bit slot, so the values are read as such and
  // each insert's own format picks its type.
  va_list copy;
  // Reading from a copy leaves the caller's own list where it was.
  va_copy(copy, *inserts.list);
  // A va_list can only be read forwards, so the values before the highest insert are fetched even
  // if the text skips some of them.
  for (int i = 0; i < count; ++i) inserts.values.push_back(va_arg(copy, DWORD_PTR));
  va_end(copy);
  return true;
}

// Expands escapes and inserts; FALSE for an insert without an argument or
// with a bad format.
bool expand(std::wstring_view text, Inserts& inserts, std::wstring& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    // This comes before the test for ignored inserts, so the width processing also works on texts
    // whose inserts are left alone. A lone '\r' or '\n' is copied as an ordinary character.
    if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
      out += kSoftBreak;
      ++i;
      continue;
    }
    // With inserts ignored, every % sequence stays in the output as written, including %n and %0.
    if (c != L'%' || inserts.ignore) {
      out += c;
      continue;
    }
    // A single % at the very end of the text is dropped without an error.
    if (++i >= text.size()) break;
    c = text[i];
    if (c == L'0') return true;  // the text ends here, without its line break
    if (c == L'n') {
      out += L"\r\n";
    } else if (c == L'r') {
      out += L'\r';
    } else if (c == L't') {
      out += L'\t';
    } else if (c >= L'1' && c <= L'9') {
      size_t n = static_cast<size_t>(c - L'0');
      // A second digit always belongs to the number: "%10" is insert 10, not insert 1 followed by
      // a zero.
      if (i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9') n = n * 10 + (text[++i] - L'0');
      std::wstring format = L"%s";
      if (i + 1 < text.size() && text[i + 1] == L'!') {
        // In "%1!08x!" i stands on the '1' at index 1 and the closing '!' is at 6, so three
        // characters from index 3 are taken and the format becomes "%08x". Moving i to the closing
        // mark makes the loop go on behind it.
        size_t close = text.find(L'!', i + 2);
        if (close == std::wstring_view::npos) return false;
        format = L"%" + std::wstring(text.substr(i + 2, close - i - 2));
        i = close;
      }
      // n is at least 1 here, so the index n - 1 cannot wrap.
      if (n > inserts.values.size()) return false;
      DWORD_PTR value = inserts.values[n - 1];
      // %s would read a string through the null pointer. Writing "!s!" gives the same format and
      // the same refusal, while a zero with a numeric format such as "!d!" is a valid value.
      if (format == L"%s" && !value) return false;
      out += formatOne(format.c_str(), value);
    } else {
      out += c;  // %%, %., %!, %space and the like stand for the character
    }
  }
  return true;
}

std::wstring wrap(const std::wstring& line, size_t width) {
  std::wstring out;
  size_t start = 0;
  // start never passes line.size(), because every cut is the index of an existing blank; the
  // unsigned subtraction therefore cannot wrap.
  while (line.size() - start > width) {
    // The search includes the position just behind the width, so a full line fits: "aaa bbb ccc"
    // with width 7 is cut at the blank at index 7 into "aaa bbb" and "ccc".
    size_t cut = line.rfind(L' ', start + width);
    if (cut == std::wstring::npos || cut < start) {
      // No blank lies within this line; one before start belongs to a line already written. The
      // overlong word is kept whole up to the next blank, or to the end of the text if there is
      // none.
      cut = line.find(L' ', start + width);
      if (cut == std::wstring::npos) break;
    }
    out.append(line, start, cut - start);
    out += L"\r\n";
    // The blank at the cut is replaced by the line break, not carried to the next line.
    start = cut + 1;
  }
  out.append(line, start, std::wstring::npos);
  return out;
}

// The width mask: 0 keeps the text's line breaks, 0xFF turns them into
// blanks, a width also wraps each line at blanks.
std::wstring applyWidth(const std::wstring& text, DWORD width) {
  if (width == 0) {
    std::wstring out;
    for (wchar_t c : text) {
      if (c == kSoftBreak) {
        out += L"\r\n";
      } else {
        out += c;
      }
    }
    return out;
  }
  std::wstring joined = text;
  // The break at the end of a message becomes a blank as well, so "Access is denied.\r\n" ends in
  // a space here.
  std::replace(joined.begin(), joined.end(), kSoftBreak, L' ');
  if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) return joined;
  std::wstring out;
  size_t start = 0;
  // Only breaks from %n are left as "\r\n" by now, and each piece between them is wrapped on its
  // own. A text ending in such a break leaves one empty last piece, which the <= lets through and
  // the search then ends.
  while (start <= joined.size()) {
    size_t end = joined.find(L"\r\n", start);
    out += wrap(joined.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start), width);
    if (end == std::wstring::npos) break;
    out += L"\r\n";
    start = end + 2;
  }
  return out;
}

struct ModuleTables {
  std::mutex mutex;
  // module -> language -> code -> text
  std::map<HMODULE, std::map<LANGID, std::unordered_map<DWORD, std::wstring>>> modules;
};

ModuleTables& moduleTables() {
  static ModuleTables* instance = new ModuleTables;  // outlives every static user
  return *instance;
}

// Registration and look-up both go through this, so a table registered with a null module is found
// by the program's own handle and the other way round.
HMODULE moduleKey(HMODULE module) { return module ? module : GetModuleHandleW(nullptr); }

// The module's text of a code, copied out under the lock; the error when
// there is none.
bool moduleMessage(HMODULE module, DWORD id, DWORD language, std::wstring& text, DWORD& error) {
  auto& tables = moduleTables();
  std::lock_guard lock(tables.mutex);
  auto it = tables.modules.find(moduleKey(module));
  if (it == tables.modules.end()) {
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
  }
  const auto& languages = it->second;
  // The text is copied because registerMessageTable may replace the table as soon as the lock is
  // released.
  auto lookIn = [&](LANGID lang) {
    auto table = languages.find(lang);
    if (table == languages.end()) return false;
    auto message = table->second.find(id);
    if (message == table->second.end()) return false;
    text = message->second;
    return true;
  };
  // Set in advance for all the failing paths below; the value means something only when the
  // function returns false.
  error = ERROR_MR_MID_NOT_FOUND;
  auto lang = static_cast<LANGID>(language);
  if (language > 0xFFFF) {
    error = ERROR_RESOURCE_LANG_NOT_FOUND;
    return false;
  }
  // A specific language gets no fallback: with a table for 0x0409 only, a request for 0x0809
  // fails.
  if (PRIMARYLANGID(lang) != LANG_NEUTRAL) {
    if (languages.count(lang) == 0) error = ERROR_RESOURCE_LANG_NOT_FOUND;
    return lookIn(lang);
  }
  // For a neutral language the order decides which text wins: the id as given, the user's
  // language, US English, and last whichever language has the code, in ascending order of its id.
  if (lookIn(lang) || lookIn(GetUserDefaultLangID()) || lookIn(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)))
    return true;
  for (const auto& [other, table] : languages)
    if (lookIn(other)) return true;
  return false;
}

DWORD failMessage(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

void registerMessageTable(HMODULE module, LANGID language, std::unordered_map<DWORD, std::wstring> messages) {
  auto& tables = moduleTables();
  std::lock_guard lock(tables.mutex);
  // A second registration for the same module and language replaces the earlier table as a whole;
  // codes missing from the new one are gone.
  tables.modules[moduleKey(module)][language] = std::move(messages);
}

}  // namespace kxwin

// Picks the source text, loads the arguments, expands the text, applies the width and hands it
// over. The result counts characters without the terminator. Failures return 0 with the last error
// set; an empty text also returns 0, but leaves the last error alone.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  using namespace kxwin;
  if (!lpBuffer) return failMessage(ERROR_INVALID_PARAMETER);
  // Declared out here because source may point into it until expand has run.
  std::wstring moduleText;
  const wchar_t* source = nullptr;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    source = static_cast<const wchar_t*>(lpSource);
    if (!source) return failMessage(ERROR_INVALID_PARAMETER);
  } else {
    DWORD error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Without any source flag the call counts as a module look-up. With both the module and the
    // system flag, the module is asked first and the system texts are the fallback, whose own
    // errors then replace the module's.
    bool fromModule = (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) || !(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM);
    if (fromModule && moduleMessage(static_cast<HMODULE>(const_cast<void*>(lpSource)), dwMessageId, dwLanguageId,
                                    moduleText, error)) {
      source = moduleText.c_str();
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
      if (!languageAvailable(dwLanguageId)) return failMessage(ERROR_RESOURCE_LANG_NOT_FOUND);
      source = systemMessage(dwMessageId);
      if (!source) return failMessage(ERROR_MR_MID_NOT_FOUND);
    } else {
      return failMessage(error);
    }
  }

  Inserts inserts;
  inserts.ignore = (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  inserts.fromArray = (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;
  inserts.list = Arguments;
  inserts.array = reinterpret_cast<const DWORD_PTR*>(Arguments);
  std::wstring expanded;
  if (!inserts.ignore && !loadInserts(inserts, source)) return failMessage(ERROR_INVALID_PARAMETER);
  if (!expand(source, inserts, expanded)) return failMessage(ERROR_INVALID_PARAMETER);
  std::wstring text = applyWidth(expanded, dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK);

  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, nSize is a minimum in characters: a text of 10 with nSize 64 gets a block
    // of 64, with nSize 0 one of 11.
    size_t chars = std::max<size_t>(text.size() + 1, nSize);
    auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(wchar_t)));
    if (!block) return failMessage(ERROR_NOT_ENOUGH_MEMORY);
    // LMEM_FIXED makes the returned handle the address itself, so it can be written to directly.
    // In this mode lpBuffer is really the address of the caller's pointer, and the caller frees
    // the block with LocalFree.
    std::wmemcpy(block, text.c_str(), text.size() + 1);
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
    return static_cast<DWORD>(text.size());
  }
  // The terminator must fit as well, so a text of 10 needs nSize 11. Nothing is written to a
  // buffer that is too small.
  if (text.size() + 1 > nSize) return failMessage(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(lpBuffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
