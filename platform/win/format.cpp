/*
 * Formats printf-style text by Windows rules, for wide and narrow strings through one template.
 * The public functions hand their va_list to formatAll, which copies it and runs a Formatter over
 * the format string. For each conversion the Formatter fills a Spec, takes arguments from one
 * shared cursor in format order and appends to the output string; snprintf produces the digits
 * under the C locale. A malformed format or a result longer than kMaxFormattedLength fails the
 * whole call. The buffer functions format the full text first and cut it to the caller's count
 * afterwards.
 */
#include "platform/win/format.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <type_traits>

#include "platform/win/utf.h"

namespace kxwin {
namespace {

// va_list is an array type on x86-64: wrapping a copy lets the helpers below
// share one argument cursor by reference.
struct Arguments {
  va_list ap;
};

// Created once on first use and kept for the life of the process. If newlocale fails this is null,
// and CLocaleScope then leaves the thread's locale as it is.
locale_t cLocale() {
  static locale_t const locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Numbers never take the process locale's decimal point or digit grouping.
class CLocaleScope {
 public:
  // uselocale changes only the calling thread and returns the locale it replaces, which the
  // destructor puts back. A copied scope would restore twice, hence the deleted copies.
  CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : nullptr) {}
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

enum class Size { Default, Char, Short, Long, LongLong, Pointer, Wide, Narrow };

// One parsed conversion. A precision of -1 means none was given, which differs from 0: "%.0s"
// prints nothing, while "%s" prints the whole string.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  Size size = Size::Default;
  char conversion = 0;
};

// Upper bound for width and precision, so one field cannot ask for more padding or digits than a
// whole result may hold.
constexpr int kMaxField = static_cast<int>(kMaxFormattedLength);

// Text of one piece of output in the caller's character width.
template <class CharT>
struct Output;

template <>
struct Output<wchar_t> {
  // The precision needs no work here: formatString has already cut the text to that many wide
  // characters.
  static void appendWide(std::wstring& out, std::wstring_view text, int /*precision*/) { out.append(text); }
  // Widens char by char, which is right only for ASCII, such as the number text from snprintf and
  // the pointer digits.
  static void appendAscii(std::wstring& out, std::string_view text) { out.append(text.begin(), text.end()); }
};

template <>
struct Output<char> {
  static void appendWide(std::string& out, std::wstring_view text, int precision) {
    if (precision < 0) {
      out += toUtf8(text);
      return;
    }
    // The precision counts bytes here; a character that would not fit whole
    // is left out rather than cut.
    size_t budget = static_cast<size_t>(precision);
    // With precision 3 and two characters of 2 bytes each, the first leaves a budget of 1, so the
    // second is dropped and 2 bytes come out. Stopping at the first misfit keeps a later, shorter
    // character from slipping in.
    for (wchar_t c : text) {
      std::string bytes = toUtf8(std::wstring_view(&c, 1));
      if (bytes.size() > budget) break;
      budget -= bytes.size();
      out += bytes;
    }
  }
  static void appendAscii(std::string& out, std::string_view text) { out.append(text); }
};

// Bytes of the last UTF-8 sequence in `text` that the cut at its end left
// incomplete.
size_t incompleteTail(std::string_view text) {
  // Steps back over at most three continuation bytes to the lead byte and compares what it calls
  // for with what is there. For E2 82 the lead needs 2 and has 1, so both bytes are reported; for
  // E2 82 AC nothing is missing and the result is 0.
  size_t i = text.size();
  size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return 0;
  unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return needed > continuation ? continuation + 1 : 0;
}

template <class CharT>
class Formatter {
 public:
  using String = std::basic_string<CharT>;

  Formatter(String& out, Arguments& args) : out_(out), args_(args) {}

  // Returns false at the first bad conversion or once the output is too long, leaving partial text
  // in out_; formatAll clears it.
  bool run(const CharT* format) {
    const CharT* p = format;
    while (*p) {
      if (*p != CharT('%')) {
        const CharT* start = p;
        while (*p && *p != CharT('%')) ++p;
        out_.append(start, p);
        if (!fits()) return false;
        continue;
      }
      ++p;
      Spec spec;
      if (!parseSpec(p, spec)) return false;
      if (!convert(spec)) return false;
      if (!fits()) return false;
    }
    return true;
  }

 private:
  bool fits() const { return out_.size() <= kMaxFormattedLength; }

  // Without any digit the value becomes 0 and the call succeeds, so "%.f" has precision 0.
  // Checking the limit after every digit keeps n from overflowing on a long run of digits.
  static bool readNumber(const CharT*& p, int& value) {
    long long n = 0;
    while (*p >= CharT('0') && *p <= CharT('9')) {
      n = n * 10 + (*p - CharT('0'));
      if (n > kMaxField) return false;
      ++p;
    }
    value = static_cast<int>(n);
    return true;
  }

