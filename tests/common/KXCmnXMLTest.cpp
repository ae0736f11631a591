/*
 * Feeds small XML documents to an Expat wrapper, KXCmnXML, and to the file reader derived from it,
 * and compares what their handlers report. Recorder turns handler calls into strings in its events
 * vector, so that a test can check one event or the whole sequence. Its constructor creates the
 * parser and then installs handlers by mask; run passes the document as one final piece. The file
 * tests write a temporary file, call readFile and then parseFile, and look at the state, the
 * element stack or the namespace bindings. Two tests call handlers or use the parser buffer
 * directly, to reach paths that a plain parse of a string does not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/KXCmnXML.h"

namespace {

// Per process, since the normal and the sanitizer build run at the same time.
std::string tempPath(const char* name) {
  // The name is added straight after TempDir(), so the directory string must end in a separator.
  return ::testing::TempDir() + "kxcmnxmltest_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps line ends as they are given, which matters because a test compares the file's
// length and bytes with the string. Truncation replaces whatever a file of that name held before.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Copies byte by byte and decodes nothing, so it gives the right path for ASCII names and would
// garble a UTF-8 path.
std::wstring widen(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

// Records every handler call as "kind:argument" in document order.
class Recorder : public KXCmnXML {
 public:
  // The parser must exist before the handlers are set, because Expat keeps its handlers in the
  // parser. The mask decides which of the overrides below can be called at all.
  explicit Recorder(DWORD mask) {
    createParser(nullptr, KXCMN_XML_SEPARATOR);
    setHandlers(mask);
  }
  // The TRUE marks the end of the document. Expat can therefore report an unclosed or empty
  // document at once instead of waiting for more input.
  BOOL run(const std::string& document) {
    return parse(document.data(), static_cast<int>(document.size()), TRUE);
  }
  bool saw(const std::wstring& event) const {
    for (const std::wstring& e : events)
      if (e == event) return true;
    return false;
  }
  bool sawKind(const std::wstring& kind) const {
    for (const std::wstring& e : events)
      if (e.compare(0, kind.size() + 1, kind + L":") == 0) return true;
    return false;
  }

  void elementDecl(const XML_Char* name, XML_Content*) override { add(L"elementDecl", name); }
  void attlistDecl(const XML_Char* element, const XML_Char*, const XML_Char*, const XML_Char*, int) override {
    add(L"attlistDecl", element);
  }
  void xmlDecl(const XML_Char* version, const XML_Char*, int) override { add(L"xmlDecl", version); }
  void processingInstruction(const XML_Char* target, const XML_Char*) override { add(L"pi", target); }
  // Records the element before its attributes. The attribute array holds names and values in turn
  // and ends with a null name, hence the step of two: x='1' becomes "attr:x=1".
  void startElement(const XML_Char* name, const XML_Char** attributes) override {
    add(L"start", name);
    for (int i = 0; attributes[i]; i += 2) add(L"attr", (std::string(attributes[i]) + "=" + attributes[i + 1]).c_str());
  }
  void endElement(const XML_Char* name) override { add(L"end", name); }
  // Expat's text is not terminated by a zero, so the string is built from pointer and length
  // before it goes to add, which needs a terminator. The default handler below does the same.
  void characterData(const XML_Char* text, int length) override { add(L"text", std::string(text, length).c_str()); }
  void comment(const XML_Char* data) override { add(L"comment", data); }
  void startCdataSection() override { add(L"startCdata", ""); }
  void endCdataSection() override { add(L"endCdata", ""); }
  void defaultHandler(const XML_Char* text, int length) override { add(L"default", std::string(text, length).c_str()); }
  void startDoctypeDecl(const XML_Char* name, const XML_Char*, const XML_Char*, int) override {
    add(L"startDoctype", name);
  }
  void endDoctypeDecl() override { add(L"endDoctype", ""); }
  void entityDecl(const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
                  const XML_Char*) override {
    add(L"entityDecl", name);
  }
  void unparsedEntityDecl(const XML_Char* name, const XML_Char*, const XML_Char*, const XML_Char*,
                          const XML_Char*) override {
    add(L"unparsedEntityDecl", name);
  }
  void notationDecl(const XML_Char* name, const XML_Char*, const XML_Char*, const XML_Char*) override {
    add(L"notationDecl", name);
  }
  // Either argument can be null: the prefix for the default namespace, the URI when xmlns=""
  // undeclares it. Writing "(null)" keeps these apart from empty strings and avoids building a
  // string from a null pointer.
  void startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri) override {
    add(L"startNs", (std::string(prefix ? prefix : "(null)") + "=" + (uri ? uri : "(null)")).c_str());
  }
  void endNamespaceDecl(const XML_Char* prefix) override { add(L"endNs", prefix ? prefix : "(null)"); }
  // The result goes back to Expat, where zero ends the parse with XML_ERROR_NOT_STANDALONE. A test
  // sets notStandaloneResult before it runs the document.
  int notStandalone() override {
    add(L"notStandalone", "");
    return notStandaloneResult;
  }
  void skippedEntity(const XML_Char* name, int) override { add(L"skippedEntity", name); }

  // Grows over the life of the Recorder; nothing here clears it, so a second document adds to the
  // events of the first.
  std::vector<std::wstring> events;
  int notStandaloneResult = 1;

 private:
  // Takes a zero-terminated UTF-8 string and stores the decoded form. The colon is written even
  // without an argument, so a CDATA start reads "startCdata:" and expected strings need the colon
  // too.
  void add(const wchar_t* kind, const char* utf8) {
    events.push_back(std::wstring(kind) + L":" + xmlDecodeText(utf8).c_str());
  }
};

// Holds one declaration of each sort that the mask test looks for: element, attribute list,
// notation, internal entity and unparsed entity. Seven rows of the table share it. The unparsed
// entity u names notation n in its NDATA part.
const char kDtdWithEntities[] =
    "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA '1'><!NOTATION n SYSTEM 'n.exe'>"
    "<!ENTITY e 'X'><!ENTITY u SYSTEM 'u.bin' NDATA n>]><a>&e;</a>";

}  // namespace

// Each bit installs its own handler kind: a document that produces the event
// reaches the handler with that bit and with no other.
TEST(KXCmnXMLTest, EachMaskBitInstallsItsHandler) {
  // A row pairs one bit with a document that causes the event and the exact string Recorder must
  // store for it. The two default handler rows expect the raw markup, since no start handler is
  // set to take the tag.
  struct Case {
    DWORD bit;
    const char* document;
    const wchar_t* event;
  } cases[] = {
      {0x00000001, kDtdWithEntities, L"elementDecl:a"},
      {0x00000002, kDtdWithEntities, L"attlistDecl:a"},
      {0x00000004, "<?xml version='1.0'?><a/>", L"xmlDecl:1.0"},
      {0x00000008, "<a><?target data?></a>", L"pi:target"},
      {0x00000010, "<a/>", L"start:a"},
      {0x00000020, "<a/>", L"end:a"},
      {0x00000040, "<a>t</a>", L"text:t"},
      {0x00000080, "<a><!--c--></a>", L"comment:c"},
      {0x00000100, "<a><![CDATA[x]]></a>", L"startCdata:"},
      {0x00000200, "<a><![CDATA[x]]></a>", L"endCdata:"},
      {0x00000400, "<a/>", L"default:<a/>"},
      {0x00000800, "<a/>", L"default:<a/>"},
      {0x00001000, kDtdWithEntities, L"endDoctype:"},
      {0x00002000, kDtdWithEntities, L"startDoctype:a"},
      {0x00004000, kDtdWithEntities, L"unparsedEntityDecl:u"},
      {0x00008000, kDtdWithEntities, L"notationDecl:n"},
      {0x00010000, "<a xmlns:p='urn:p'/>", L"startNs:p=urn:p"},
      {0x00020000, "<a xmlns:p='urn:p'/>", L"endNs:p"},
      {0x00040000, "<!DOCTYPE a SYSTEM 'a.dtd'><a/>", L"notStandalone:"},
      {0x00080000, "<!DOCTYPE a SYSTEM 'a.dtd'><a>&undeclared;</a>", L"skippedEntity:undeclared"},
      {0x00100000, kDtdWithEntities, L"entityDecl:e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // With a single bit set, the event can come from that bit alone, and the document must still
    // parse to the end.
    Recorder with(c.bit);
    EXPECT_TRUE(with.run(c.document));
    EXPECT_TRUE(with.saw(c.event));
    // 0x400 and 0x800 set the same operation; every other bit stands alone.
    const DWORD twin = c.bit == 0x400 ? 0x800 : c.bit == 0x800 ? 0x400 : 0;
    // 0x001FFFFF covers the 21 bits of the table. For bit 0x400 the twin is 0x800, so the mask
    // becomes 0x001FF3FF; leaving the twin in would still install the default handler and the
    // event would appear.
    Recorder without(0x001FFFFF & ~c.bit & ~twin);
    // The parse result is not checked here, because the absence of the event is what counts.
    without.run(c.document);
    EXPECT_FALSE(without.saw(c.event));
  }
}

TEST(KXCmnXMLTest, StartAndEndBitsInstallOnlyThoseHandlers) {
  // The document also holds a namespace declaration, text, a comment and a processing instruction,
  // none of which may show up. The empty element <b/> still gives a start and an end event.
  Recorder reader(0x10 | 0x20);
  ASSERT_TRUE(reader.run("<a xmlns:p='urn:p'>text<!--c--><?pi x?><b/></a>"));
  EXPECT_EQ(reader.events, (std::vector<std::wstring>{L"start:a", L"start:b", L"end:b", L"end:a"}));
}

TEST(KXCmnXMLTest, UnsetBitsLeaveInstalledHandlersInPlace) {
  // The second setHandlers call adds to the first: start events keep coming though 0x10 is missing
  // from the new mask. No end event is expected, as neither mask has 0x20.
  Recorder reader(0x10);
  reader.setHandlers(0x40);
  ASSERT_TRUE(reader.run("<a>t</a>"));
  EXPECT_EQ(reader.events, (std::vector<std::wstring>{L"start:a", L"text:t"}));
}

// 0x400 passes internal entity references to the default handler unexpanded;
// 0x800 expands them into character data.
TEST(KXCmnXMLTest, DefaultHandlerBitsDifferInEntityExpansion) {
  const char document[] = "<!DOCTYPE a [<!ENTITY e 'X'>]><a>&e;</a>";
  // Both readers also install the text handler, 0x40, so the entity could arrive either way.
  // Checking for one event and against the other shows which route it took.
  Recorder plain(0x40 | 0x400);
  ASSERT_TRUE(plain.run(document));
  EXPECT_TRUE(plain.saw(L"default:&e;"));
  EXPECT_FALSE(plain.saw(L"text:X"));

  Recorder expanding(0x40 | 0x800);
  ASSERT_TRUE(expanding.run(document));
  EXPECT_TRUE(expanding.saw(L"text:X"));
  EXPECT_FALSE(expanding.saw(L"default:&e;"));
}

TEST(KXCmnXMLTest, NotStandaloneResultZeroStopsTheParse) {
  // The document names an external DTD and does not declare itself standalone, which is when Expat
  // asks the notStandalone handler.
  Recorder reader(0x40000 | 0x10);
  reader.notStandaloneResult = 0;
  EXPECT_FALSE(reader.run("<!DOCTYPE a SYSTEM 'a.dtd'><a/>"));
  // The parser is still there after a failed parse, so the reason can be read from it.
  EXPECT_EQ(XML_GetErrorCode(reader.getParser()), XML_ERROR_NOT_STANDALONE);
}

TEST(KXCmnXMLTest, QualifiedNamesArriveWithNamespaceUriAndBar) {
  // Expat replaces a prefix by its URI and the separator, so p:a becomes urn:x|a. The default
  // namespace applies to Child but not to the unprefixed attribute b, which stays plain. The xmlns
  // declarations do not appear among the attributes.
  Recorder reader(0x10 | 0x20);
  ASSERT_TRUE(reader.run("<p:Item xmlns:p='urn:x' xmlns='urn:d' p:a='1' b='2'><Child/></p:Item>"));
  EXPECT_EQ(reader.events, (std::vector<std::wstring>{L"start:urn:x|Item", L"attr:urn:x|a=1", L"attr:b=2",
                                                       L"start:urn:d|Child", L"end:urn:d|Child", L"end:urn:x|Item"}));
}

// xmlns="" undeclares the default namespace: Expat gives a null prefix and a
// null URI, and the element is in no namespace.
TEST(KXCmnXMLTest, EmptyDefaultNamespaceArrivesAsNullUri) {
  // A namespace start comes before the start tag that declares it, and the ends come innermost
  // first. The two final events look alike because both declarations have a null prefix: the first
  // belongs to b, the second to a.
  Recorder reader(0x10 | 0x10000 | 0x20000);
  ASSERT_TRUE(reader.run("<a xmlns='urn:d'><b xmlns=''/></a>"));
  EXPECT_EQ(reader.events, (std::vector<std::wstring>{L"startNs:(null)=urn:d", L"start:urn:d|a",
                                                       L"startNs:(null)=(null)", L"start:b", L"endNs:(null)",
                                                       L"endNs:(null)"}));
}

TEST(KXCmnXMLTest, NonAsciiNamesAreWidenedFromUtf8) {
  Recorder utf8(0x10);
  // The literal is split before the e because a hex escape takes every hex digit that follows, so
  // \x9Fe would be read as one value. The bytes C3 B6, C3 9F and CE A9 decode to U+00F6, U+00DF
  // and U+03A9.
  ASSERT_TRUE(utf8.run("<Gr\xC3\xB6\xC3\x9F" "e\xCE\xA9/>"));
  ASSERT_EQ(utf8.events.size(), 1u);
  EXPECT_EQ(utf8.events[0], L"start:Gr\u00F6\u00DFe\u03A9");

  // Expat converts a declared Latin-1 document to UTF-8 before the handlers.
  Recorder latin1(0x10);
  // In Latin-1 the bytes F6 and DF are the code points themselves, so the handler must see the
  // same first letters as above. The literal is split for the same reason.
  ASSERT_TRUE(latin1.run("<?xml version='1.0' encoding='ISO-8859-1'?><Gr\xF6\xDF" "e/>"));
  ASSERT_EQ(latin1.events.size(), 1u);
  EXPECT_EQ(latin1.events[0], L"start:Gr\u00F6\u00DFe");
}

TEST(KXCmnXMLTest, MalformedDocumentsAreRefused) {
  // The first two documents are refused because run marks its input as final; with more input to
  // come they would merely be incomplete.
  const char* documents[] = {
      "",                          // no element
      "<a>",                       // not closed
      "<a><b></a></b>",            // crossed
      "<Item></item>",             // end tag differs in case
      "<a x='1' x='2'/>",          // repeated attribute
      "<p:a/>",                    // undeclared prefix
      "<a/><b/>",                  // two document elements
      "<a>&undefined;</a>",        // undefined entity
      "text",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    Recorder reader(0x10 | 0x20);
    EXPECT_FALSE(reader.run(document));
  }
}

TEST(KXCmnXMLTest, DocumentInPiecesAndThroughTheParserBuffer) {
  Recorder pieces(0x10 | 0x40);
  // The lengths count characters without the terminator, five and then seven. FALSE keeps the
  // parser waiting for the rest of the open element.
  EXPECT_TRUE(pieces.parse("<a>he", 5, FALSE));
  EXPECT_TRUE(pieces.parse("llo</a>", 7, TRUE));
  // Expat may deliver one run of text in several calls, so the test joins the pieces, dropping the
  // five characters of "text:", instead of expecting a single event.
  std::wstring text;
  for (const std::wstring& e : pieces.events)
    if (e.compare(0, 5, L"text:") == 0) text += e.substr(5);
  EXPECT_EQ(text, L"hello");

  Recorder buffered(0x10);
  const char document[] = "<buffered/>";
  // sizeof counts the terminating zero, so 12 bytes are requested for 11 characters. Copying and
  // parsing use 11, because a zero byte after the document element would be malformed XML.
  void* buffer = buffered.getBuffer(sizeof document);
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer, document, sizeof document - 1);
  EXPECT_TRUE(buffered.parseBuffer(sizeof document - 1, TRUE));
  EXPECT_TRUE(buffered.saw(L"start:buffered"));
}

TEST(KXCmnXMLTest, WithoutParserNothingParses) {
  Recorder reader(0x10);
  // After this call the object remains usable: getParser and getBuffer give null and parse gives
  // FALSE instead of crashing.
  reader.freeParser();
  EXPECT_EQ(reader.getParser(), nullptr);
  EXPECT_FALSE(reader.run("<a/>"));
  EXPECT_EQ(reader.getBuffer(10), nullptr);
  // A new parser starts over: a second document parses.
  ASSERT_TRUE(reader.createParser(nullptr, '|'));
  // The new parser begins without handlers, so they are installed again before the next document.
  reader.setHandlers(0x10);
  EXPECT_TRUE(reader.run("<again/>"));
  EXPECT_TRUE(reader.saw(L"start:again"));
}

namespace {

// Overrides just the start handler, to see what happens when a handler throws in the middle of a
// parse.
class Thrower : public KXCmnXML {
 public:
  Thrower() {
    createParser(nullptr, '|');
    setHandlers(0x10);
  }
  void startElement(const XML_Char* name, const XML_Char**) override {
    // Counted before the throw, so the element that throws is included.
    ++calls;
    if (std::strcmp(name, "boom") == 0) throw std::runtime_error("boom");
  }
  int calls = 0;
};

}  // namespace

// A handler's exception stops the parse at that element and leaves parse.
TEST(KXCmnXMLTest, HandlerExceptionStopsTheParseAndPropagates) {
  Thrower reader;
  const std::string document = "<a><boom/><later/><later/></a>";
  EXPECT_THROW(reader.parse(document.data(), static_cast<int>(document.size()), TRUE), std::runtime_error);
  // The calls are for a and boom. A count of 4 would mean that the parser went on to the two later
  // elements after the exception.
  EXPECT_EQ(reader.calls, 2);
}

// ---------------------------------------------------------------------------

namespace {

// Records the element stack's newest name and the namespace bindings seen at
// each start tag.
class FileProbe : public KXCmnXmlFile {
 public:
  using KXCmnXmlFile::KXCmnXmlFile;
  // The base handler runs first so that the element is on its stack as in normal use. The bindings
  // declared on this tag are already in force, since Expat reports namespace declarations before
  // the start tag.
  void startElement(const XML_Char* name, const XML_Char** attributes) override {
    KXCmnXmlFile::startElement(name, attributes);
    KXCmnString uri;
    std::wstring seen = xmlDecodeText(name).c_str();
    seen += L" p=";
    // The dash marks a failed lookup and so differs from a prefix bound to some URI. uri is filled
    // by the call and read only if it succeeded.
    seen += lookupNamespace(L"p", uri) ? uri.c_str() : L"-";
    seen += L" default=";
    seen += getDefaultNamespace().c_str();
    seen_.push_back(seen);
  }
  std::vector<std::wstring> seen_;
};

}  // namespace

TEST(KXCmnXMLTest, FileIsReadWholeAndParsed) {
  const std::string path = tempPath("whole.xml");
  // The \r\n is there on purpose: it would show a read that translates line ends, as the length
  // and the bytes would then differ from the string.
  const std::string document = "<?xml version='1.0' encoding='UTF-8'?>\r\n<root><child a='1'>text</child></root>";
  writeFile(path, document);
  KXCmnPointer<KXCmnXmlFile> reader(new KXCmnXmlFile(widen(path).c_str()));
  EXPECT_EQ(reader->getObjectState(), KXCMN_XMLFILE_STATE_OK);
  EXPECT_EQ(reader->getObjectType(), 0x08000000u);
  ASSERT_TRUE(reader->readFile());
  EXPECT_EQ(reader->getFileLength(), document.size());
  EXPECT_EQ(std::memcmp(reader->getFileData(), document.data(), document.size()), 0);
  EXPECT_TRUE(reader->parseFile());
  EXPECT_EQ(reader->getObjectState(), KXCMN_XMLFILE_STATE_OK);
  // Every element has ended: the stack is empty again.
  EXPECT_TRUE(reader->popElement().isEmpty());
  // Clears pointer and length together, so the contents must be used before this call.
  reader->freeData();
  EXPECT_EQ(reader->getFileLength(), 0u);
  EXPECT_EQ(reader->getFileData(), nullptr);
  std::remove(path.c_str());
}

TEST(KXCmnXMLTest, MissingFileAndEmptyFileAreRefused) {
  // A failed read leaves the data pointer null.
  KXCmnPointer<KXCmnXmlFile> missing(new KXCmnXmlFile(widen(tempPath("does-not-exist.xml")).c_str()));
  EXPECT_FALSE(missing->readFile());
  EXPECT_EQ(missing->getFileData(), nullptr);

  const std::string path = tempPath("empty.xml");
  writeFile(path, "");
  KXCmnPointer<KXCmnXmlFile> empty(new KXCmnXmlFile(widen(path).c_str()));
  // Reading an empty file succeeds with length 0. The failure comes from parseFile, since a
  // document needs an element.
  EXPECT_TRUE(empty->readFile());
  EXPECT_EQ(empty->getFileLength(), 0u);
  EXPECT_FALSE(empty->parseFile());
  std::remove(path.c_str());

  // A directory opens as no file.
  KXCmnPointer<KXCmnXmlFile> directory(new KXCmnXmlFile(widen(::testing::TempDir()).c_str()));
  EXPECT_FALSE(directory->readFile());
}

TEST(KXCmnXMLTest, EndTagDifferingInCaseFailsTheParse) {
  const std::string path = tempPath("case.xml");
  writeFile(path, "<Root><Item></item></Root>");
  KXCmnPointer<KXCmnXmlFile> reader(new KXCmnXmlFile(widen(path).c_str()));
  ASSERT_TRUE(reader->readFile());
  // Expat compares tag names with case and refuses the document itself. The reader's own stack
  // check ignores case and would let Item and item pass.
  EXPECT_FALSE(reader->parseFile());
  std::remove(path.c_str());
}

// The stack check compares without case; a different name sets state 255,
// after which elements are neither pushed nor checked.
TEST(KXCmnXMLTest, MismatchedEndTagSetsState255) {
  // The handlers are called directly because Expat would refuse such tags before they got this
  // far. The file name is never opened, as readFile is not called.
  KXCmnPointer<KXCmnXmlFile> reader(new KXCmnXmlFile(L"unused.xml"));
  const XML_Char* none[] = {nullptr};
  reader->startElement("urn:x|Outer", none);
  reader->startElement("urn:x|Item", none);
  // Differs from the newest name, urn:x|Item, in case alone, so it is accepted and Outer is next
  // on the stack. The following end tag, Other, is then compared with Outer.
  reader->endElement("URN:X|ITEM");
  EXPECT_EQ(reader->getObjectState(), KXCMN_XMLFILE_STATE_OK);
  reader->endElement("urn:x|Other");
  EXPECT_EQ(reader->getObjectState(), KXCMN_XMLFILE_STATE_MISMATCH);
  reader->startElement("late", none);
  reader->endElement("anything");
  EXPECT_EQ(reader->getObjectState(), KXCMN_XMLFILE_STATE_MISMATCH);
  // The empty stack shows two things: Outer is gone in spite of the mismatch, and late was never
  // pushed.
  EXPECT_TRUE(reader->popElement().isEmpty());
}

// A prefix or default namespace bound again inside an element holds there and
// gives way to the outer binding after that element; xmlns="" leaves the
// default namespace empty.
TEST(KXCmnXMLTest, NamespaceBindingsFollowElementScope) {
  const std::string path = tempPath("scope.xml");
  // b binds p again and e empties the default namespace. c and f declare nothing and show that
  // inner elements inherit the change; d and g come after the end tags and show that the outer
  // bindings return.
  writeFile(path,
            "<a xmlns:p='urn:1' xmlns='urn:d'><b xmlns:p='urn:2'><c/></b><d/>"
            "<e xmlns=''><f/></e><g/></a>");
  KXCmnPointer<FileProbe> reader(new FileProbe(widen(path).c_str()));
  ASSERT_TRUE(reader->readFile());
  ASSERT_TRUE(reader->parseFile());
  EXPECT_EQ(reader->seen_, (std::vector<std::wstring>{
                               L"urn:d|a p=urn:1 default=urn:d",
                               L"urn:d|b p=urn:2 default=urn:d",
                               L"urn:d|c p=urn:2 default=urn:d",
                               L"urn:d|d p=urn:1 default=urn:d",
                               L"e p=urn:1 default=",
                               L"f p=urn:1 default=",
                               L"urn:d|g p=urn:1 default=urn:d",
                           }));
  std::remove(path.c_str());
}
