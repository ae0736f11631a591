/*
 * Builds a tree of reference-counted elements, where a parent may have lists of leaves, branches
 * and additional elements, and a child holds a counted reference on its parent. Adding puts the
 * child in the list first and then sets its parent, while removing takes it out first and then
 * clears the parent. Leaves and branches share one set of names, checked by the parent; lookups
 * split a path at the tree's delimiter and go down branch by branch. A rename validates the new
 * name, stores it and then has the parent file the child again. The parent pointer is guarded by
 * the element's pool lock, the stored names by a mutex of their own.
 */
#include "common/KXCmnElement.h"

#include <cwchar>
#include <utility>
#include <vector>

#include "common/KXCmnObjectLock.h"
#include "common/KXCmnTrace.h"

namespace {

// Used when there is no root above the element. The single character joins names into a path; the
// zero-terminated text below is the set of characters at which a path is split.
constexpr wchar_t kDefaultDelimiter = 0x7F;
constexpr wchar_t kDefaultDelimiters[] = {0x7F, 0};
constexpr wchar_t kNoBadCharacters[] = {0};

// Object lists hold KXCmnObject pointers.
void* asElement(KXCmnElement* element) { return static_cast<KXCmnObject*>(element); }
// Goes back through KXCmnObject, the type the pointer had when it became a void*. A direct cast to
// KXCmnElement could give a wrong address if that base does not lie at the start of the object.
KXCmnElement* fromElement(void* element) {
  return static_cast<KXCmnElement*>(static_cast<KXCmnObject*>(element));
}

// All bits of the kind must be set, not just one of them: type 0x1 does not match kind 0x3, type
// 0x7 does.
bool isKind(KXCmnElement* element, DWORD kind) { return (element->getObjectType() & kind) == kind; }

// The element's lock from the object-lock pool, for one scope; without a
// pool there is no lock.
class ElementLock {
 public:
  explicit ElementLock(KXCmnElement* element)
      : m_element(element), m_lock(KXCmnObjectLock::getElementLock(element)) {
    lock();
  }
  // The lock is given up before it goes back to the pool. m_locked makes unlock harmless when the
  // scope has already unlocked by hand, as setParentBranch does.
  ~ElementLock() {
    unlock();
    if (m_lock) KXCmnObjectLock::releaseElementLock(m_element, m_lock);
  }
  // Can be called again after unlock, so a scope can open the lock for a while and then close it.
  // A second call in a row does not lock twice.
  void lock() {
    if (m_lock && !m_locked) m_lock->lock(INFINITE);
    m_locked = true;
  }
  void unlock() {
    if (m_lock && m_locked) m_lock->unlock();
    m_locked = false;
  }

