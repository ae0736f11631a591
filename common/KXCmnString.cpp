/*
 * Owns zero-terminated wide texts on the heap for two classes and converts them to and from narrow
 * text. KXCmnString keeps just a buffer, where null stands for no text, measures its length on
 * demand and puts newly built buffers in place through adopt. KXCmnStringBuilder also remembers
 * length and capacity, so repeated appends can reuse room. Both share the helpers that search,
 * replace and format; buffers made by these helpers come from malloc and pass to the calling
 * object, whose destructor frees them. The XML functions at the end rewrite a text inside a
 * builder.
 */
#include "common/KXCmnString.h"

#include <cstdlib>
#include <cstring>

namespace kxcmn {

const wchar_t kEmptyText[1] = {0};

namespace {

// Counted in characters with the terminator, so texts of up to 99 characters need no second try.
constexpr DWORD kFirstFormatCapacity = 100;

// length excludes the terminator, which is added here, so text need not end there. A null text
// with length 0 gives an allocated empty text; a null result means that memory ran out.
wchar_t* duplicate(const wchar_t* text, size_t length) {
  auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  if (length) std::wmemcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

size_t textLength(const wchar_t* text) { return text ? std::wcslen(text) : 0; }

// Counts the non-overlapping occurrences from the left, and builds the result
// in one buffer; shared by both text types.
wchar_t* replaceAll(const wchar_t* text, const wchar_t* oldText, const wchar_t* newText, LONG& count) {
  // A null result with count 0 means nothing to replace, and with count -1 that memory ran out;
  // callers report both as 0.
  count = 0;
  if (!text || !oldText || !*oldText) return nullptr;
  const size_t oldLength = std::wcslen(oldText);
  const size_t newLength = textLength(newText);
  for (const wchar_t* at = std::wcsstr(text, oldText); at; at = std::wcsstr(at + oldLength, oldText)) ++count;
  if (count == 0) return nullptr;
  // Replacing & by &amp; in a&b&c: count is 2, so the length is 5 + 2 * 5 - 2 * 1 = 13. Counting
  // beforehand lets one allocation do.
  const size_t length = std::wcslen(text) + count * newLength - count * oldLength;
  auto* result = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (!result) {
    count = -1;
    return nullptr;
  }
  wchar_t* out = result;
  const wchar_t* from = text;
  for (const wchar_t* at = std::wcsstr(from, oldText); at; at = std::wcsstr(from, oldText)) {
    std::wmemcpy(out, from, at - from);
    out += at - from;
    if (newLength) std::wmemcpy(out, newText, newLength);
    out += newLength;
    // The search goes on after the old text in the source, so inserted text is never matched
    // again.
    from = at + oldLength;
  }
  const size_t rest = std::wcslen(from);
  std::wmemcpy(out, from, rest + 1);
  return result;
}

// The range [first, end) of a text of `length` characters replaced by count
// characters of `text`; null when the range is not within the text.
wchar_t* replaceRange(const wchar_t* buffer, LONG length, LONG first, LONG end, const wchar_t* text,
                      LONG count) {
  // An empty range is refused too, so this cannot insert without replacing. With abcdef, first 1,
  // end 3 and XYZ the total is 6 - 2 + 3 = 7: aXYZdef.
  if (first < 0 || first >= end || end > length) return nullptr;
  if (count < 0 || !text) count = 0;
  const LONG total = length - (end - first) + count;
  auto* result = static_cast<wchar_t*>(std::malloc((total + 1) * sizeof(wchar_t)));
  if (!result) return nullptr;
  std::wmemcpy(result, buffer, first);
  if (count) std::wmemcpy(result + first, text, count);
  std::wmemcpy(result + first + count, buffer + end, length - end);
  result[total] = 0;
  return result;
}

LONG findText(const wchar_t* buffer, LONG length, const wchar_t* text, LONG start) {
  // start may equal length: an empty or null text is then found at the end, while any other gives
  // -1.
  if (!buffer || start > length) return -1;
  if (start < 0) start = 0;
  const wchar_t* at = std::wcsstr(buffer + start, text ? text : kEmptyText);
  return at ? static_cast<LONG>(at - buffer) : -1;
}

// A narrow text of at most n bytes (up to a zero byte) in the given code page
// as a heap wide text; null for an empty result or a failure.
wchar_t* fromMultiByte(UINT codePage, const char* bytes, LONG n) {
  if (!bytes || n <= 0) return nullptr;
  const LONG size = static_cast<LONG>(strnlen(bytes, n));
  if (size == 0) return nullptr;
  const int needed = MultiByteToWideChar(codePage, 0, bytes, size, nullptr, 0);
  if (needed <= 0) return nullptr;
  auto* text = static_cast<wchar_t*>(std::malloc((needed + 1) * sizeof(wchar_t)));
  if (!text) return nullptr;
  const int written = MultiByteToWideChar(codePage, 0, bytes, size, text, needed);
  if (written <= 0) {
    std::free(text);
    return nullptr;
  }
  text[written] = 0;
  return text;
}

}  // namespace

// A negative result means the buffer was too small without saying how much is
// needed; the needed length is then asked for, which also tells a bad format
// apart, so the loop cannot grow for ever.
LONG formatInto(wchar_t*& buffer, DWORD& capacity, const wchar_t* format, va_list args) {
  // Buffer and capacity belong to the caller and are updated when the text needs more room, so a
  // builder can use them again. On failure the buffer is freed and set to null, so the old text is
  // gone, and -1 is returned.
  if (!buffer || capacity == 0) {
    std::free(buffer);
    capacity = kFirstFormatCapacity;
    buffer = static_cast<wchar_t*>(std::malloc(capacity * sizeof(wchar_t)));
  }
  while (buffer) {
    // Each call uses up its va_list, so every attempt works on a fresh copy.
    va_list copy;
    va_copy(copy, args);
    const int result = _vsnwprintf(buffer, capacity, format, copy);
    va_end(copy);
    // A result equal to capacity fills the buffer without a terminator and counts as too small.
    if (result >= 0 && static_cast<DWORD>(result) < capacity) return result;
    DWORD wanted;
    if (result < 0) {
      va_copy(copy, args);
      const int needed = _vscwprintf(format, copy);
      va_end(copy);
      if (needed < 0 || static_cast<size_t>(needed) >= kxwin::kMaxFormattedLength) break;
      // 150 characters in a buffer of 100 first give -1; _vscwprintf then reports 150 and 151 is
      // allocated, one for the terminator.
      wanted = static_cast<DWORD>(needed) + 1;
      if (wanted <= capacity) wanted = capacity * 2;
    } else {
      if (static_cast<size_t>(result) >= kxwin::kMaxFormattedLength) break;
      wanted = static_cast<DWORD>(result) + 1;
    }
    auto* grown = static_cast<wchar_t*>(std::realloc(buffer, wanted * sizeof(wchar_t)));
    if (!grown) break;
    buffer = grown;
    capacity = wanted;
  }
  std::free(buffer);
  buffer = nullptr;
  capacity = 0;
  return -1;
}

}  // namespace kxcmn

using kxcmn::duplicate;
using kxcmn::textLength;

// A null text equals an empty one.
BOOL isEqualText(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(a ? a : kxcmn::kEmptyText, b ? b : kxcmn::kEmptyText) == 0;
}

// ---------------------------------------------------------------------------
// KXCmnString

KXCmnString::KXCmnString(const wchar_t* text) {
  if (text) m_buffer = duplicate(text, std::wcslen(text));
}

KXCmnString::KXCmnString(wchar_t character) { m_buffer = duplicate(&character, 1); }

KXCmnString::KXCmnString(const KXCmnString* other) {
  if (other && other->m_buffer) m_buffer = duplicate(other->m_buffer, std::wcslen(other->m_buffer));
}

KXCmnString::KXCmnString(const KXCmnString& other) : KXCmnString(&other) {}

KXCmnString::KXCmnString(KXCmnString&& other) noexcept : m_buffer(other.m_buffer) { other.m_buffer = nullptr; }

KXCmnString::~KXCmnString() { std::free(m_buffer); }

// Takes ownership of a malloc buffer, or null for no text, and frees the old one. Callers build
// the new buffer first, so a source text inside the old buffer is still valid while it is copied.
void KXCmnString::adopt(wchar_t* buffer) {
  std::free(m_buffer);
  m_buffer = buffer;
}

KXCmnString& KXCmnString::operator=(const KXCmnString& other) {
  if (this != &other) *this = other.m_buffer;
  return *this;
}

KXCmnString& KXCmnString::operator=(KXCmnString&& other) noexcept {
  if (this != &other) {
    adopt(other.m_buffer);
    other.m_buffer = nullptr;
  }
  return *this;
}

KXCmnString& KXCmnString::operator=(const wchar_t* text) {
  if (text == m_buffer && text) return *this;
  adopt(text ? duplicate(text, std::wcslen(text)) : nullptr);
  return *this;
}

LONG KXCmnString::getLength() const { return static_cast<LONG>(textLength(m_buffer)); }

// Copies at most n characters and stops at a terminator before that. Unlike assignment from null,
// a null text or negative n leaves an allocated empty text, not a null buffer.
void KXCmnString::assign(const wchar_t* text, LONG n) {
  if (!text || n < 0) n = 0;
  const size_t available = text ? wcsnlen(text, n) : 0;
  adopt(duplicate(text, available));
}

BOOL KXCmnString::replace(LONG first, LONG end, const wchar_t* text, LONG count) {
  if (!m_buffer) return FALSE;
  wchar_t* result = kxcmn::replaceRange(m_buffer, getLength(), first, end, text, count);
  if (!result) return FALSE;
  adopt(result);
  return TRUE;
}

void KXCmnString::setNarrowText(const char* bytes, LONG n) {
  adopt(kxcmn::fromMultiByte(CP_THREAD_ACP, bytes, n));
}

// Builds the joined text before the old buffer is freed, so text may point into this string. When
// memory runs out the string is left without text.
KXCmnString& KXCmnString::append(const wchar_t* text) {
  if (!text || !*text) return *this;
  const size_t length = textLength(m_buffer);
  const size_t extra = std::wcslen(text);
  auto* result = static_cast<wchar_t*>(std::malloc((length + extra + 1) * sizeof(wchar_t)));
  if (!result) {
    adopt(nullptr);
    return *this;
  }
  if (length) std::wmemcpy(result, m_buffer, length);
  std::wmemcpy(result + length, text, extra + 1);
  adopt(result);
  return *this;
}

KXCmnString& KXCmnString::operator+=(wchar_t character) {
  const wchar_t text[2] = {character, 0};
  return append(text);
}

void KXCmnString::makeLower(LONG start) {
  if (start < 0) start = 0;
  const LONG length = getLength();
  if (start < length) CharLowerBuffW(m_buffer + start, length - start);
}

void KXCmnString::makeUpper(LONG start) {
  if (start < 0) start = 0;
  const LONG length = getLength();
  if (start < length) CharUpperBuffW(m_buffer + start, length - start);
}

LONG KXCmnString::find(wchar_t character, LONG start) const {
  const LONG length = getLength();
  if (!m_buffer || start > length) return -1;
  if (start < 0) start = 0;
  // The range leaves out the terminator, so character 0 is never found.
  const wchar_t* at = std::wmemchr(m_buffer + start, character, length - start);
  return at ? static_cast<LONG>(at - m_buffer) : -1;
}

LONG KXCmnString::find(const wchar_t* text, LONG start) const {
  return kxcmn::findText(m_buffer, getLength(), text, start);
}

LONG KXCmnString::findOneOf(const wchar_t* set) const {
  if (!m_buffer || !set || !*set) return -1;
  const size_t at = std::wcscspn(m_buffer, set);
  // Without a match wcscspn returns the length, where the terminator stands; the test picks that
  // out.
  return m_buffer[at] ? static_cast<LONG>(at) : -1;
}

LONG KXCmnString::reverseFind(wchar_t character) const {
  if (!m_buffer) return -1;
  for (LONG i = getLength() - 1; i >= 0; --i)
    if (m_buffer[i] == character) return i;
  return -1;
}

KXCmnString KXCmnString::left(LONG n) const {
  KXCmnString result;
  if (n < 0) n = 0;
  if (m_buffer) result.assign(m_buffer, n);
  return result;
}

KXCmnString KXCmnString::right(LONG n) const {
  const LONG length = getLength();
  if (n < 0) n = 0;
  if (n > length) n = length;
  KXCmnString result;
  if (m_buffer) result.assign(m_buffer + length - n, n);
  return result;
}

KXCmnString KXCmnString::mid(LONG start, LONG count) const {
  const LONG length = getLength();
  if (start < 0) start = 0;
  if (count < 0) count = 0;
  KXCmnString result;
  if (!m_buffer || start >= length) return result;
  // Compared by subtraction, since start + count could overflow. mid(start) relies on this cut
  // when it passes the whole length as count.
  if (count > length - start) count = length - start;
  result.assign(m_buffer + start, count);
  return result;
}

KXCmnString KXCmnString::mid(LONG start) const { return mid(start, getLength()); }

LONG KXCmnString::replace(const wchar_t* oldText, const wchar_t* newText) {
  LONG count = 0;
  wchar_t* result = kxcmn::replaceAll(m_buffer, oldText, newText, count);
  if (result) adopt(result);
  return count < 0 ? 0 : count;
}

// Makes room for n characters and the terminator and keeps the present text. The caller writes
// into the buffer and must end it with a zero, because getLength counts up to it. Null means out
// of memory, with the old text still in place.
wchar_t* KXCmnString::getBuffer(LONG n) {
  if (n < 0) n = 0;
  const LONG length = getLength();
  if (m_buffer && length >= n) return m_buffer;
  auto* grown = static_cast<wchar_t*>(std::realloc(m_buffer, (n + 1) * sizeof(wchar_t)));
  if (!grown) return nullptr;
  if (!m_buffer) grown[0] = 0;
  m_buffer = grown;
  return m_buffer;
}

// Formats into a new buffer and adopts it afterwards, so arguments may point to this string's own
// text. A failed format leaves the string without text.
void KXCmnString::formatV(const wchar_t* format, va_list args) {
  wchar_t* buffer = nullptr;
  DWORD capacity = 0;
  kxcmn::formatInto(buffer, capacity, format, args);
  adopt(buffer);
}

void KXCmnString::printf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  formatV(format, args);
  va_end(args);
}

