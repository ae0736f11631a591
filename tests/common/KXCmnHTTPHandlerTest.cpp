/*
 * Checks an HTTP head parser from the bottom up: scanning functions that move a cursor over
 * zero-terminated text, parsers for method and version tokens, then whole response and request
 * heads through a handler. The low-level functions return 0 on success, 1 at a line end, 2 at the
 * terminating zero, 3 for a blank where a token should start and 4 for an unrecognised token. A
 * complete head gives its own length and a pointer to the body; an incomplete one gives the text
 * length plus one and a null pointer. Each parse replaces the results of the one before.
 */
#include "common/KXCmnHTTPHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::wstring text(const KXCmnString& s) { return std::wstring(s.c_str()); }

// The handler is reference counted; the fixture holds the one reference.
class HTTPHandlerTest : public ::testing::Test {
 protected:
  HTTPHandlerTest() : m_handler(new KXCmnHTTPHandler) {}

  // The text is copied into the fixture because a parse leaves m_body pointing into the buffer it
  // was given. bodyOffset() subtracts the two pointers, which needs that same buffer to be alive
  // and unchanged.
  DWORD response(const std::string& head) {
    m_text = head;
    return m_handler->parseResponse(static_cast<DWORD>(m_text.size()), m_text.c_str(), &m_body);
  }
  DWORD request(const std::string& head) {
    m_text = head;
    return m_handler->parseRequest(static_cast<DWORD>(m_text.size()), m_text.c_str(), &m_body);
  }
  std::wstring header(const wchar_t* name) {
    KXCmnString value;
    EXPECT_TRUE(m_handler->getHeader(name, value)) << "missing header";
    return text(value);
  }
  bool hasHeader(const wchar_t* name) {
    KXCmnString value;
    return m_handler->getHeader(name, value) != FALSE;
  }
  DWORD headerCount() { return m_handler->getHeaders().getCount(); }
  // Offset of the body start, -1 when there is none.
  long bodyOffset() const { return m_body ? static_cast<long>(m_body - m_text.c_str()) : -1; }

  KXCmnPointer<KXCmnHTTPHandler> m_handler;
  std::string m_text;
  // Anything but null, so that a parse that forgets to clear it shows.
  const char* m_body = "unset";
};

// --- scanning functions ---

struct ScanCase {
  const char* input;
  DWORD result;
  // How far the cursor has moved from the start of the input, in bytes.
  long cursorOffset;
};

// The cases from 0x80 up matter where char is signed: 0xFF then reads as -1, and a plain
// comparison with the blank would take it for a control byte.
TEST(HTTPScanTest, SkipBlanksStopsAtVisibleControlLineEndAndZero) {
  const ScanCase cases[] = {
      {" \t x", 0, 3},      // visible byte
      {"  \x01", 0, 2},     // other control bytes stop it too
      {"\xA0 ", 0, 0},      // bytes from 0x80 are visible, not blanks
      {"\xFF", 0, 0},
      {" \t\r\n", 1, 2},    // CR
      {"\n", 1, 0},         // LF
      {"  ", 2, 2},         // terminating zero
      {"", 2, 0},
  };
  for (const ScanCase& c : cases) {
    const char* cursor = c.input;
    EXPECT_EQ(skipBlanks(cursor), c.result) << "input '" << c.input << "'";
    EXPECT_EQ(cursor - c.input, c.cursorOffset) << "input '" << c.input << "'";
  }
}

TEST(HTTPScanTest, ReadTokenEndsAtBlankTabLineEndOrZero) {
  struct TokenCase {
    const char* input;
    DWORD result;
    DWORD length;  // of a non-empty token
    long cursorOffset;
  };
  // Lengths count bytes, not characters: the four letters before the blank in the UTF-8 case make
  // 5. A token that ends at the terminating zero is still a success; only an empty rest gives 2.
  const TokenCase cases[] = {
      {"HTTP/1.1 200", 0, 8, 8},  {"abc\tdef", 0, 3, 3}, {"abc\r\n", 0, 3, 3},
      {"abc", 0, 3, 3},           {"caf\xC3\xA9 x", 0, 5, 5},
      {"", 2, 0, 0},              {" x", 3, 0, 0},       {"\tx", 3, 0, 0},
      {"\r\n", 1, 0, 0},          {"\n", 1, 0, 0},
  };
  for (const TokenCase& c : cases) {
    const char* cursor = c.input;
    const char* start = nullptr;
    // A marker value: on failure neither the start nor the length may be written, so both must
    // still hold what was set here.
    DWORD length = 0xDEAD;
    EXPECT_EQ(readToken(cursor, &start, &length), c.result) << "input '" << c.input << "'";
    EXPECT_EQ(cursor - c.input, c.cursorOffset) << "input '" << c.input << "'";
    if (c.result == 0) {
      EXPECT_EQ(start, c.input);
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(length, 0xDEADu);
    }
  }
}