  // Reads flags, width, precision, size and conversion, in that order, and leaves p behind the
  // conversion. A '*' takes its int from the cursor at once, so width and precision arguments come
  // before the value they apply to.
  bool parseSpec(const CharT*& p, Spec& spec) {
    // Flags may come in any order and repeat. A leading 0 is taken here and not as part of the
    // width: "%08d" gives zero = true and width 8.
    for (;; ++p) {
      if (*p == CharT('-')) spec.left = true;
      else if (*p == CharT('+')) spec.plus = true;
      else if (*p == CharT(' ')) spec.space = true;
      else if (*p == CharT('#')) spec.alt = true;
      else if (*p == CharT('0')) spec.zero = true;
      else break;
    }
    if (*p == CharT('*')) {
      ++p;
      // Held as long long so that negating the smallest int does not overflow. An argument of -8
      // means left-aligned with width 8.
      long long w = va_arg(args_.ap, int);
      if (w < 0) {
        spec.left = true;
        w = -w;
      }
      if (w > kMaxField) return false;
      spec.width = static_cast<int>(w);
    } else if (!readNumber(p, spec.width)) {
      return false;
    }
    if (*p == CharT('.')) {
      ++p;
      if (*p == CharT('*')) {
        ++p;
        int precision = va_arg(args_.ap, int);
        if (precision > kMaxField) return false;
        // A negative precision argument counts as no precision given.
        spec.precision = precision < 0 ? -1 : precision;
      } else if (!readNumber(p, spec.precision)) {
        return false;
      }
    }
    switch (*p) {
      case CharT('h'):
        ++p;
        spec.size = Size::Short;
        if (*p == CharT('h')) {
          ++p;
          spec.size = Size::Char;
        }
        break;
      case CharT('l'):
        ++p;
        spec.size = Size::Long;
        if (*p == CharT('l')) {
          ++p;
          spec.size = Size::LongLong;
        }
        break;
      case CharT('w'):
        ++p;
        spec.size = Size::Wide;
        break;
      case CharT('L'):
        ++p;
        spec.size = Size::Long;  // long double is a double on Windows
        break;
      case CharT('j'):
      case CharT('q'):
        ++p;
        spec.size = Size::LongLong;
        break;
      case CharT('z'):
      case CharT('t'):
        ++p;
        spec.size = Size::Pointer;
        break;
      case CharT('I'):
        ++p;
        if (p[0] == CharT('6') && p[1] == CharT('4')) {
          p += 2;
          spec.size = Size::LongLong;
        } else if (p[0] == CharT('3') && p[1] == CharT('2')) {
          p += 2;
          spec.size = Size::Long;
        } else {
          spec.size = Size::Pointer;
        }
        break;
      default:
        break;
    }
    // Rejects a format that ends inside a conversion. The unsigned cast keeps negative character
    // values from passing as ASCII before the narrowing to char.
    if (*p == 0 || static_cast<std::make_unsigned_t<CharT>>(*p) > 0x7F) return false;
    spec.conversion = static_cast<char>(*p++);
    return true;
  }

  // Apart from %%, which takes no argument, each accepted conversion takes exactly one value here.
  // The type given to va_arg must match what the caller passed, or the cursor is wrong for all
  // later arguments.
  bool convert(const Spec& spec) {
    switch (spec.conversion) {
      case 'd':
      case 'i':
        return formatInteger(spec, readSigned(spec.size));
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        return formatInteger(spec, readUnsigned(spec.size));
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        return formatDouble(spec, va_arg(args_.ap, double));
      case 'c':
      case 'C':
        return formatChar(spec);
      case 's':
      case 'S':
        return formatString(spec);
      case 'p':
        return formatPointer(spec, va_arg(args_.ap, void*));
      case '%':
        out_ += CharT('%');
        return true;
      default:
        // %n among them: writing through an argument is never done.
        return false;
    }
  }

  // Small types arrive promoted to int and are cut back here: 300 under %hhd becomes 44.
  long long readSigned(Size size) {
    switch (size) {
      case Size::Char:
        return static_cast<signed char>(va_arg(args_.ap, int));
      case Size::Short:
        return static_cast<short>(va_arg(args_.ap, int));
      case Size::LongLong:
        return va_arg(args_.ap, long long);
      case Size::Pointer:
        return va_arg(args_.ap, std::intptr_t);
      default:
        // LONG is 32-bit: %ld takes a 32-bit value although C's long is not.
        return va_arg(args_.ap, int);
    }
  }