const wchar_t* KXCmnString::format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  formatV(format, args);
  va_end(args);
  return *this;
}

namespace {

// For callers that free the text with CoTaskMemFree, so malloc memory will not do. A null text
// with length 0 gives an empty text.
wchar_t* copyToCoTaskMem(const wchar_t* text, size_t length) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  std::wmemset(copy, 0, length + 1);
  if (length) std::wmemcpy(copy, text, length);
  return copy;
}

}  // namespace

wchar_t* KXCmnString::toCoTaskMem() const { return copyToCoTaskMem(m_buffer, textLength(m_buffer)); }

KXCmnString operator+(const KXCmnString& a, const KXCmnString& b) {
  KXCmnString result(a);
  result += b;
  return result;
}

KXCmnString operator+(const KXCmnString& a, const wchar_t* b) {
  KXCmnString result(a);
  result += b;
  return result;
}

KXCmnString operator+(const wchar_t* a, const KXCmnString& b) {
  KXCmnString result(a);
  result += b;
  return result;
}

KXCmnString operator+(const KXCmnString& a, wchar_t b) {
  KXCmnString result(a);
  result += b;
  return result;
}

// ---------------------------------------------------------------------------
// KXCmnStringBuilder

KXCmnStringBuilder::~KXCmnStringBuilder() { std::free(m_buffer); }

