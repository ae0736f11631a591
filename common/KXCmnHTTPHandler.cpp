/*
 * Parses the head of an HTTP request or response held in null-terminated text, which it leaves
 * unchanged. parseResponse and parseRequest clear the previous results, pass over lines until one
 * reads as a valid start line, then collect headers up to the first blank line and set bodyStart
 * behind it. The scan helpers move one shared cursor and return a code that tells why they
 * stopped. They stop at the terminating null, so the text must have one. If the text ends before
 * the blank line is complete, bodyStart stays null and the result counts the terminating null too.
 */
#include "common/KXCmnHTTPHandler.h"

#include <cstring>

namespace {

constexpr unsigned char kCR = '\r';
constexpr unsigned char kLF = '\n';

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(unsigned char c) { return c == kCR || c == kLF; }
// Bytes are compared as unsigned values, so the result does not depend on whether plain char is
// signed.
unsigned char at(const char* cursor) { return static_cast<unsigned char>(*cursor); }

// Callers come here with the cursor on the terminating null, and the added 1 counts it: a text of
// 5 characters gives 6.
DWORD consumedUpTo(const char* text, const char* cursor) { return static_cast<DWORD>(cursor - text) + 1; }

// The decimal number at the start of the text as the 32-bit wcstoul of the
// systems this came from reads it, except that a sign is not taken: a
// negative length or status would wrap to a huge unsigned value there. Reading
// stops at the first non-digit; a value beyond 32 bits saturates.
DWORD readDecimal(const wchar_t* text) {
  ULONGLONG value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + static_cast<ULONGLONG>(*text - L'0');
    // Testing after each digit also keeps the 64-bit value from overflowing: 4294967296 stops here
    // and gives 0xFFFFFFFF.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFF;
  }
  return static_cast<DWORD>(value);
}

struct MethodName {
  const char* name;
  WORD code;
  const wchar_t* wideName;
};

constexpr MethodName kMethods[] = {
    {"GET", KXCMN_HTTP_GET, L"GET"},       {"HEAD", KXCMN_HTTP_HEAD, L"HEAD"},
    {"POST", KXCMN_HTTP_POST, L"POST"},    {"PUT", KXCMN_HTTP_PUT, L"PUT"},
    {"TRACE", KXCMN_HTTP_TRACE, L"TRACE"}, {"OPTIONS", KXCMN_HTTP_OPTIONS, L"OPTIONS"},
    {"DELETE", KXCMN_HTTP_DELETE, L"DELETE"},
};

}  // namespace

// Stays on the current line: a CR or LF is reported but not consumed. OK means that the cursor is
// on the first character of a token.
DWORD skipBlanks(const char*& cursor) {
  while (isBlank(at(cursor))) ++cursor;
  const unsigned char c = at(cursor);
  if (c == 0) return KXCMN_HTTP_SCAN_TEXT_END;
  if (isLineEnd(c)) return KXCMN_HTTP_SCAN_LINE_END;
  return KXCMN_HTTP_SCAN_OK;
}

// An empty token leaves start and length untouched, and the result names what stopped the scan.
// After an OK from skipBlanks the token has at least one character, which is why the start-line
// readers do not test this result.
DWORD readToken(const char*& cursor, const char** start, DWORD* length) {
  const char* first = cursor;
  for (unsigned char c = at(cursor); c != 0 && !isBlank(c) && !isLineEnd(c); c = at(cursor)) ++cursor;
  if (cursor != first) {
    *start = first;
    *length = static_cast<DWORD>(cursor - first);
    return KXCMN_HTTP_SCAN_OK;
  }
  const unsigned char c = at(cursor);
  if (c == 0) return KXCMN_HTTP_SCAN_TEXT_END;
  if (isBlank(c)) return KXCMN_HTTP_SCAN_BLANK;
  return KXCMN_HTTP_SCAN_LINE_END;
}

// Takes the rest of the line as it stands, so blanks inside it and at its end belong to the
// result.
DWORD readToLineEnd(const char*& cursor, const char** start, DWORD* length) {
  const char* first = cursor;
  for (unsigned char c = at(cursor); c != 0 && !isLineEnd(c); c = at(cursor)) ++cursor;
  if (cursor != first) {
    *start = first;
    *length = static_cast<DWORD>(cursor - first);
    return KXCMN_HTTP_SCAN_OK;
  }
  return at(cursor) == 0 ? KXCMN_HTTP_SCAN_TEXT_END : KXCMN_HTTP_SCAN_LINE_END;
}

