/*
 * Wraps an Expat parser in an object whose methods receive the parse events. createParser
 * registers the object with Expat, setHandlers chooses the events, and parse or parseBuffer feeds
 * bytes; the callbacks here lead each event back to the object, and an exception from a handler is
 * held until Expat has returned. XmlNamespaceScope tracks which prefixes are bound at the current
 * point by means of an undo stack. KXCmnXmlFile combines both: readFile loads a file, then
 * parseFile parses it in one piece while a stack of open elements is compared with the end tags.
 */
#include "common/KXCmnXML.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/utf.h"

// Expects UTF-8. A negative length means zero-terminated text; character data from Expat has no
// terminator and needs its length. Null gives the empty string, which covers an absent namespace
// URI.
KXCmnString xmlDecodeText(const XML_Char* text, int length) {
  if (!text) return KXCmnString();
  const size_t size = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  const std::wstring wide = kxwin::fromUtf8(std::string_view(text, size));
  return KXCmnString(wide.c_str());
}

namespace {

// The pointer must have been stored as a KXCmnXML*, as createParser does; a derived pointer put
// into the void* could have another address.
KXCmnXML* objectOf(void* userData) { return static_cast<KXCmnXML*>(userData); }

// Expat is C: an exception must not unwind through it. Each callback runs the
// handler here, and a throw stops the parse and is carried out of parse.
template <class Call>
void dispatch(void* userData, Call call) {
  KXCmnXML* object = objectOf(userData);
  try {
    call(object);
  } catch (...) {
    // Keeps the exception alive beyond this catch block, for finishParse to throw again.
    object->stopWithException(std::current_exception());
  }
}

void XMLCALL onElementDecl(void* u, const XML_Char* name, XML_Content* model) {
  KXCmnXML* object = objectOf(u);
  dispatch(u, [&](KXCmnXML* o) { o->elementDecl(name, model); });
  // Expat hands the model over to the handler; no handler keeps it.
  XML_FreeContentModel(object->getParser(), model);
}
void XMLCALL onAttlistDecl(void* u, const XML_Char* element, const XML_Char* attribute, const XML_Char* type,
                           const XML_Char* dflt, int isRequired) {
  dispatch(u, [&](KXCmnXML* o) { o->attlistDecl(element, attribute, type, dflt, isRequired); });
}
void XMLCALL onXmlDecl(void* u, const XML_Char* version, const XML_Char* encoding, int standalone) {
  dispatch(u, [&](KXCmnXML* o) { o->xmlDecl(version, encoding, standalone); });
}
void XMLCALL onProcessingInstruction(void* u, const XML_Char* target, const XML_Char* data) {
  dispatch(u, [&](KXCmnXML* o) { o->processingInstruction(target, data); });
}
void XMLCALL onStartElement(void* u, const XML_Char* name, const XML_Char** attributes) {
  dispatch(u, [&](KXCmnXML* o) { o->startElement(name, attributes); });
}
void XMLCALL onEndElement(void* u, const XML_Char* name) {
  dispatch(u, [&](KXCmnXML* o) { o->endElement(name); });
}
// The text carries no terminator, and Expat may deliver one run of text in several calls.
void XMLCALL onCharacterData(void* u, const XML_Char* text, int length) {
  dispatch(u, [&](KXCmnXML* o) { o->characterData(text, length); });
}
void XMLCALL onComment(void* u, const XML_Char* data) {
  dispatch(u, [&](KXCmnXML* o) { o->comment(data); });
}
void XMLCALL onStartCdata(void* u) {
  dispatch(u, [&](KXCmnXML* o) { o->startCdataSection(); });
}
void XMLCALL onEndCdata(void* u) {
  dispatch(u, [&](KXCmnXML* o) { o->endCdataSection(); });
}
// Serves both default-handler bits of setHandlers.
void XMLCALL onDefault(void* u, const XML_Char* text, int length) {
  dispatch(u, [&](KXCmnXML* o) { o->defaultHandler(text, length); });
}
void XMLCALL onStartDoctype(void* u, const XML_Char* name, const XML_Char* systemId, const XML_Char* publicId,
                            int hasInternalSubset) {
  dispatch(u, [&](KXCmnXML* o) { o->startDoctypeDecl(name, systemId, publicId, hasInternalSubset); });
}
void XMLCALL onEndDoctype(void* u) {
  dispatch(u, [&](KXCmnXML* o) { o->endDoctypeDecl(); });
}
// The value is not zero-terminated either and is null for an external entity, so handlers must go
// by valueLength.
void XMLCALL onEntityDecl(void* u, const XML_Char* name, int isParameter, const XML_Char* value, int valueLength,
                          const XML_Char* base, const XML_Char* systemId, const XML_Char* publicId,
                          const XML_Char* notation) {
  dispatch(u, [&](KXCmnXML* o) {
    o->entityDecl(name, isParameter, value, valueLength, base, systemId, publicId, notation);
  });
}
void XMLCALL onUnparsedEntityDecl(void* u, const XML_Char* name, const XML_Char* base, const XML_Char* systemId,
                                  const XML_Char* publicId, const XML_Char* notation) {
  dispatch(u, [&](KXCmnXML* o) { o->unparsedEntityDecl(name, base, systemId, publicId, notation); });
}
void XMLCALL onNotationDecl(void* u, const XML_Char* name, const XML_Char* base, const XML_Char* systemId,
                            const XML_Char* publicId) {
  dispatch(u, [&](KXCmnXML* o) { o->notationDecl(name, base, systemId, publicId); });
}
void XMLCALL onStartNamespace(void* u, const XML_Char* prefix, const XML_Char* uri) {
  dispatch(u, [&](KXCmnXML* o) { o->startNamespaceDecl(prefix, uri); });
}
void XMLCALL onEndNamespace(void* u, const XML_Char* prefix) {
  dispatch(u, [&](KXCmnXML* o) { o->endNamespaceDecl(prefix); });
}
int XMLCALL onNotStandalone(void* u) {
  // Stays 0 if the handler throws; Expat takes 0 as a refusal and ends the parse with an error.
  int result = 0;
  dispatch(u, [&](KXCmnXML* o) { result = o->notStandalone(); });
  return result;
}
void XMLCALL onSkippedEntity(void* u, const XML_Char* name, int isParameter) {
  dispatch(u, [&](KXCmnXML* o) { o->skippedEntity(name, isParameter); });
}

}  // namespace