// m_length below 0 means unknown: getBuffer sets that because the caller then writes to the buffer
// directly. The next call here measures the text, at most up to the capacity.
LONG KXCmnStringBuilder::getLength() {
  if (!m_buffer) return 0;
  if (m_length < 0) m_length = static_cast<LONG>(wcsnlen(m_buffer, m_capacity));
  return m_length;
}

void KXCmnStringBuilder::clear() {
  if (m_buffer) m_buffer[0] = 0;
  m_length = 0;
}

// capacity counts characters with the terminator. A buffer that is large enough is left alone; a
// grown one keeps its text, and a first allocation starts as an empty text. On FALSE nothing has
// changed.
BOOL KXCmnStringBuilder::reserve(DWORD capacity) {
  if (m_buffer && m_capacity >= capacity) return TRUE;
  auto* grown = static_cast<wchar_t*>(std::realloc(m_buffer, capacity * sizeof(wchar_t)));
  if (!grown) return FALSE;
  if (!m_buffer) {
    grown[0] = 0;
    m_length = 0;
  }
  m_buffer = grown;
  m_capacity = capacity;
  return TRUE;
}

wchar_t* KXCmnStringBuilder::getBuffer(DWORD n) {
  if (!reserve(n + 1)) return nullptr;
  m_length = -1;
  return m_buffer;
}