// Only an LF ends a line here, so CR LF and a bare LF both work, and a CR is passed over like
// other characters.
DWORD skipLine(const char*& cursor) {
  for (unsigned char c = at(cursor); c != 0; c = at(cursor)) {
    ++cursor;
    if (c == kLF) return KXCMN_HTTP_SCAN_OK;
  }
  return KXCMN_HTTP_SCAN_TEXT_END;
}

DWORD parseHTTPMethod(DWORD length, const char* text, WORD* code) {
  if (!text) return KXCMN_HTTP_SCAN_NO_MATCH;
  for (const MethodName& method : kMethods) {
    // Comparing the lengths first keeps memcmp within both texts and rejects prefixes such as
    // "GE". The comparison is case-sensitive, so "get" does not match.
    if (std::strlen(method.name) == length && std::memcmp(method.name, text, length) == 0) {
      if (code) *code = method.code;
      return KXCMN_HTTP_SCAN_OK;
    }
  }
  return KXCMN_HTTP_SCAN_NO_MATCH;
}

DWORD parseHTTPVersion(DWORD length, const char* text, WORD* version) {
  if (!text || length != 8 || std::memcmp(text, "HTTP/", 5) != 0) return KXCMN_HTTP_SCAN_NO_MATCH;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!isDigit(text[5]) || !isDigit(text[7])) return KXCMN_HTTP_SCAN_NO_MATCH;
  // The major digit goes into the high byte and the minor into the low one: "HTTP/1.1" gives
  // 0x0101.
  if (version) *version = static_cast<WORD>(((text[5] - '0') << 8) | (text[7] - '0'));
  return KXCMN_HTTP_SCAN_OK;
}

const wchar_t* getHTTPMethodName(WORD code) {
  for (const MethodName& method : kMethods)
    if (method.code == code) return method.wideName;
  // An unknown code gives a printable text rather than null.
  return L"?";
}

KXCmnHTTPHandler::KXCmnHTTPHandler() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {
  KXCmnListConfig config;
  config.config = 0x2233;
  config.nodeBlockSize = 10;
  config.bucketCount = 17;
  m_headers.KXCmnList::create(&config);
}

KXCmnHTTPHandler::~KXCmnHTTPHandler() = default;

// readHeaderLine stores names in lower case, so the caller must pass the name in that form.
BOOL KXCmnHTTPHandler::getHeader(const wchar_t* lowerCaseName, KXCmnString& value) {
  return m_headers.lookup(lowerCaseName, value);
}

// A result of 0 can mean a missing header, a value that does not start with a digit, or a real
// length of zero.
DWORD KXCmnHTTPHandler::getContentLength() {
  KXCmnString value;
  if (!m_headers.lookup(L"content-length", value)) return 0;
  return readDecimal(value);
}

// For "HTTP/1.1 404 Not Found" the version becomes 0x0101 and the status 404, and the cursor ends
// on the line end. Any result other than OK makes parseResponse try the next line or, at the end
// of the text, give up.
DWORD KXCmnHTTPHandler::readStatusLine(const char*& cursor) {
  const char* token = nullptr;
  DWORD length = 0;
  DWORD result = skipBlanks(cursor);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  readToken(cursor, &token, &length);
  result = parseHTTPVersion(length, token, &m_version);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  result = skipBlanks(cursor);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  readToken(cursor, &token, &length);
  KXCmnString code;
  code.setNarrowText(token, static_cast<LONG>(length));
  // A status beyond 16 bits would wrap into a small code (65736 to 200).
  const DWORD status = readDecimal(code);
  m_status = static_cast<WORD>(status > 0xFFFF ? 0xFFFF : status);
  // The reason phrase (with the blank before it) must be there; it is not kept.
  return readToLineEnd(cursor, &token, &length);
}

// For "GET /a HTTP/1.1" this stores the GET code, the URL "/a" and version 0x0101. The three parts
// may be separated by several blanks.
DWORD KXCmnHTTPHandler::readRequestLine(const char*& cursor) {
  const char* token = nullptr;
  DWORD length = 0;
  DWORD result = skipBlanks(cursor);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  readToken(cursor, &token, &length);
  result = parseHTTPMethod(length, token, &m_method);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  result = skipBlanks(cursor);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  readToken(cursor, &token, &length);
  m_url.setNarrowText(token, static_cast<LONG>(length));
  result = skipBlanks(cursor);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  readToken(cursor, &token, &length);
  result = parseHTTPVersion(length, token, &m_version);
  if (result != KXCMN_HTTP_SCAN_OK) return result;
  // Nothing may follow the version on the line.
  result = skipBlanks(cursor);
  // The line end is the wanted outcome here, so it is turned into OK. More text after the version
  // refuses the line, and the end of the text is passed on, since a request line without its line
  // end is incomplete.
  return result == KXCMN_HTTP_SCAN_LINE_END ? KXCMN_HTTP_SCAN_OK
                                            : (result == KXCMN_HTTP_SCAN_OK ? KXCMN_HTTP_SCAN_NO_MATCH : result);
}