 private:
  KXCmnElement* m_element;
  KXCmnMutex* m_lock;
  bool m_locked = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Name interface and mix-ins

DWORD KXCmnElementIName::ownerId() {
  KXCmnElement* owner = getNameOwner();
  return owner ? owner->getObjectId() : 0;
}

// Without a stored name the owner's object id serves as the name, as eight hexadecimal digits: id
// 26 gives "0000001A". No owner counts as id 0.
BOOL KXCmnElementIName::getNameKey(KXCmnString& key) {
  key.printf(L"%8.8lX", ownerId());
  return TRUE;
}

BOOL KXCmnElementIName::getNameKey(DWORD* key) {
  if (key) *key = ownerId();
  return TRUE;
}

KXCmnString KXCmnElementIName::getName() {
  KXCmnString name;
  getNameKey(name);
  return name;
}

DWORD KXCmnElementIName::getIntName() { return ownerId(); }

// Gives an empty text, not null, when there is no owner, so that the result can go straight into a
// trace line.
const wchar_t* KXCmnElementIName::getNameOwnerTraceId() {
  KXCmnElement* owner = getNameOwner();
  return owner ? owner->getObjTraceId() : kxcmn::kEmptyText;
}

BOOL KXCmnElementNameString::getNameKey(KXCmnString& key) {
  key = getName();
  return TRUE;
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread renames
// the element.
KXCmnString KXCmnElementNameString::getName() {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_name;
}

BOOL KXCmnElementNameString::storeName(const wchar_t* name) {
  KXCmnString stored(name);  // may be this element's own name text
  {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_name = std::move(stored);
  }
  // Called after the guard's scope has ended: the mutex is not recursive, so a hook that reads the
  // name through getName would otherwise deadlock.
  onNameChanged();
  return TRUE;
}

BOOL KXCmnElementNameIntString::getNameKey(KXCmnString& key) {
  key = getName();
  return TRUE;
}

BOOL KXCmnElementNameIntString::getNameKey(DWORD* key) {
  if (key) *key = getIntName();
  return TRUE;
}

KXCmnString KXCmnElementNameIntString::getName() {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_name;
}

DWORD KXCmnElementNameIntString::getIntName() {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_intName;
}

// The number also becomes the text name, in decimal, while there is no text yet: 26 gives "26". A
// text that is already there is kept.
BOOL KXCmnElementNameIntString::storeIntName(DWORD name) {
  {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_intName = name;
    if (m_name.isEmpty()) m_name.printf(L"%lu", name);
  }
  onNameChanged();
  return TRUE;
}

BOOL KXCmnElementNameIntString::storeName(const wchar_t* name) {
  KXCmnString stored(name);
  {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_name = std::move(stored);
  }
  onNameChanged();
  return TRUE;
}

// ---------------------------------------------------------------------------
// List interface and mix-ins

const wchar_t* KXCmnElementIList::getListOwnerTraceId() {
  KXCmnElement* owner = getListOwner();
  return owner ? owner->getObjTraceId() : kxcmn::kEmptyText;
}

// A word of 0 means that this element has no such list, and nothing is created. Otherwise only the
// bits 0x6040 are taken from the word and 0x314 is added: word 0x0001 gives 0x0314, word 0xFFFF
// gives 0x6354.
void kxcmn::createChildList(KXCmnList& list, WORD word) {
  if (word == 0) return;
  KXCmnListConfig config;
  config.config = static_cast<WORD>((word & 0x6040) | 0x314);
  config.nodeBlockSize = 10;
  config.bucketCount = 17;
  list.create(&config);
}

KXCmnElementListLeaf::KXCmnElementListLeaf(WORD leafWord) { kxcmn::createChildList(m_leaves, leafWord); }

KXCmnElementListBranch::KXCmnElementListBranch(WORD branchWord) {
  kxcmn::createChildList(m_branches, branchWord);
}

KXCmnElementListLeafBranch::KXCmnElementListLeafBranch(WORD leafWord, WORD branchWord) {
  kxcmn::createChildList(m_leaves, leafWord);
  kxcmn::createChildList(m_branches, branchWord);
}

// ---------------------------------------------------------------------------
// KXCmnElement

KXCmnElement::KXCmnElement(DWORD objectType) : KXCmnObject(objectType | KXCMN_OBJTYPE_ELEMENT) {}

// Gives back the reference on the parent. The qualified call makes plain that no override of a
// derived class runs here, since that part of the object is already destroyed.
KXCmnElement::~KXCmnElement() { KXCmnElement::setParentBranch(nullptr); }

BOOL KXCmnElement::getKey(DWORD* key) { return getNameKey(key); }

BOOL KXCmnElement::getKey(KXCmnString& key) { return getNameKey(key); }

BOOL KXCmnElement::hasKey(DWORD key) { return key == getIntName(); }

BOOL KXCmnElement::hasKey(const wchar_t* key) { return isEqualText(getName(), key); }

// Builds the text on first use and then returns the stored one. As the name is part of it, setName
// and setIntName clear the stored text after a change.
const wchar_t* KXCmnElement::getObjTraceId() {
  if (const wchar_t* stored = storedObjTraceId()) return stored;
  KXCmnString tag;
  KXCmnString text;
  text.printf(L"[%s|%8.8lX| %s]", getObjTypeString(tag).c_str(), getObjectId(), getName().c_str());
  return publishObjTraceId(text);
}

KXCmnElement* KXCmnElement::getParentBranch() {
  ElementLock lock(this);
  KXCmnElement* parent = m_parent;
  // The reference is added while the lock is held; otherwise setParentBranch on another thread
  // could release the parent between the read and the addRef. The caller has to release it.
  if (parent) parent->addRef();
  return parent;
}

// Climbs to the nearest ancestor of the root kind and lets it answer, so that elements below one
// root agree on the delimiters. An element with no root above it, such as one not yet added to a
// tree, gets the defaults. Either out pointer may be null.
wchar_t KXCmnElement::getTreeDelimiter(const wchar_t** delimiters, const wchar_t** badCharacters) {
  KXCmnPointer<KXCmnElement> ancestor(getParentBranch());
  while (ancestor && !isKind(ancestor, KXCMN_ELEMENT_ROOT)) ancestor = ancestor->getParentBranch();
  if (ancestor) return ancestor->getTreeDelimiter(delimiters, badCharacters);
  if (delimiters) *delimiters = kDefaultDelimiters;
  if (badCharacters) *badCharacters = kNoBadCharacters;
  return kDefaultDelimiter;
}

// Cuts at one delimiter, which ends up in neither part. With "/" as delimiter, "a/b/c" gives "a"
// and "b/c" at the first one, "a/b" and "c" at the last. Without a delimiter the head is the whole
// text and the tail is emptied.
void KXCmnElement::splitPath(const wchar_t* text, KXCmnString& head, KXCmnString& tail, BOOL atFirst) {
  const wchar_t* delimiters = nullptr;
  getTreeDelimiter(&delimiters, nullptr);
  KXCmnString whole(text);
  LONG at = -1;
  if (atFirst) {
    at = whole.findOneOf(delimiters);
  } else {
    for (LONG i = whole.getLength() - 1; i >= 0 && at < 0; --i)
      if (delimiters && std::wcschr(delimiters, whole.c_str()[i])) at = i;
  }
  if (at < 0) {
    head = whole;
    tail = nullptr;
    return;
  }
  head = whole.left(at);
  tail = whole.mid(at + 1);
}

// A delimiter in a name is refused because findChild would take the name for a path. The
// uniqueness check needs a parent; an element without one passes, and is checked when it is added.
HRESULT KXCmnElement::validateName(const wchar_t* name, BOOL checkUnique) {
  if (!name || !*name) return E_INVALIDARG;
  const wchar_t* delimiters = nullptr;
  const wchar_t* badCharacters = nullptr;
  getTreeDelimiter(&delimiters, &badCharacters);
  if ((delimiters && *delimiters && std::wcspbrk(name, delimiters)) ||
      (badCharacters && *badCharacters && std::wcspbrk(name, badCharacters)))
    return E_INVALIDARG;
  if (checkUnique) {
    KXCmnPointer<KXCmnElement> parent(getParentBranch());
    if (parent && !parent->isUniqueChildName(name, this)) return KXCMN_E_DUPLICATENAME;
  }
  return S_OK;
}

// Asked of the parent, with the child that has or wants the name. Finding that same child counts
// as unique, which lets setParentBranch succeed after addChild has already put the child in the
// list.
BOOL KXCmnElement::isUniqueChildName(const wchar_t* name, KXCmnElement* child) {
  // Checks the characters only. Passing TRUE would compare the name with the siblings of this
  // element instead of its children.
  if (!name || FAILED(validateName(name, FALSE))) return FALSE;
  if ((child && child->hasAddressName()) || allowDuplicateChildNames()) return TRUE;
  // An additional element competes only with the other additional elements. A child of none of the
  // three kinds is refused.
  if (child && !isKind(child, KXCMN_ELEMENT_LEAF) && !isKind(child, KXCMN_ELEMENT_BRANCH)) {
    if (!isKind(child, KXCMN_ELEMENT_ADDITIONAL)) return FALSE;
    KXCmnPointer<KXCmnElement> other(findAdditionalElement(name));
    return !other || other.get() == child;
  }
  // A leaf may not bear the name of a branch either, so both lists are searched whichever kind the
  // child is. Paths are switched off, as the name must be that of a direct child.
  KXCmnPointer<KXCmnElement> leaf(findLeaf(name, FALSE));
  if (leaf && leaf.get() != child) return FALSE;
  KXCmnPointer<KXCmnElement> branch(findBranch(name, FALSE));
  return !branch || branch.get() == child;
}

// Swaps the counted reference on the parent. Setting the same parent again returns at once,
// without a new reference or a notification. If the new parent refuses the name, the element ends
// up with no parent, not with its old one, and the result is FALSE.
BOOL KXCmnElement::setParentBranch(KXCmnElement* parent) {
  ElementLock lock(this);
  if (parent == m_parent) return TRUE;
  KXCmnElement* old = m_parent;
  BOOL result = TRUE;
  if (parent) {
    // The element's lock is not held while the parent searches its lists, so the two kinds of lock
    // are not nested here.
    lock.unlock();
    const BOOL unique = parent->isUniqueChildName(getName(), this);
    lock.lock();
    // Read again, because another thread may have changed the parent while the lock was open.
    // Releasing the value read earlier could give back a reference twice.
    old = m_parent;
    if (unique) {
      parent->addRef();
      m_parent = parent;
    } else {
      m_parent = nullptr;
      result = FALSE;
    }
  } else {
    m_parent = nullptr;
  }
  lock.unlock();
  // The old parent goes only after the lock is given up: its release may
  // free it, and the hook must not run under the element's lock.
  if (old) old->release();
  notifyParentBranchSet();
  return result;
}

namespace {

// Locks the leaf list and then the branch list of one parent, always in this
// order, so that the name check over both lists and the append are one step
// and two threads adding a leaf and a branch cannot deadlock.
class ChildListsLock {
 public:
  ChildListsLock(KXCmnList* leaves, KXCmnList* branches) {
    if (leaves) m_leaves = *leaves;
    if (branches) m_branches = *branches;
    m_leaves.autoLock();
    m_branches.autoLock();
  }
  void unlock() {
    m_branches.autoUnlock();
    m_leaves.autoUnlock();
  }

 private:
  KXCmnList m_leaves;
  KXCmnList m_branches;
};

}  // namespace

// The name check and the append happen under the list locks, so two threads cannot both add the
// same name. FALSE for a null child, one of the wrong kind, a missing list or a name already
// taken.
BOOL KXCmnElement::addChild(KXCmnElement* child, DWORD kind, KXCmnList* list) {
  if (!child || !isKind(child, kind) || !list) return FALSE;
  ChildListsLock childLists(getLeafList(), getBranchList());
  // The target gets a lock through its own handle too, since the list of additional elements is
  // not covered by childLists.
  KXCmnList handle(*list);
  handle.autoLock();
  if (!isUniqueChildName(child->getName(), child)) return FALSE;
  if (!handle.add(asElement(child))) return FALSE;
  // All list locks are given up before the parent is set, because setParentBranch takes the
  // child's lock, searches the lists again and runs a hook.
  handle.autoUnlock();
  childLists.unlock();
  if (child->setParentBranch(this)) return TRUE;
  // Refused by the parent after all (renamed meanwhile): not left in the list
  // without its parent.
  KXCmnList again(*list);
  again.remove(asElement(child));
  return FALSE;
}

BOOL KXCmnElement::addLeaf(KXCmnElement* child) { return addChild(child, KXCMN_ELEMENT_LEAF, getLeafList()); }

BOOL KXCmnElement::addBranch(KXCmnElement* child) {
  return addChild(child, KXCMN_ELEMENT_BRANCH, getBranchList());
}

BOOL KXCmnElement::addAdditionalElement(KXCmnElement* child) {
  return addChild(child, KXCMN_ELEMENT_ADDITIONAL, getAdditionalList());
}

BOOL KXCmnElement::removeChild(KXCmnElement* child, DWORD kind, KXCmnList* list, bool clearUnderLock) {
  if (!child || !isKind(child, kind) || !list) return FALSE;
  // Keeps the child alive to the end: taking it out of the list may drop the last other reference,
  // and its parent still has to be cleared. The pointer takes over the reference added in the next
  // line.
  KXCmnPointer<KXCmnElement> keep(child);
  child->addRef();
  KXCmnList handle(*list);
  // A child that is not in this list keeps its parent, which may be another element.
  if (!handle.remove(asElement(child))) return FALSE;
  if (!clearUnderLock) handle.autoUnlock();
  child->setParentBranch(nullptr);
  return TRUE;
}

BOOL KXCmnElement::removeLeaf(KXCmnElement* child) {
  return removeChild(child, KXCMN_ELEMENT_LEAF, getLeafList(), true);
}

BOOL KXCmnElement::removeBranch(KXCmnElement* child) {
  return removeChild(child, KXCMN_ELEMENT_BRANCH, getBranchList(), false);
}

BOOL KXCmnElement::removeAdditionalElement(KXCmnElement* child) {
  return removeChild(child, KXCMN_ELEMENT_ADDITIONAL, getAdditionalList(), true);
}

void KXCmnElement::traceException(const wchar_t* text) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_REF))
    trace->write(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_REF, getObjTraceId(), trace->expand(L"%s", text));
}