  // Reading 32 bits by default keeps %x of -1 at FFFFFFFF digits rather than sixteen.
  unsigned long long readUnsigned(Size size) {
    switch (size) {
      case Size::Char:
        return static_cast<unsigned char>(va_arg(args_.ap, unsigned int));
      case Size::Short:
        return static_cast<unsigned short>(va_arg(args_.ap, unsigned int));
      case Size::LongLong:
        return va_arg(args_.ap, unsigned long long);
      case Size::Pointer:
        return va_arg(args_.ap, std::uintptr_t);
      default:
        return va_arg(args_.ap, unsigned int);
    }
  }

  // Rebuilds the conversion for snprintf with width and precision as plain numbers, since any '*'
  // is already resolved. The length comes from the caller because the value has been widened:
  // integers go as "ll" whatever size the format named.
  static std::string numberSpec(const Spec& spec, const char* length) {
    std::string s = "%";
    if (spec.left) s += '-';
    if (spec.plus) s += '+';
    if (spec.space) s += ' ';
    if (spec.alt) s += '#';
    if (spec.zero) s += '0';
    if (spec.width > 0) s += std::to_string(spec.width);
    if (spec.precision >= 0) s += '.' + std::to_string(spec.precision);
    s += length;
    s += spec.conversion;
    return s;
  }

  template <class Value>
  bool appendNumber(const std::string& numberFormat, Value value) {
    CLocaleScope cLocale;
    char small[256];
    int n = std::snprintf(small, sizeof small, numberFormat.c_str(), value);
    if (n < 0) return false;
    // n leaves out the terminator, so 255 characters still fit in the small buffer and 256 take
    // the second path.
    if (static_cast<size_t>(n) < sizeof small) {
      Output<CharT>::appendAscii(out_, std::string_view(small, static_cast<size_t>(n)));
      return true;
    }
    // Width and precision are bounded by kMaxField, so this is one more call.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    if (std::snprintf(big.data(), big.size(), numberFormat.c_str(), value) != n) return false;
    big.resize(static_cast<size_t>(n));
    Output<CharT>::appendAscii(out_, big);
    return true;
  }

  template <class Integer>
  bool formatInteger(const Spec& spec, Integer value) {
    return appendNumber(numberSpec(spec, "ll"), value);
  }

  // The size is ignored, as the argument was read as a double in any case.
  bool formatDouble(const Spec& spec, double value) { return appendNumber(numberSpec(spec, ""), value); }

  // Wide text is the default for %s and %c in a wide format, narrow text in a
  // narrow one; %S and %C swap them; h and l/w choose explicitly.
  bool takesWideText(const Spec& spec) const {
    if (spec.size == Size::Short || spec.size == Size::Narrow) return false;
    if (spec.size == Size::Long || spec.size == Size::Wide) return true;
    bool upper = spec.conversion == 'S' || spec.conversion == 'C';
    return std::is_same_v<CharT, wchar_t> ? !upper : upper;
  }

  // Width counts units of the output string, so in narrow output a 2-byte character in width 4
  // gets two fill characters. For "abc" in width 6, the zero flag gives "000abc"; with '-' the
  // fill is spaces on the right.
  void pad(const Spec& spec, size_t length, const String& text) {
    size_t width = static_cast<size_t>(spec.width);
    size_t fill = width > length ? width - length : 0;
    // Windows pads text with zeros too when asked to.
    CharT padChar = spec.zero && !spec.left ? CharT('0') : CharT(' ');
    if (!spec.left) out_.append(fill, padChar);
    out_ += text;
    if (spec.left) out_.append(fill, CharT(' '));
  }

  bool formatChar(const Spec& spec) {
    String text;
    if (takesWideText(spec)) {
      // A wchar_t passed through "..." is read back as int. The -1 further down means no byte
      // limit: %c ignores the precision.
      wchar_t c = static_cast<wchar_t>(va_arg(args_.ap, int));
      if constexpr (std::is_same_v<CharT, wchar_t>) {
        text += c;
      } else {
        Output<CharT>::appendWide(text, std::wstring_view(&c, 1), -1);
      }
    } else {
      char c = static_cast<char>(va_arg(args_.ap, int));
      if constexpr (std::is_same_v<CharT, wchar_t>) {
        text += fromUtf8(std::string_view(&c, 1));
      } else {
        text += c;
      }
    }
    pad(spec, text.size(), text);
    return true;
  }