// "Host: a.b" is stored as "host" with the value "a.b". An early return may leave the cursor in
// the middle of the line, because readHeaderLines skips to the next line in any case.
void KXCmnHTTPHandler::readHeaderLine(const char*& cursor) {
  const char* token = nullptr;
  DWORD length = 0;
  readToken(cursor, &token, &length);
  // "Name:" must be one token: a blank before the colon, or none after it,
  // makes the line unreadable, and it is skipped.
  if (length == 0 || token[length - 1] != ':') return;
  KXCmnString name;
  name.setNarrowText(token, static_cast<LONG>(length - 1));
  name.makeLower();
  // A header with nothing after its colon is not stored.
  if (skipBlanks(cursor) != KXCMN_HTTP_SCAN_OK) return;
  if (readToLineEnd(cursor, &token, &length) != KXCMN_HTTP_SCAN_OK) return;
  KXCmnString value;
  value.setNarrowText(token, static_cast<LONG>(length));
  m_headers.add(value, name.c_str());
}

DWORD KXCmnHTTPHandler::readHeaderLines(const char* text, const char*& cursor, const char** bodyStart) {
  for (;;) {
    // The cursor is still on the start line or on the header just read, so each round first moves
    // past that line's LF.
    if (skipLine(cursor) != KXCMN_HTTP_SCAN_OK) return consumedUpTo(text, cursor);
    // Leading blanks are dropped before the test, so a line holding only blanks ends the headers
    // too, and an indented line is read as a header of its own.
    switch (skipBlanks(cursor)) {
      case KXCMN_HTTP_SCAN_LINE_END:
        if (skipLine(cursor) != KXCMN_HTTP_SCAN_OK) return consumedUpTo(text, cursor);
        *bodyStart = cursor;
        // Counts everything through the blank line's LF but none of the body, so text plus this
        // value equals bodyStart.
        return static_cast<DWORD>(cursor - text);
      case KXCMN_HTTP_SCAN_TEXT_END:
        // The headers read so far are kept although the blank line never came.
        return consumedUpTo(text, cursor);
      default:
        readHeaderLine(cursor);
        break;
    }
  }
}

DWORD KXCmnHTTPHandler::parseResponse(DWORD /*length*/, const char* text, const char** bodyStart) {
  const char* ignored = nullptr;
  // An omitted output is pointed at a local, so the code below can write through it without
  // further tests.
  if (!bodyStart) bodyStart = &ignored;
  *bodyStart = nullptr;
  m_version = 0;
  m_status = 0;
  m_headers.removeAll();
  // A null text is parsed as an empty one: the result is 1 and there is no body.
  if (!text) text = "";

  const char* cursor = text;
  for (;;) {
    const DWORD result = readStatusLine(cursor);
    if (result == KXCMN_HTTP_SCAN_OK) break;
    // The end of the text is the only failure that stops the search; another refused line, such as
    // an empty one before the status line, is passed over.
    if (result == KXCMN_HTTP_SCAN_TEXT_END) return consumedUpTo(text, cursor);
    // No failing step passes the line's LF, so this is the next line.
    if (skipLine(cursor) != KXCMN_HTTP_SCAN_OK) return consumedUpTo(text, cursor);
  }
  return readHeaderLines(text, cursor, bodyStart);
}

// Follows the same path as parseResponse, with the request line as start line. The method, URL,
// version and headers are reset first so that a reused handler does not show values of an earlier
// message.
DWORD KXCmnHTTPHandler::parseRequest(DWORD /*length*/, const char* text, const char** bodyStart) {
  const char* ignored = nullptr;
  if (!bodyStart) bodyStart = &ignored;
  *bodyStart = nullptr;
  m_method = 0;
  m_url = static_cast<const wchar_t*>(nullptr);
  m_version = 0;
  m_headers.removeAll();
  if (!text) text = "";

  const char* cursor = text;
  for (;;) {
    const DWORD result = readRequestLine(cursor);
    if (result == KXCMN_HTTP_SCAN_OK) break;
    if (result == KXCMN_HTTP_SCAN_TEXT_END) return consumedUpTo(text, cursor);
    // No failing step passes the line's LF, so this is the next line.
    if (skipLine(cursor) != KXCMN_HTTP_SCAN_OK) return consumedUpTo(text, cursor);
  }
  return readHeaderLines(text, cursor, bodyStart);
}