void KXCmnElement::removeLeaves(BOOL deep) { removeAllLeaves(deep); }

namespace {

// The members of a list, referenced, taken under the list's lock.
std::vector<KXCmnPointer<KXCmnElement>> membersOf(KXCmnList* list) {
  std::vector<KXCmnPointer<KXCmnElement>> members;
  if (!list) return members;
  KXCmnList handle(*list);
  for (KXCmnListPosition at = handle.getStartPosition(); at;) {
    auto* member = fromElement(handle.getNext(at));
    if (!member) continue;
    member->addRef();
    members.emplace_back(member);
  }
  return members;
}

// The parents are cleared first and the list is emptied at the end, so the walk does not change
// the list it runs over. getNext moves the position on before the member is used.
void clearParents(KXCmnList* list) {
  KXCmnList handle(*list);
  for (KXCmnListPosition at = handle.getStartPosition(); at;) {
    auto* member = fromElement(handle.getNext(at));
    if (member) member->setParentBranch(nullptr);
  }
  handle.removeAll();
}

}  // namespace

// Clears this element's own leaves first and then, with deep, those of the branches below it.
void KXCmnElement::removeAllLeaves(BOOL deep) {
  // The children hold references on this element, and clearing their parents releases them.
  // Without a reference of its own the element could be freed in the middle of the loop.
  KXCmnPointer<KXCmnElement> self(this);
  addRef();
  try {
    if (KXCmnList* leaves = getLeafList()) clearParents(leaves);
    if (deep)
      for (auto& branch : membersOf(getBranchList())) branch->removeLeaves(TRUE);
  } catch (...) {
    traceException(L"EXCEPTION in removeAllLeaves");
  }
}

