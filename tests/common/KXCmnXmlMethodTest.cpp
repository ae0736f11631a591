/*
 * Tests a reader for SOAP replies, KXCmnXmlMethod, and the value tree KXCmnXmlValue. The derived
 * Reply leaves envelope, header and body to the base class, takes over once the state says that
 * the body is open, and sets the ended state when its outermost element closes; the base judges
 * whatever follows. State, element stack and namespace bindings are shared between the two
 * classes. The fixture captures trace output, so a test can check the state reached together with
 * the error line left behind. The value tests at the end need no parser and build their nodes by
 * hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/KXCmnXmlMethod.h"
#include "support/TraceCapture.h"

namespace {

// The narrow form goes into handler calls, which take UTF-8; the wide form is for comparing
// decoded names.
const char kXsd[] = "http://www.w3.org/2001/XMLSchema";
const wchar_t kXsdW[] = L"http://www.w3.org/2001/XMLSchema";
// The final slash belongs to the namespace name, so expanded names read
// ".../XMLDA/1.0/|ArrayOfInt".
const wchar_t kXmlDaW[] = L"http://opcfoundation.org/webservices/XMLDA/1.0/";
const wchar_t kSoapW[] = L"http://schemas.xmlsoap.org/soap/envelope/";

// The smallest reply reader: from the body on it takes any method element,
// keeps the element stack for the base's end checks, expands every xsi:type
// and sets state 1 when the method element ends.
class Reply : public KXCmnXmlMethod {
 public:
  // Kept in the same state byte as the base's KXCMN_XMLMETHOD_STATE_ values, so it must differ
  // from the ones used here, or an element would be handled by the wrong class.
  static constexpr BYTE kInMethod = 0x10;

  // Handles elements while the body or the method is open and passes the rest to the base. That
  // includes the ended and error states, so a second method element is refused by the base and not
  // read here.
  void startElement(const XML_Char* name, const XML_Char** attributes) override {
    const BYTE state = getObjectState();
    if (state != KXCMN_XMLMETHOD_STATE_BODY && state != kInMethod) {
      KXCmnXmlMethod::startElement(name, attributes);
      return;
    }
    const KXCmnString text = xmlDecodeText(name);
    if (state == KXCMN_XMLMETHOD_STATE_BODY) {
      method = text.c_str();
      setObjectState(kInMethod);
    }
    // The base's endElement compares end tags with this stack, so each start handled here must be
    // pushed. Without it the first end tag inside the method would meet the body's name.
    pushElement(text);
    // Counts open elements from the method element inward; Envelope and Body are not included.
    // Inside ReadResponse and RItemList, for example, it is 2.
    ++depth;
    for (int i = 0; attributes[i]; i += 2) {
      // The parser has already replaced the xsi prefix by its URI, so the test holds for whatever
      // prefix the sender chose.
      if (xmlDecodeText(attributes[i]) != L"http://www.w3.org/2001/XMLSchema-instance|type") continue;
      KXCmnString type = xmlDecodeText(attributes[i + 1]);
      // expandName rewrites its argument and returns that string's own text, which the pointer
      // comparison confirms. The text is stored as a std::wstring, since type ends with this pass
      // of the loop.
      const wchar_t* expanded = expandName(type);
      EXPECT_EQ(expanded, type.c_str());
      types.push_back(expanded);
    }
  }
  // The base goes first: it checks the name and may set the error state, and then the depth is
  // left alone. The end tags of Body and Envelope arrive in the ended state, so the && stops
  // before the decrement and depth cannot fall below 0.
  void endElement(const XML_Char* name) override {
    KXCmnXmlMethod::endElement(name);
    if (getObjectState() == kInMethod && --depth == 0) setObjectState(KXCMN_XMLMETHOD_STATE_ENDED);
  }

  BOOL run(const std::string& document) { return parse(document.data(), static_cast<int>(document.size()), TRUE); }

  std::wstring method;
  std::vector<std::wstring> types;
  int depth = 0;
};

// Declares the prefixes that the bodies below rely on: soap for the structure, xsi for the type
// attribute and xsd for its values. It leaves Envelope open, so kEnvelopeClose must follow.
const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
const char kEnvelopeClose[] = "</soap:Envelope>";

// Carries one prefixed type, xsd:int, and one unprefixed, ArrayOfInt, which depends on the default
// namespace declared on this element. The inner int elements have no xsi:type and so add nothing
// to Reply's types.
const char kReadResponse[] =
    "<ReadResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">"
    "<ReadResult RcvTime=\"2026-12-18T14:00:00.0000000Z\" ReplyTime=\"2026-12-18T14:00:00.0100000Z\""
    " RevisedLocaleID=\"en\" ServerState=\"running\"/>"
    "<RItemList>"
    "<Items ItemName=\"Random.Int4\" Timestamp=\"2026-12-18T13:59:59.5000000Z\">"
    "<Value xsi:type=\"xsd:int\">42</Value><Quality QualityField=\"good\"/></Items>"
    "<Items ItemName=\"Random.ArrayOfInt\">"
    "<Value xsi:type=\"ArrayOfInt\"><int>1</int><int>2</int></Value></Items>"
    "</RItemList>"
    "</ReadResponse>";

// Starts with a space because it is inserted into an open start tag. The rows that write their own
// envelope need it, since kReadResponse uses the xsi and xsd prefixes without declaring them.
const std::string kXsiXsd =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

std::string envelope(const std::string& inner) { return kEnvelopeOpen + inner + kEnvelopeClose; }
std::string body(const std::string& inner) { return "<soap:Body>" + inner + "</soap:Body>"; }

class KXCmnXmlMethodTest : public ::testing::Test {
 protected:
  // A fixture member, so each test starts with its own capture. The masks include bit 0x1, the
  // group that errors expects.
  TraceCapture trace{0xFFFF000F, 0xFFFF000F, 0x00200000, 0};

  // The error lines of the reader, which must all carry its trace id.
  std::vector<std::wstring> errors(Reply* reply) {
    std::vector<std::wstring> texts;
    for (const TraceLine& line : trace.lines()) {
      if (line.level != KXCMN_TRACE_ERROR) continue;
      EXPECT_EQ(line.group, 0x1u);
      EXPECT_EQ(line.traceId, reply->getObjTraceId());
      texts.push_back(line.text);
    }
    return texts;
  }
};

}  // namespace

TEST_F(KXCmnXmlMethodTest, ReplyIsAcceptedAndTypeNamesAreExpanded) {
  KXCmnPointer<Reply> reply(new Reply);
  EXPECT_EQ(reply->getObjectState(), KXCMN_XMLMETHOD_STATE_START);
  EXPECT_EQ(reply->getObjectType(), 0x08000000u);
  EXPECT_TRUE(reply->run(envelope(body(kReadResponse))));
  EXPECT_EQ(reply->getObjectState(), KXCMN_XMLMETHOD_STATE_ENDED);
  // The name is stored in the decoded form, with namespace URI and bar, not as it was written in
  // the reply.
  EXPECT_EQ(reply->method, std::wstring(kXmlDaW) + L"|ReadResponse");
  // A prefixed type takes its prefix's namespace, an unprefixed one the
  // default namespace in scope (XML-DA's).
  EXPECT_EQ(reply->types, (std::vector<std::wstring>{std::wstring(kXsdW) + L"|int",
                                                      std::wstring(kXmlDaW) + L"|ArrayOfInt"}));
  EXPECT_TRUE(errors(reply).empty());
  EXPECT_TRUE(reply->popElement().isEmpty());
}

// Each row: a reply as a peer might send it, the state it ends in and the
// error line it leaves.
TEST_F(KXCmnXmlMethodTest, EnvelopeHeaderAndBodyChecks) {
  const std::wstring soap = kSoapW;
  const std::wstring xmlda = kXmlDaW;
  // An empty error means that no error line may appear. The error names the element met in place
  // of the expected one. In the rows without a body this is the end tag of the envelope itself,
  // hence "No SOAP body: instead ...|Envelope".
  struct Case {
    const char* name;
    std::string document;
    BYTE state;
    std::wstring error;
  } cases[] = {
      {"header then body", envelope("<soap:Header></soap:Header>" + body(kReadResponse)), KXCMN_XMLMETHOD_STATE_ENDED,
       L""},
      {"two headers", envelope("<soap:Header/><soap:Header/>" + body(kReadResponse)), KXCMN_XMLMETHOD_STATE_ENDED,
       L""},
      {"envelope namespace compared without case",
       "<e:Envelope xmlns:e=\"HTTP://SCHEMAS.XMLSOAP.ORG/SOAP/ENVELOPE/\"" + kXsiXsd + "><e:Body>" + std::string(kReadResponse) +
           "</e:Body></e:Envelope>",
       KXCMN_XMLMETHOD_STATE_ENDED, L""},
      {"plain envelope", "<Envelope" + kXsiXsd + "><Body>" + std::string(kReadResponse) + "</Body></Envelope>",
       KXCMN_XMLMETHOD_STATE_ERROR, L"No SOAP envelope: instead Envelope"},
      {"SOAP 1.2 envelope",
       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body/></env:Envelope>",
       KXCMN_XMLMETHOD_STATE_ERROR, L"No SOAP envelope: instead http://www.w3.org/2003/05/soap-envelope|Envelope"},
      {"method directly in the envelope", envelope(kReadResponse), KXCMN_XMLMETHOD_STATE_ERROR,
       L"No SOAP body: instead " + xmlda + L"|ReadResponse"},
      {"fault outside the body", envelope("<soap:Fault/>"), KXCMN_XMLMETHOD_STATE_ERROR,
       L"No SOAP body: instead " + soap + L"|Fault"},
      {"element after the method", envelope(body(std::string(kReadResponse) + kReadResponse)),
       KXCMN_XMLMETHOD_STATE_ERROR, L"End of method: instead " + xmlda + L"|ReadResponse"},
      {"header after the body", envelope(body(kReadResponse) + "<soap:Header/>"), KXCMN_XMLMETHOD_STATE_ERROR,
       L"End of method: instead " + soap + L"|Header"},
      {"envelope without body", envelope("<soap:Header/>"), KXCMN_XMLMETHOD_STATE_ERROR,
       L"No SOAP body: instead " + soap + L"|Envelope"},
      {"empty envelope", envelope(""), KXCMN_XMLMETHOD_STATE_ERROR, L"No SOAP body: instead " + soap + L"|Envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one capture; without this, the error line of one row would be counted in the
    // next.
    trace.clear();
    KXCmnPointer<Reply> reply(new Reply);
    // The parse itself runs to the end of the document.
    EXPECT_TRUE(reply->run(c.document));
    EXPECT_EQ(reply->getObjectState(), c.state);
    const std::vector<std::wstring> lines = errors(reply);
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The whole list is compared, so exactly one line is allowed. In the plain envelope row Body
      // and ReadResponse still follow the refused Envelope, and they must add none.
      EXPECT_EQ(lines, std::vector<std::wstring>{c.error});
    }
  }
}

TEST_F(KXCmnXmlMethodTest, ErrorStateIsFinalAndWithoutGroupBitNothingIsTraced) {
  // Equals the fixture's first mask with bit 0x1 off, the group of the reader's error lines. The
  // state must change all the same: refusing a reply does not depend on tracing.
  getTrace()->setLevels(0xFFFF000E, 0, 0, 0);
  KXCmnPointer<Reply> reply(new Reply);
  EXPECT_TRUE(reply->run("<Envelope><Body/></Envelope>"));
  EXPECT_EQ(reply->getObjectState(), KXCMN_XMLMETHOD_STATE_ERROR);
  EXPECT_TRUE(trace.lines().empty());
}

// Expat refuses crossed tags itself, so the end check is driven here as a
// derived reader's handlers would drive it.
TEST_F(KXCmnXmlMethodTest, WrongEndElementIsRejected) {
  KXCmnPointer<KXCmnXmlMethod> reply(new KXCmnXmlMethod);
  const XML_Char* none[] = {nullptr};
  // Direct calls must use the URI, bar and local name that the parser would deliver. This puts
  // Envelope on the stack as the name the next end tag has to match.
  reply->startElement("http://schemas.xmlsoap.org/soap/envelope/|Envelope", none);
  ASSERT_EQ(reply->getObjectState(), KXCMN_XMLMETHOD_STATE_ENVELOPE);
  reply->endElement("http://schemas.xmlsoap.org/soap/envelope/|Body");
  EXPECT_EQ(reply->getObjectState(), KXCMN_XMLMETHOD_STATE_ERROR);
  std::vector<std::wstring> texts;
  // Takes the lines of every level, so the comparison also shows that the mismatch leaves nothing
  // else in the trace.
  for (const TraceLine& line : trace.lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, std::vector<std::wstring>{L"Wrong end element: http://schemas.xmlsoap.org/soap/envelope/|Body "
                                             L"expected http://schemas.xmlsoap.org/soap/envelope/|Envelope"});
  // Nothing more happens in state 2.
  trace.clear();
  // Neither an end that matches nothing nor a new start may trace a second error, so the first
  // cause stays the one reported.
  reply->endElement("x");
  reply->startElement("y", none);
  EXPECT_TRUE(trace.lines().empty());
}

TEST_F(KXCmnXmlMethodTest, MalformedReplyFailsTheParse) {
  KXCmnPointer<Reply> reply(new Reply);
  // The end of Body arrives while ReadResponse is open, so the document is not well formed and run
  // itself gives FALSE. A well-formed reply with the wrong structure parses through and shows its
  // failure in the state instead.
  EXPECT_FALSE(reply->run(std::string(kEnvelopeOpen) + "<soap:Body><ReadResponse></soap:Body>" + kEnvelopeClose));
}

TEST_F(KXCmnXmlMethodTest, ExpandNameUsesDeclaredPrefixesAndDefaultNamespace) {
  KXCmnPointer<KXCmnXmlMethod> reply(new KXCmnXmlMethod);
  reply->startNamespaceDecl("xsd", kXsd);
  // No default namespace is bound yet. An unprefixed name therefore gets an empty namespace, and
  // so does one with an unknown prefix, whose prefix is dropped: unknown:int gives "|int". The bar
  // is written even for an empty name.
  struct Case {
    const wchar_t* name;
    std::wstring expanded;
  } withoutDefault[] = {
      {L"xsd:int", std::wstring(kXsdW) + L"|int"},
      {L"int", L"|int"},
      {L"unknown:int", L"|int"},
      {L"", L"|"},
  };
  for (const Case& c : withoutDefault) {
    // Both the returned text and the argument are checked, as the expansion happens in place.
    KXCmnString name(c.name);
    EXPECT_EQ(std::wstring(reply->expandName(name)), c.expanded) << c.name;
    EXPECT_EQ(std::wstring(name.c_str()), c.expanded);
  }
  // A null prefix stands for the default namespace, as Expat passes it.
  reply->startNamespaceDecl(nullptr, "http://opcfoundation.org/webservices/XMLDA/1.0/");
  KXCmnString plain(L"ArrayOfInt");
  EXPECT_EQ(std::wstring(reply->expandName(plain)), std::wstring(kXmlDaW) + L"|ArrayOfInt");
  // xmlns="" comes with a null URI: the default namespace is empty again.
  reply->startNamespaceDecl(nullptr, nullptr);
  KXCmnString undeclared(L"int");
  EXPECT_EQ(std::wstring(reply->expandName(undeclared)), L"|int");
  // Ending the declarations restores the outer bindings one by one.
  reply->endNamespaceDecl(nullptr);
  // Two default declarations were made and one has been ended, so the XML-DA namespace is in force
  // again and not the empty one.
  KXCmnString restored(L"int");
  EXPECT_EQ(std::wstring(reply->expandName(restored)), std::wstring(kXmlDaW) + L"|int");
}

TEST_F(KXCmnXmlMethodTest, ReceiveTimeIsTakenAtConstruction) {
  FILETIME before{}, after{};
  GetSystemTimeAsFileTime(&before);
  KXCmnPointer<KXCmnXmlMethod> reply(new KXCmnXmlMethod);
  GetSystemTimeAsFileTime(&after);
  // Construction lies between the two clock readings. Equality is allowed on both sides because
  // the calls can fall within the same clock step.
  EXPECT_LE(CompareFileTime(&before, &reply->getReceiveTime()), 0);
  EXPECT_GE(CompareFileTime(&after, &reply->getReceiveTime()), 0);
}

TEST(KXCmnXmlMethodLocalNameTest, PartAfterTheFirstBar) {
  // Wrapped in std::wstring to compare the text. A name without a bar comes back whole, and bars
  // after the first stay in the result.
  EXPECT_EQ(std::wstring(KXCmnXmlMethod::getLocalName(L"urn:x|Item")), L"Item");
  EXPECT_EQ(std::wstring(KXCmnXmlMethod::getLocalName(L"a|b|c")), L"b|c");
  EXPECT_EQ(std::wstring(KXCmnXmlMethod::getLocalName(L"Item")), L"Item");
  EXPECT_EQ(std::wstring(KXCmnXmlMethod::getLocalName(L"|Item")), L"Item");
}

// ---------------------------------------------------------------------------

TEST(KXCmnXmlValueTest, ArrayElementTypeByLocalName) {
  const std::wstring xmlda = kXmlDaW;
  // The local name alone decides: urn:other|ArrayOfInt and a bare ArrayOfInt both give VT_I4. Case
  // counts, so arrayofint gives VT_EMPTY, the answer for a name that is not known. ArrayOfByte
  // maps to the signed VT_I1 because byte is signed in XML Schema.
  struct Case {
    std::wstring type;
    VARTYPE expected;
  } cases[] = {
      {xmlda + L"|ArrayOfByte", VT_I1},         {xmlda + L"|ArrayOfShort", VT_I2},
      {xmlda + L"|ArrayOfUnsignedShort", VT_UI2}, {xmlda + L"|ArrayOfInt", VT_I4},
      {xmlda + L"|ArrayOfUnsignedInt", VT_UI4}, {xmlda + L"|ArrayOfLong", VT_I8},
      {xmlda + L"|ArrayOfUnsignedLong", VT_UI8}, {xmlda + L"|ArrayOfFloat", VT_R4},
      {xmlda + L"|ArrayOfDecimal", VT_CY},      {xmlda + L"|ArrayOfDouble", VT_R8},
      {xmlda + L"|ArrayOfBoolean", VT_BOOL},    {xmlda + L"|ArrayOfString", VT_BSTR},
      {xmlda + L"|ArrayOfDateTime", VT_DATE},   {xmlda + L"|ArrayOfAnyType", VT_VARIANT},
      // Byte arrays travel as base64Binary; there is no ArrayOfUnsignedByte.
      {xmlda + L"|ArrayOfUnsignedByte", VT_EMPTY},
      {xmlda + L"|arrayofint", VT_EMPTY},       {L"ArrayOfInt", VT_I4},
      {L"urn:other|ArrayOfInt", VT_I4},         {L"", VT_EMPTY},
  };
  for (const Case& c : cases) {
    KXCmnXmlValue value;
    // The kind is set before asking, because the type name is considered for arrays alone; the
    // check after the loop shows the same name giving VT_EMPTY for a simple value.
    value.setKind(KXCMN_XMLVALUE_ARRAY);
    value.setTypeName(c.type.c_str());
    EXPECT_EQ(value.getArrayElementType(), c.expected) << c.type;
  }
  KXCmnXmlValue simple;
  simple.setKind(KXCMN_XMLVALUE_SIMPLE);
  simple.setTypeName((xmlda + L"|ArrayOfInt").c_str());
  EXPECT_EQ(simple.getArrayElementType(), VT_EMPTY);
}

TEST(KXCmnXmlValueTest, ChildrenKeepDocumentOrderAndDieWithTheirArray) {
  // The nodes are made with new because a parent takes over the children appended to it and
  // deletes them with itself. Deleting outer therefore frees inner, its two elements and last, and
  // none of these may be deleted separately.
  auto* outer = new KXCmnXmlValue;
  EXPECT_EQ(outer->getKind(), KXCMN_XMLVALUE_UNSET);
  // A new node has no child list at all, so callers must expect null here and not an empty list.
  EXPECT_EQ(outer->getChildren(), nullptr);
  EXPECT_EQ(outer->getChildCount(), 0u);
  outer->setKind(KXCMN_XMLVALUE_ARRAY);
  auto* inner = new KXCmnXmlValue;
  inner->setKind(KXCMN_XMLVALUE_ARRAY);
  for (const wchar_t* text : {L"1", L"2"}) {
    auto* element = new KXCmnXmlValue;
    element->setKind(KXCMN_XMLVALUE_SIMPLE);
    element->setValueText(text);
    ASSERT_TRUE(inner->appendChild(element));
  }
  ASSERT_TRUE(outer->appendChild(inner));
  auto* last = new KXCmnXmlValue;
  // Added piece by piece, as the parser may deliver one text in several calls; the two parts must
  // join to "34". The node's kind is left unset, which does not stop it from being appended.
  last->appendValueText(L"3");
  last->appendValueText(L"4");
  ASSERT_TRUE(outer->appendChild(last));
  // A null child is refused and leaves the list as it was: the walk below finds inner, last and
  // then the end.
  EXPECT_FALSE(outer->appendChild(nullptr));

  ASSERT_NE(outer->getChildren(), nullptr);
  EXPECT_EQ(outer->getChildren()->getConfig(), 0x4217);
  // getNextChild returns the child at the position and moves the position on, so it must be called
  // with a position that is not null. After the last child the position is null, which ends a
  // loop.
  KXCmnListPosition at = outer->getChildren()->getStartPosition();
  EXPECT_EQ(KXCmnXmlValue::getNextChild(*outer->getChildren(), at), inner);
  EXPECT_EQ(KXCmnXmlValue::getNextChild(*outer->getChildren(), at), last);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(std::wstring(last->getValueText()), L"34");
  EXPECT_EQ(inner->getChildCount(), 2u);
  // The sanitizer build shows a leak if the nested values outlive this.
  delete outer;
}