KXCmnXML::KXCmnXML() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {}

KXCmnXML::~KXCmnXML() { freeParser(); }

BOOL KXCmnXML::createParser(const char* encoding, char separator) {
  // Replaces an earlier parser together with its handlers, so setHandlers has to be called again
  // after each createParser.
  freeParser();
  // A separator that is not null turns on namespace processing. Expat reads a single character
  // from it, so the address of one char without a terminator is enough.
  m_parser = XML_ParserCreate_MM(encoding, nullptr, &separator);
  if (!m_parser) return FALSE;
  XML_SetUserData(m_parser, this);
  return TRUE;
}

void KXCmnXML::freeParser() {
  if (m_parser) XML_ParserFree(m_parser);
  // Set to null so that a second call does nothing: the KXCmnXmlFile destructor calls this and the
  // base destructor calls it again.
  m_parser = nullptr;
}

// Second half of a pair: getBuffer hands out Expat's own memory, the caller fills it, and length
// says how many bytes were written, at most the length requested.
BOOL KXCmnXML::parseBuffer(int length, BOOL isFinal) {
  if (!m_parser) return FALSE;
  return finishParse(XML_ParseBuffer(m_parser, length, isFinal ? XML_TRUE : XML_FALSE));
}

void* KXCmnXML::getBuffer(int length) { return m_parser ? XML_GetBuffer(m_parser, length) : nullptr; }

BOOL KXCmnXML::parse(const char* bytes, int length, BOOL isFinal) {
  if (!m_parser) return FALSE;
  return finishParse(XML_Parse(m_parser, bytes, length, isFinal ? XML_TRUE : XML_FALSE));
}

