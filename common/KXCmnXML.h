// The XML reader over Expat: KXCmnXML makes one parser's callbacks virtual
// operations of a reference-counted object, selected by a bit mask, and
// KXCmnXmlFile reads a whole file, keeps the stack of open elements and the
// declared namespace prefixes and checks that end tags match start tags.
//
// Parsers are made with namespace processing and the separator '|', so p:Item
// with p bound to U arrives as "U|Item". Texts arrive as Expat gives them:
// zero-terminated UTF-8.
#pragma once

#include <expat.h>

#include <exception>
#include <vector>

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

// Handler bits of setHandlers.
constexpr DWORD KXCMN_XML_ELEMENT_DECL = 0x00000001;
constexpr DWORD KXCMN_XML_ATTLIST_DECL = 0x00000002;
constexpr DWORD KXCMN_XML_XML_DECL = 0x00000004;
constexpr DWORD KXCMN_XML_PROCESSING_INSTRUCTION = 0x00000008;
constexpr DWORD KXCMN_XML_START_ELEMENT = 0x00000010;
constexpr DWORD KXCMN_XML_END_ELEMENT = 0x00000020;
constexpr DWORD KXCMN_XML_CHARACTER_DATA = 0x00000040;
constexpr DWORD KXCMN_XML_COMMENT = 0x00000080;
constexpr DWORD KXCMN_XML_START_CDATA = 0x00000100;
constexpr DWORD KXCMN_XML_END_CDATA = 0x00000200;
constexpr DWORD KXCMN_XML_DEFAULT = 0x00000400;
constexpr DWORD KXCMN_XML_DEFAULT_EXPAND = 0x00000800;
constexpr DWORD KXCMN_XML_END_DOCTYPE = 0x00001000;
constexpr DWORD KXCMN_XML_START_DOCTYPE = 0x00002000;
constexpr DWORD KXCMN_XML_UNPARSED_ENTITY_DECL = 0x00004000;
constexpr DWORD KXCMN_XML_NOTATION_DECL = 0x00008000;
constexpr DWORD KXCMN_XML_START_NAMESPACE = 0x00010000;
constexpr DWORD KXCMN_XML_END_NAMESPACE = 0x00020000;
constexpr DWORD KXCMN_XML_NOT_STANDALONE = 0x00040000;
constexpr DWORD KXCMN_XML_SKIPPED_ENTITY = 0x00080000;
constexpr DWORD KXCMN_XML_ENTITY_DECL = 0x00100000;

// The namespace separator of every parser of the toolkit.
constexpr char KXCMN_XML_SEPARATOR = '|';

// States of KXCmnXmlFile (its object state byte).
constexpr BYTE KXCMN_XMLFILE_STATE_OK = 254;
constexpr BYTE KXCMN_XMLFILE_STATE_MISMATCH = 255;

// Wide text of UTF-8 from the parser; a null text gives an empty string, a
// negative length reads up to the terminator.
KXCmnString xmlDecodeText(const XML_Char* text, int length = -1);

class KXCmnXML : public KXCmnObject {
 public:
  KXCmnXML();
  ~KXCmnXML() override;

  // Frees any parser and makes a new one (encoding may be null) with
  // namespace processing by the separator; FALSE when none could be made.
  virtual BOOL createParser(const char* encoding, char separator);
  virtual void freeParser();
  virtual BOOL parseBuffer(int length, BOOL isFinal);
  virtual void* getBuffer(int length);
  virtual BOOL parse(const char* bytes, int length, BOOL isFinal);
  // Installs the handlers whose bits are set; the others stay as they were.
  virtual void setHandlers(DWORD mask);

