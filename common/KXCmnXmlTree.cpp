/*
 * Builds a tree of elements while an XML file is parsed. The current-element pointer is the
 * cursor: a start tag hangs a new node below it and moves it there, and an end tag moves it back
 * to the parent branch. The constructor makes the nameless root first, so the document element
 * already finds a parent.
 */
#include "common/KXCmnXmlTree.h"

#include <new>

#include "common/KXCmnException.h"
#include "common/KXCmnTrace.h"
#include "common/KXCmnXmlMethod.h"

namespace {

KXCmnXmlTreeElement* newElement(const wchar_t* name, KXCmnElement* parent) {
  try {
    return new KXCmnXmlTreeElement(name, parent);
  } catch (const std::bad_alloc&) {
    // Has to leave by throwing, since no return follows the handler.
    kxcmnThrowOutOfMemory();
  }
}

}  // namespace

KXCmnXmlTreeElement::KXCmnXmlTreeElement(const wchar_t* name, KXCmnElement* parent)
    : KXCmnElementListBranch(0x4000), KXCmnElement(KXCMN_OBJTYPE_XMLTREE_ELEMENT) {
  KXCmnListConfig config;
  config.config = 0x2233;
  config.bucketCount = 1;
  m_attributes.KXCmnList::create(&config);
  // The name is stored before addBranch, so the parent receives an element that is already named.
  storeName(name);
  if (parent) parent->addBranch(this);
  KXCmnString traceId;
  // Trace ids nest: a child "a" of the root gets [XTE|[XTE|-]|a].
  if (parent)
    traceId.printf(L"[XTE|%s|%s]", parent->getObjTraceId(), getName().c_str());
  else
    traceId = L"[XTE|-]";
  setObjTraceId(traceId);
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_XMLTREE))
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_XMLTREE, getObjTraceId(), L"");
}

KXCmnXmlTreeElement::~KXCmnXmlTreeElement() { m_attributes.destroy(); }

BOOL KXCmnXmlTreeElement::addAttribute(const wchar_t* name, const wchar_t* value) {
  return m_attributes.add(KXCmnString(value), name);
}

KXCmnXmlTree::KXCmnXmlTree(const wchar_t* fileName) : KXCmnXmlFile(fileName) {
  m_root = newElement(L"", nullptr);
  m_current = m_root;
}

KXCmnXmlTree::~KXCmnXmlTree() {
  m_root.release();
  m_current.release();
}

KXCmnXmlTreeElement* KXCmnXmlTree::getRoot() {
  if (m_root) m_root->addRef();
  return m_root;
}

void KXCmnXmlTree::startElement(const XML_Char* name, const XML_Char** attributes) {
  KXCmnXmlFile::startElement(name, attributes);
  const KXCmnString local = KXCmnXmlMethod::getLocalName(xmlDecodeText(name));
  // The creation's reference passes to the current-element pointer; the
  // parent's branch list holds its own.
  m_current = newElement(local, m_current);
  KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_XMLTREE);
  // Names and values alternate and a null ends the array: {"id", "7", null} makes one pass and
  // adds id = 7.
  for (int i = 0; attributes && attributes[i] && attributes[i + 1]; i += 2) {
    const KXCmnString attribute = xmlDecodeText(attributes[i]);
    const KXCmnString value = xmlDecodeText(attributes[i + 1]);
    m_current->addAttribute(attribute, value);
    if (trace)
      trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_XMLTREE, m_current->getObjTraceId(),
                   trace->expand(L"%s = %s", attribute.c_str(), value.c_str()));
  }
}

void KXCmnXmlTree::endElement(const XML_Char* name) {
  KXCmnXmlFile::endElement(name);
  // The root has no parent, so an end tag met there leaves the cursor on the root.
  KXCmnElement* parent = m_current ? m_current->getParentBranch() : nullptr;
  if (parent)
    m_current = static_cast<KXCmnXmlTreeElement*>(parent);
  else
    m_current = m_root;
}