TEST(HTTPScanTest, ReadToLineEndKeepsBlanksAndStopsAtLineEnd) {
  const char* input = " OK  \r\nnext";
  const char* cursor = input;
  const char* start = nullptr;
  DWORD length = 0;
  EXPECT_EQ(readToLineEnd(cursor, &start, &length), 0u);
  EXPECT_EQ(std::string(start, length), " OK  ");
  EXPECT_EQ(*cursor, '\r');
  // The cursor was left on the CR, so a second call finds no text and returns 1. Getting to the
  // next line takes skipLine().
  EXPECT_EQ(readToLineEnd(cursor, &start, &length), 1u);

  const char* empty = "";
  cursor = empty;
  EXPECT_EQ(readToLineEnd(cursor, &start, &length), 2u);
  const char* toEnd = "abc";
  cursor = toEnd;
  // Text that runs up to the terminating zero is a success. The zero is reported as 2 only when
  // nothing stands before it.
  EXPECT_EQ(readToLineEnd(cursor, &start, &length), 0u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(*cursor, '\0');
}

TEST(HTTPScanTest, SkipLineGoesPastLfOrStopsOnZero) {
  const char* input = "a\rb\nc";
  const char* cursor = input;
  // A lone CR does not end the line here: the cursor passes "a\rb" and the LF, and stops on 'c'.
  EXPECT_EQ(skipLine(cursor), 0u);
  EXPECT_EQ(*cursor, 'c');
  // No LF follows, so the result is 2 and the cursor rests on the zero, never beyond it.
  EXPECT_EQ(skipLine(cursor), 2u);
  EXPECT_EQ(*cursor, '\0');
}

// --- methods and versions ---

TEST(HTTPMethodTest, NamesAndCodesBothWays) {
  // The codes are not independent bits: DELETE, 0x30, equals TRACE | OPTIONS, 0x10 | 0x20. Compare
  // them for equality instead of testing with a mask.
  const struct {
    const char* name;
    WORD code;
  } methods[] = {{"GET", 1},    {"HEAD", 2},     {"POST", 4},     {"PUT", 8},
                 {"TRACE", 0x10}, {"OPTIONS", 0x20}, {"DELETE", 0x30}};
  for (const auto& m : methods) {
    WORD code = 0;
    EXPECT_EQ(parseHTTPMethod(static_cast<DWORD>(std::strlen(m.name)), m.name, &code), 0u) << m.name;
    EXPECT_EQ(code, m.code) << m.name;
    std::wstring wide(m.name, m.name + std::strlen(m.name));
    EXPECT_EQ(std::wstring(getHTTPMethodName(m.code)), wide);
  }
  // An unknown code gives a printable "?" and not null, so the result can be used as a string
  // without a check.
  EXPECT_STREQ(getHTTPMethodName(0x40), L"?");
  EXPECT_STREQ(getHTTPMethodName(0), L"?");
}

TEST(HTTPMethodTest, UnknownOrWrongCaseIsRefusedAndCodeUntouched) {
  // "GE" and "GETX" rule out a prefix match in either direction.
  const char* refused[] = {"get", "Post", "PATCH", "GE", "GETX", "CONNECT", ""};
  for (const char* name : refused) {
    WORD code = 0x7777;
    EXPECT_EQ(parseHTTPMethod(static_cast<DWORD>(std::strlen(name)), name, &code), 4u) << name;
    EXPECT_EQ(code, 0x7777) << name;
  }
  // The length decides which bytes are the token.
  WORD code = 0;
  EXPECT_EQ(parseHTTPMethod(3, "GETTING", &code), 0u);
  EXPECT_EQ(code, 1);
}

// The major digit goes to the high byte and the minor digit to the low byte, so "HTTP/1.0" becomes
// 0x0100. A refused token leaves the version at the 0 set before the call.
TEST(HTTPVersionTest, EightCharactersWithDigitsAtFiveAndSeven) {
  const struct {
    const char* token;
    DWORD result;
    WORD version;
  } cases[] = {
      {"HTTP/1.1", 0, 0x0101}, {"HTTP/1.0", 0, 0x0100}, {"HTTP/2.0", 0, 0x0200},
      {"HTTP/1x1", 0, 0x0101},  // the character between the digits is not looked at
      {"HTTP/10.1", 4, 0},      // two-digit major version: nine characters
      {"HTTP/1.", 4, 0},        {"HTTP/a.1", 4, 0}, {"HTTP/1.b", 4, 0},
      {"http/1.1", 4, 0},       {"HTTX/1.1", 4, 0}, {"", 4, 0},
  };
  for (const auto& c : cases) {
    WORD version = 0;
    EXPECT_EQ(parseHTTPVersion(static_cast<DWORD>(std::strlen(c.token)), c.token, &version), c.result) << c.token;
    EXPECT_EQ(version, c.version) << c.token;
  }
}

// --- responses ---

TEST_F(HTTPHandlerTest, CompleteStatusHeadWithHeaders) {
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/xml; charset=utf-8\r\n"
      "Content-Length: 12\r\n"
      "\r\n";
  // The twelve body bytes are not counted: the result is the length of the head including its
  // empty line, which is also the offset of the body.
  EXPECT_EQ(response(head + "<body>12345/"), head.size());
  EXPECT_EQ(bodyOffset(), static_cast<long>(head.size()));
  EXPECT_EQ(m_handler->getVersion(), 0x0101);
  EXPECT_EQ(m_handler->getStatus(), 200);
  EXPECT_EQ(headerCount(), 2u);
  EXPECT_EQ(header(L"content-type"), L"text/xml; charset=utf-8");
  EXPECT_EQ(header(L"content-length"), L"12");
  // Names are stored in lower case and compared exactly, so a lookup has to pass the name in lower
  // case, however the sender wrote it.
  EXPECT_FALSE(hasHeader(L"Content-Length"));
  EXPECT_EQ(m_handler->getContentLength(), 12u);
}

TEST_F(HTTPHandlerTest, BareLfLineEndsAreAccepted) {
  const std::string head = "HTTP/1.0 404 Not Found\nServer: sim\n\n";
  EXPECT_EQ(response(head + "x"), head.size());
  EXPECT_EQ(bodyOffset(), static_cast<long>(head.size()));
  EXPECT_EQ(m_handler->getVersion(), 0x0100);
  EXPECT_EQ(m_handler->getStatus(), 404);
  EXPECT_EQ(header(L"server"), L"sim");
}

TEST_F(HTTPHandlerTest, StatusLineWithoutReasonIsSkippedForTheNextLine) {
  // "HTTP/1.1 200" ends at the code: not a status line. The next line is one.
  const std::string head = "HTTP/1.1 200\r\nHTTP/1.0 500 Internal Server Error\r\nA: b\r\n\r\n";
  EXPECT_EQ(response(head), head.size());
  EXPECT_EQ(m_handler->getVersion(), 0x0100);
  EXPECT_EQ(m_handler->getStatus(), 500);
  EXPECT_EQ(header(L"a"), L"b");

  // With no other line the head never starts; the code read so far stays.
  const std::string alone = "HTTP/1.1 200\r\n\r\n";
  // The text has 16 bytes, so the result is 17: the search for a status line ran to the end
  // without finding one.
  EXPECT_EQ(response(alone), alone.size() + 1);
  EXPECT_EQ(bodyOffset(), -1);
  // A status can thus be set although no head was found. Whether a head is complete shows in the
  // return value or the body pointer, not in the status.
  EXPECT_EQ(m_handler->getStatus(), 200);
}

TEST_F(HTTPHandlerTest, LinesBeforeTheStatusLineAreSkipped) {
  // Blanks in front of the status line are skipped too, so an indented line still counts.
  const std::string head = "garbage\r\n  HTTP/1.1 204 No Content\r\n\r\n";
  EXPECT_EQ(response(head), head.size());
  EXPECT_EQ(m_handler->getStatus(), 204);
  EXPECT_EQ(headerCount(), 0u);
}

TEST_F(HTTPHandlerTest, BlankAfterCodeIsAnEmptyReason) {
  // The blank after the code decides: with it the reason is empty and the line counts, without it
  // the line is passed over.
  const std::string head = "HTTP/1.1 200 \r\n\r\n";
  EXPECT_EQ(response(head), head.size());
  EXPECT_EQ(m_handler->getStatus(), 200);
}

TEST_F(HTTPHandlerTest, MalformedHeaderLinesAreIgnored) {
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length:12\r\n"         // no blank after the colon
      "Content-Type : text/xml\r\n"   // blank before the colon
      "X-Empty:   \r\n"               // empty value
      "NoColon value\r\n"
      "Server:  Kestrix Sim  \r\n"    // value keeps its trailing blanks
      "CONNECTION: Keep-Alive\r\n"
      "\r\n";
  EXPECT_EQ(response(head), head.size());
  // Only Server and CONNECTION survive. A bad header line is dropped by itself and does not end or
  // spoil the head.
  EXPECT_EQ(headerCount(), 2u);
  EXPECT_FALSE(hasHeader(L"content-length"));
  EXPECT_FALSE(hasHeader(L"content-type"));
  EXPECT_FALSE(hasHeader(L"x-empty"));
  EXPECT_EQ(header(L"server"), L"Kestrix Sim  ");
  EXPECT_EQ(header(L"connection"), L"Keep-Alive");
  // A missing Content-Length reads as 0, just like an explicit 0; getHeader() tells the two apart.
  EXPECT_EQ(m_handler->getContentLength(), 0u);
}

TEST_F(HTTPHandlerTest, NonAsciiBytesAreVisibleAndWidenedFromUtf8) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-Ort: Caf\xC3\xA9 \xC3\x84rger\r\n\r\n";
  EXPECT_EQ(response(head), head.size());
  // Each two-byte sequence becomes one wide character: C3 A9 gives U+00E9 and C3 84 gives U+00C4.
  EXPECT_EQ(header(L"x-ort"), L"Caf\u00E9 \u00C4rger");
}