// With deep, the branches below a member are removed before the member loses its parent, so the
// tree is taken apart from the bottom up. An exception is traced and not passed on, which can
// leave part of the work undone.
void KXCmnElement::removeAllBranches(BOOL deep) {
  KXCmnPointer<KXCmnElement> self(this);
  addRef();
  try {
    KXCmnList* branches = getBranchList();
    if (!branches) return;
    KXCmnList handle(*branches);
    for (KXCmnListPosition at = handle.getStartPosition(); at;) {
      auto* member = fromElement(handle.getNext(at));
      if (!member) continue;
      KXCmnPointer<KXCmnElement> branch(member);
      member->addRef();
      if (deep) branch->removeAllBranches(TRUE);
      branch->setParentBranch(nullptr);
    }
    handle.removeAll();
  } catch (...) {
    traceException(L"EXCEPTION in removeAllBranches");
  }
}

void KXCmnElement::removeAllAdditionalElements(BOOL deep) {
  KXCmnPointer<KXCmnElement> self(this);
  addRef();
  try {
    // Works on referenced copies of the lists, so their locks are not held while the calls go down
    // the tree. The element's own additional elements go last.
    if (deep) {
      for (auto& leaf : membersOf(getLeafList())) leaf->removeAllAdditionalElements(TRUE);
      for (auto& branch : membersOf(getBranchList())) branch->removeAllAdditionalElements(TRUE);
    }
    if (KXCmnList* additional = getAdditionalList()) clearParents(additional);
  } catch (...) {
    traceException(L"EXCEPTION in removeAllAdditionalElements");
  }
}