KXCmnStringBuilder& KXCmnStringBuilder::assignText(const wchar_t* text) {
  if (text && text == m_buffer) return *this;
  if (!text) {
    clear();
    return *this;
  }
  const size_t length = std::wcslen(text);
  if (!reserve(static_cast<DWORD>(length + 1))) {
    clear();
    return *this;
  }
  std::wmemcpy(m_buffer, text, length + 1);
  m_length = static_cast<LONG>(length);
  return *this;
}

KXCmnStringBuilder& KXCmnStringBuilder::operator=(const KXCmnStringBuilder& other) {
  if (this == &other) return *this;
  return assignText(other.m_buffer);
}

void KXCmnStringBuilder::setNarrowText(const char* bytes, LONG n) {
  wchar_t* text = kxcmn::fromMultiByte(CP_THREAD_ACP, bytes, n);
  assignText(text ? text : kxcmn::kEmptyText);
  std::free(text);
}

KXCmnStringBuilder& KXCmnStringBuilder::operator+=(const wchar_t* text) {
  if (!text || !*text) return *this;
  const LONG length = getLength();
  const size_t extra = std::wcslen(text);
  // Doubling saves reallocations: length 60 plus 50 and the terminator needs 111, so a capacity of
  // 100 grows to 222. If that fails, the old text stays.
  const DWORD needed = static_cast<DWORD>(length + extra + 1);
  if (!m_buffer || needed > m_capacity) {
    // The appended text may live in this buffer; keep it until it is copied.
    KXCmnString keep(text);
    if (!reserve(needed * 2)) return *this;
    std::wmemcpy(m_buffer + length, keep.c_str(), extra + 1);
  } else {
    // The source may be this buffer, and then both ranges can overlap, which wmemcpy does not
    // allow.
    std::wmemmove(m_buffer + length, text, extra + 1);
  }
  m_length = static_cast<LONG>(length + extra);
  return *this;
}