TEST_F(HTTPHandlerTest, DuplicateHeadersKeepTheFirstForLookups) {
  const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n";
  response(head);
  // Both entries stay in the list, so code that needs every cookie has to go through getHeaders();
  // a lookup by name stops at the first.
  EXPECT_EQ(headerCount(), 2u);
  EXPECT_EQ(header(L"set-cookie"), L"a=1");
}

TEST_F(HTTPHandlerTest, IncompleteHeadsGiveNoBodyStart) {
  // The cut after a lone CR is the closest to complete: the empty line counts only once its LF has
  // arrived.
  const std::string cuts[] = {
      "",
      "HTTP/1.1 20",
      "HTTP/1.1 200 OK",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
      "HTTP/1.1 200 OK\r\nContent-Len",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r",
      "no status line at all\r\n",
  };
  for (const std::string& cut : cuts) {
    // A complete head is never longer than its text, so one more than the size cannot be mistaken
    // for one. Empty text gives 1.
    EXPECT_EQ(response(cut), cut.size() + 1) << "'" << cut << "'";
    EXPECT_EQ(bodyOffset(), -1) << "'" << cut << "'";
  }
}

TEST_F(HTTPHandlerTest, ContinueHeadEndsBeforeTheRealResponse) {
  const std::string first = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(response(first + second), first.size());
  EXPECT_EQ(m_handler->getStatus(), 100);
  ASSERT_EQ(bodyOffset(), static_cast<long>(first.size()));
  // Copied because the next parse overwrites m_body, which is also the source of this text.
  std::string rest(m_body);
  // With a length of 0 the parse still covers the whole zero-terminated text. Afterwards m_body
  // points into the local copy, so bodyOffset() must not be used here any more.
  EXPECT_EQ(m_handler->parseResponse(0, rest.c_str(), &m_body), second.size());
  EXPECT_EQ(m_handler->getStatus(), 200);
}