  bool formatString(const Spec& spec) {
    String text;
    if (takesWideText(spec)) {
      const wchar_t* s = va_arg(args_.ap, const wchar_t*);
      if (!s) s = L"(null)";
      // The bounded scan never looks beyond the precision, so an unterminated array works if it
      // holds that many characters. In narrow output this is only a first cut, as each character
      // takes at least one byte; appendWide then counts the bytes.
      size_t length = spec.precision >= 0 ? wcsnlen(s, static_cast<size_t>(spec.precision)) : std::wcslen(s);
      Output<CharT>::appendWide(text, std::wstring_view(s, length), spec.precision);
    } else {
      const char* s = va_arg(args_.ap, const char*);
      if (!s) s = "(null)";
      // The precision counts the bytes of narrow text, as on Windows, but
      // never cuts a character in two.
      size_t length = spec.precision >= 0 ? strnlen(s, static_cast<size_t>(spec.precision)) : std::strlen(s);
      std::string_view bytes(s, length);
      if (spec.precision >= 0) bytes.remove_suffix(incompleteTail(bytes));
      if constexpr (std::is_same_v<CharT, wchar_t>) {
        text = fromUtf8(bytes);
      } else {
        text.assign(bytes);
      }
    }
    // Unlike width and precision, a string argument has no length limit of its own, so it is
    // checked before padding adds to it.
    if (text.size() > kMaxFormattedLength) return false;
    pad(spec, text.size(), text);
    return true;
  }

  // Always prints the full digit count, so with 8-byte pointers 0x1234 becomes 0000000000001234.
  // Any further width is filled with spaces even under the zero flag, which keeps the fill from
  // looking like digits.
  bool formatPointer(const Spec& spec, void* value) {
    char digits[2 * sizeof(void*) + 1];
    std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    String text;
    Output<CharT>::appendAscii(text, digits);
    Spec padding = spec;
    padding.zero = false;
    pad(padding, text.size(), text);
    return true;
  }

  String& out_;
  Arguments& args_;
};

// Works on a copy of the va_list, so the caller's own is not advanced. On failure out is empty,
// never partial. Because out is cleared first, no argument may point into it.
template <class CharT>
bool formatAll(std::basic_string<CharT>& out, const CharT* format, va_list args) {
  out.clear();
  if (!format) return false;
  Arguments copy;
  va_copy(copy.ap, args);
  bool ok = Formatter<CharT>(out, copy).run(format);
  va_end(copy.ap);
  if (!ok) out.clear();
  return ok;
}

// Returns the length if the text fits and -1 if it was cut. For "hello", count 6 stores the
// terminator and returns 5; count 5 stores five characters without a terminator and still returns
// 5; count 4 stores "hell", also unterminated, and returns -1. A null buffer with count 0 only
// measures.
template <class CharT>
int storeWindowsStyle(CharT* buffer, size_t count, const CharT* format, va_list args) {
  if (!format || (!buffer && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  std::basic_string<CharT> text;
  if (!formatAll(text, format, args)) {
    if (buffer && count != 0) buffer[0] = CharT(0);
    errno = EINVAL;
    return -1;
  }
  size_t length = text.size();
  if (!buffer) return static_cast<int>(length);
  std::copy_n(text.data(), std::min(length, count), buffer);
  if (length < count) {
    buffer[length] = CharT(0);
    return static_cast<int>(length);
  }
  return length == count ? static_cast<int>(length) : -1;
}

// Formats the whole text and discards it. The count leaves out the terminator, so a buffer for the
// text needs one more.
template <class CharT>
int countOnly(const CharT* format, va_list args) {
  std::basic_string<CharT> text;
  if (!formatAll(text, format, args)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(text.size());
}

}  // namespace

bool formatWide(std::wstring& out, const wchar_t* format, va_list args) { return formatAll(out, format, args); }

bool formatNarrow(std::string& out, const char* format, va_list args) { return formatAll(out, format, args); }

// A failure looks the same as an empty result; callers that must tell them apart use the bool
// overload.
std::wstring formatWide(const wchar_t* format, va_list args) {
  std::wstring out;
  formatAll(out, format, args);
  return out;
}

}  // namespace kxwin

int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  return kxwin::storeWindowsStyle(buffer, count, format, args);
}

int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return result;
}

// Here count and result are in bytes, not characters.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return kxwin::storeWindowsStyle(buffer, count, format, args);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnprintf(buffer, count, format, args);
  va_end(args);
  return result;
}

int _vscwprintf(const wchar_t* format, va_list args) { return kxwin::countOnly(format, args); }

int _scwprintf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vscwprintf(format, args);
  va_end(args);
  return result;
}

int _vscprintf(const char* format, va_list args) { return kxwin::countOnly(format, args); }

int _scprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vscprintf(format, args);
  va_end(args);
  return result;
}
