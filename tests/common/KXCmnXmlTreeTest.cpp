/*
 * Checks how XML text becomes a tree of elements, by writing small documents to temporary files
 * and letting the tree read and parse them. Each read gives the test only the root, from which it
 * walks down through child lists or looks up a path of names. Parents list their children and
 * children hold their parents, so a test with a populated tree ends by taking it apart. The object
 * lock exists from before the first tree until after the test body's pointers are gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/KXCmnObjectLock.h"
#include "common/KXCmnXmlTree.h"
#include "support/TraceCapture.h"

namespace {

// Separates the names in a path given to findBranch; the second element ends the string so that it
// can be appended with +.
const wchar_t kDel[] = {0x7F, 0};

// Per process, since the normal and the sanitizer build run at the same time.
std::string tempPath(const char* name) {
  return ::testing::TempDir() + "kxcmnxmltreetest_" + std::to_string(getpid()) + "_" + name;
}

// Widens byte by byte without decoding, so it is right only for ASCII; a temporary directory with
// other characters in its path would come out wrong.
std::wstring widen(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

// An import file of the application, as a user would write it.
const char kImport[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OPCKestrixDemoClient>\n"
    "  <Sessions>\n"
    "    <Session URL=\"opcda:///Sim.DA/{00000000-0000-0000-0000-000000000001}\">\n"
    "      <Subscriptions>\n"
    "        <Subscription SamplingRate=\"500\">\n"
    "          <Items>\n"
    "            <Item ID=\"Random.Int4\"/>\n"
    "            <Item ID=\"Random.Int4\"/>\n"
    "            <Item ID=\"Temperatur \xC3\xBC\x62\x65r 20 \xC2\xB0\x43\"/>\n"
    "          </Items>\n"
    "        </Subscription>\n"
    "      </Subscriptions>\n"
    "    </Session>\n"
    "  </Sessions>\n"
    "</OPCKestrixDemoClient>\n";

// The pointers are borrowed: they stay valid only until the tree is taken apart. An element
// without a branch list gives an empty vector. The loop has no increment because getNext moves the
// position on, and a zero position ends it.
std::vector<KXCmnXmlTreeElement*> children(KXCmnElement* element) {
  std::vector<KXCmnXmlTreeElement*> result;
  KXCmnList* list = element->getBranchList();
  if (!list) return result;
  for (KXCmnListPosition at = list->getStartPosition(); at;)
    result.push_back(static_cast<KXCmnXmlTreeElement*>(static_cast<KXCmnObject*>(list->getNext(at))));
  return result;
}

class KXCmnXmlTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { KXCmnObjectLock::create(); }
  // Runs after the locals of the test body are destroyed, so their references are dropped while
  // the lock still exists.
  void TearDown() override {
    for (const std::string& path : m_paths) std::remove(path.c_str());
    KXCmnObjectLock::destroy();
  }

  // Reads a document through a file; the root comes back with a reference.
  KXCmnPointer<KXCmnXmlTreeElement> read(const std::string& document, BOOL* parsed = nullptr) {
    // The number of paths so far names the file, so a second read in the same test gets a new one:
    // 0, then 1.
    const std::string path = tempPath(std::to_string(m_paths.size()).c_str());
    m_paths.push_back(path);
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // readFile opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
    KXCmnPointer<KXCmnXmlTree> tree(new KXCmnXmlTree(widen(path).c_str()));
    EXPECT_TRUE(tree->readFile());
    // A failed parse fails the test unless the caller passed parsed, and then the caller judges
    // the result itself.
    const BOOL ok = tree->parseFile();
    if (parsed) *parsed = ok;
    else EXPECT_TRUE(ok);
    return KXCmnPointer<KXCmnXmlTreeElement>(tree->getRoot());
  }

  // The tree's reader takes it apart: children hold their parents.
  static void takeApart(KXCmnPointer<KXCmnXmlTreeElement>& root) {
    // Must come before the release: while the children still hold the root, dropping the caller's
    // reference would not free it.
    root->removeAllBranches(TRUE);
    root.release();
  }

  std::vector<std::string> m_paths;
};

}  // namespace

TEST_F(KXCmnXmlTreeTest, ImportFileBecomesATreeFoundByPath) {
  KXCmnPointer<KXCmnXmlTreeElement> root = read(kImport);
  EXPECT_EQ(std::wstring(root->getName()), L"");
  EXPECT_EQ(root->getObjectType(), 0x80004000u);

  // The path starts below the root, which has an empty name and is no step of its own.
  const std::wstring path = std::wstring(L"OPCKestrixDemoClient") + kDel + L"Sessions";
  KXCmnPointer<KXCmnElement> sessions(root->findBranch(path.c_str(), TRUE));
  ASSERT_NE(sessions.get(), nullptr);
  EXPECT_EQ(std::wstring(sessions->getName()), L"Sessions");

  std::vector<KXCmnXmlTreeElement*> sessionList = children(sessions);
  ASSERT_EQ(sessionList.size(), 1u);
  KXCmnString url;
  EXPECT_TRUE(sessionList[0]->lookupAttribute(L"URL", url));
  EXPECT_EQ(std::wstring(url), L"opcda:///Sim.DA/{00000000-0000-0000-0000-000000000001}");

  const std::wstring itemsPath = std::wstring(L"Subscriptions") + kDel + L"Subscription" + kDel + L"Items";
  KXCmnPointer<KXCmnElement> items(sessionList[0]->findBranch(itemsPath.c_str(), TRUE));
  ASSERT_NE(items.get(), nullptr);
  // Siblings of the same name are all kept, in document order.
  std::vector<KXCmnXmlTreeElement*> itemList = children(items);
  ASSERT_EQ(itemList.size(), 3u);
  std::vector<std::wstring> ids;
  for (KXCmnXmlTreeElement* item : itemList) {
    EXPECT_EQ(std::wstring(item->getName()), L"Item");
    ids.push_back(std::wstring(item->getAttributes().findByKey(L"ID")));
  }
  // The UTF-8 pairs C3 BC and C2 B0 arrive as the single characters U+00FC and U+00B0. In the
  // document the letters after them are written as \x62\x65 and \x43, since a hex escape would
  // swallow any hex digit that follows it.
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"Random.Int4", L"Random.Int4", L"Temperatur \u00FCber 20 \u00B0C"}));

  // A path without withPath names no child.
  EXPECT_EQ(root->findBranch(path.c_str(), FALSE), nullptr);
  takeApart(root);
}

TEST_F(KXCmnXmlTreeTest, NodesAreNamedByLocalNameAndKeepAttributesButNoText) {
  KXCmnPointer<KXCmnXmlTreeElement> root = read(
      "<p:Doc xmlns:p='urn:x' xmlns='urn:d'>hello<p:Item a='1' p:b='2' a2='first'>inner text</p:Item>"
      "<Plain/>tail</p:Doc>");
  std::vector<KXCmnXmlTreeElement*> top = children(root);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(std::wstring(top[0]->getName()), L"Doc");
  std::vector<KXCmnXmlTreeElement*> inner = children(top[0]);
  // Two children, although "hello" and "tail" stand beside them: text makes no node.
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(std::wstring(inner[0]->getName()), L"Item");
  EXPECT_EQ(std::wstring(inner[1]->getName()), L"Plain");

  // Attribute names come as the parser gives them: a qualified one with its
  // namespace URI.
  std::vector<std::wstring> attributes;
  KXCmnStringList& map = inner[0]->getAttributes();
  for (KXCmnListPosition at = map.getStartPosition(); at;) {
    KXCmnString key;
    KXCmnString value = map.getNextWithKey(at, key);
    attributes.push_back(std::wstring(key) + L"=" + std::wstring(value));
  }
  // Sorting makes the check independent of the map's order. "a2=first" comes before "a=1" because
  // the digit 2 sorts before the equals sign.
  std::sort(attributes.begin(), attributes.end());
  // The default namespace urn:d does not apply to attributes without a prefix, so a and a2 carry
  // no URI.
  EXPECT_EQ(attributes, (std::vector<std::wstring>{L"a2=first", L"a=1", L"urn:x|b=2"}));

  // The texts are nowhere: not as names, not as attribute values, not as
  // nodes.
  EXPECT_TRUE(children(inner[0]).empty());
  std::vector<KXCmnXmlTreeElement*> all = {root.get(), top[0], inner[0], inner[1]};
  for (KXCmnXmlTreeElement* node : all) {
    EXPECT_EQ(std::wstring(node->getName()).find(L"hello"), std::wstring::npos);
    EXPECT_EQ(std::wstring(node->getName()).find(L"text"), std::wstring::npos);
    KXCmnStringList& nodeMap = node->getAttributes();
    for (KXCmnListPosition at = nodeMap.getStartPosition(); at;) {
      const std::wstring value(nodeMap.getNext(at));
      EXPECT_EQ(value.find(L"text"), std::wstring::npos);
      EXPECT_EQ(value.find(L"hello"), std::wstring::npos);
    }
  }
  takeApart(root);
}

TEST_F(KXCmnXmlTreeTest, TraceIdsAndDebugLines) {
  // Has to exist before the read, because the expected lines are written while the tree is built.
  TraceCapture trace(0xFFFF000F, 0xFFFF000F, 0x00200000, 0x10000000);
  KXCmnPointer<KXCmnXmlTreeElement> root = read("<Doc><Item ID='x'/></Doc>");
  EXPECT_EQ(std::wstring(root->getObjTraceId()), L"[XTE|-]");
  std::vector<KXCmnXmlTreeElement*> doc = children(root);
  ASSERT_EQ(doc.size(), 1u);
  // An element's id nests the whole id of its parent, followed by its own name; the root has a
  // dash instead.
  EXPECT_EQ(std::wstring(doc[0]->getObjTraceId()), L"[XTE|[XTE|-]|Doc]");
  std::vector<KXCmnXmlTreeElement*> item = children(doc[0]);
  ASSERT_EQ(item.size(), 1u);
  const std::wstring itemId = L"[XTE|[XTE|[XTE|-]|Doc]|Item]";
  EXPECT_EQ(std::wstring(item[0]->getObjTraceId()), itemId);

  std::vector<std::wstring> lines;
  for (const TraceLine& line : trace.lines()) {
    EXPECT_EQ(line.level, KXCMN_TRACE_DEBUG);
    EXPECT_EQ(line.group, 0x10000000u);
    lines.push_back(line.traceId + L" " + line.text);
  }
  // Each node gives one line with empty text, parents first, and the attribute follows as a line
  // of its own under the id of its element.
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"[XTE|-] ", L"[XTE|[XTE|-]|Doc] ", itemId + L" ", itemId + L" ID = x"}));
  takeApart(root);
}

TEST_F(KXCmnXmlTreeTest, UnreadableOrMalformedFilesLeaveAnEmptyOrPartialTree) {
  KXCmnPointer<KXCmnXmlTree> missing(new KXCmnXmlTree(widen(tempPath("missing.xml")).c_str()));
  EXPECT_FALSE(missing->readFile());
  EXPECT_FALSE(missing->parseFile());
  // Even without a file there is a root to ask for. It has no children that could hold it, so it
  // needs no taking apart.
  KXCmnPointer<KXCmnXmlTreeElement> empty(missing->getRoot());
  EXPECT_TRUE(children(empty).empty());

  // Expat stops at the first error; what was read before it stays.
  BOOL parsed = TRUE;
  KXCmnPointer<KXCmnXmlTreeElement> partial = read("<Doc><A/><B></Doc>", &parsed);
  EXPECT_FALSE(parsed);
  std::vector<KXCmnXmlTreeElement*> doc = children(partial);
  ASSERT_EQ(doc.size(), 1u);
  // The error comes at the closing Doc tag, while B is still open. B counts all the same, so the
  // children are A and B.
  EXPECT_EQ(children(doc[0]).size(), 2u);
  takeApart(partial);
}

// The root holds the tree while the caller keeps it; taking it apart frees
// every node.
TEST_F(KXCmnXmlTreeTest, TakingTheTreeApartFreesEveryNode) {
  KXCmnPointer<KXCmnXmlTreeElement> root = read("<Doc><A><B/><B/></A><C/></Doc>");
  // Ids are collected instead of pointers, since they can still be asked about once the nodes are
  // gone.
  std::vector<DWORD> ids = {root->getObjectId()};
  std::vector<KXCmnXmlTreeElement*> pending = {root.get()};
  while (!pending.empty()) {
    KXCmnXmlTreeElement* node = pending.back();
    pending.pop_back();
    for (KXCmnXmlTreeElement* child : children(node)) {
      ids.push_back(child->getObjectId());
      pending.push_back(child);
    }
  }
  // The nameless root, Doc, A, two B and C make six.
  ASSERT_EQ(ids.size(), 6u);
  takeApart(root);
  for (DWORD id : ids) EXPECT_FALSE(kxcmn::isObjectIdInUse(id)) << id;
}