TEST_F(HTTPHandlerTest, EachParseStartsAfresh) {
  response("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");
  response("HTTP/1.0 301 Moved\r\nB: 2\r\n\r\n");
  EXPECT_EQ(m_handler->getStatus(), 301);
  EXPECT_FALSE(hasHeader(L"a"));
  EXPECT_EQ(header(L"b"), L"2");
  // A parse that finds no head clears the earlier results as well; otherwise the 301 and its
  // header would seem to belong to this text.
  response("nothing");
  EXPECT_EQ(m_handler->getStatus(), 0);
  EXPECT_EQ(m_handler->getVersion(), 0);
  EXPECT_EQ(headerCount(), 0u);
}

TEST_F(HTTPHandlerTest, ContentLengthIsReadAsAnUnsignedDecimal) {
  const struct {
    const char* value;
    DWORD length;
  } cases[] = {
      {"0", 0},
      {"120", 120},
      {"12abc", 12},                 // reading stops at the first non-digit
      {"4294967295", 0xFFFFFFFF},
      {"99999999999", 0xFFFFFFFF},   // beyond 32 bits: the largest value
      {"-5", 0},                     // no sign: a negative length is no length
      {"+5", 0},
      {"abc", 0},
  };
  for (const auto& c : cases) {
    // The value goes through a full parse each time, and one handler serves all cases because no
    // header survives into the next parse.
    response(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n");
    EXPECT_EQ(m_handler->getContentLength(), c.length) << c.value;
  }
}

TEST_F(HTTPHandlerTest, StatusCodeBeyondSixteenBitsDoesNotWrap) {
  response("HTTP/1.1 65736 Wrapped\r\n\r\n");  // 65736 = 0x10000 + 200
  // Cut to 16 bits the code would read as a plain 200, a success. It is held at the largest 16-bit
  // value instead.
  EXPECT_EQ(m_handler->getStatus(), 0xFFFF);
}

// --- requests ---

TEST_F(HTTPHandlerTest, RequestLineWithHeaders) {
  const std::string head =
      "POST /opc/da HTTP/1.1\r\n"
      "Host: localhost:8080\r\n"
      "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"\r\n"
      "\r\n";
  EXPECT_EQ(request(head + "<x/>"), head.size());
  EXPECT_EQ(bodyOffset(), static_cast<long>(head.size()));
  EXPECT_EQ(m_handler->getMethod(), KXCMN_HTTP_POST);
  EXPECT_EQ(text(m_handler->getUrl()), L"/opc/da");
  EXPECT_EQ(m_handler->getVersion(), 0x0101);
  // Only the first colon separates name from value, so the port stays in the value. The quotes of
  // the SOAPAction value below are kept as well.
  EXPECT_EQ(header(L"host"), L"localhost:8080");
  EXPECT_EQ(header(L"soapaction"), L"\"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"");
}

TEST_F(HTTPHandlerTest, MalformedRequestLinesAreSkipped) {
  const std::string bad[] = {
      "get / HTTP/1.1\r\n",         // methods are case-sensitive
      "GET / HTTP/1.1 extra\r\n",   // nothing may follow the version
      "GET /\r\n",                  // no version (HTTP/0.9 form)
      "GET / HTTP/10.1\r\n",
      "BREW /pot HTTP/1.1\r\n",
  };
  for (const std::string& line : bad) {
    // The added empty line would complete the head if the request line were accepted, so a result
    // of size plus one shows that the line itself was refused.
    const std::string head = line + "\r\n";
    EXPECT_EQ(request(head), head.size() + 1) << line;
    EXPECT_EQ(bodyOffset(), -1) << line;
  }
  // A refused line does not end the search: the method, URL and version all come from the second
  // line, with nothing left over from the first.
  const std::string head = "get / HTTP/1.1\r\nDELETE /item HTTP/1.0\r\n\r\n";
  EXPECT_EQ(request(head), head.size());
  EXPECT_EQ(m_handler->getMethod(), KXCMN_HTTP_DELETE);
  EXPECT_EQ(text(m_handler->getUrl()), L"/item");
  EXPECT_EQ(m_handler->getVersion(), 0x0100);
}

TEST_F(HTTPHandlerTest, RequestCutInItsLineReportsTheEnd) {
  // The last cut has a whole request line but no empty line after it, so the head is still
  // incomplete.
  const std::string cuts[] = {"GET", "GET /", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n"};
  for (const std::string& cut : cuts) {
    EXPECT_EQ(request(cut), cut.size() + 1) << cut;
    EXPECT_EQ(bodyOffset(), -1) << cut;
  }
}

}  // namespace
