/*
 * Implements one container that is either a singly linked list or a hash map of bucket chains,
 * holding untyped pointers that are copied, referenced and freed according to the kind in a
 * configuration word. Handles are thin: nodes, buckets, node pool and mutex sit in a data block
 * that copied handles share, and the owning handle destroys it. Adding goes through storeElement
 * and then addNode, which picks the bucket; searches go to one bucket where possible, else through
 * all. A handle needs create, clone or assignment before it can hold elements, and an armed one
 * takes the mutex on first use and keeps it.
 */
#include "common/KXCmnList.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/KXCmnException.h"
#include "common/KXCmnMutex.h"
#include "common/KXCmnObject.h"

// One link of a chain. At most one of dwordKey and stringKey is meaningful, as told by keyKind;
// stringKey belongs to the node and is deleted with it, while the element is given up separately
// by freeElement.
struct KXCmnListNode {
  void* element;
  KXCmnListNode* next;
  DWORD bucket;       // maps: the bucket the node is chained in
  WORD keyKind;       // 0 when no key is stored
  DWORD dwordKey;
  KXCmnString* stringKey;
};

namespace {

// Header of a pool allocation; the nodes follow it directly in the same memory, so freeing the
// block frees all of them at once and a pooled node must never be passed to free by itself.
struct NodeBlock {
  NodeBlock* next;
  DWORD count;
  // followed by `count` nodes
  KXCmnListNode* nodes() { return reinterpret_cast<KXCmnListNode*>(this + 1); }
};

// One chain of a map. Head and tail are both null or both set; addNode relies on the tail to
// append without walking the chain.
struct Bucket {
  KXCmnListNode* head;
  KXCmnListNode* tail;
};

// Once the 16-bit counter reaches this value it no longer moves in either direction, because the
// true number is then unknown; getCount walks the nodes instead until clearData sets the counter
// back to 0.
constexpr WORD kCountStopped = 0xFFFF;

}  // namespace

// The shared state behind the handles. A plain list uses head and tail, a map uses the bucket
// array; headOf and tailOf hide the difference, so most of the code treats a list as a map with
// the single bucket 0.
struct KXCmnListData {
  WORD config;
  // lists
  KXCmnListNode* head = nullptr;
  KXCmnListNode* tail = nullptr;
  // maps
  Bucket* buckets = nullptr;
  // Stays 1 for lists. For maps newData replaces a requested 0 by 17, so it can be used as a
  // divisor without a check.
  WORD bucketCount = 1;
  // extended lists and maps
  KXCmnMutex* mutex = nullptr;
  // Unused pool nodes, chained through their next field. They belong to one of the blocks, so this
  // chain must be dropped whenever the blocks are freed.
  KXCmnListNode* freeNodes = nullptr;
  NodeBlock* blocks = nullptr;
  DWORD blockCount = 0;
  // Kept only for extended lists and maps, and only up to kCountStopped; read it through getCount.
  WORD count = 0;
  BYTE nodeBlockSize = 10;
  // Bit 0 is the dirty mark: changes to the contents set it and setDirty can set or clear it.
  BYTE changed = 0;

  WORD kind() const { return config & KXCMN_LIST_ELEMENT_MASK; }
  WORD keyKind() const { return config & KXCMN_LIST_KEY_MASK; }
  bool isMap() const { return (config & KXCMN_LIST_SHAPE_MASK) == KXCMN_LIST_SHAPE_MAP; }
  // Maps always qualify; a list does so only with one of the 0x0700 bits set. Others keep no count
  // and have no usable dirty mark.
  bool isExtended() const { return isMap() || (config & 0x0700) != 0; }
  bool pooled() const { return (config & KXCMN_LIST_POOL) != 0; }
  bool storesKeys() const { return keyKind() == KXCMN_LIST_KEY_DWORD || keyKind() == KXCMN_LIST_KEY_STRING; }
  // True when no key is stored beside the objects, so that the key has to be asked from the object
  // itself each time.
  bool keylessObjects() const { return kind() == KXCMN_LIST_OBJECT && !storesKeys(); }
  // The key kind by which a keyless object map hashes its objects.
  WORD objectKeyKind() const {
    return (config & KXCMN_LIST_OBJECT_STRING_KEY) ? KXCMN_LIST_KEY_STRING : KXCMN_LIST_KEY_DWORD;
  }
  DWORD bucketSlots() const { return isMap() ? bucketCount : 1; }
  Bucket& bucket(DWORD index) { return buckets[index]; }
};