BOOL KXCmnXML::finishParse(XML_Status status) {
  // Checked before the status, because a stopped parse also reports an error and the exception is
  // the real cause. The member is emptied before the throw, or the next call would throw the same
  // exception again.
  if (m_pendingException) {
    std::exception_ptr exception = m_pendingException;
    m_pendingException = nullptr;
    std::rethrow_exception(exception);
  }
  return status == XML_STATUS_OK ? TRUE : FALSE;
}

void KXCmnXML::stopWithException(std::exception_ptr exception) {
  // Keeps the first exception, since Expat may still deliver some events after the stop, and their
  // handlers can throw as well.
  if (!m_pendingException) m_pendingException = exception;
  // XML_FALSE makes the stop final: this parser cannot be resumed, and further parsing needs a new
  // createParser.
  if (m_parser) XML_StopParser(m_parser, XML_FALSE);
}

// Switches events on but none off: a bit that is not set leaves its handler as it was, so calls
// add up. Without a parser the mask is lost, as it is not stored.
void KXCmnXML::setHandlers(DWORD mask) {
  XML_Parser p = m_parser;
  if (!p) return;
  if (mask & KXCMN_XML_ELEMENT_DECL) XML_SetElementDeclHandler(p, onElementDecl);
  if (mask & KXCMN_XML_ATTLIST_DECL) XML_SetAttlistDeclHandler(p, onAttlistDecl);
  if (mask & KXCMN_XML_XML_DECL) XML_SetXmlDeclHandler(p, onXmlDecl);
  if (mask & KXCMN_XML_PROCESSING_INSTRUCTION) XML_SetProcessingInstructionHandler(p, onProcessingInstruction);
  if (mask & KXCMN_XML_START_ELEMENT) XML_SetStartElementHandler(p, onStartElement);
  if (mask & KXCMN_XML_END_ELEMENT) XML_SetEndElementHandler(p, onEndElement);
  if (mask & KXCMN_XML_CHARACTER_DATA) XML_SetCharacterDataHandler(p, onCharacterData);
  if (mask & KXCMN_XML_COMMENT) XML_SetCommentHandler(p, onComment);
  if (mask & KXCMN_XML_START_CDATA) XML_SetStartCdataSectionHandler(p, onStartCdata);
  if (mask & KXCMN_XML_END_CDATA) XML_SetEndCdataSectionHandler(p, onEndCdata);
  if (mask & KXCMN_XML_DEFAULT) XML_SetDefaultHandler(p, onDefault);
  // Expat has one default handler, and these two calls differ in whether internal entities are
  // still expanded. With both bits set this later call wins and they are.
  if (mask & KXCMN_XML_DEFAULT_EXPAND) XML_SetDefaultHandlerExpand(p, onDefault);
  if (mask & KXCMN_XML_END_DOCTYPE) XML_SetEndDoctypeDeclHandler(p, onEndDoctype);
  if (mask & KXCMN_XML_START_DOCTYPE) XML_SetStartDoctypeDeclHandler(p, onStartDoctype);
  if (mask & KXCMN_XML_UNPARSED_ENTITY_DECL) XML_SetUnparsedEntityDeclHandler(p, onUnparsedEntityDecl);
  if (mask & KXCMN_XML_NOTATION_DECL) XML_SetNotationDeclHandler(p, onNotationDecl);
  if (mask & KXCMN_XML_START_NAMESPACE) XML_SetStartNamespaceDeclHandler(p, onStartNamespace);
  if (mask & KXCMN_XML_END_NAMESPACE) XML_SetEndNamespaceDeclHandler(p, onEndNamespace);
  if (mask & KXCMN_XML_NOT_STANDALONE) XML_SetNotStandaloneHandler(p, onNotStandalone);
  if (mask & KXCMN_XML_SKIPPED_ENTITY) XML_SetSkippedEntityHandler(p, onSkippedEntity);
  if (mask & KXCMN_XML_ENTITY_DECL) XML_SetEntityDeclHandler(p, onEntityDecl);
}

