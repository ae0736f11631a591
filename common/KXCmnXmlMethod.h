// The base of SOAP 1.1 reply readers and the typed XML value record.
//
// KXCmnXmlMethod checks that a reply starts with the SOAP envelope, allows
// headers and requires the body; a derived reader takes over from state 5
// (the method element is expected) and sets state 1 when the method element
// has ended. State 2 rejects the reply for good.
//
// KXCmnXmlValue holds one XML Schema typed value: a simple value (type name
// and text) or an array (type name and child values in document order).
#pragma once

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "common/KXCmnTrace.h"
#include "common/KXCmnXML.h"
#include "platform/win.h"

// The SOAP 1.1 envelope namespace.
constexpr const wchar_t* KXCMN_SOAP_ENVELOPE_NS = L"http://schemas.xmlsoap.org/soap/envelope/";

// Reader states (the object state byte).
constexpr BYTE KXCMN_XMLMETHOD_STATE_START = 0;
constexpr BYTE KXCMN_XMLMETHOD_STATE_ENDED = 1;
constexpr BYTE KXCMN_XMLMETHOD_STATE_ERROR = 2;
constexpr BYTE KXCMN_XMLMETHOD_STATE_ENVELOPE = 4;
constexpr BYTE KXCMN_XMLMETHOD_STATE_BODY = 5;

class KXCmnXmlMethod : public KXCmnXML {
 public:
  KXCmnXmlMethod();
  ~KXCmnXmlMethod() override;

  BOOL parse(const char* bytes, int length, BOOL isFinal) override;
  void startElement(const XML_Char* name, const XML_Char** attributes) override;
  void endElement(const XML_Char* name) override;
  void startNamespaceDecl(const XML_Char* prefix, const XML_Char* uri) override;
  void endNamespaceDecl(const XML_Char* prefix) override;

  // prefix:local becomes "URI|local" with the URI bound to the prefix (empty
  // when unbound); a name without colon gets the default namespace URI. The
  // name is changed in place; its text is returned.
  const wchar_t* expandName(KXCmnString& name);

  // The element stack, newest first. pop gives an empty text when empty.
  void pushElement(const wchar_t* name) { m_elementStack.addHead(KXCmnString(name)); }
  KXCmnString popElement() { return m_elementStack.pop(); }

  // The time the reader was made (UTC): when the reply was received.
  const FILETIME& getReceiveTime() const { return m_receiveTime; }
  const KXCmnString& getDefaultNamespace() const { return m_namespaces.getDefaultUri(); }
  BOOL lookupNamespace(const wchar_t* prefix, KXCmnString& uri) { return m_namespaces.lookup(prefix, uri); }

  // The part of an expanded name after the first '|'; a name without '|'
  // stays as it is.
  static KXCmnString getLocalName(const wchar_t* expandedName);

 protected:
  // An error line of group 0x1 with the reader's trace id, when the error
  // mask has that group.
  void traceError(const wchar_t* format, const wchar_t* text1, const wchar_t* text2 = nullptr);

 private:
  FILETIME m_receiveTime{};
  KXCmnStringList m_elementStack;
  kxcmn::XmlNamespaceScope m_namespaces;
};

// Kinds of a value record.
constexpr BYTE KXCMN_XMLVALUE_ARRAY = 0;
constexpr BYTE KXCMN_XMLVALUE_SIMPLE = 1;
constexpr BYTE KXCMN_XMLVALUE_UNSET = 18;

class KXCmnXmlValue : public KXCmnData {
 public:
  KXCmnXmlValue() = default;
  KXCmnXmlValue(const KXCmnXmlValue&) = delete;
  KXCmnXmlValue& operator=(const KXCmnXmlValue&) = delete;
  ~KXCmnXmlValue() override;

  // 1 simple value, 0 array, 18 not yet set.
  BYTE getKind() const { return m_kind; }
  void setKind(BYTE kind) { m_kind = kind; }
  // The xsi:type in the form "URI|name".
  const KXCmnString& getTypeName() const { return m_typeName; }
  void setTypeName(const wchar_t* typeName) { m_typeName = typeName; }
  const KXCmnString& getValueText() const { return m_valueText; }
  void setValueText(const wchar_t* text) { m_valueText = text; }
  void appendValueText(const wchar_t* text) { m_valueText += text; }

  // The child values of an array (a record list, config 0x4217), made on
  // first need; null before.
  KXCmnList* getChildren() { return m_children.isCreated() ? &m_children : nullptr; }
  BOOL createChildren();
  // Appends the child (the value takes it over and deletes it); makes the
  // child list when there is none.
  BOOL appendChild(KXCmnXmlValue* child);
  DWORD getChildCount() { return m_children.isCreated() ? m_children.getCount() : 0; }
  // Iteration over the children: start with getChildren()->getStartPosition().
  static KXCmnXmlValue* getNextChild(KXCmnList& children, KXCmnListPosition& position);

  // The element type of an array value by the local part of its type name
  // (after the last '|'), compared case-sensitively; 0 for a simple value or
  // an unknown name.
  VARTYPE getArrayElementType() const;

 private:
  BYTE m_kind = KXCMN_XMLVALUE_UNSET;
  KXCmnString m_typeName;
  KXCmnString m_valueText;
  KXCmnList m_children;
};