namespace {

// ---------------------------------------------------------------------------
// Element kinds

IUnknown* asInterface(void* element) { return static_cast<IUnknown*>(element); }

// The element as the list stores it: copied or referenced by kind.
void* storeElement(WORD kind, void* element) {
  switch (kind) {
    case KXCMN_LIST_HEAPBLOCK: {
      if (!element) return nullptr;
      // The size comes from the allocator, so the element must be the start of a malloc block. The
      // result can be larger than what was asked for at allocation, and that many bytes are
      // copied; addData is the way in for other memory.
      const size_t size = malloc_usable_size(element);
      void* copy = std::malloc(size ? size : 1);
      if (!copy) kxcmnThrowOutOfMemory();
      std::memcpy(copy, element, size);
      return copy;
    }
    case KXCMN_LIST_STRING: {
      auto* source = static_cast<KXCmnString*>(element);
      auto* copy = new (std::nothrow) KXCmnString(source);
      // A copy that is null although its source is not means that the text could not be allocated,
      // so this counts as out of memory just like a failed new.
      if (!copy || (source && !source->isNull() && copy->isNull())) {
        delete copy;
        kxcmnThrowOutOfMemory();
      }
      return copy;
    }
    case KXCMN_LIST_OBJECT:
      if (element) static_cast<KXCmnObject*>(element)->addRef();
      return element;
    case KXCMN_LIST_VARIANT: {
      auto* copy = new (std::nothrow) VARIANT;
      if (!copy) kxcmnThrowOutOfMemory();
      // VariantCopy clears its destination first, so the new VARIANT must hold a valid empty type
      // before the call. With a null element the empty VARIANT itself is what gets stored.
      VariantInit(copy);
      if (element) {
        const HRESULT hr = VariantCopy(copy, static_cast<VARIANT*>(element));
        if (FAILED(hr)) {
          delete copy;
          kxcmnThrowOutOfMemory();
        }
      }
      return copy;
    }
    case KXCMN_LIST_INTERFACE:
      if (element) asInterface(element)->AddRef();
      return element;
    default:
      // Other kinds keep the bare pointer. For KXCMN_LIST_DATA this hands the object over to the
      // list, since freeElement later deletes it.
      return element;
  }
}

// A stored element given up by kind. Faults of the element's own clean-up
// are not the list's: the node goes all the same.
void freeElement(WORD kind, void* element) {
  // Null is a legal element. Clone and rehash also depend on this test: they leave or set node
  // elements to null so that deleting a half-built or emptied block gives up nothing.
  if (!element) return;
  try {
    switch (kind) {
      case KXCMN_LIST_HEAPBLOCK:
        std::free(element);
        break;
      case KXCMN_LIST_STRING:
        delete static_cast<KXCmnString*>(element);
        break;
      case KXCMN_LIST_OBJECT:
        static_cast<KXCmnObject*>(element)->release();
        break;
      case KXCMN_LIST_VARIANT:
        VariantClear(static_cast<VARIANT*>(element));
        delete static_cast<VARIANT*>(element);
        break;
      case KXCMN_LIST_INTERFACE:
        asInterface(element)->Release();
        break;
      case KXCMN_LIST_DATA:
        delete static_cast<KXCmnData*>(element);
        break;
      default:
        break;
    }
  } catch (...) {
  }
}

bool sameElement(WORD kind, void* stored, void* element) {
  // Strings are matched by text, since the list holds its own copy and the caller's pointer could
  // never be equal to it. The other kinds match by pointer, which for copied heap blocks and
  // variants means the stored pointer.
  if (kind == KXCMN_LIST_STRING && stored && element)
    return isEqualText(*static_cast<KXCmnString*>(stored), *static_cast<KXCmnString*>(element));
  return stored == element;
}

// ---------------------------------------------------------------------------
// Keys

DWORD hashText(const wchar_t* text) {
  DWORD h = 0;
  // Multiplies by 33 and adds each character, wrapping at 32 bits; null and empty text both give
  // 0. For "ab" this is 97 * 33 + 98 = 3299, which in a map of 17 buckets lands in bucket 1.
  for (; text && *text; ++text) h = h * 33 + static_cast<DWORD>(*text);
  return h;
}

DWORD hashKey(const KXCmnListKey& key) {
  switch (key.kind()) {
    case KXCMN_LIST_KEY_DWORD:
      return key.dword();
    case KXCMN_LIST_KEY_STRING:
      return hashText(key.text());
    default:
      return 0;
  }
}

// The bucket an element goes into: its stored key, an object's own key in a
// keyless object map, else bucket 0.
DWORD bucketFor(KXCmnListData& data, void* element, const KXCmnListKey& key) {
  if (!data.isMap()) return 0;
  // An element added with a key of the wrong kind goes to bucket 0. addNode stores no key for it,
  // so no key search finds it; it can still be reached by element, by position or by walking the
  // map.
  if (data.storesKeys()) return key.kind() == data.keyKind() ? hashKey(key) % data.bucketCount : 0;
  if (data.kind() == KXCMN_LIST_OBJECT && element) {
    auto* object = static_cast<KXCmnObject*>(element);
    if (data.objectKeyKind() == KXCMN_LIST_KEY_STRING) {
      KXCmnString text;
      object->getKey(text);
      return hashText(text) % data.bucketCount;
    }
    DWORD dword = 0;
    object->getKey(&dword);
    return dword % data.bucketCount;
  }
  return 0;
}

// Compares a key with a node. With stored keys the kinds of node, key and list must all agree.
// Without them only objects can match, and the object is asked whether it supports the key kind
// before it is asked for the key, so one object may answer to a number as well as to a text.
bool nodeMatches(KXCmnListData& data, KXCmnListNode* node, const KXCmnListKey& key) {
  if (data.storesKeys()) {
    if (node->keyKind != key.kind() || key.kind() != data.keyKind()) return false;
    if (key.kind() == KXCMN_LIST_KEY_DWORD) return node->dwordKey == key.dword();
    return isEqualText(node->stringKey ? node->stringKey->c_str() : nullptr, key.text());
  }
  if (data.kind() != KXCMN_LIST_OBJECT || !node->element) return false;
  auto* object = static_cast<KXCmnObject*>(node->element);
  if (key.kind() == KXCMN_LIST_KEY_DWORD) return object->hasKeyType(1) && object->hasKey(key.dword());
  if (key.kind() == KXCMN_LIST_KEY_STRING) return object->hasKeyType(2) && object->hasKey(key.text());
  return false;
}

// The one bucket a key can live in, or -1 when every bucket must be searched
// (a key of another kind than the one the map hashes by).
LONG bucketOfKey(KXCmnListData& data, const KXCmnListKey& key) {
  if (!data.isMap()) return 0;
  if (data.storesKeys()) return key.kind() == data.keyKind() ? static_cast<LONG>(hashKey(key) % data.bucketCount) : -1;
  // Keyless objects are spread by one of their two key kinds. A key of that kind leads straight to
  // its bucket; the other kind says nothing about the place and makes findAnywhere go through all
  // buckets.
  if (data.keylessObjects() && key.kind() == data.objectKeyKind())
    return static_cast<LONG>(hashKey(key) % data.bucketCount);
  return -1;
}

// ---------------------------------------------------------------------------
// Nodes

KXCmnListNode* takeNode(KXCmnListData& data) {
  // Without a pool each node is its own zeroed allocation, which giveNode returns with free. The
  // pool setting must therefore not change while nodes exist.
  if (!data.pooled()) {
    auto* node = static_cast<KXCmnListNode*>(std::calloc(1, sizeof(KXCmnListNode)));
    if (!node) kxcmnThrowOutOfMemory();
    return node;
  }
  if (!data.freeNodes) {
    const DWORD count = data.nodeBlockSize;
    auto* block = static_cast<NodeBlock*>(std::calloc(1, sizeof(NodeBlock) + count * sizeof(KXCmnListNode)));
    if (!block) kxcmnThrowOutOfMemory();
    block->count = count;
    block->next = data.blocks;
    data.blocks = block;
    ++data.blockCount;
    // Counting down puts node 0 at the front of the free chain, so nodes are handed out in memory
    // order. A block of 10 serves ten additions before the next allocation.
    for (DWORD i = count; i-- > 0;) {
      block->nodes()[i].next = data.freeNodes;
      data.freeNodes = &block->nodes()[i];
    }
  }
  KXCmnListNode* node = data.freeNodes;
  data.freeNodes = node->next;
  *node = KXCmnListNode{};
  return node;
}

// Takes back a node that is already out of its chain, along with its string key. The element is
// left alone, so the caller must have saved the pointer. Pooled nodes go to the front of the free
// chain; their memory is released only when the list is cleared.
void giveNode(KXCmnListData& data, KXCmnListNode* node) {
  delete node->stringKey;
  node->stringKey = nullptr;
  if (!data.pooled()) {
    std::free(node);
    return;
  }
  *node = KXCmnListNode{};
  node->next = data.freeNodes;
  data.freeNodes = node;
}

// The addition that takes the count from 65534 to 65535 reaches kCountStopped, and from then on
// the counter stays put.
void countUp(KXCmnListData& data) {
  if (data.isExtended() && data.count != kCountStopped) ++data.count;
  data.changed |= 1;
}

void countDown(KXCmnListData& data) {
  if (data.isExtended() && data.count != kCountStopped && data.count > 0) --data.count;
  data.changed |= 1;
}

KXCmnListNode*& headOf(KXCmnListData& data, DWORD bucket) {
  return data.isMap() ? data.bucket(bucket).head : data.head;
}

KXCmnListNode*& tailOf(KXCmnListData& data, DWORD bucket) {
  return data.isMap() ? data.bucket(bucket).tail : data.tail;
}

// Finds the first node in the given bucket or a later one. A plain list has just bucket 0, so any
// later start gives null, which ends a walk.
KXCmnListNode* firstNode(KXCmnListData& data, DWORD fromBucket = 0) {
  if (!data.isMap()) return fromBucket == 0 ? data.head : nullptr;
  for (DWORD b = fromBucket; b < data.bucketCount; ++b)
    if (data.bucket(b).head) return data.bucket(b).head;
  return nullptr;
}

// Crosses from the end of one chain to the next filled bucket by means of the bucket number in the
// node, so that number must match the chain the node is linked in.
KXCmnListNode* nextNode(KXCmnListData& data, KXCmnListNode* node) {
  if (node->next || !data.isMap()) return node->next;
  return firstNode(data, node->bucket + 1);
}

// Takes the node out of its chain, given its predecessor (null for the head).
void unlink(KXCmnListData& data, KXCmnListNode* node, KXCmnListNode* previous) {
  KXCmnListNode*& head = headOf(data, node->bucket);
  KXCmnListNode*& tail = tailOf(data, node->bucket);
  if (previous)
    previous->next = node->next;
  else
    head = node->next;
  // When the last node goes, its predecessor becomes the tail; for a sole node that is null, which
  // leaves head and tail both null.
  if (tail == node) tail = previous;
  countDown(data);
}

// Removes the node and gives up its element; the list is consistent before
// the element's clean-up runs, since that may call back into the list.
void removeNode(KXCmnListData& data, KXCmnListNode* node, KXCmnListNode* previous) {
  unlink(data, node, previous);
  void* element = node->element;
  giveNode(data, node);
  freeElement(data.kind(), element);
}

// Finds a node and its predecessor within one bucket (or the list).
template <class Match>
bool findIn(KXCmnListData& data, DWORD bucket, Match match, KXCmnListNode*& found, KXCmnListNode*& previous) {
  // Trails one node behind the search, since a singly linked node can be unlinked only through its
  // predecessor. It stays null when the match is the head.
  previous = nullptr;
  for (KXCmnListNode* node = headOf(data, bucket); node; previous = node, node = node->next) {
    if (match(node)) {
      found = node;
      return true;
    }
  }
  return false;
}

template <class Match>
bool findAnywhere(KXCmnListData& data, LONG bucket, Match match, KXCmnListNode*& found,
                  KXCmnListNode*& previous) {
  if (bucket >= 0) return findIn(data, static_cast<DWORD>(bucket), match, found, previous);
  for (DWORD b = 0; b < data.bucketSlots(); ++b)
    if (findIn(data, b, match, found, previous)) return true;
  return false;
}

// The bucket to try first for an element: an object's own key in a keyless
// object map. Stored-key maps know the element only by its stored key, so
// they (and every other map) are searched whole.
LONG bucketOfElement(KXCmnListData& data, void* element) {
  if (!data.isMap()) return 0;
  if (data.keylessObjects() && element) return static_cast<LONG>(bucketFor(data, element, KXCmnListKey()));
  return -1;
}

bool findElement(KXCmnListData& data, void* element, KXCmnListNode*& found, KXCmnListNode*& previous) {
  const WORD kind = data.kind();
  auto match = [&](KXCmnListNode* node) { return sameElement(kind, node->element, element); };
  // The object's current key gives the cheap first try. If that fails in a map, all buckets are
  // searched.
  const LONG first = bucketOfElement(data, element);
  if (first >= 0 && findIn(data, static_cast<DWORD>(first), match, found, previous)) return true;
  // An object whose key changed since it was added sits in its old bucket.
  if (first >= 0 && !data.isMap()) return false;
  return findAnywhere(data, -1, match, found, previous);
}

KXCmnListData* newData(const KXCmnListConfig& config) {
  auto* data = new (std::nothrow) KXCmnListData;
  if (!data) kxcmnThrowOutOfMemory();
  data->config = config.config;
  data->nodeBlockSize = config.nodeBlockSize ? config.nodeBlockSize : 10;
  if (data->isMap()) {
    // Maps always draw their nodes from the pool, whatever the caller asked for. Rehash makes use
    // of this: a node not linked yet when something throws is still freed with its block.
    data->config |= KXCMN_LIST_POOL;
    data->bucketCount = config.bucketCount ? config.bucketCount : 17;
    data->buckets = static_cast<Bucket*>(std::calloc(data->bucketCount, sizeof(Bucket)));
    if (!data->buckets) {
      delete data;
      kxcmnThrowOutOfMemory();
    }
  }
  if (data->config & KXCMN_LIST_MUTEX) {
    data->mutex = new (std::nothrow) KXCmnMutex;
    if (!data->mutex) {
      std::free(data->buckets);
      delete data;
      kxcmnThrowOutOfMemory();
    }
  }
  return data;
}

// Takes every node out, then gives up the elements; the node blocks go last.
void clearData(KXCmnListData& data) {
  std::vector<void*> elements;
  std::vector<KXCmnListNode*> nodes;
  for (DWORD b = 0; b < data.bucketSlots(); ++b) {
    for (KXCmnListNode* node = headOf(data, b); node; node = node->next) nodes.push_back(node);
    headOf(data, b) = nullptr;
    tailOf(data, b) = nullptr;
  }
  elements.reserve(nodes.size());
  for (KXCmnListNode* node : nodes) {
    elements.push_back(node->element);
    delete node->stringKey;
    if (!data.pooled()) std::free(node);
  }
  NodeBlock* blocks = data.blocks;
  data.blocks = nullptr;
  data.blockCount = 0;
  data.freeNodes = nullptr;
  data.count = 0;
  data.changed |= 1;
  for (void* element : elements) freeElement(data.kind(), element);
  while (blocks) {
    NodeBlock* next = blocks->next;
    std::free(blocks);
    blocks = next;
  }
}

// Ends the whole block, mutex included, so the mutex must not be held any more. It takes no lock
// itself.
void deleteData(KXCmnListData* data) {
  clearData(*data);
  delete data->mutex;
  std::free(data->buckets);
  delete data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle life cycle

KXCmnList::KXCmnList(const KXCmnList& other) : KXCmnList(&other) {}

// Shares the other handle's block; no element is copied and no reference is counted, so the block
// must outlive the use of this handle.
KXCmnList::KXCmnList(const KXCmnList* other) {
  if (other && other->m_data) {
    m_data = other->m_data;
    m_config = other->m_config;
  }
}

KXCmnList& KXCmnList::operator=(const KXCmnList& other) {
  if (this == &other) return *this;
  // The held lock has to go before the block, because the mutex is part of it. The assigned handle
  // then shares the other's block without owning it and is armed, so its next operation locks.
  releaseHeldLock();
  if (isOwner()) destroyData();
  m_data = other.m_data;
  m_config = other.m_data ? other.m_config : KXCMN_LIST_NOT_CREATED;
  m_flags = kArmed;
  return *this;
}

KXCmnList::~KXCmnList() {
  releaseHeldLock();
  if (isOwner()) destroyData();
}

// Gives back the lock taken by autoLock and arms the handle again, so the next operation takes it
// anew. Locks taken through lock() are not tracked here and need their own unlock().
void KXCmnList::releaseHeldLock() {
  if ((m_flags & kLockMask) == kHeld) {
    if (m_data && m_data->mutex) m_data->mutex->unlock();
    m_flags = static_cast<BYTE>((m_flags & ~kLockMask) | kArmed);
  }
}

void KXCmnList::destroyData() {
  if (!m_data) return;
  deleteData(m_data);
  m_data = nullptr;
  m_config = KXCMN_LIST_NOT_CREATED;
  m_flags = kArmed;
}

// Refuses when the handle already has a block. The creating handle becomes the owner and starts
// with first-use locking off, even when the list has a mutex; setAutoLock(TRUE) turns it on.
BOOL KXCmnList::create(const KXCmnListConfig* config) {
  if (m_data) return FALSE;
  const KXCmnListConfig defaults;
  m_data = newData(config ? *config : defaults);
  // Read back from the block, since newData may have added the pool bit.
  m_config = m_data->config;
  m_flags = kOwner | kOff;
  return TRUE;
}

BOOL KXCmnList::create(WORD config) {
  KXCmnListConfig parameters;
  parameters.config = config;
  return create(&parameters);
}

// Ends the block without asking for ownership, so other handles onto it must not be used
// afterwards. The lock taken here makes it wait for a thread still working on the contents.
void KXCmnList::destroy() {
  if (!m_data) return;
  KXCmnMutex* mutex = m_data->mutex;
  if (mutex) mutex->lock(INFINITE);
  clearData(*m_data);
  if (mutex) mutex->unlock();
  // Must come after clearing and before the delete, as the handle may still hold the mutex from
  // its first use.
  releaseHeldLock();
  delete m_data->mutex;
  std::free(m_data->buckets);
  delete m_data;
  m_data = nullptr;
  m_config = KXCMN_LIST_NOT_CREATED;
  m_flags = kArmed;
}

// Lets go of the block without destroying it. When the owner detaches, no destructor frees the
// block any more, and a remaining handle has to call destroy().
void KXCmnList::detach() {
  releaseHeldLock();
  m_data = nullptr;
  m_config = KXCMN_LIST_NOT_CREATED;
  m_flags = kArmed;
}

BOOL KXCmnList::clone(KXCmnList& other) {
  // Data elements are owned by pointer and cannot be duplicated: two lists would both delete them.
  // Cloning a block onto itself is refused too, because the old block is destroyed at the end.
  if (!other.m_data || (m_config & KXCMN_LIST_ELEMENT_MASK) == KXCMN_LIST_DATA ||
      other.m_data->kind() == KXCMN_LIST_DATA || other.m_data == m_data)
    return FALSE;
  KXCmnListData& source = *other.m_data;
  KXCmnListConfig parameters;
  parameters.config = source.config;
  parameters.nodeBlockSize = source.nodeBlockSize;
  parameters.bucketCount = source.bucketCount;
  KXCmnListData* copy = newData(parameters);
  KXCmnMutexLock guard(source.mutex);
  try {
    for (DWORD b = 0; b < source.bucketSlots(); ++b) {
      for (KXCmnListNode* from = headOf(source, b); from; from = from->next) {
        KXCmnListNode* node = takeNode(*copy);
        // The copy has the same number of buckets, so bucket numbers carry over without hashing,
        // and the order within each chain is kept.
        node->bucket = b;
        node->keyKind = from->keyKind;
        node->dwordKey = from->dwordKey;
        if (from->stringKey) node->stringKey = new KXCmnString(*from->stringKey);
        KXCmnListNode*& tail = tailOf(*copy, b);
        if (tail)
          tail->next = node;
        else
          headOf(*copy, b) = node;
        tail = node;
        // The node is linked with a null element before the copy is made. If storeElement throws,
        // deleteData(copy) finds the node and has no element to give up for it.
        node->element = storeElement(copy->kind(), from->element);
        countUp(*copy);
      }
    }
  } catch (...) {
    deleteData(copy);
    throw;
  }
  // The handle's former contents go only now that the copy is complete, so a failure above leaves
  // this list as it was.
  releaseHeldLock();
  if (isOwner()) destroyData();
  m_data = copy;
  m_config = copy->config;
  m_flags = kOwner | kOff;
  return TRUE;
}

// Spreads a map over a new number of buckets; 0 selects the default of 17. Key 20 moves from
// bucket 3 of 17 to bucket 0 of 5. Elements and keys change nodes without being copied, but the
// old nodes are freed, so positions taken earlier become invalid. A plain list has nothing to
// spread and reports success.
BOOL KXCmnList::rehash(WORD bucketCount) {
  if (!m_data) return FALSE;
  if (!m_data->isMap()) return TRUE;
  if (m_data->kind() == KXCMN_LIST_DATA) return FALSE;
  KXCmnListData& old = *m_data;
  KXCmnListConfig parameters;
  // The helper map is local to this call and needs no mutex; the real one stays in the old block,
  // where the guard holds it.
  parameters.config = static_cast<WORD>(old.config & ~KXCMN_LIST_MUTEX);
  parameters.nodeBlockSize = old.nodeBlockSize;
  parameters.bucketCount = bucketCount;
  KXCmnMutexLock guard(old.mutex);
  KXCmnListData* map = newData(parameters);
  try {
    for (DWORD b = 0; b < old.bucketCount; ++b) {
      for (KXCmnListNode* from = old.bucket(b).head; from; from = from->next) {
        KXCmnListNode* node = takeNode(*map);
        node->element = from->element;
        node->keyKind = from->keyKind;
        node->dwordKey = from->dwordKey;
        // Until the swap both maps point to the same elements and string keys, so exactly one side
        // must have them set to null before it is deleted.
        node->stringKey = from->stringKey;
        KXCmnListKey key;
        if (node->keyKind == KXCMN_LIST_KEY_DWORD) key = KXCmnListKey(node->dwordKey);
        if (node->keyKind == KXCMN_LIST_KEY_STRING) key = KXCmnListKey(node->stringKey->c_str());
        // Hashes against the new map's bucket count; a node without a stored key is placed by its
        // object's own key or goes to bucket 0.
        node->bucket = bucketFor(*map, node->element, key);
        KXCmnListNode*& tail = map->bucket(node->bucket).tail;
        if (tail)
          tail->next = node;
        else
          map->bucket(node->bucket).head = node;
        tail = node;
        countUp(*map);
      }
    }
  } catch (...) {
    // The old map still holds every element and key; the new nodes only
    // borrowed them.
    for (DWORD b = 0; b < map->bucketCount; ++b)
      for (KXCmnListNode* node = map->bucket(b).head; node; node = node->next) {
        node->element = nullptr;
        node->stringKey = nullptr;
      }
    deleteData(map);
    throw;
  }
  // The nodes change places inside the one data block, so that every copy of
  // the handle, and a first-use lock it holds, goes on referring to it.
  std::swap(old.buckets, map->buckets);
  std::swap(old.bucketCount, map->bucketCount);
  std::swap(old.freeNodes, map->freeNodes);
  std::swap(old.blocks, map->blocks);
  std::swap(old.blockCount, map->blockCount);
  // The count was built up again during the move, so a counter that had stopped becomes usable
  // again if it fits.
  std::swap(old.count, map->count);
  old.changed |= 1;
  // What is left in the new block is the old nodes, their elements and keys
  // moved over.
  for (DWORD b = 0; b < map->bucketCount; ++b)
    for (KXCmnListNode* node = map->bucket(b).head; node; node = node->next) {
      node->element = nullptr;
      node->stringKey = nullptr;
    }
  deleteData(map);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Locking

void KXCmnList::lock() {
  if (m_data && m_data->mutex) m_data->mutex->lock(INFINITE);
}

void KXCmnList::unlock() {
  if (m_data && m_data->mutex) m_data->mutex->unlock();
}

// The mutex remains the property of the block and is valid only as long as that exists; null when
// the list was made without one.
KXCmnMutex* KXCmnList::getSyncObject() const { return m_data ? m_data->mutex : nullptr; }

// Switching on arms a handle that was off and leaves a held lock in place. Switching off gives a
// held lock back first.
void KXCmnList::setAutoLock(BOOL on) {
  if (on) {
    if ((m_flags & kLockMask) == kOff) m_flags = static_cast<BYTE>((m_flags & ~kLockMask) | kArmed);
    return;
  }
  releaseHeldLock();
  m_flags = static_cast<BYTE>((m_flags & ~kLockMask) | kOff);
}

// Called at the start of the operations on the contents. The first call locks, and the lock stays
// through later calls until autoUnlock, assignment, detach, destruction or switching off. A walk
// over positions is thus covered as a whole, not call by call.
void KXCmnList::autoLock() {
  if ((m_flags & kLockMask) != kArmed || !m_data) return;
  if (m_data->mutex) m_data->mutex->lock(INFINITE);
  // Marked as held even when there is no mutex; releaseHeldLock looks for the mutex itself before
  // unlocking.
  m_flags = static_cast<BYTE>((m_flags & ~kLockMask) | kHeld);
}

void KXCmnList::autoUnlock() { releaseHeldLock(); }

// ---------------------------------------------------------------------------
// Contents

KXCmnListPosition KXCmnList::addNode(void* stored, const KXCmnListKey& key, bool atHead) {
  KXCmnListData& data = *m_data;
  KXCmnListNode* node;
  try {
    // From here on the stored element belongs to this function: if no node or key can be made, the
    // handler below gives it up before passing the exception on.
    node = takeNode(data);
    if (data.storesKeys() && key.kind() == data.keyKind()) {
      node->keyKind = key.kind();
      if (key.kind() == KXCMN_LIST_KEY_DWORD) {
        node->dwordKey = key.dword();
      } else {
        node->stringKey = new (std::nothrow) KXCmnString(key.text());
        if (!node->stringKey || (key.text() && node->stringKey->isNull())) {
          // The node is not linked yet, so it goes straight back to the pool or the heap, taking a
          // half-made key with it.
          giveNode(data, node);
          kxcmnThrowOutOfMemory();
        }
      }
    }
  } catch (...) {
    freeElement(data.kind(), stored);
    throw;
  }
  node->element = stored;
  node->bucket = bucketFor(data, stored, key);
  KXCmnListNode*& head = headOf(data, node->bucket);
  KXCmnListNode*& tail = tailOf(data, node->bucket);
  if (atHead) {
    node->next = head;
    head = node;
    if (!tail) tail = node;
  } else {
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
  }
  countUp(data);
  return node;
}

// Always appends, even when the key is already present. A key search then finds the earlier
// element first; update is the call that replaces.
KXCmnListPosition KXCmnList::add(void* element, const KXCmnListKey& key) {
  autoLock();
  if (!m_data) return nullptr;
  return addNode(storeElement(m_data->kind(), element), key, false);
}

KXCmnListPosition KXCmnList::addHead(void* element) {
  autoLock();
  // Maps have no overall front, and a list with stored keys would get a node without one, so both
  // are refused.
  if (!m_data || m_data->isMap() || m_data->storesKeys()) return nullptr;
  return addNode(storeElement(m_data->kind(), element), KXCmnListKey(), true);
}

KXCmnListPosition KXCmnList::addData(const void* bytes, DWORD length, const KXCmnListKey& key) {
  autoLock();
  if (!m_data || m_data->kind() != KXCMN_LIST_HEAPBLOCK) return nullptr;
  // At least one byte is allocated, so an empty block still has an element pointer that differs
  // from null.
  void* copy = std::malloc(length ? length : 1);
  if (!copy) kxcmnThrowOutOfMemory();
  if (length && bytes) std::memcpy(copy, bytes, length);
  return addNode(copy, key, false);
}

// Replaces the first element with this key, or adds it when there is none. It needs stored keys or
// objects that know their own; otherwise nothing could match. On replacement the node and its
// stored key stay, so a position onto it remains valid.
KXCmnListPosition KXCmnList::update(void* element, const KXCmnListKey& key) {
  autoLock();
  if (!m_data) return nullptr;
  KXCmnListData& data = *m_data;
  if (!data.storesKeys() && data.kind() != KXCMN_LIST_OBJECT) return nullptr;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  auto match = [&](KXCmnListNode* candidate) { return nodeMatches(data, candidate, key); };
  if (!findAnywhere(data, bucketOfKey(data, key), match, node, previous))
    return addNode(storeElement(data.kind(), element), key, false);
  // The new element is stored before the old one is given up. If both are the same object, its
  // reference count goes up first and cannot drop to zero in between.
  void* stored = storeElement(data.kind(), element);
  void* old = node->element;
  node->element = stored;
  data.changed |= 1;
  freeElement(data.kind(), old);
  return node;
}

// Removes the first match only, so further equal strings or repeated pointers stay in the list.
BOOL KXCmnList::remove(void* element) {
  autoLock();
  if (!m_data) return FALSE;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  if (!findElement(*m_data, element, node, previous)) return FALSE;
  removeNode(*m_data, node, previous);
  return TRUE;
}

BOOL KXCmnList::removeKey(const KXCmnListKey& key) {
  autoLock();
  if (!m_data) return FALSE;
  KXCmnListData& data = *m_data;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  auto match = [&](KXCmnListNode* candidate) { return nodeMatches(data, candidate, key); };
  if (!findAnywhere(data, bucketOfKey(data, key), match, node, previous)) return FALSE;
  removeNode(data, node, previous);
  return TRUE;
}

BOOL KXCmnList::removeAt(KXCmnListPosition position) {
  autoLock();
  if (!m_data || !position) return FALSE;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  // In a map the position is read for its bucket, so it must still be a node of this map. In a
  // list it is merely compared with the nodes, and an unknown one gives FALSE.
  const DWORD bucket = m_data->isMap() ? position->bucket : 0;
  if (bucket >= m_data->bucketSlots()) return FALSE;
  if (!findIn(*m_data, bucket, [&](KXCmnListNode* candidate) { return candidate == position; }, node, previous))
    return FALSE;
  removeNode(*m_data, node, previous);
  return TRUE;
}

// Removes without searching, using the predecessor the caller remembered from its walk; null
// stands for the head. The link between the two is checked, so a pair that no longer fits is
// refused. Maps are excluded.
BOOL KXCmnList::removeAtPrev(KXCmnListPosition position, KXCmnListPosition previous) {
  autoLock();
  if (!m_data || m_data->isMap() || !position) return FALSE;
  if (previous ? previous->next != position : m_data->head != position) return FALSE;
  removeNode(*m_data, position, previous);
  return TRUE;
}

BOOL KXCmnList::removeHead() {
  autoLock();
  if (!m_data) return FALSE;
  // In a map this is the head of the first filled bucket, not the oldest element. Being a head, it
  // has no predecessor to pass on.
  KXCmnListNode* node = firstNode(*m_data);
  if (!node) return FALSE;
  removeNode(*m_data, node, nullptr);
  return TRUE;
}

void KXCmnList::removeAll() {
  autoLock();
  if (m_data) clearData(*m_data);
}

// The element stays the list's property and no reference is added, unlike find, which adds one for
// objects. Null means either an empty list or a stored null.
void* KXCmnList::getHead() {
  autoLock();
  if (!m_data) return nullptr;
  KXCmnListNode* node = firstNode(*m_data);
  return node ? node->element : nullptr;
}

// Hands the first element over to the caller, who then has to release an object or interface and
// delete a string or variant. Heap block lists are refused and keep their contents.
void* KXCmnList::pop() {
  autoLock();
  if (!m_data || m_data->kind() == KXCMN_LIST_HEAPBLOCK) return nullptr;
  KXCmnListNode* node = firstNode(*m_data);
  if (!node) return nullptr;
  // The node's reference or copy passes to the caller instead of being given
  // up: handing out an element that the removal destroyed would leave the
  // caller with freed memory.
  void* element = node->element;
  unlink(*m_data, node, nullptr);
  giveNode(*m_data, node);
  return element;
}

// Looks up the first element with the key. The found flag separates a missing key from a stored
// null element, as both return null.
void* KXCmnList::find(const KXCmnListKey& key, BOOL* found) {
  autoLock();
  if (found) *found = FALSE;
  if (!m_data) return nullptr;
  KXCmnListData& data = *m_data;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  auto match = [&](KXCmnListNode* candidate) { return nodeMatches(data, candidate, key); };
  if (!findAnywhere(data, bucketOfKey(data, key), match, node, previous)) return nullptr;
  if (found) *found = TRUE;
  // The caller gets a reference of its own and has to release it. For the other kinds the returned
  // pointer still belongs to the list and is good only while the element stays there.
  if (data.kind() == KXCMN_LIST_OBJECT && node->element) static_cast<KXCmnObject*>(node->element)->addRef();
  return node->element;
}

KXCmnListPosition KXCmnList::findPosition(void* element) {
  autoLock();
  if (!m_data) return nullptr;
  KXCmnListNode* node = nullptr;
  KXCmnListNode* previous = nullptr;
  return findElement(*m_data, element, node, previous) ? node : nullptr;
}

KXCmnListPosition KXCmnList::getStartPosition() {
  autoLock();
  return m_data ? firstNode(*m_data) : nullptr;
}

// Returns the element at the position and moves the position on. Any keyKind other than
// KXCMN_LIST_KEY_DWORD treats keyOut as a KXCmnString, so the two arguments must agree.
void* KXCmnList::getNextNode(KXCmnListPosition& position, WORD keyKind, void* keyOut) {
  autoLock();
  if (!m_data || !position) return nullptr;
  KXCmnListNode* node = position;
  // Advanced before the element is returned, so the caller may remove the node just visited and go
  // on walking, as long as the next node stays.
  position = nextNode(*m_data, node);
  if (keyOut) {
    // Keyless objects supply the key themselves. Otherwise it comes from the node, with 0 or null
    // text when the node has no key of the requested kind.
    if (m_data->keylessObjects() && node->element) {
      auto* object = static_cast<KXCmnObject*>(node->element);
      if (keyKind == KXCMN_LIST_KEY_DWORD)
        object->getKey(static_cast<DWORD*>(keyOut));
      else
        object->getKey(*static_cast<KXCmnString*>(keyOut));
    } else if (keyKind == KXCMN_LIST_KEY_DWORD) {
      *static_cast<DWORD*>(keyOut) = node->keyKind == KXCMN_LIST_KEY_DWORD ? node->dwordKey : 0;
    } else {
      *static_cast<KXCmnString*>(keyOut) = node->stringKey ? node->stringKey->c_str() : nullptr;
    }
  }
  return node->element;
}

void* KXCmnList::getNext(KXCmnListPosition& position) { return getNextNode(position, 0, nullptr); }

void* KXCmnList::getNext(KXCmnListPosition& position, DWORD* key) {
  return getNextNode(position, KXCMN_LIST_KEY_DWORD, key);
}

void* KXCmnList::getNext(KXCmnListPosition& position, KXCmnString* key) {
  return getNextNode(position, KXCMN_LIST_KEY_STRING, key);
}

DWORD KXCmnList::getCount() {
  autoLock();
  if (!m_data) return 0;
  if (m_data->isExtended() && m_data->count != kCountStopped) return m_data->count;
  DWORD count = 0;
  // Needed for plain lists, which keep no counter, and for a counter that has stopped; the cost
  // grows with the number of nodes and, in a map, of buckets.
  for (KXCmnListNode* node = firstNode(*m_data); node; node = nextNode(*m_data, node)) ++count;
  return count;
}

BOOL KXCmnList::isEmpty() { return getStartPosition() == nullptr; }

// Lists that are not extended, and handles without a block, always report dirty, so a caller that
// skips unchanged lists never skips one of these by mistake.
BOOL KXCmnList::isDirty() {
  autoLock();
  if (!m_data || !m_data->isExtended()) return TRUE;
  return (m_data->changed & 1) != 0;
}

BOOL KXCmnList::setDirty(BOOL dirty) {
  autoLock();
  if (!m_data || !m_data->isExtended()) return FALSE;
  m_data->changed = static_cast<BYTE>((m_data->changed & ~1) | (dirty ? 1 : 0));
  return TRUE;
}

namespace {

// Sorts by swapping element pointers while the nodes stay linked as they are, so a position
// afterwards may show another element. The comparison must be a consistent ordering, because the
// scans stop only where it says so. Equal elements may change their order.
void quickSort(std::vector<KXCmnListNode*>& nodes, LONG lower, LONG upper, KXCmnList::CompareFunction compare) {
  while (lower < upper) {
    // Kept as the element pointer rather than an index, since the swaps may move the pivot to
    // another node. With 3, 1, 2 the pivot is 1; the first pass gives 1, 3, 2 and the loop goes on
    // with the last two.
    void* pivot = nodes[(lower + upper) / 2]->element;
    LONG i = lower;
    LONG j = upper;
    while (i <= j) {
      while (compare(nodes[i]->element, pivot) < 0) ++i;
      while (compare(nodes[j]->element, pivot) > 0) --j;
      if (i <= j) {
        if (i < j) std::swap(nodes[i]->element, nodes[j]->element);
        // Both indexes move on even when they meet or the elements are equal, which guarantees
        // that each pass shortens the range.
        ++i;
        --j;
      }
    }
    // Only the left part recurses; the right part is handled by the next turn of the loop.
    if (lower < j) quickSort(nodes, lower, j, compare);
    lower = i;
  }
}

}  // namespace

BOOL KXCmnList::sort(CompareFunction compare) {
  autoLock();
  BOOL sorted = FALSE;
  if (m_data && !m_data->isMap() && m_data->head && compare) {
    std::vector<KXCmnListNode*> nodes;
    for (KXCmnListNode* node = m_data->head; node; node = node->next) nodes.push_back(node);
    quickSort(nodes, 0, static_cast<LONG>(nodes.size()) - 1, compare);
    m_data->changed |= 1;
    sorted = TRUE;
  }
  // Unlike the other operations, sorting ends by giving back the first-use lock, even if an
  // earlier call on this handle took it. Another thread may change the list before this handle
  // locks again.
  autoUnlock();
  return sorted;
}

WORD KXCmnList::getBucketCount() const { return m_data && m_data->isMap() ? m_data->bucketCount : 0; }

BYTE KXCmnList::getNodeBlockSize() const { return m_data ? m_data->nodeBlockSize : 0; }

DWORD KXCmnList::getNodeBlockCount() const { return m_data ? m_data->blockCount : 0; }

// ---------------------------------------------------------------------------
// KXCmnStringList

BOOL KXCmnStringList::create() {
  KXCmnListConfig config;
  config.config = 0x4013;
  return KXCmnList::create(&config);
}

// The cast only satisfies the untyped base interface: a string list stores a copy, and the
// caller's text is neither changed nor kept.
BOOL KXCmnStringList::add(const KXCmnString& text) {
  return KXCmnList::add(const_cast<KXCmnString*>(&text)) != nullptr;
}

BOOL KXCmnStringList::add(const wchar_t* text) {
  KXCmnString copy(text);
  return add(copy);
}

BOOL KXCmnStringList::add(const KXCmnString& text, const wchar_t* key) {
  return KXCmnList::add(const_cast<KXCmnString*>(&text), KXCmnListKey(key)) != nullptr;
}

BOOL KXCmnStringList::addHead(const KXCmnString& text) {
  return KXCmnList::addHead(const_cast<KXCmnString*>(&text)) != nullptr;
}

// Returns a copy, so the result stays usable after the element is removed from the list.
KXCmnString KXCmnStringList::getNext(KXCmnListPosition& position) {
  return KXCmnString(static_cast<KXCmnString*>(KXCmnList::getNext(position)));
}

KXCmnString KXCmnStringList::getNextWithKey(KXCmnListPosition& position, KXCmnString& key) {
  return KXCmnString(static_cast<KXCmnString*>(KXCmnList::getNext(position, &key)));
}

// Leaves the text untouched when the key is missing, so a caller can set a default beforehand.
BOOL KXCmnStringList::lookup(const wchar_t* key, KXCmnString& text) {
  BOOL found = FALSE;
  auto* stored = static_cast<KXCmnString*>(KXCmnList::find(KXCmnListKey(key), &found));
  if (found) text = KXCmnString(stored);
  return found;
}

// A missing key yields a default-constructed string; lookup is the call that tells this apart from
// a stored one.
KXCmnString KXCmnStringList::findByKey(const wchar_t* key) {
  KXCmnString text;
  lookup(key, text);
  return text;
}

// The base class passes ownership of the stored string along, so it is deleted here once its text
// has been copied.
KXCmnString KXCmnStringList::pop() {
  auto* stored = static_cast<KXCmnString*>(KXCmnList::pop());
  KXCmnString text(stored);
  delete stored;
  return text;
}

// Appends the enumerator's strings from its beginning, in batches of up to 100. With 250 strings
// the calls bring 100, 100, 50 and then 0, which ends the loop. After a failure the strings
// already added stay in the list.
void enumStringToList(IEnumString* enumerator, KXCmnStringList& list) {
  if (!enumerator || !list.isCreated()) return;
  enumerator->Reset();
  constexpr ULONG kBatch = 100;
  for (;;) {
    LPOLESTR texts[kBatch] = {};
    ULONG fetched = 0;
    const HRESULT hr = enumerator->Next(kBatch, texts, &fetched);
    if (FAILED(hr)) break;
    if (fetched > kBatch) fetched = kBatch;
    for (ULONG i = 0; i < fetched; ++i) {
      list.add(texts[i]);
      // The enumerator allocates each string for its caller, and the list has made its own copy by
      // now, so the original is freed here.
      CoTaskMemFree(texts[i]);
    }
    // The end is recognised by an empty batch and not by a short one, so an enumerator that
    // delivers fewer strings than asked for is still read to its end.
    if (fetched == 0) break;
  }
}
