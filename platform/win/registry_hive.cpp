// The registry's tree and the .reg text format ("Windows Registry Editor
// Version 5.00"), read and written as UTF-8.
#include <locale.h>

#include <cstdio>
#include <cwctype>

#include "platform/win/registry_hive.h"
#include "platform/win/utf.h"

namespace kxwin::reg {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Windows keeps hex lines of an export within 80 columns.
constexpr std::size_t kHexLineWidth = 76;

// C.UTF-8 carries the Unicode case tables and, unlike the process locale,
// never changes under us.
locale_t caseLocale() {
  // Built once and kept for the life of the process. If C.UTF-8 is not installed the "C" locale
  // stands in, where only ASCII letters can be counted on to fold.
  static locale_t const locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// ---- writing ---------------------------------------------------------------

std::string quoted(std::wstring_view text) {
  // Escaping byte by byte is sound in UTF-8, because the bytes of a multibyte character are all
  // 0x80 or above and cannot equal a backslash or a quote. C:\x comes out as "C:\\x"; readQuoted
  // undoes it.
  std::string out = "\"";
  for (char c : toUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The text of a REG_SZ when it can be written as "text" and read back to the
// same bytes: one terminator at the end, no other NUL, no line breaks or
// other control characters, no lone surrogates.
bool plainText(const std::vector<BYTE>& data, std::wstring& text) {
  // An odd byte count or missing terminator cannot come back from quoted text, since utf16Bytes
  // always appends exactly one. Such data goes out as hex(1) instead.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  if (units.back() != 0) return false;
  units.pop_back();
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    // After the pop this also catches a NUL inside the text or a second terminator: the bytes 41
    // 00 00 00 pass as "A", while 41 00 00 00 00 00 do not.
    if (c < 0x20 && c != u'\t') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  text = fromUtf16(units);
  return true;
}

// `line` arrives holding the name and the type prefix, and the function itself moves it to `out`,
// so the caller must not append it again. Empty data writes just the prefix, which readHexBytes
// reads back as no bytes.
void appendHex(std::string& line, std::string& out, const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    line += digits[data[i] >> 4];
    line += digits[data[i] & 0xF];
    // Leaves before the comma, so the last byte is followed neither by a comma nor by a backslash;
    // readHexBytes refuses a trailing comma.
    if (i + 1 == data.size()) break;
    line += ',';
    if (line.size() > kHexLineWidth) {
      out += line;
      out += "\\\n";
      line = "  ";
    }
  }
  out += line;
}

// Picks the most readable form that loses nothing and falls back to hex with the type number. A
// REG_DWORD that is not four bytes long therefore keeps its odd size as hex(4).
void formatValue(const Value& value, std::string& out) {
  std::string line = value.name.empty() ? "@" : quoted(value.name);
  line += '=';
  std::wstring text;
  if (value.type == REG_SZ && plainText(value.data, text)) {
    out += line + quoted(text);
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    char buffer[16];
    // Stored little-endian: 2a 01 00 00 gives dword:0000012a. The top byte is made unsigned first,
    // as a BYTE promotes to int and a shift by 24 could reach its sign bit.
    DWORD v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (static_cast<DWORD>(value.data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
    out += line + buffer;
  } else {
    if (value.type == REG_BINARY) {
      line += "hex:";
    } else {
      char buffer[24];
      // The type is in hexadecimal, as readData expects: REG_QWORD, 11, is written hex(b):.
      std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
      line += buffer;
    }
    appendHex(line, out, value.data);
  }
  out += '\n';
}

void formatKey(const Key& key, const std::wstring& path, bool isRoot, std::string& out) {
  // Every key gets its section, so that empty keys live on; the root only
  // when it holds values.
  if (!isRoot || !key.values.empty()) {
    out += "[" + toUtf8(path) + "]\n";
    for (const auto& value : key.values) formatValue(value, out);
    out += '\n';
  }
  // Recurses once per level, parents before children and siblings in folded order. The path is
  // built from the names as created, not from the folded ones.
  for (const auto& [folded, sub] : key.subkeys) formatKey(*sub, path + L"\\" + sub->name, false, out);
}

// ---- reading ---------------------------------------------------------------

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Also drops the '\r' of files with CRLF line ends, which nextLine leaves on the line.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A quoted text with the \\ and \" escapes from the start of `s`; `s` is left
// after the closing quote.
bool readQuoted(std::string_view& s, std::wstring& text) {
  if (s.empty() || s.front() != '"') return false;
  std::string raw;
  std::size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    // Steps over the backslash and takes the next character as it is, so an escaped quote does not
    // end the loop.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    raw += s[i];
  }
  // No closing quote was found; `s` and `text` are still untouched.
  if (i >= s.size()) return false;
  s.remove_prefix(i + 1);
  text = fromUtf8(raw);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHexNumber(std::string_view s, DWORD& number) {
  // At most eight digits, so the shifts below cannot push bits out of a DWORD. Fewer are accepted:
  // "1f" is 31.
  if (s.empty() || s.size() > 8) return false;
  number = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    number = (number << 4) | static_cast<DWORD>(d);
  }
  return true;
}

bool readHexBytes(std::string_view s, std::vector<BYTE>& data) {
  s = trimRight(trimLeft(s));
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    std::string_view item = trimRight(trimLeft(s.substr(0, comma)));
    if (item.empty() || item.size() > 2) return false;
    DWORD byte = 0;
    if (!readHexNumber(item, byte)) return false;
    data.push_back(static_cast<BYTE>(byte));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
    // A comma must be followed by another byte; without this check "01," would end the loop as
    // valid.
    if (trimLeft(s).empty()) return false;
  }
  return true;
}

// The inverse of plainText: "A" becomes 41 00 00 00, low byte first, with one terminator.
std::vector<BYTE> utf16Bytes(std::wstring_view text) {
  std::vector<BYTE> bytes;
  for (char16_t c : toUtf16(text)) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The prefix decides the type and is matched in lower case only. Anything left over after a quoted
// text makes the value invalid.
bool readData(std::string_view s, DWORD& type, std::vector<BYTE>& data) {
  s = trimLeft(s);
  if (!s.empty() && s.front() == '"') {
    std::wstring text;
    if (!readQuoted(s, text) || !trimRight(s).empty()) return false;
    type = REG_SZ;
    data = utf16Bytes(text);
    return true;
  }
  if (s.substr(0, 6) == "dword:") {
    DWORD number = 0;
    if (!readHexNumber(trimRight(s.substr(6)), number)) return false;
    type = REG_DWORD;
    data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
            static_cast<BYTE>(number >> 24)};
    return true;
  }
  if (s.substr(0, 4) == "hex:") {
    type = REG_BINARY;
    return readHexBytes(s.substr(4), data);
  }
  if (s.substr(0, 4) == "hex(") {
    std::size_t close = s.find("):");
    // The digits between "hex(" and "):" are the type, so hex(2): gives REG_EXPAND_SZ. Unknown
    // type numbers are kept as they are.
    if (close == std::string_view::npos || !readHexNumber(s.substr(4, close - 4), type)) return false;
    return readHexBytes(s.substr(close + 2), data);
  }
  return false;
}

// Reads line by line, with `current` as the key that the following values go to. The first line
// that does not fit ends the reading with false, leaving the tree half filled; parseHive hands in
// a scratch tree for that reason.
class HiveReader {
 public:
  HiveReader(std::string_view text, std::wstring_view rootName) : text_(text), rootFolded_(foldName(rootName)) {}

  bool read(Key& root) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    std::string_view line;
    bool header = false;
    Key* current = nullptr;
    while (nextLine(line)) {
      line = trimLeft(trimRight(line));
      if (line.empty()) continue;
      if (!header) {
        // The header must be the first line that is not blank; even a ';' comment ahead of it is
        // refused.
        if (line != kHeader) return false;
        header = true;
        continue;
      }
      if (line.front() == ';') continue;
      if (line.front() == '[') {
        // The pointer stays good while later sections add keys, since each Key is held by its own
        // unique_ptr and does not move.
        current = section(line, root);
        if (!current) return false;
      } else if (!current || !value(line, *current)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool nextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    // The last line may lack its line feed. `pos_` then ends one past the size, which the test
    // above covers.
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  Key* section(std::string_view line, Key& root) {
    // "[-" is the .reg notation for deleting a key, which has no place in a stored tree.
    if (line.size() < 2 || line.back() != ']' || line[1] == '-') return nullptr;
    std::wstring path = fromUtf8(line.substr(1, line.size() - 2));
    std::size_t slash = path.find(L'\\');
    if (foldName(path.substr(0, slash)) != rootFolded_) return nullptr;
    Path parts;
    // Each turn takes the part between two backslashes: [HKEY_CURRENT_USER\Software\Abc] gives
    // Software and Abc. The bare root gives no parts, so createKey returns the root itself. A
    // doubled or trailing backslash yields an empty part and is refused.
    while (slash != std::wstring::npos) {
      std::size_t next = path.find(L'\\', slash + 1);
      std::wstring part = path.substr(slash + 1, next == std::wstring::npos ? std::wstring::npos : next - slash - 1);
      if (part.empty()) return nullptr;
      parts.push_back(std::move(part));
      slash = next;
    }
    bool created = false;
    // Parents without a section of their own are created on the way, and a repeated section adds
    // to the key already there.
    return createKey(root, parts, created);
  }

  bool value(std::string_view line, Key& key) {
    std::wstring name;
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else if (!readQuoted(line, name)) {
      return false;
    }
    line = trimLeft(line);
    if (line.empty() || line.front() != '=') return false;
    std::string joined(line.substr(1));
    // Hex data may go on over lines that end in a backslash.
    if (trimLeft(joined).substr(0, 3) == "hex") {
      std::string_view more;
      // Pulls in lines through nextLine, so read() never sees them as entries. If the text ends
      // after a backslash, the backslash stays and fails as a hex digit.
      while (!joined.empty() && joined.back() == '\\' && nextLine(more)) {
        joined.pop_back();
        joined += trimLeft(trimRight(more));
      }
    }
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (!readData(joined, type, data)) return false;
    // A name that occurs twice keeps its first place and spelling but takes the later data.
    key.setValue(name, type, std::move(data));
    return true;
  }

  // A view only: the text passed to the constructor must outlive the reader.
  std::string_view text_;
  std::wstring rootFolded_;
  std::size_t pos_ = 0;
};

}  // namespace

std::wstring foldName(std::wstring_view name) {
  std::wstring folded(name);
  // Upper case matters for the order too: '_' sorts after 'B' but before 'b', so AB comes before
  // A_ in the subkey map. The length never changes, as each wchar_t maps to one.
  for (auto& c : folded) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), caseLocale()));
  return folded;
}

Key* Key::findSubkey(std::wstring_view name) const {
  auto it = subkeys.find(foldName(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

Key* Key::addSubkey(std::wstring_view name, bool& created) {
  auto [it, inserted] = subkeys.try_emplace(foldName(name));
  created = inserted;
  if (inserted) {
    it->second = std::make_unique<Key>();
    it->second->name = name;
  }
  return it->second.get();
}

// Takes the whole subtree with it, because each key owns its subkeys; pointers into it dangle
// afterwards.
bool Key::removeSubkey(std::wstring_view name) { return subkeys.erase(foldName(name)) != 0; }

// The pointer lasts only until the next setValue or removeValue on this key, which may move the
// elements of the vector.
const Value* Key::findValue(std::wstring_view name) const {
  const std::wstring folded = foldName(name);
  for (const auto& value : values)
    if (value.folded == folded) return &value;
  return nullptr;
}

void Key::setValue(std::wstring_view name, DWORD type, std::vector<BYTE> data) {
  const std::wstring folded = foldName(name);
  for (auto& value : values) {
    if (value.folded == folded) {
      // The name keeps the case it was created with, as on Windows.
      value.type = type;
      value.data = std::move(data);
      return;
    }
  }
  values.push_back(Value{std::wstring(name), folded, type, std::move(data)});
}

bool Key::removeValue(std::wstring_view name) {
  const std::wstring folded = foldName(name);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->folded == folded) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

Key* findKey(const Key& root, const Path& path) {
  // Lets one lookup serve both readers and writers; a caller that holds only a const tree must not
  // change what it gets back.
  Key* key = const_cast<Key*>(&root);
  for (const auto& part : path) {
    key = key->findSubkey(part);
    if (!key) return nullptr;
  }
  return key;
}

Key* createKey(Key& root, const Path& path, bool& created) {
  Key* key = &root;
  created = false;
  // Each step overwrites `created`, so the last part decides: for A\B with A present and B missing
  // it ends true. An empty path leaves it false.
  for (const auto& part : path) key = key->addSubkey(part, created);
  return key;
}

std::string formatHive(const Key& root, std::wstring_view rootName) {
  std::string out(kHeader);
  out += "\n\n";
  formatKey(root, std::wstring(rootName), true, out);
  return out;
}

bool parseHive(std::string_view text, std::wstring_view rootName, Key& root) {
  // Parsed aside and moved over only on success, which keeps `root` unchanged when the text is
  // refused halfway.
  Key parsed;
  if (!HiveReader(text, rootName).read(parsed)) return false;
  root = std::move(parsed);
  return true;
}

std::wstring_view hiveRootName(HiveId id) {
  return id == HiveId::CurrentUser ? L"HKEY_CURRENT_USER" : L"HKEY_LOCAL_MACHINE";
}

}  // namespace kxwin::reg
