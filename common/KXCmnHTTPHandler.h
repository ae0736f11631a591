// KXCmnHTTPHandler: reads the head of an HTTP/1.x message (request or status
// line and header lines, up to the empty line) out of a zero-terminated byte
// text, and keeps what it read. Bodies, content length, chunking and the
// connection are the caller's business.
//
// The scanning functions work on a cursor into a zero-terminated text: they
// never look past the terminator, so the text must have one. Bytes are taken
// as unsigned: 0x80 and above are visible characters.
#pragma once

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

// Method codes.
constexpr WORD KXCMN_HTTP_GET = 0x01;
constexpr WORD KXCMN_HTTP_HEAD = 0x02;
constexpr WORD KXCMN_HTTP_POST = 0x04;
constexpr WORD KXCMN_HTTP_PUT = 0x08;
constexpr WORD KXCMN_HTTP_TRACE = 0x10;
constexpr WORD KXCMN_HTTP_OPTIONS = 0x20;
constexpr WORD KXCMN_HTTP_DELETE = 0x30;

// Results of the scanning and token functions.
constexpr DWORD KXCMN_HTTP_SCAN_OK = 0;
constexpr DWORD KXCMN_HTTP_SCAN_LINE_END = 1;   // at CR or LF
constexpr DWORD KXCMN_HTTP_SCAN_TEXT_END = 2;   // at the terminating zero
constexpr DWORD KXCMN_HTTP_SCAN_BLANK = 3;      // empty token at a blank or tab
constexpr DWORD KXCMN_HTTP_SCAN_NO_MATCH = 4;   // not a method or version

// Skips blanks and tabs: 0 at any other byte except CR, LF and the zero
// (control bytes included; the cursor stays on it), 1 at CR or LF, 2 at the
// zero.
DWORD skipBlanks(const char*& cursor);
// A token up to the next blank, tab, CR, LF or zero: 0 with its start and
// length when it is not empty (the cursor on the delimiter); else 2 at the
// zero, 3 at a blank or tab, 1 at CR or LF.
DWORD readToken(const char*& cursor, const char** start, DWORD* length);
// The rest of the line up to CR, LF or zero: 0 with start and length when it
// is not empty; else 2 at the zero, 1 at CR or LF.
DWORD readToLineEnd(const char*& cursor, const char** start, DWORD* length);
// Past the next LF: 0; 2 when the zero comes first (the cursor on it).
DWORD skipLine(const char*& cursor);

// Case-sensitive method name to code: 0, or 4 with the code untouched.
DWORD parseHTTPMethod(DWORD length, const char* text, WORD* code);
// "HTTP/d.d" (the character between the digits is not looked at) to
// (major << 8) | minor: 0, or 4 with the version untouched.
DWORD parseHTTPVersion(DWORD length, const char* text, WORD* version);
// The method's name, "?" for an unknown code.
const wchar_t* getHTTPMethodName(WORD code);

class KXCmnHTTPHandler : public KXCmnObject {
 public:
  KXCmnHTTPHandler();
  ~KXCmnHTTPHandler() override;

  // Both return the bytes consumed. A complete head gives a non-null body
  // start (the byte after the empty line) and its byte count; a head that
  // ends before its empty line gives no body start and one more than the
  // bytes looked at. The length is not used: the text ends with a zero.
  virtual DWORD parseRequest(DWORD length, const char* text, const char** bodyStart);
  virtual DWORD parseResponse(DWORD length, const char* text, const char** bodyStart);

  WORD getMethod() const { return m_method; }
  WORD getVersion() const { return m_version; }
  WORD getStatus() const { return m_status; }
  const KXCmnString& getUrl() const { return m_url; }
  // A handle onto the header map (lower-case name -> value).
  KXCmnStringList getHeaders() { return m_headers; }
  BOOL getHeader(const wchar_t* lowerCaseName, KXCmnString& value);
  // "content-length" as a decimal number, 0 when absent.
  DWORD getContentLength();

 protected:
  // One header line at the cursor (at the line's first visible byte); an
  // ill-formed line is ignored.
  void readHeaderLine(const char*& cursor);
  // Header lines up to the empty line; the cursor is on the end of the first
  // line.
  DWORD readHeaderLines(const char* text, const char*& cursor, const char** bodyStart);
  // One try of the status or request line at the cursor: 0 when it is read,
  // otherwise the result of the failing step.
  DWORD readStatusLine(const char*& cursor);
  DWORD readRequestLine(const char*& cursor);

  WORD m_method = 0;
  WORD m_version = 0;
  WORD m_status = 0;
  KXCmnString m_url;
  KXCmnStringList m_headers;
};
