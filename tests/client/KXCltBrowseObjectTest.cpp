/*
 * Checks the browse-object base class through three small subclasses: a root over a fixed map of
 * names, the nodes below it, and a property that leaves most answers to the base. Expanding a node
 * hands it to its root's list(), which asks the node for its item ID, uses that as the key into
 * the map and creates the children found there. Each child copies its parent's path and keeps a
 * reference on the root. The last tests cover the base's own answers and how the type word decides
 * whether an object is expandable.
 */
#include "client/KXCltBrowseObject.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDaBrowser = 0x88008002;
constexpr DWORD kDaNode = 0x80004804;
constexpr DWORD kDaTag = 0x80009802;
constexpr DWORD kDaProperty = 0x80002801;

class TestNode;

// A root over a fixed address space: each branch name lists its children
// (a trailing '/' marks a branch).
class TestBrowser : public KXCltBrowseObject, public virtual KXCmnElementNameString {
 public:
  TestBrowser() : KXCltBrowseObject(kDaBrowser) {}

  BOOL expand(DWORD browseType, KXCmnList& children) override { return list(this, browseType, children); }
  KXCmnString& getDisplayName(KXCmnString& name) override {
    name = L"Sim.Server.1";
    return name;
  }
  // The caller receives a counted reference and has to give it up; the TestNode constructor and
  // the tests put it in a KXCmnPointer.
  KXCltBrowseObject* getBrowser() override {
    addRef();
    return this;
  }
  BOOL list(KXCltBrowseObject* parent, DWORD browseType, KXCmnList& children);

  // Keys are the dotted names that fullName() builds, and the empty key is the top. "Status",
  // "Speed" and "Temperature" have no key, so expanding one of them returns FALSE.
  std::map<std::wstring, std::vector<std::wstring>> space = {
      {L"", {L"Plant/", L"Status"}},
      {L"Plant", {L"Line1/"}},
      {L"Plant.Line1", {L"Speed", L"Temperature"}},
  };
};

// A node or tag: keeps its root, the names above it and a lazily fetched
// item ID, as the browse kinds with item IDs do.
class TestNode : public KXCltBrowseObject, public virtual KXCmnElementNameString {
 public:
  TestNode(DWORD type, KXCltBrowseObject* parent, const wchar_t* name) : KXCltBrowseObject(type) {
    m_browser = parent->getBrowser();
    m_pathList.create();
    // A null path list marks the parent as the root, whose name stays out of the path. For Speed
    // the parent Line1 has the path {Plant}, so the copy plus the parent's own name gives {Plant,
    // Line1}.
    if (KXCmnList* above = parent->getPathList()) {
      KXCmnStringList handle(above);
      for (KXCmnListPosition at = handle.getStartPosition(); at;) m_pathList.add(handle.getNext(at));
      m_pathList.add(parent->getName());
    }
    setName(name);
  }

  BOOL expand(DWORD browseType, KXCmnList& children) override {
    return static_cast<TestBrowser*>(m_browser.get())->list(this, browseType, children);
  }
  KXCltBrowseObject* getBrowser() override {
    m_browser->addRef();
    return m_browser;
  }
  KXCmnList* getPathList() override { return &m_pathList; }
  void setItemID(const wchar_t* itemID) override { m_itemID = itemID; }
  // An empty m_itemID means "not fetched yet". With lookUp FALSE the caller gets whatever is
  // stored, possibly nothing; with TRUE the first call builds the name and later ones reuse it.
  KXCmnString& getItemID(KXCmnString& itemID, BOOL lookUp) override {
    if (lookUp && m_itemID.isEmpty()) {
      ++lookUps;
      setItemID(fullName());
    }
    itemID = m_itemID;
    return itemID;
  }
  void getPath(KXCmnString& path) override { getItemID(path, TRUE); }

  KXCmnString fullName() {
    KXCmnString name;
    KXCmnStringList handle(&m_pathList);
    for (KXCmnListPosition at = handle.getStartPosition(); at;) name += handle.getNext(at) + L".";
    return name + getName();
  }
  int lookUps = 0;

