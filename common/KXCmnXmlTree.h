// An XML file read into a tree of elements: one node per element, named by its
// local name (the namespace removed) and carrying its attributes as a map
// from name to value; text content is not kept. The nodes are ordinary
// elements, found by paths of names joined by U+007F.
//
// Children hold their parents, so a tree is freed only when it is taken
// apart: the reader of the tree removes the root's branches (deep) when done.
#pragma once

#include "common/KXCmnElement.h"
#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "common/KXCmnXML.h"
#include "platform/win.h"

constexpr DWORD KXCMN_OBJTYPE_XMLTREE_ELEMENT = 0x80004000;
// Trace group of the XML tree and the application's import.
constexpr DWORD KXCMN_TRACE_GROUP_XMLTREE = 0x10000000;

class KXCmnXmlTreeElement : public KXCmnElement,
                            public virtual KXCmnElementNameString,
                            public virtual KXCmnElementListBranch {
 public:
  // With a parent, the parent's addBranch adds the element.
  KXCmnXmlTreeElement(const wchar_t* name, KXCmnElement* parent);
  ~KXCmnXmlTreeElement() override;

  // Siblings may share a name, as elements of a document do.
  BOOL allowDuplicateChildNames() override { return TRUE; }

  // Attribute name -> value (config 0x2233, one bucket); a name given twice
  // keeps its first value for lookups.
  KXCmnStringList& getAttributes() { return m_attributes; }
  BOOL addAttribute(const wchar_t* name, const wchar_t* value);
  BOOL lookupAttribute(const wchar_t* name, KXCmnString& value) { return m_attributes.lookup(name, value); }

 private:
  KXCmnStringList m_attributes;
};

class KXCmnXmlTree : public KXCmnXmlFile {
 public:
  explicit KXCmnXmlTree(const wchar_t* fileName);
  ~KXCmnXmlTree() override;

  void startElement(const XML_Char* name, const XML_Char** attributes) override;
  void endElement(const XML_Char* name) override;

  // The root (empty name, no parent; the document element is its branch),
  // with a reference that the caller releases.
  KXCmnXmlTreeElement* getRoot();

 private:
  KXCmnPointer<KXCmnXmlTreeElement> m_root;
  KXCmnPointer<KXCmnXmlTreeElement> m_current;
};