KXCmnStringBuilder& KXCmnStringBuilder::operator+=(const KXCmnStringBuilder& other) {
  if (this == &other) {
    KXCmnString copy(other.c_str());
    return *this += copy.c_str();
  }
  return *this += other.c_str();
}

const wchar_t* KXCmnStringBuilder::format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // Writes straight into the builder's buffer, so unlike with KXCmnString::format the arguments
  // must not point to its own text. A failure leaves a null buffer, which is also returned.
  const LONG length = kxcmn::formatInto(m_buffer, m_capacity, format, args);
  va_end(args);
  m_length = length < 0 ? 0 : length;
  return m_buffer;
}

LONG KXCmnStringBuilder::find(const wchar_t* text, LONG start) {
  return kxcmn::findText(m_buffer, getLength(), text, start);
}

LONG KXCmnStringBuilder::replace(const wchar_t* oldText, const wchar_t* newText) {
  LONG count = 0;
  wchar_t* result = kxcmn::replaceAll(m_buffer, oldText, newText, count);
  if (result) {
    std::free(m_buffer);
    m_buffer = result;
    m_length = static_cast<LONG>(std::wcslen(result));
    m_capacity = m_length + 1;
  }
  return count < 0 ? 0 : count;
}

BOOL KXCmnStringBuilder::replace(LONG first, LONG end, const wchar_t* text, LONG count) {
  if (!m_buffer) return FALSE;
  wchar_t* result = kxcmn::replaceRange(m_buffer, getLength(), first, end, text, count);
  if (!result) return FALSE;
  std::free(m_buffer);
  m_buffer = result;
  // Measured again, because a zero character in the replacement ends the text there.
  m_length = static_cast<LONG>(std::wcslen(result));
  m_capacity = m_length + 1;
  return TRUE;
}

