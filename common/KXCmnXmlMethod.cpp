/*
 * Follows a SOAP 1.1 reply through its envelope, expands prefixed names and holds typed XML values
 * as a tree. Start and end tags from Expat drive a small state machine in the object state byte:
 * Envelope moves it from 0 to 4, Body from 4 to 5, and nothing here leaves the error state 2
 * again. Names of open elements go on a stack against which end tags are checked. The namespace
 * callbacks keep the scope that expandName reads, so a name must be expanded while the
 * declarations of its prefix are still in force.
 */
#include "common/KXCmnXmlMethod.h"

#include <cwchar>

#include "common/KXCmnTrace.h"

namespace {

// The envelope namespace followed by the separator and the local name.
KXCmnString envelopeName(const wchar_t* local) {
  KXCmnString name;
  name.printf(L"%s|%s", KXCMN_SOAP_ENVELOPE_NS, local);
  return name;
}

// Built on the first call and then kept. The text has the form in which Expat delivers names with
// the separator '|', so incoming names compare with it directly.
const KXCmnString& envelopeTag() {
  static const KXCmnString tag = envelopeName(L"Envelope");
  return tag;
}
const KXCmnString& bodyTag() {
  static const KXCmnString tag = envelopeName(L"Body");
  return tag;
}
const KXCmnString& headerTag() {
  static const KXCmnString tag = envelopeName(L"Header");
  return tag;
}

}  // namespace

KXCmnXmlMethod::KXCmnXmlMethod() {
  GetSystemTimeAsFileTime(&m_receiveTime);
  setObjectState(KXCMN_XMLMETHOD_STATE_START);
  if (createParser(nullptr, KXCMN_XML_SEPARATOR))
    setHandlers(KXCMN_XML_START_ELEMENT | KXCMN_XML_END_ELEMENT | KXCMN_XML_CHARACTER_DATA |
                KXCMN_XML_START_NAMESPACE | KXCMN_XML_END_NAMESPACE);
  m_elementStack.create();
}

KXCmnXmlMethod::~KXCmnXmlMethod() {
  m_elementStack.destroy();
  m_namespaces.clear();
  freeParser();
}

BOOL KXCmnXmlMethod::parse(const char* bytes, int length, BOOL isFinal) {
  return KXCmnXML::parse(bytes, length, isFinal);
}

void KXCmnXmlMethod::traceError(const wchar_t* format, const wchar_t* text1, const wchar_t* text2) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC))
    trace->write(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC, getObjTraceId(),
                 trace->expand(format, text1, text2 ? text2 : L""));
}

// Elements in state 5 are not pushed here. A derived class that closes its own elements through
// this endElement must push them itself, or the first inner end tag is compared with Body and
// rejects the reply.
void KXCmnXmlMethod::startElement(const XML_Char* name, const XML_Char**) {
  const KXCmnString text = xmlDecodeText(name);
  switch (getObjectState()) {
    case KXCMN_XMLMETHOD_STATE_START:
      if (_wcsicmp(text, envelopeTag()) == 0) {
        pushElement(text);
        setObjectState(KXCMN_XMLMETHOD_STATE_ENVELOPE);
      } else {
        setObjectState(KXCMN_XMLMETHOD_STATE_ERROR);
        traceError(L"No SOAP envelope: instead %s", text);
      }
      break;
    case KXCMN_XMLMETHOD_STATE_ENVELOPE:
      if (_wcsicmp(text, bodyTag()) == 0) {
        pushElement(text);
        setObjectState(KXCMN_XMLMETHOD_STATE_BODY);
      } else if (_wcsicmp(text, headerTag()) == 0) {
        pushElement(text);
      } else {
        setObjectState(KXCMN_XMLMETHOD_STATE_ERROR);
        traceError(L"No SOAP body: instead %s", text);
      }
      break;
    case KXCMN_XMLMETHOD_STATE_ENDED:
      setObjectState(KXCMN_XMLMETHOD_STATE_ERROR);
      traceError(L"End of method: instead %s", text);
      break;
    default:
      break;
  }
}