// Follows "a/b/c", with "/" as delimiter, by looking up branch "a" here and asking it for "b/c",
// until a plain name is left for the list. The leaf flag decides which list the last name is
// searched in; the names before it are always branches.
KXCmnElement* KXCmnElement::findChild(KXCmnList* list, const wchar_t* name, BOOL withPath, bool leaf) {
  if (!name) return nullptr;
  KXCmnString head;
  KXCmnString tail;
  splitPath(name, head, tail, TRUE);
  // Compares lengths instead of testing the tail, so that "a/" still counts as a path although its
  // tail is empty.
  const bool hasDelimiter = head.getLength() != static_cast<LONG>(std::wcslen(name));
  if (hasDelimiter) {
    if (!withPath) return nullptr;
    // The head contains no delimiter any more, so this inner call ends in the plain lookup and
    // does not go deeper.
    KXCmnPointer<KXCmnElement> branch(findChild(getBranchList(), head, FALSE, false));
    if (!branch) return nullptr;
    return leaf ? branch->findLeaf(tail, TRUE) : branch->findBranch(tail, TRUE);
  }
  if (!list) return nullptr;
  KXCmnList handle(*list);
  return fromElement(handle.find(KXCmnListKey(name)));
}

KXCmnElement* KXCmnElement::findLeaf(const wchar_t* name, BOOL withPath) {
  return findChild(getLeafList(), name, withPath, true);
}

KXCmnElement* KXCmnElement::findBranch(const wchar_t* name, BOOL withPath) {
  return findChild(getBranchList(), name, withPath, false);
}

