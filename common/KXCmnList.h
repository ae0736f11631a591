// The toolkit's one container: a singly linked list or a chained hash map,
// chosen at creation together with the element kind, the key kind, an own
// lock and pooled nodes by one configuration word.
//
// A KXCmnList is a handle onto a shared data block. The creating handle owns
// the block; copies refer to it without owning it and lock the list on their
// first use until they are dropped, which is how a getter hands out a list
// that stays locked for as long as the caller keeps the copy.
#pragma once

#include <type_traits>

#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnMutex;

struct KXCmnListNode;
struct KXCmnListData;
// A node; null is the end.
using KXCmnListPosition = KXCmnListNode*;

// Configuration word.
constexpr WORD KXCMN_LIST_ELEMENT_MASK = 0x0007;
constexpr WORD KXCMN_LIST_PLAIN = 0x0001;      // 32-bit value, stored unchanged
constexpr WORD KXCMN_LIST_HEAPBLOCK = 0x0002;  // copied on insertion, freed on removal
constexpr WORD KXCMN_LIST_STRING = 0x0003;     // KXCmnString copy
constexpr WORD KXCMN_LIST_OBJECT = 0x0004;     // KXCmnObject, addRef / release
constexpr WORD KXCMN_LIST_VARIANT = 0x0005;    // VARIANT copy
constexpr WORD KXCMN_LIST_INTERFACE = 0x0006;  // COM interface, AddRef / Release
constexpr WORD KXCMN_LIST_DATA = 0x0007;       // KXCmnData record, deleted on removal
constexpr WORD KXCMN_LIST_KEY_MASK = 0x0030;
constexpr WORD KXCMN_LIST_KEY_NONE = 0x0010;
constexpr WORD KXCMN_LIST_KEY_DWORD = 0x0020;
constexpr WORD KXCMN_LIST_KEY_STRING = 0x0030;
constexpr WORD KXCMN_LIST_OBJECT_STRING_KEY = 0x0040;
constexpr WORD KXCMN_LIST_MUTEX = 0x0100;
constexpr WORD KXCMN_LIST_POOL = 0x0200;
constexpr WORD KXCMN_LIST_EXTENDED = 0x0400;
constexpr WORD KXCMN_LIST_SHAPE_MASK = 0x6000;
constexpr WORD KXCMN_LIST_SHAPE_MAP = 0x2000;
constexpr WORD KXCMN_LIST_SHAPE_LIST = 0x4000;
constexpr WORD KXCMN_LIST_NOT_CREATED = 0x8000;

struct KXCmnListConfig {
  WORD config = 0x4011;
  BYTE nodeBlockSize = 10;  // 0 counts as 10
  WORD bucketCount = 17;    // 0 counts as 17
};

// A key with its kind: none (0x10), DWORD (0x20) or text (0x30).
class KXCmnListKey {
 public:
  KXCmnListKey() = default;
  KXCmnListKey(DWORD key) : m_kind(KXCMN_LIST_KEY_DWORD), m_dword(key) {}  // NOLINT
  KXCmnListKey(int key) : KXCmnListKey(static_cast<DWORD>(key)) {}         // NOLINT
  KXCmnListKey(const wchar_t* key) : m_kind(KXCMN_LIST_KEY_STRING), m_text(key) {}  // NOLINT
  KXCmnListKey(const KXCmnString& key) : KXCmnListKey(key.c_str()) {}              // NOLINT

  WORD kind() const { return m_kind; }
  DWORD dword() const { return m_dword; }
  const wchar_t* text() const { return m_text; }

 private:
  WORD m_kind = KXCMN_LIST_KEY_NONE;
  DWORD m_dword = 0;
  const wchar_t* m_text = nullptr;
};

class KXCmnList {
 public:
  using CompareFunction = int (*)(void* a, void* b);

  KXCmnList() = default;
  KXCmnList(const KXCmnList& other);
  explicit KXCmnList(const KXCmnList* other);
  KXCmnList& operator=(const KXCmnList& other);
  ~KXCmnList();

  // Handle life cycle.
  BOOL create(const KXCmnListConfig* config);
  BOOL create(WORD config);
  void destroy();
  void detach();
  BOOL clone(KXCmnList& other);
  BOOL rehash(WORD bucketCount);
  BOOL isCreated() const { return m_data != nullptr; }
  WORD getConfig() const { return m_config; }
  BOOL isOwner() const { return (m_flags & kOwner) != 0; }

  // Locking.
  void lock();
  void unlock();
  KXCmnMutex* getSyncObject() const;
  void setAutoLock(BOOL on);
  void autoLock();
  void autoUnlock();