// Returns a malloc copy that the caller frees; count leaves out the terminator. An empty text
// gives an empty copy, so null always means failure.
char* KXCmnStringBuilder::toMultiByte(UINT codePage, LONG* count) {
  if (count) *count = 0;
  const LONG length = getLength();
  if (length == 0) return static_cast<char*>(std::calloc(1, 1));
  int size = length + 1;
  auto* bytes = static_cast<char*>(std::malloc(size));
  if (!bytes) return nullptr;
  // First tries one byte per character, enough for plain ASCII. A single é in UTF-8 needs 2 bytes
  // but has room for 1, so the call fails, 2 is reported as needed and 3 bytes are allocated.
  int written = WideCharToMultiByte(codePage, 0, m_buffer, length, bytes, size - 1, nullptr, nullptr);
  if (written <= 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    const int needed = WideCharToMultiByte(codePage, 0, m_buffer, length, nullptr, 0, nullptr, nullptr);
    if (needed > 0) {
      auto* grown = static_cast<char*>(std::realloc(bytes, needed + 1));
      if (grown) {
        bytes = grown;
        written = WideCharToMultiByte(codePage, 0, m_buffer, length, bytes, needed, nullptr, nullptr);
      }
    }
  }
  if (written <= 0) {
    std::free(bytes);
    return nullptr;
  }
  bytes[written] = 0;
  if (count) *count = written;
  return bytes;
}

char* KXCmnStringBuilder::toNarrow(LONG* length) { return toMultiByte(CP_THREAD_ACP, length); }

char* KXCmnStringBuilder::toUTF8(LONG* byteCount) { return toMultiByte(CP_UTF8, byteCount); }

wchar_t* KXCmnStringBuilder::toCoTaskMem() { return copyToCoTaskMem(m_buffer, getLength()); }

// ---------------------------------------------------------------------------
// XML escapes

void xmlEscape(KXCmnStringBuilder& builder) {
  if (builder.find(L"&") >= 0 || builder.find(L"<") >= 0 || builder.find(L">") >= 0 ||
      builder.find(L"'") >= 0 || builder.find(L"\"") >= 0) {
    // Must go first: after < had become &lt;, this step would turn it into &amp;lt;.
    builder.replace(L"&", L"&amp;");
    builder.replace(L"<", L"&lt;");
    builder.replace(L">", L"&gt;");
    builder.replace(L"'", L"&apos;");
    builder.replace(L"\"", L"&quot;");
  }
  if (builder.find(L"\x0C") >= 0 || builder.find(L"\x0B") >= 0) {
    // XML 1.0 does not allow these two control characters even as references, so they are written
    // as codes that xmlUnescapeText turns back.
    builder.replace(L"\x0C", L"_x000c_");
    builder.replace(L"\x0B", L"_x000b_");
  }
}

const wchar_t* xmlEscapeText(const wchar_t* text, KXCmnStringBuilder& builder) {
  builder = text;
  xmlEscape(builder);
  return builder;
}

namespace {

bool isHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

// Decodes only the form _xHHHH_; entities such as &lt; stay as they are. In a_x000b_b the match is
// at 1, here[6] is the closing underscore, and the 7 characters from 1 up to 8 become the one
// character 0x0B.
const wchar_t* xmlUnescapeText(const wchar_t* text, KXCmnStringBuilder& builder) {
  builder = text;
  for (LONG at = builder.find(L"_x"); at >= 0; at = builder.find(L"_x", at)) {
    // Fetched anew in each round, because replace puts another buffer in the builder.
    const wchar_t* here = builder.c_str() + at;
    bool code = builder.getLength() - at >= 7 && here[6] == L'_';
    for (int i = 2; code && i < 6; ++i) code = isHexDigit(here[i]);
    if (!code) {
      // Goes on one character later, since a real code may start inside the rejected text, as in
      // _x_x0041_.
      ++at;
      continue;
    }
    const wchar_t digits[5] = {here[2], here[3], here[4], here[5], 0};
    const wchar_t character = static_cast<wchar_t>(std::wcstoul(digits, nullptr, 16));
    builder.replace(at, at + 7, &character, 1);
  }
  return builder;
}