  // The handlers, called with Expat's arguments unchanged. The content model
  // of elementDecl is freed when the handler returns.
  virtual void elementDecl(const XML_Char* name, XML_Content* model);
  virtual void attlistDecl(const XML_Char* elementName, const XML_Char* attributeName, const XML_Char* attributeType,
                           const XML_Char* defaultValue, int isRequired);
  virtual void xmlDecl(const XML_Char* version, const XML_Char* encoding, int standalone);
  virtual void processingInstruction(const XML_Char* target, const XML_Char* data);
  // Attributes: name, value, name, value, ..., null.
  virtual void startElement(const XML_Char* name, const XML_Char** attributes);
  virtual void endElement(const XML_Char* name);
  // Not zero-terminated.
  virtual void characterData(const XML_Char* text, int length);
  virtual void comment(const XML_Char* data);
  virtual void startCdataSection();
  virtual void endCdataSection();
  virtual void defaultHandler(const XML_Char* text, int length);
  virtual void startDoctypeDecl(const XML_Char* doctypeName, const XML_Char* systemId, const XML_Char* publicId,
                                int hasInternalSubset);
  virtual void endDoctypeDecl();
  virtual void entityDecl(const XML_Char* entityName, int isParameterEntity, const XML_Char* value, int valueLength,
                          const XML_Char* base, const XML_Char* systemId, const XML_Char* publicId,
                          const XML_Char* notationName);
  virtual void unparsedEntityDecl(const XML_Char* entityName, const XML_Char* base, const XML_Char* systemId,
                                  const XML_Char* publicId, const XML_Char* notationName);
  virtual void notationDecl(const XML_Char* notationName, const XML_Char* base, const XML_Char* systemId,
                            const XML_Char* publicId);
  // Prefix and URI may be null (a default namespace; xmlns="" has a null URI).
  virtual void startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri);
  virtual void endNamespaceDecl(const XML_Char* prefix);
  virtual int notStandalone();
  virtual void skippedEntity(const XML_Char* entityName, int isParameterEntity);

  XML_Parser getParser() const { return m_parser; }

  // For the static callbacks: a handler that throws stops the parse, and the
  // exception is thrown again from parse or parseBuffer.
  void stopWithException(std::exception_ptr exception);

 private:
  BOOL finishParse(XML_Status status);

  XML_Parser m_parser = nullptr;
  std::exception_ptr m_pendingException;
};

namespace kxcmn {

// The namespace declarations in scope: the prefix map (prefix -> URI) and the
// default namespace URI. A declaration is undone when its element ends, so a
// prefix or default namespace that an inner element binds again is found with
// the inner URI inside it and with the outer one after it.
class XmlNamespaceScope {
 public:
  XmlNamespaceScope();

  void declare(const XML_Char* prefix, const XML_Char* uri);
  void undeclare(const XML_Char* prefix);
  // TRUE when the prefix is bound; the URI is copied out.
  BOOL lookup(const wchar_t* prefix, KXCmnString& uri);
  const KXCmnString& getDefaultUri() const { return m_defaultUri; }
  void clear();

 private:
  struct Undo {
    bool hasPrefix;
    bool hadPrevious;
    KXCmnString prefix;
    KXCmnString previous;
  };

  KXCmnStringList m_map;
  KXCmnString m_defaultUri;
  std::vector<Undo> m_undo;
};

}  // namespace kxcmn

class KXCmnXmlFile : public KXCmnXML {
 public:
  explicit KXCmnXmlFile(const wchar_t* fileName);
  ~KXCmnXmlFile() override;

  // Parses the whole buffer as the final piece.
  virtual BOOL parseFile();

  void startElement(const XML_Char* name, const XML_Char** attributes) override;
  void endElement(const XML_Char* name) override;
  void startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri) override;
  void endNamespaceDecl(const XML_Char* prefix) override;

  // Reads the whole file into a new buffer; FALSE (and no buffer) on any
  // failure.
  BOOL readFile();
  void freeData();

  const KXCmnString& getFileName() const { return m_fileName; }
  DWORD getFileLength() const { return m_fileLength; }
  const BYTE* getFileData() const { return m_fileData; }
  // TRUE when the prefix is bound in the current scope.
  BOOL lookupNamespace(const wchar_t* prefix, KXCmnString& uri) { return m_namespaces.lookup(prefix, uri); }
  const KXCmnString& getDefaultNamespace() const { return m_namespaces.getDefaultUri(); }
  // The newest open element name, removed; empty when none is open.
  KXCmnString popElement() { return m_elementStack.pop(); }

 private:
  KXCmnStringList m_elementStack;
  kxcmn::XmlNamespaceScope m_namespaces;
  KXCmnString m_fileName;
  DWORD m_fileLength = 0;
  BYTE* m_fileData = nullptr;
};