// These empty bodies are the defaults for events a derived class does not handle.
void KXCmnXML::elementDecl(const XML_Char*, XML_Content*) {}
void KXCmnXML::attlistDecl(const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*, int) {}
void KXCmnXML::xmlDecl(const XML_Char*, const XML_Char*, int) {}
void KXCmnXML::processingInstruction(const XML_Char*, const XML_Char*) {}
void KXCmnXML::startElement(const XML_Char*, const XML_Char**) {}
void KXCmnXML::endElement(const XML_Char*) {}
void KXCmnXML::characterData(const XML_Char*, int) {}
void KXCmnXML::comment(const XML_Char*) {}
void KXCmnXML::startCdataSection() {}
void KXCmnXML::endCdataSection() {}
void KXCmnXML::defaultHandler(const XML_Char*, int) {}
void KXCmnXML::startDoctypeDecl(const XML_Char*, const XML_Char*, const XML_Char*, int) {}
void KXCmnXML::endDoctypeDecl() {}
void KXCmnXML::entityDecl(const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {}
void KXCmnXML::unparsedEntityDecl(const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {}
void KXCmnXML::notationDecl(const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {}
void KXCmnXML::startNamespaceDecl(const XML_Char*, const XML_Char*) {}
void KXCmnXML::endNamespaceDecl(const XML_Char*) {}
// 0 refuses the document, so a class that enables KXCMN_XML_NOT_STANDALONE and wants such
// documents parsed must return nonzero itself.
int KXCmnXML::notStandalone() { return 0; }
void KXCmnXML::skippedEntity(const XML_Char*, int) {}

// ---------------------------------------------------------------------------

namespace kxcmn {

XmlNamespaceScope::XmlNamespaceScope() {
  KXCmnListConfig config;
  config.config = 0x2233;
  config.bucketCount = 17;
  // The qualified name calls the create of KXCmnList itself, whatever the map's own class declares
  // under that name.
  m_map.KXCmnList::create(&config);
}

// Binds a prefix and records what it hid. If p is bound to A outside and to B inside, the record
// holds A, and undeclare brings it back when the inner element ends. A null prefix is the default
// namespace, which is kept outside the map.
void XmlNamespaceScope::declare(const XML_Char* prefix, const XML_Char* uri) {
  const KXCmnString uriText = xmlDecodeText(uri);
  Undo undo{prefix != nullptr, false, KXCmnString(), KXCmnString()};
  if (prefix) {
    undo.prefix = xmlDecodeText(prefix);
    if (m_map.lookup(undo.prefix, undo.previous)) {
      undo.hadPrevious = true;
      // Takes the old binding out first, so that one entry remains per prefix.
      m_map.removeKey(KXCmnListKey(undo.prefix));
    }
    m_map.add(uriText, undo.prefix);
  } else {
    // The default URI has a value at any time, if perhaps an empty one, so there is something to
    // restore.
    undo.hadPrevious = true;
    undo.previous = m_defaultUri;
    m_defaultUri = uriText;
  }
  m_undo.push_back(std::move(undo));
}

// Ignores the prefix passed and undoes the latest record, so each call must pair with one declare.
void XmlNamespaceScope::undeclare(const XML_Char*) {
  // Expat ends declarations in the reverse order of their start.
  if (m_undo.empty()) return;
  Undo undo = std::move(m_undo.back());
  m_undo.pop_back();
  if (!undo.hasPrefix) {
    m_defaultUri = undo.previous;
    return;
  }
  // Removes the inner binding before the outer one returns; a prefix that was new is simply gone.
  m_map.removeKey(KXCmnListKey(undo.prefix));
  if (undo.hadPrevious) m_map.add(undo.previous, undo.prefix);
}

// Searches the prefixes alone; the default namespace is not found here.
BOOL XmlNamespaceScope::lookup(const wchar_t* prefix, KXCmnString& uri) { return m_map.lookup(prefix, uri); }

void XmlNamespaceScope::clear() {
  m_map.removeAll();
  m_defaultUri = nullptr;
  // Records left behind would let a later undeclare bring back bindings from before the clear.
  m_undo.clear();
}

}  // namespace kxcmn

// ---------------------------------------------------------------------------

KXCmnXmlFile::KXCmnXmlFile(const wchar_t* fileName) : m_fileName(fileName) {
  // The null encoding leaves the choice to the document. If no parser can be made the object still
  // exists, but parseFile returns FALSE.
  if (createParser(nullptr, KXCMN_XML_SEPARATOR))
    setHandlers(KXCMN_XML_START_ELEMENT | KXCMN_XML_END_ELEMENT | KXCMN_XML_CHARACTER_DATA |
                KXCMN_XML_START_NAMESPACE | KXCMN_XML_END_NAMESPACE);
  m_elementStack.create();
  setObjectState(KXCMN_XMLFILE_STATE_OK);
}

KXCmnXmlFile::~KXCmnXmlFile() {
  m_elementStack.removeAll();
  m_namespaces.clear();
  freeData();
  freeParser();
}

BOOL KXCmnXmlFile::readFile() {
  // Frees first, so after a failure there is no data rather than that of an earlier read.
  freeData();
  // Others may open the file for reading meanwhile, but not for writing, so its size should hold
  // until the end.
  HANDLE file = CreateFileW(m_fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  LARGE_INTEGER size{};
  BOOL ok = GetFileSizeEx(file, &size);
  // The parser takes an int length.
  if (ok && (size.QuadPart < 0 || size.QuadPart > INT_MAX)) ok = FALSE;
  BYTE* data = nullptr;
  const DWORD length = ok ? static_cast<DWORD>(size.QuadPart) : 0;
  if (ok) {
    // malloc(0) may return null, which would look like a lack of memory; one byte lets an empty
    // file load with length 0.
    data = static_cast<BYTE*>(std::malloc(length ? length : 1));
    ok = data != nullptr;
  }
  DWORD done = 0;
  while (ok && done < length) {
    DWORD read = 0;
    // ReadFile may deliver less than asked for, hence the loop. 0 bytes before the expected end
    // counts as a failure, as the loop would otherwise not finish.
    if (!ReadFile(file, data + done, length - done, &read, nullptr) || read == 0)
      ok = FALSE;
    else
      done += read;
  }
  CloseHandle(file);
  if (!ok) {
    std::free(data);
    return FALSE;
  }
  // The members take ownership once the file is complete; freeData releases it.
  m_fileData = data;
  m_fileLength = length;
  return TRUE;
}

void KXCmnXmlFile::freeData() {
  std::free(m_fileData);
  m_fileData = nullptr;
  m_fileLength = 0;
}

// Needs a successful readFile before it. The one call is marked final, so the parser is used up
// and another document needs a new one. An empty file gives FALSE, as it has no root element. The
// result reports Expat's view; a mismatch found by endElement shows in the object state.
BOOL KXCmnXmlFile::parseFile() {
  return parse(reinterpret_cast<const char*>(m_fileData), static_cast<int>(m_fileLength), TRUE);
}

void KXCmnXmlFile::startElement(const XML_Char* name, const XML_Char**) {
  const KXCmnString text = xmlDecodeText(name);
  // A mismatch is lasting: from then on neither start nor end tags touch the stack.
  if (getObjectState() != KXCMN_XMLFILE_STATE_MISMATCH) m_elementStack.addHead(text);
}

void KXCmnXmlFile::endElement(const XML_Char* name) {
  const KXCmnString text = xmlDecodeText(name);
  if (getObjectState() == KXCMN_XMLFILE_STATE_MISMATCH) return;
  const KXCmnString open = m_elementStack.pop();
  // Ignores case, so "Item" closed by "item" passes this comparison.
  if (_wcsicmp(open, text) != 0) setObjectState(KXCMN_XMLFILE_STATE_MISMATCH);
}

// Expat reports a declaration before the start of its element and the end of it after the
// element's end, so the binding holds for the whole element.
void KXCmnXmlFile::startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri) {
  m_namespaces.declare(prefix, uri);
}

void KXCmnXmlFile::endNamespaceDecl(const XML_Char* prefix) { m_namespaces.undeclare(prefix); }