 private:
  // Keeps the root alive as long as the node, since expand() needs the root's map.
  KXCmnPointer<KXCltBrowseObject> m_browser;
  KXCmnStringList m_pathList;
  KXCmnString m_itemID;
};

// A kind without item IDs, path list or children of its own.
class TestProperty : public KXCltBrowseObject, public virtual KXCmnElementNameString {
 public:
  // The type can be chosen so that the table test below can build an object for any type word.
  explicit TestProperty(DWORD type = kDaProperty) : KXCltBrowseObject(type) { setName(L"Value"); }
  BOOL expand(DWORD, KXCmnList&) override { return FALSE; }
  KXCltBrowseObject* getBrowser() override { return nullptr; }
};

// Defined after TestNode because it creates nodes and calls their methods. For the root itself the
// key stays empty, and an unknown key returns FALSE with the list untouched.
BOOL TestBrowser::list(KXCltBrowseObject* parent, DWORD browseType, KXCmnList& children) {
  KXCmnString key;
  if (parent != this) static_cast<TestNode*>(parent)->getItemID(key, TRUE);
  auto found = space.find(key.c_str());
  if (found == space.end()) return FALSE;
  if (!children.isCreated()) children.create(KXCMN_LIST_OBJECT | KXCMN_LIST_KEY_NONE | KXCMN_LIST_SHAPE_LIST);
  for (const std::wstring& entry : found->second) {
    const bool branch = entry.back() == L'/';
    const DWORD type = branch ? kDaNode : kDaTag;
    // All bits of the type must be requested, because node and tag share 0x80000800. Asking for
    // kDaNode alone leaves 0x80000800 of kDaTag, which is not the whole type, so tags are skipped.
    if ((browseType & type) != type) continue;
    const std::wstring name = branch ? entry.substr(0, entry.size() - 1) : entry;
    KXCmnPointer<TestNode> child(new TestNode(type, parent, name.c_str()));
    // Stored as a KXCmnObject pointer because namesOf() and nodeAt() cast back through that type;
    // with several base classes another pointer type could hold a different address.
    children.add(static_cast<KXCmnObject*>(child.get()));
  }
  return TRUE;
}

std::vector<std::wstring> namesOf(KXCmnList& children) {
  std::vector<std::wstring> names;
  for (KXCmnListPosition at = children.getStartPosition(); at;) {
    auto* node = static_cast<KXCltBrowseObject*>(static_cast<KXCmnObject*>(children.getNext(at)));
    names.push_back(node->getName().c_str());
  }
  return names;
}

// The index must be below the number of entries. The result carries no reference of its own, so
// the list has to outlive its use.
KXCltBrowseObject* nodeAt(KXCmnList& children, DWORD index) {
  KXCmnListPosition at = children.getStartPosition();
  for (DWORD i = 0; i < index; ++i) children.getNext(at);
  return static_cast<KXCltBrowseObject*>(static_cast<KXCmnObject*>(children.getNext(at)));
}