KXCmnElement* KXCmnElement::findAdditionalElement(const wchar_t* name) {
  KXCmnList* list = getAdditionalList();
  if (!name || !list) return nullptr;
  KXCmnList handle(*list);
  return fromElement(handle.find(KXCmnListKey(name)));
}

// Puts the ancestors' names in front, from the nearest upwards, and leaves out the root's: X in B
// in A below the root becomes "X", "B.X" and then "A.B.X", with "." as delimiter. The root itself
// has an empty full name.
void KXCmnElement::getFullName(KXCmnString& fullName) {
  fullName = nullptr;
  if (isKind(this, KXCMN_ELEMENT_ROOT)) return;
  const wchar_t delimiter = getTreeDelimiter(nullptr, nullptr);
  fullName = getName();
  KXCmnPointer<KXCmnElement> ancestor(getParentBranch());
  while (ancestor && !isKind(ancestor, KXCMN_ELEMENT_ROOT)) {
    fullName = ancestor->getName() + delimiter + fullName;
    ancestor = ancestor->getParentBranch();
  }
}

// The full name without the element's own part: "A.B" for the element "A.B.X", and empty for one
// directly below the root.
void KXCmnElement::getPath(KXCmnString& path) {
  path = nullptr;
  const wchar_t delimiter = getTreeDelimiter(nullptr, nullptr);
  KXCmnPointer<KXCmnElement> ancestor(getParentBranch());
  while (ancestor && !isKind(ancestor, KXCMN_ELEMENT_ROOT)) {
    path = path.isEmpty() ? ancestor->getName() : ancestor->getName() + delimiter + path;
    ancestor = ancestor->getParentBranch();
  }
}

// A list of the map shape must take the child out and add it again after a rename; for other
// shapes there is nothing to do. TRUE also when the child is not in the list, FALSE when adding it
// again fails.
BOOL KXCmnElement::rekeyChild(KXCmnElement* child) {
  KXCmnList* list = isKind(child, KXCMN_ELEMENT_LEAF)     ? getLeafList()
                    : isKind(child, KXCMN_ELEMENT_BRANCH) ? getBranchList()
                    : isKind(child, KXCMN_ELEMENT_ADDITIONAL) ? getAdditionalList()
                                                              : nullptr;
  if (!list || (list->getConfig() & KXCMN_LIST_SHAPE_MASK) != KXCMN_LIST_SHAPE_MAP) return TRUE;
  KXCmnList handle(*list);
  // Holds the child while it is in no list, between the remove and the add.
  KXCmnPointer<KXCmnElement> keep(child);
  child->addRef();
  if (!handle.remove(asElement(child))) return TRUE;
  try {
    return handle.add(asElement(child)) != nullptr;
  } catch (...) {
    return FALSE;
  }
}

// The same name again is a success without any change. Otherwise the order matters: the name is
// checked before it is stored, and it must be stored before the parent files the child again, as
// the list takes the key from the child.
HRESULT KXCmnElement::setName(const wchar_t* name) {
  if (!name) return E_INVALIDARG;
  // A copy, needed to put the name back when the parent cannot file the child under the new one.
  const KXCmnString old = getName();
  if (isEqualText(old, name)) return S_OK;
  HRESULT hr = validateName(name, TRUE);
  if (FAILED(hr)) return hr;
  if (!storeName(name)) return E_FAIL;
  KXCmnPointer<KXCmnElement> parent(getParentBranch());
  if (parent && !parent->rekeyChild(this)) {
    storeName(old);
    return E_OUTOFMEMORY;
  }
  setObjTraceId(nullptr);
  return S_OK;
}

// Works like setName for a numeric name. 0 is refused; it is also what an element without an owner
// reports as its number.
HRESULT KXCmnElement::setIntName(DWORD name) {
  if (name == 0) return E_INVALIDARG;
  const DWORD old = getIntName();
  if (name == old) return S_OK;
  KXCmnPointer<KXCmnElement> parent(getParentBranch());
  if (parent) {
    KXCmnString text;
    text.printf(L"%8.8lX", name);
    if (!parent->isUniqueChildName(text, this)) return KXCMN_E_DUPLICATENAME;
  }
  if (!storeIntName(name)) return E_FAIL;
  if (parent && !parent->rekeyChild(this)) {
    storeIntName(old);
    return E_OUTOFMEMORY;
  }
  // Drops the stored trace text so that the next getObjTraceId builds it afresh.
  setObjTraceId(nullptr);
  return S_OK;
}