void KXCmnXmlMethod::endElement(const XML_Char* name) {
  const KXCmnString text = xmlDecodeText(name);
  // Must return before the pop: in the error state start tags are no longer pushed, so the stack
  // has stopped mirroring the open elements.
  if (getObjectState() == KXCMN_XMLMETHOD_STATE_ERROR) return;
  // An empty stack gives an empty text, which equals no tag name and so leads to the error state.
  const KXCmnString open = popElement();
  if (_wcsicmp(text, open) != 0) {
    setObjectState(KXCMN_XMLMETHOD_STATE_ERROR);
    traceError(L"Wrong end element: %s expected %s", text, open);
  } else if (getObjectState() == KXCMN_XMLMETHOD_STATE_ENVELOPE && _wcsicmp(text, envelopeTag()) == 0) {
    // An envelope that ends before any body holds no reply at all; without
    // this it would end in state 4 and pass as an empty answer.
    setObjectState(KXCMN_XMLMETHOD_STATE_ERROR);
    traceError(L"No SOAP body: instead %s", text);
  }
}

void KXCmnXmlMethod::startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri) {
  m_namespaces.declare(prefix, uri);
}

void KXCmnXmlMethod::endNamespaceDecl(const XML_Char* prefix) { m_namespaces.undeclare(prefix); }

// With p bound to U, p:Item becomes "U|Item"; with p unbound it becomes "|Item". URI and local
// part are copied out first because printf overwrites the name they come from.
const wchar_t* KXCmnXmlMethod::expandName(KXCmnString& name) {
  const LONG colon = name.find(L':');
  KXCmnString uri;
  KXCmnString local;
  if (colon >= 0) {
    if (!m_namespaces.lookup(name.left(colon), uri)) uri = nullptr;
    local = name.mid(colon + 1);
  } else {
    uri = m_namespaces.getDefaultUri();
    local = name;
  }
  name.printf(L"%s|%s", uri.c_str(), local.c_str());
  return name;
}

KXCmnString KXCmnXmlMethod::getLocalName(const wchar_t* expandedName) {
  KXCmnString name(expandedName);
  const LONG bar = name.find(L'|');
  return bar < 0 ? name : name.mid(bar + 1);
}

// ---------------------------------------------------------------------------

KXCmnXmlValue::~KXCmnXmlValue() { m_children.destroy(); }

BOOL KXCmnXmlValue::createChildren() {
  if (m_children.isCreated()) return TRUE;
  return m_children.create(WORD{0x4217});
}

// Refuses the value itself as a child, since a list that deletes its entries would then delete its
// own owner.
BOOL KXCmnXmlValue::appendChild(KXCmnXmlValue* child) {
  if (!child || child == this) return FALSE;
  createChildren();
  return m_children.add(static_cast<KXCmnData*>(child)) != nullptr;
}

// The cast goes back through KXCmnData, the type under which appendChild stored the pointer.
// Nothing checks the entry's real class, so the list may hold KXCmnXmlValue records only.
KXCmnXmlValue* KXCmnXmlValue::getNextChild(KXCmnList& children, KXCmnListPosition& position) {
  return static_cast<KXCmnXmlValue*>(static_cast<KXCmnData*>(children.getNext(position)));
}

VARTYPE KXCmnXmlValue::getArrayElementType() const {
  if (m_kind == KXCMN_XMLVALUE_SIMPLE) return VT_EMPTY;
  struct Entry {
    const wchar_t* name;
    VARTYPE type;
  };
  static const Entry kTypes[] = {
      {L"ArrayOfByte", VT_I1},         {L"ArrayOfShort", VT_I2},       {L"ArrayOfUnsignedShort", VT_UI2},
      {L"ArrayOfInt", VT_I4},          {L"ArrayOfUnsignedInt", VT_UI4}, {L"ArrayOfLong", VT_I8},
      {L"ArrayOfUnsignedLong", VT_UI8}, {L"ArrayOfFloat", VT_R4},       {L"ArrayOfDecimal", VT_CY},
      {L"ArrayOfDouble", VT_R8},       {L"ArrayOfBoolean", VT_BOOL},   {L"ArrayOfString", VT_BSTR},
      {L"ArrayOfDateTime", VT_DATE},   {L"ArrayOfAnyType", VT_VARIANT},
  };
  const wchar_t* text = m_typeName;
  const wchar_t* bar = std::wcsrchr(text, L'|');
  const wchar_t* local = bar ? bar + 1 : text;
  for (const Entry& entry : kTypes)
    if (std::wcscmp(local, entry.name) == 0) return entry.type;
  return VT_EMPTY;
}