TEST(KXCltBrowseObjectTest, ExpandListsChildrenDownThePathWithItemIDs) {
  KXCmnPointer<TestBrowser> browser(new TestBrowser);
  KXCltBrowseObject* root = browser;
  KXCmnString text;
  EXPECT_STREQ(root->getDisplayName(text), L"Sim.Server.1");

  KXCmnList top;
  ASSERT_TRUE(root->expand(kDaNode | kDaTag, top));
  EXPECT_EQ(namesOf(top), (std::vector<std::wstring>{L"Plant", L"Status"}));

  KXCltBrowseObject* plant = nodeAt(top, 0);
  KXCmnList lines;
  ASSERT_TRUE(plant->expand(kDaNode, lines));
  KXCltBrowseObject* line = nodeAt(lines, 0);
  KXCmnList tags;
  ASSERT_TRUE(line->expand(kDaTag, tags));
  EXPECT_EQ(namesOf(tags), (std::vector<std::wstring>{L"Speed", L"Temperature"}));

  auto* speed = static_cast<TestNode*>(nodeAt(tags, 0));
  KXCmnStringList path(speed->getPathList());
  KXCmnListPosition at = path.getStartPosition();
  EXPECT_STREQ(path.getNext(at), L"Plant");
  EXPECT_STREQ(path.getNext(at), L"Line1");
  // Reading the last name sets the position to null, so this also proves that the path has no
  // third entry.
  EXPECT_EQ(at, nullptr);

  // The item ID is fetched once, on the first request that may look it up.
  EXPECT_STREQ(speed->getItemID(text, FALSE), L"");
  EXPECT_STREQ(speed->getItemID(text, TRUE), L"Plant.Line1.Speed");
  speed->getPath(text);
  EXPECT_STREQ(text, L"Plant.Line1.Speed");
  // getPath() asks with lookUp TRUE as well, yet finds the stored ID.
  EXPECT_EQ(speed->lookUps, 1);
  EXPECT_STREQ(speed->getDisplayName(text), L"Speed");

  KXCmnPointer<KXCltBrowseObject> itsRoot(speed->getBrowser());
  EXPECT_EQ(itsRoot.get(), root);
}

TEST(KXCltBrowseObjectTest, NodesHoldTheirRootAfterTheCallerDropsIt) {
  KXCmnList children;
  {
    KXCmnPointer<TestBrowser> browser(new TestBrowser);
    ASSERT_TRUE(browser->expand(kDaNode, children));
  }
  KXCmnPointer<KXCltBrowseObject> root(nodeAt(children, 0)->getBrowser());
  KXCmnString name;
  EXPECT_STREQ(root->getDisplayName(name), L"Sim.Server.1");
}

TEST(KXCltBrowseObjectTest, BaseAnswersForKindsWithoutItemIDs) {
  KXCmnPointer<TestProperty> property(new TestProperty);
  KXCltBrowseObject* node = property;
  // The old text shows that the base empties the output instead of leaving it as it was.
  KXCmnString text(L"stale");
  EXPECT_STREQ(node->getItemID(text, FALSE), L"");
  text = L"stale";
  EXPECT_STREQ(node->getItemID(text, TRUE), L"");
  node->setItemID(L"Plant.Value");
  EXPECT_STREQ(node->getItemID(text, TRUE), L"");
  text = L"stale";
  EXPECT_STREQ(node->getBrowsePath(text), L"");
  text = L"stale";
  node->getPath(text);
  EXPECT_STREQ(text, L"");
  // TestBrowser inherits this null, by which the TestNode constructor recognises the root.
  EXPECT_EQ(node->getPathList(), nullptr);
  EXPECT_STREQ(node->getDisplayName(text), L"Value");
}

TEST(KXCltBrowseObjectTest, ExpandableKindsByTypeWord) {
  const struct {
    DWORD type;
    BOOL expandable;
  } cases[] = {
      {0x88008002, TRUE},   // DA name-space browser
      {0x80004804, TRUE},   // DA node
      {0x80009802, TRUE},   // DA tag lists its properties
      {0x80002801, FALSE},  // DA property
      {0x8000A008, TRUE},   // AE area browser
      {0x80004080, TRUE},   // AE area
      {0x80001020, TRUE},   // AE source
      {0x80002004, FALSE},  // AE condition
      {0x88000001, TRUE},   // AE event browser
      {0x80004008, TRUE},   // AE category
      {0x80002002, FALSE},  // AE attribute
      {0x80004010, TRUE},   // AE condition class
      {0x80001008, FALSE},  // AE sub-condition class
      {0x80004000, FALSE},  // a plain branch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.type);
    KXCmnPointer<TestProperty> node(new TestProperty(c.type));
    // The answer follows the type word, not expand(), which returns FALSE for every object here.
    // The low bits alone do not settle it: 0x80004008 is expandable and 0x80001008 is not.
    EXPECT_EQ(node->isExpandable(), c.expandable);
  }
}

}  // namespace
