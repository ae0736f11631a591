/*
 * Exercises the element tree of KXCmnElement: names and their uniqueness, paths, lookup, renaming,
 * reference counts and removal, also with several threads at work. A parent's list holds a
 * reference to each child and the child holds one to its parent, so a linked tree keeps itself
 * alive. That is why tests end by emptying the lists, leaves before branches where both exist.
 * KXCmnPointer owns the references, including those that the find methods and getParentBranch hand
 * out. The fixture creates the shared object lock before a test body and destroys it after the
 * body's pointers are gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "common/KXCmnElement.h"
#include "common/KXCmnObjectLock.h"
#include "support/TraceCapture.h"

namespace {

// Counts living Nodes and Items, not the two id and number leaf classes. It is atomic because the
// concurrent test creates and frees elements on several threads.
std::atomic<int> g_alive{0};

// Shapes of the session tree: an entry (root), servers and groups (branches
// with both lists), items (text-named leaves), and elements named by their id.
class Node : public KXCmnElement, public KXCmnElementNameString, public KXCmnElementListLeafBranch {
 public:
  // The two words configure the leaf and the branch list. The rename test for keyed maps passes
  // others than the default.
  Node(DWORD type, const wchar_t* name, WORD leafWord = 0x4000, WORD branchWord = 0x4000)
      : KXCmnElement(type), KXCmnElementListLeafBranch(leafWord, branchWord) {
    storeName(name);
    ++g_alive;
  }
  ~Node() override { --g_alive; }
  // Runs on the element whose parent changes, not on the parent that gains or loses a child.
  void onSetParentBranch() override { ++parentChanges; }
  int parentChanges = 0;
};

class Item : public KXCmnElement, public KXCmnElementNameString {
 public:
  explicit Item(const wchar_t* name) : KXCmnElement(0x1001) {
    storeName(name);
    ++g_alive;
  }
  ~Item() override { --g_alive; }
};

// Has no name class mixed in, so its name is its object id as eight hex digits and cannot be
// changed.
class AddressLeaf : public KXCmnElement {
 public:
  AddressLeaf() : KXCmnElement(0x1000) {}
};

// Carries both a number and a text as its name, and siblings can clash with either form.
class NumberedLeaf : public KXCmnElement, public KXCmnElementNameIntString {
 public:
  NumberedLeaf() : KXCmnElement(0x1000) {}
};

// A root with a tree delimiter of its own.
class SlashRoot : public Node {
 public:
  SlashRoot() : Node(0x18000, L"root") {}
  // Elements below this root take their naming rules from here. Either out pointer may be null
  // when the caller wants only the returned character.
  wchar_t getTreeDelimiter(const wchar_t** delimiters, const wchar_t** badCharacters) override {
    if (delimiters) *delimiters = L"/";
    if (badCharacters) *badCharacters = L"*";
    return L'/';
  }
};

// The delimiter used when the root brings none of its own, kept as a terminated string so that it
// can be appended.
const wchar_t kDel[] = {0x7F, 0};

// Builds an expected path. The delimiter is added only once there is text before it, so the result
// never starts with one.
std::wstring join(std::initializer_list<const wchar_t*> names) {
  std::wstring result;
  for (const wchar_t* name : names) {
    if (!result.empty()) result += kDel;
    result += name;
  }
  return result;
}

class KXCmnElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXCmnObjectLock::create();
    // Reset for each test, so that counts do not depend on what ran before.
    g_alive = 0;
  }
  void TearDown() override { KXCmnObjectLock::destroy(); }
};

// The pointer takes over the reference a new element is born with, so a fresh branch or item has a
// count of one.
KXCmnPointer<Node> branch(const wchar_t* name, DWORD type = 0x4002) { return KXCmnPointer<Node>(new Node(type, name)); }
KXCmnPointer<Item> item(const wchar_t* name) { return KXCmnPointer<Item>(new Item(name)); }

}  // namespace

TEST_F(KXCmnElementTest, NamesAreUniqueAcrossLeavesAndBranches) {
  auto group = branch(L"group");
  auto a = item(L"a");
  auto sameName = item(L"a");
  auto branchA = branch(L"a");
  EXPECT_TRUE(group->addLeaf(a));
  EXPECT_FALSE(group->addLeaf(sameName));
  EXPECT_FALSE(group->addBranch(branchA));
  // A refused add must not leave the child linked to the parent that refused it.
  EXPECT_EQ(sameName->getParentBranch(), nullptr);
  // Elements named by their id can always be added.
  KXCmnPointer<AddressLeaf> first(new AddressLeaf);
  KXCmnPointer<AddressLeaf> second(new AddressLeaf);
  EXPECT_TRUE(group->addLeaf(first));
  EXPECT_TRUE(group->addLeaf(second));
  // Wrong kind: a branch is not a leaf, and there is no additional list.
  EXPECT_FALSE(group->addLeaf(branchA));
  EXPECT_FALSE(group->addAdditionalElement(a));
  EXPECT_FALSE(group->addLeaf(nullptr));
  group->removeAllLeaves(TRUE);
}

TEST_F(KXCmnElementTest, ParentAndListHoldOneReferenceEach) {
  auto group = branch(L"group");
  auto leaf = item(L"leaf");
  ASSERT_TRUE(group->addLeaf(leaf));
  // The leaf is held by the local pointer and by the list, the group by its local pointer and by
  // the leaf's parent link.
  EXPECT_EQ(leaf->getRefCount(), 2);
  EXPECT_EQ(group->getRefCount(), 2);
  KXCmnPointer<KXCmnElement> parent(leaf->getParentBranch());
  EXPECT_EQ(parent.get(), group.get());
  // The parent was handed out with a reference of its own, which has to go before the group's
  // count is checked below.
  parent.release();
  EXPECT_EQ(group->parentChanges, 0);
  EXPECT_TRUE(group->removeLeaf(leaf));
  EXPECT_EQ(leaf->getRefCount(), 1);
  EXPECT_EQ(group->getRefCount(), 1);
  EXPECT_EQ(leaf->getParentBranch(), nullptr);
  EXPECT_FALSE(group->removeLeaf(leaf));
}

TEST_F(KXCmnElementTest, InvalidNames) {
  auto group = branch(L"group");
  const std::wstring withDelimiter = std::wstring(L"a") + kDel + L"b";
  EXPECT_EQ(group->validateName(withDelimiter.c_str(), FALSE), E_INVALIDARG);
  EXPECT_EQ(group->validateName(L"", FALSE), E_INVALIDARG);
  EXPECT_EQ(group->validateName(nullptr, FALSE), E_INVALIDARG);
  // Without a special root only the default delimiter is forbidden, so slash and star are ordinary
  // characters.
  EXPECT_EQ(group->validateName(L"a/b*", FALSE), S_OK);
  EXPECT_EQ(group->setName(L""), E_INVALIDARG);
  EXPECT_EQ(group->setName(nullptr), E_INVALIDARG);
  EXPECT_STREQ(group->getName(), L"group");

  // Under a root with its own delimiter and bad characters.
  KXCmnPointer<SlashRoot> root(new SlashRoot);
  auto server = branch(L"server", 0x4401);
  ASSERT_TRUE(root->addBranch(server));
  EXPECT_EQ(server->validateName(L"a/b", FALSE), E_INVALIDARG);
  EXPECT_EQ(server->validateName(L"a*", FALSE), E_INVALIDARG);
  // The rules come from the root alone: under SlashRoot the default delimiter is a normal
  // character, while the slash accepted above is now refused.
  EXPECT_EQ(server->validateName(withDelimiter.c_str(), FALSE), S_OK);
  root->removeAllBranches(TRUE);
}

TEST_F(KXCmnElementTest, FullNamesAndPathsStopAtTheRoot) {
  auto entry = branch(L"entry", 0x18000);  // the entries' type word has the root bit
  auto server = branch(L"srv", 0x4401);
  auto group = branch(L"grp", 0x4002);
  auto leaf = item(L"itm");
  ASSERT_TRUE(entry->addBranch(server));
  ASSERT_TRUE(server->addBranch(group));
  ASSERT_TRUE(group->addLeaf(leaf));
  KXCmnString text;
  leaf->getFullName(text);
  EXPECT_EQ(std::wstring(text), join({L"srv", L"grp", L"itm"}));
  leaf->getPath(text);
  EXPECT_EQ(std::wstring(text), join({L"srv", L"grp"}));
  // The server's only ancestor is the root, whose name is left out of paths, so nothing remains.
  server->getPath(text);
  EXPECT_TRUE(text.isEmpty());
  server->getFullName(text);
  EXPECT_STREQ(text, L"srv");
  entry->getFullName(text);
  EXPECT_TRUE(text.isEmpty());

  KXCmnPointer<SlashRoot> root(new SlashRoot);
  auto a = branch(L"a");
  auto b = item(L"b");
  root->addBranch(a);
  a->addLeaf(b);
  b->getFullName(text);
  EXPECT_STREQ(text, L"a/b");
  root->removeAllLeaves(TRUE);
  root->removeAllBranches(TRUE);
  // Leaves go before branches. Removing the branches first would cut the groups off with their
  // leaves still linked, and each pair would keep the other alive.
  entry->removeAllLeaves(TRUE);
  entry->removeAllBranches(TRUE);
}

TEST_F(KXCmnElementTest, FindFollowsPathsOnlyWhenAsked) {
  auto server = branch(L"srv", 0x4401);
  auto group = branch(L"grp");
  auto sub = branch(L"sub");
  auto leaf = item(L"itm");
  server->addBranch(group);
  group->addBranch(sub);
  sub->addLeaf(leaf);
  const std::wstring leafPath = join({L"grp", L"sub", L"itm"});
  // Without path search the whole text counts as one name, and no child is called that.
  EXPECT_EQ(server->findLeaf(leafPath.c_str(), FALSE), nullptr);
  KXCmnPointer<KXCmnElement> found(server->findLeaf(leafPath.c_str(), TRUE));
  EXPECT_EQ(found.get(), leaf.get());
  // Local pointer, list and search result make three.
  EXPECT_EQ(leaf->getRefCount(), 3);  // the result is referenced
  found = server->findBranch(join({L"grp", L"sub"}).c_str(), TRUE);
  EXPECT_EQ(found.get(), sub.get());
  found = server->findBranch(L"grp", FALSE);
  EXPECT_EQ(found.get(), group.get());
  found.release();
  // The path may break at its last part or at a branch on the way; both give null.
  EXPECT_EQ(server->findLeaf(join({L"grp", L"none"}).c_str(), TRUE), nullptr);
  EXPECT_EQ(server->findLeaf(join({L"none", L"itm"}).c_str(), TRUE), nullptr);
  EXPECT_EQ(server->findLeaf(nullptr, TRUE), nullptr);
  server->removeAllLeaves(TRUE);
  server->removeAllBranches(TRUE);
}

TEST_F(KXCmnElementTest, RenameKeepsNamesUniqueAndRebuildsTheTraceId) {
  auto group = branch(L"grp");
  auto first = item(L"first");
  auto second = item(L"second");
  group->addLeaf(first);
  group->addLeaf(second);
  // Copied, because the rename below rebuilds the text.
  const std::wstring oldId = first->getObjTraceId();
  // An element does not clash with itself, so setting its present name succeeds and leaves the
  // trace id alone.
  EXPECT_EQ(first->setName(L"first"), S_OK);
  EXPECT_EQ(std::wstring(first->getObjTraceId()), oldId);
  EXPECT_EQ(first->setName(L"second"), KXCMN_E_DUPLICATENAME);
  EXPECT_STREQ(first->getName(), L"first");
  EXPECT_EQ(first->setName(L"renamed"), S_OK);
  wchar_t expected[64];
  swprintf(expected, 64, L"[ITM|%08X| renamed]", first->getObjectId());
  EXPECT_STREQ(first->getObjTraceId(), expected);
  KXCmnPointer<KXCmnElement> found(group->findLeaf(L"renamed", FALSE));
  EXPECT_EQ(found.get(), first.get());
  // The old name must stop matching once the new one is in place.
  EXPECT_EQ(group->findLeaf(L"first", FALSE), nullptr);
  found.release();
  group->removeAllLeaves(FALSE);
}

TEST_F(KXCmnElementTest, RenameRehashesAChildInANameKeyedMap) {
  KXCmnPointer<Node> group(new Node(0x4002, L"grp", 0x2040, 0x2040));
  // The list completes the given word with further settings, so the configuration read back
  // differs from the 0x2040 passed in.
  EXPECT_EQ(group->getLeafList()->getConfig(), 0x2354);
  std::vector<KXCmnPointer<Item>> items;
  for (int i = 0; i < 30; ++i) {
    items.push_back(item((L"item" + std::to_wstring(i)).c_str()));
    ASSERT_TRUE(group->addLeaf(items.back()));
  }
  // The map files a child under its name, so a rename has to move the entry. Otherwise the search
  // for the new name and the removal below would look in the wrong place.
  ASSERT_EQ(items[7]->setName(L"moved"), S_OK);
  KXCmnPointer<KXCmnElement> found(group->findLeaf(L"moved", FALSE));
  EXPECT_EQ(found.get(), items[7].get());
  found.release();
  EXPECT_EQ(group->getLeafList()->getCount(), 30u);
  // One reference from the vector and one from the list: moving the entry neither drops nor adds
  // any.
  EXPECT_EQ(items[7]->getRefCount(), 2);
  EXPECT_TRUE(group->removeLeaf(items[7]));
  EXPECT_EQ(group->getLeafList()->getCount(), 29u);
  group->removeAllLeaves(FALSE);
  for (auto& leaf : items) EXPECT_EQ(leaf->getRefCount(), 1);
}

TEST_F(KXCmnElementTest, NumberNames) {
  KXCmnPointer<NumberedLeaf> leaf(new NumberedLeaf);
  // Zero is not accepted as a number name.
  EXPECT_EQ(leaf->setIntName(0), E_INVALIDARG);
  EXPECT_EQ(leaf->setIntName(42), S_OK);
  EXPECT_EQ(leaf->getIntName(), 42u);
  EXPECT_STREQ(leaf->getName(), L"42");  // an empty text takes the number
  EXPECT_EQ(leaf->setIntName(42), S_OK);
  EXPECT_TRUE(leaf->hasKey(42u));
  EXPECT_TRUE(leaf->hasKey(L"42"));

  auto group = branch(L"grp");
  KXCmnPointer<NumberedLeaf> other(new NumberedLeaf);
  // This is 0x2B written as eight hex digits, the form in which a number is compared with the
  // names of siblings.
  other->setName(L"0000002B");
  group->addLeaf(leaf);
  group->addLeaf(other);
  // The number's eight-digit text is taken by a sibling.
  EXPECT_EQ(leaf->setIntName(0x2B), KXCMN_E_DUPLICATENAME);
  // The refused number leaves the old one in place.
  EXPECT_EQ(leaf->getIntName(), 42u);
  group->removeAllLeaves(FALSE);

  KXCmnPointer<AddressLeaf> byId(new AddressLeaf);
  wchar_t text[16];
  swprintf(text, 16, L"%08X", byId->getObjectId());
  EXPECT_STREQ(byId->getName(), text);
  EXPECT_EQ(byId->getIntName(), byId->getObjectId());
  EXPECT_EQ(byId->setName(L"x"), E_FAIL);  // an id name cannot change
}

TEST_F(KXCmnElementTest, SetParentToAParentWithThatNameLeavesNoParent) {
  auto group = branch(L"grp");
  auto other = branch(L"other");
  auto leaf = item(L"x");
  auto clash = item(L"x");
  group->addLeaf(leaf);
  ASSERT_TRUE(clash->setParentBranch(other));
  // Setting the parent directly gives the child a reference to it, here one beside the local
  // pointer.
  EXPECT_EQ(other->getRefCount(), 2);
  EXPECT_FALSE(clash->setParentBranch(group));
  // The old parent is given up before the new one refuses, so a failed move ends with no parent
  // rather than with the former one.
  EXPECT_EQ(clash->getParentBranch(), nullptr);
  EXPECT_EQ(other->getRefCount(), 1);
  EXPECT_TRUE(clash->setParentBranch(nullptr));
  group->removeAllLeaves(FALSE);
}

TEST_F(KXCmnElementTest, BulkRemovalFreesEveryNode) {
  {
    auto entry = branch(L"entry", 0x18000);
    for (int s = 0; s < 3; ++s) {
      auto server = branch((L"srv" + std::to_wstring(s)).c_str(), 0x4401);
      ASSERT_TRUE(entry->addBranch(server));
      for (int g = 0; g < 4; ++g) {
        auto group = branch((L"grp" + std::to_wstring(g)).c_str());
        ASSERT_TRUE(server->addBranch(group));
        // The item exists only as a temporary, so after this line the tree alone keeps it alive.
        // The same holds for groups and servers once their loop pass ends.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(group->addLeaf(item((L"itm" + std::to_wstring(i)).c_str())));
      }
    }
    // One entry, 3 servers, 12 groups and 60 items make 76. Removing the leaves takes away the 60
    // and leaves 16.
    EXPECT_EQ(g_alive, 1 + 3 + 3 * 4 + 3 * 4 * 5);
    entry->removeAllLeaves(TRUE);  // every leaf of the subtree
    EXPECT_EQ(g_alive, 1 + 3 + 3 * 4);
    entry->removeAllBranches(TRUE);
    // No child refers to the entry any more, so the end of this block frees it and the count can
    // reach zero.
    EXPECT_EQ(entry->getRefCount(), 1);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST_F(KXCmnElementTest, RemovingBranchesAloneLeavesTheirLeaves) {
  auto server = branch(L"srv", 0x4401);
  auto group = branch(L"grp");
  auto leaf = item(L"itm");
  server->addBranch(group);
  group->addLeaf(leaf);
  server->removeAllBranches(TRUE);
  EXPECT_EQ(group->getParentBranch(), nullptr);
  KXCmnPointer<KXCmnElement> parent(leaf->getParentBranch());
  EXPECT_EQ(parent.get(), group.get());
  parent.release();
  // Leaf and group still refer to each other, so the detached group needs its own cleanup.
  group->removeAllLeaves(FALSE);
}

TEST_F(KXCmnElementTest, DuplicatesWhereTheClassAllowsThem) {
  class Duplicates : public Node {
   public:
    Duplicates() : Node(0x4000, L"xml") {}
    BOOL allowDuplicateChildNames() override { return TRUE; }
  };
  KXCmnPointer<Duplicates> parent(new Duplicates);
  EXPECT_TRUE(parent->addLeaf(item(L"same")));
  EXPECT_TRUE(parent->addLeaf(item(L"same")));
  EXPECT_EQ(parent->getLeafList()->getCount(), 2u);
  parent->removeAllLeaves(FALSE);
}

// One parent, threads adding leaves and branches of the same names: each
// name is taken once, and adding to both lists at once does not deadlock.
TEST_F(KXCmnElementTest, ConcurrentAddsKeepNamesUnique) {
  auto parent = branch(L"parent");
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::wstring name = L"n" + std::to_wstring(i);
        BOOL ok;
        // Odd threads add branches and even ones leaves, so the same name is tried in both lists
        // at once. A refused child is freed when its pointer goes out of scope.
        if (t % 2) {
          KXCmnPointer<Node> child(new Node(0x4002, name.c_str()));
          ok = parent->addBranch(child);
        } else {
          KXCmnPointer<Item> child(new Item(name.c_str()));
          ok = parent->addLeaf(child);
        }
        if (ok) ++added;
      }
    });
  for (auto& thread : threads) thread.join();
  // Four threads make 200 attempts on 50 names, and exactly one attempt per name may succeed.
  EXPECT_EQ(added, 50);
  EXPECT_EQ(parent->getLeafList()->getCount() + parent->getBranchList()->getCount(), 50u);
  parent->removeAllLeaves(TRUE);
  parent->removeAllBranches(TRUE);
}

// The GUI renames an element while other threads look it up by name and
// trace it: every reader sees one whole name, the old or the new.
TEST_F(KXCmnElementTest, NamesStayReadableWhileTheElementIsRenamed) {
  auto parent = branch(L"parent");
  // The names differ in every letter and in length, so a mixed or cut read matches neither.
  const std::wstring first(100, L'a');
  const std::wstring second(120, L'b');
  auto leaf = item(first.c_str());
  ASSERT_TRUE(parent->addLeaf(leaf));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> emptyIds{0};
  std::thread reader([&] {
    while (!done) {
      const std::wstring name = leaf->getName().c_str();
      if (name != first && name != second) ++torn;
      // The result is not checked, since either name may be in place at this moment. The search is
      // there to run against the rename.
      KXCmnPointer<KXCmnElement> found(parent->findLeaf(first.c_str(), FALSE));
      KXCmnString fullName;
      leaf->getFullName(fullName);
      if (std::wcslen(leaf->getObjTraceId()) == 0) ++emptyIds;
    }
  });
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(leaf->setName(i % 2 ? first.c_str() : second.c_str()), S_OK);
  // Set before the join, because the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(emptyIds, 0);
  parent->removeAllLeaves(FALSE);
}

TEST_F(KXCmnElementTest, SplitPath) {
  auto element = branch(L"e");
  KXCmnString head;
  KXCmnString tail;
  const std::wstring path = join({L"a", L"b", L"c"});
  // TRUE splits at the first delimiter and FALSE at the last, so a, b, c gives a with b, c or a, b
  // with c.
  element->splitPath(path.c_str(), head, tail, TRUE);
  EXPECT_STREQ(head, L"a");
  EXPECT_EQ(std::wstring(tail), join({L"b", L"c"}));
  element->splitPath(path.c_str(), head, tail, FALSE);
  EXPECT_EQ(std::wstring(head), join({L"a", L"b"}));
  EXPECT_STREQ(tail, L"c");
  element->splitPath(L"plain", head, tail, TRUE);
  EXPECT_STREQ(head, L"plain");
  // With no delimiter all the text goes to the head, and the tail loses the value it had from the
  // call before.
  EXPECT_TRUE(tail.isEmpty());
}

TEST_F(KXCmnElementTest, AFailingBulkRemovalIsTracedAndStopsWhereItCame) {
  class Fragile : public Item {
   public:
    Fragile() : Item(L"fragile") {}
    void onSetParentBranch() override {
      // Throws only once armed, so that the leaf can first be added normally.
      if (fail) throw 1;
    }
    bool fail = false;
  };
  TraceCapture capture(KXCMN_TRACE_GROUP_REF, 0, 0, 0);
  auto group = branch(L"grp");
  KXCmnPointer<Fragile> fragile(new Fragile);
  ASSERT_TRUE(group->addLeaf(fragile));
  fragile->fail = true;
  group->removeAllLeaves(FALSE);
  // The exception stays inside the removal, which traces it once under the group's id and returns.
  EXPECT_EQ(capture.count(L"EXCEPTION in removeAllLeaves", group->getObjTraceId()), 1u);
  EXPECT_EQ(group->getLeafList()->getCount(), 1u);  // not emptied
  fragile->fail = false;
  group->removeAllLeaves(FALSE);
  EXPECT_EQ(group->getLeafList()->getCount(), 0u);
  // The second run completes the removal, and a count of one shows that the failed run did not
  // upset the list's reference.
  EXPECT_EQ(fragile->getRefCount(), 1);
}