  // Contents. Elements are passed as the kind says: the value, a heap block,
  // a KXCmnString*, a KXCmnObject*, a VARIANT*, an IUnknown*, a KXCmnData*.
  KXCmnListPosition add(void* element, const KXCmnListKey& key = KXCmnListKey());
  KXCmnListPosition addHead(void* element);
  KXCmnListPosition addData(const void* bytes, DWORD length, const KXCmnListKey& key = KXCmnListKey());
  KXCmnListPosition update(void* element, const KXCmnListKey& key);
  BOOL remove(void* element);
  BOOL removeKey(const KXCmnListKey& key);
  BOOL removeAt(KXCmnListPosition position);
  BOOL removeAtPrev(KXCmnListPosition position, KXCmnListPosition previous);
  BOOL removeHead();
  void removeAll();
  void* getHead();
  // Removes the first element and hands it to the caller: an object with one
  // reference, a string, VARIANT or record that the caller now owns (delete,
  // VariantClear and delete, delete), an interface with the list's
  // reference. A heap-block list gives null and removes nothing.
  void* pop();
  // Objects come with a reference that the caller releases.
  void* find(const KXCmnListKey& key, BOOL* found = nullptr);
  KXCmnListPosition findPosition(void* element);
  KXCmnListPosition getStartPosition();
  void* getNext(KXCmnListPosition& position);
  void* getNext(KXCmnListPosition& position, DWORD* key);
  void* getNext(KXCmnListPosition& position, KXCmnString* key);
  DWORD getCount();
  BOOL isEmpty();
  BOOL isDirty();
  BOOL setDirty(BOOL dirty);
  BOOL sort(CompareFunction compare);

  // Creation parameters in force and the node blocks allocated so far.
  WORD getBucketCount() const;
  BYTE getNodeBlockSize() const;
  DWORD getNodeBlockCount() const;

 private:
  static constexpr BYTE kArmed = 1;
  static constexpr BYTE kHeld = 2;
  static constexpr BYTE kOff = 3;
  static constexpr BYTE kLockMask = 3;
  static constexpr BYTE kOwner = 0x80;

  void releaseHeldLock();
  void destroyData();
  KXCmnListPosition addNode(void* stored, const KXCmnListKey& key, bool atHead);
  void* getNextNode(KXCmnListPosition& position, WORD keyKind, void* keyOut);

  KXCmnListData* m_data = nullptr;
  WORD m_config = KXCMN_LIST_NOT_CREATED;
  BYTE m_flags = kArmed;
};

// Typed view over a list handle. Objects are stored as KXCmnObject
// pointers, so the view converts through that base.
template <class T>
class KXCmnTypedList : public KXCmnList {
 public:
  using KXCmnList::KXCmnList;
  using KXCmnList::add;
  using KXCmnList::getNext;

  BOOL append(T* element) { return KXCmnList::add(toElement(element)) != nullptr; }
  BOOL add(T* element, DWORD key) { return KXCmnList::add(toElement(element), KXCmnListKey(key)) != nullptr; }
  BOOL remove(T* element) { return KXCmnList::remove(toElement(element)); }
  T* getHead() { return fromElement(KXCmnList::getHead()); }
  T* pop() { return fromElement(KXCmnList::pop()); }
  T* find(const KXCmnListKey& key, BOOL* found = nullptr) { return fromElement(KXCmnList::find(key, found)); }
  T* getNext(KXCmnListPosition& position) { return fromElement(KXCmnList::getNext(position)); }

  static void* toElement(T* element) {
    if constexpr (std::is_base_of_v<KXCmnObject, T>)
      return static_cast<KXCmnObject*>(element);
    else
      return const_cast<std::remove_const_t<T>*>(element);
  }
  static T* fromElement(void* element) {
    if constexpr (std::is_base_of_v<KXCmnObject, T>)
      return static_cast<T*>(static_cast<KXCmnObject*>(element));
    else
      return static_cast<T*>(element);
  }
};

class KXCmnStringList : public KXCmnTypedList<KXCmnString> {
 public:
  using KXCmnTypedList<KXCmnString>::KXCmnTypedList;

  // Keyless list of strings, config 0x4013.
  BOOL create();
  BOOL add(const KXCmnString& text);
  BOOL add(const wchar_t* text);
  BOOL add(const KXCmnString& text, const wchar_t* key);
  BOOL addHead(const KXCmnString& text);
  KXCmnString getNext(KXCmnListPosition& position);
  KXCmnString getNextWithKey(KXCmnListPosition& position, KXCmnString& key);
  BOOL lookup(const wchar_t* key, KXCmnString& text);
  KXCmnString findByKey(const wchar_t* key);
  // The first string, removed; empty when the list is empty.
  KXCmnString pop();
};

// Appends every text of the enumerator (from its start, in batches of up to
// 100) as a copy; the enumerator's task-memory texts are freed.
void enumStringToList(IEnumString* enumerator, KXCmnStringList& list);
