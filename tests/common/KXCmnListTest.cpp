/*
 * Checks how a KXCmnList behaves under the config words passed to create(): what add() copies or
 * references, what find() and pop() hand to the caller, and how keys, positions and counts act at
 * their edges. Most tests store small integers disguised as pointers and read them back through
 * values(), while Counted, Record and Unknown make ownership visible through counters. A list must
 * be created before it accepts elements. Copies of a KXCmnList are handles to the same data, so
 * the later tests use a second thread to see when a copy holds or frees the shared lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "platform/com/enum.h"

namespace {

// Reports its destruction through the caller's counter, which must outlive the object. A null
// counter is allowed for tests that look at reference counts alone.
class Counted : public KXCmnObject {
 public:
  explicit Counted(int* destroyed = nullptr) : KXCmnObject(0x08000000), m_destroyed(destroyed) {}
  ~Counted() override {
    if (m_destroyed) ++*m_destroyed;
  }

 private:
  int* m_destroyed;
};

// Has no reference count, so whoever owns the record deletes it. The destructor writes through the
// pointer unchecked, so a counter is required.
class Record : public KXCmnData {
 public:
  explicit Record(int* destroyed) : m_destroyed(destroyed) {}
  ~Record() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

// A COM object that only counts its references.
class Unknown : public IUnknown {
 public:
  // COM requires the out pointer to be null when the interface is refused.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Never deletes itself, so an instance can live on the stack. The count starts at 1 for the
  // test's own reference, and what lists add shows up above that.
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  ULONG references = 1;
};

// The result is a number in pointer form and must not be dereferenced. value(0) is a null pointer,
// and the counting tests below rely on such an element being stored and counted like the others.
void* value(ULONG_PTR v) { return reinterpret_cast<void*>(v); }
ULONG_PTR valueOf(void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// getNext() returns the element at the position and moves the position on; it becomes null after
// the last element, which ends the loop.
std::vector<ULONG_PTR> values(KXCmnList& list) {
  std::vector<ULONG_PTR> result;
  for (KXCmnListPosition at = list.getStartPosition(); at;) result.push_back(valueOf(list.getNext(at)));
  return result;
}

// The cast is unchecked, so this fits just lists whose elements are KXCmnString. The texts are
// copied and stay valid when the list changes.
std::vector<std::wstring> texts(KXCmnList& list) {
  std::vector<std::wstring> result;
  for (KXCmnListPosition at = list.getStartPosition(); at;)
    result.push_back(static_cast<KXCmnString*>(list.getNext(at))->c_str());
  return result;
}

}  // namespace

TEST(KXCmnList, CreationRules) {
  KXCmnList list;
  EXPECT_FALSE(list.isCreated());
  // An uncreated list already reports a config word, so isCreated() is the call that tells the two
  // states apart.
  EXPECT_EQ(list.getConfig(), 0x8000);
  EXPECT_EQ(list.add(value(1)), nullptr);
  EXPECT_EQ(list.getCount(), 0u);
  // The cast selects the overload that takes a config struct; a null struct gives the default
  // config 0x4011.
  EXPECT_TRUE(list.create(static_cast<const KXCmnListConfig*>(nullptr)));
  EXPECT_EQ(list.getConfig(), 0x4011);
  EXPECT_TRUE(list.isOwner());
  list.add(value(7));
  EXPECT_FALSE(list.create(0x2021));  // already created: nothing changes
  EXPECT_EQ(list.getConfig(), 0x4011);
  EXPECT_EQ(values(list), std::vector<ULONG_PTR>{7});
  list.destroy();
  EXPECT_FALSE(list.isCreated());
}

TEST(KXCmnList, DefaultsForBucketsAndNodeBlocks) {
  KXCmnListConfig config;
  config.config = 0x2021;
  // Zero in either field asks for the default, which the checks below show to be 17 buckets and 10
  // nodes per block.
  config.bucketCount = 0;
  config.nodeBlockSize = 0;
  KXCmnList map;
  ASSERT_TRUE(map.create(&config));
  EXPECT_EQ(map.getBucketCount(), 17);
  EXPECT_EQ(map.getConfig() & KXCMN_LIST_POOL, KXCMN_LIST_POOL);  // every map pools its nodes
  // Ten nodes fill the first block exactly, so the eleventh has to open a second one.
  for (DWORD i = 0; i < 10; ++i) map.add(value(i), i);
  EXPECT_EQ(map.getNodeBlockCount(), 1u);
  map.add(value(10), 10u);
  EXPECT_EQ(map.getNodeBlockCount(), 2u);
  // Keys 0 and 17 share bucket 0; 1 follows in bucket 1.
  KXCmnList order;
  order.create(&config);
  order.add(value(100), 1u);
  order.add(value(200), 17u);
  order.add(value(300), 0u);
  // Traversal goes bucket by bucket and, inside a bucket, in order of insertion: 200 (key 17) was
  // added before 300 (key 0), and 100 comes last although it was added first.
  EXPECT_EQ(values(order), (std::vector<ULONG_PTR>{200, 300, 100}));
}

TEST(KXCmnList, StringKeysHashTimes33) {
  // "abc" hashes to ((97 * 33) + 98) * 33 + 99 = 108966, bucket 13 of 17;
  // one-character keys land in bucket code % 17: 'P' (80) in 12, 'R' (82) in 14.
  KXCmnList map;
  ASSERT_TRUE(map.create(0x2233));
  // The keys go in out of bucket order, so the expected sequence P, abc, R cannot come from
  // insertion order.
  for (const wchar_t* key : {L"R", L"abc", L"P"}) {
    // This string dies at the end of each pass, so the map has to keep a copy of its own.
    KXCmnString text(key);
    map.add(&text, key);
  }
  EXPECT_EQ(texts(map), (std::vector<std::wstring>{L"P", L"abc", L"R"}));
  BOOL found = FALSE;
  auto* text = static_cast<KXCmnString*>(map.find(L"abc", &found));
  EXPECT_TRUE(found);
  EXPECT_STREQ(*text, L"abc");
  // Keys are compared with case, and a miss also resets the found flag that the previous call set.
  EXPECT_EQ(map.find(L"ABC", &found), nullptr);
  EXPECT_FALSE(found);
  KXCmnString key;
  KXCmnListPosition at = map.getStartPosition();
  // The key written is that of the element just returned, not of the position moved to.
  map.getNext(at, &key);
  EXPECT_STREQ(key, L"P");
}

TEST(KXCmnList, CountStopsAt0xFFFFAndIsThenCounted) {
  KXCmnList list;
  ASSERT_TRUE(list.create(0x4411));
  // Fills the list to the largest 16-bit count; the two adds that follow must still be counted,
  // giving 0xFFFF + 2 = 0x10001.
  for (DWORD i = 0; i < 0xFFFF; ++i) list.add(value(i));
  EXPECT_EQ(list.getCount(), 0xFFFFu);
  list.add(value(1));
  list.add(value(2));
  EXPECT_EQ(list.getCount(), 0x10001u);
  // Three removals cross the limit downwards: 0x10001 - 3 = 0xFFFE, so the count has to be exact
  // on the way back too.
  for (int i = 0; i < 3; ++i) list.removeHead();
  EXPECT_EQ(list.getCount(), 0xFFFEu);
  list.removeAll();
  EXPECT_EQ(list.getCount(), 0u);
}

TEST(KXCmnList, EmptyListEdges) {
  KXCmnList list;
  list.create(0x4014);
  EXPECT_FALSE(list.removeHead());
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_EQ(list.getHead(), nullptr);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_FALSE(list.sort([](void*, void*) { return 0; }));
  KXCmnList map;
  map.create(0x2021);
  map.add(value(1), 1u);
  // Sorting is refused here although the map has an element; its order follows from the keys'
  // buckets.
  EXPECT_FALSE(map.sort([](void*, void*) { return 0; }));
}

TEST(KXCmnList, SortMovesElementsAndLeavesKeys) {
  KXCmnList list;
  ASSERT_TRUE(list.create(0x4021));
  const ULONG_PTR items[] = {5, 1, 4, 2, 3, 1};
  // Keys run from 10 to 15 in insertion order, so key 10 starts out paired with 5 and key 11 with
  // 1.
  for (DWORD i = 0; i < 6; ++i) list.add(value(items[i]), i + 10);
  // Negative, zero or positive decides the order as with qsort. The subtraction suits these small
  // numbers; values far apart could overflow the int.
  ASSERT_TRUE(list.sort([](void* a, void* b) {
    return static_cast<int>(valueOf(a)) - static_cast<int>(valueOf(b));
  }));
  std::vector<ULONG_PTR> elements;
  std::vector<DWORD> keys;
  for (KXCmnListPosition at = list.getStartPosition(); at;) {
    DWORD key = 0;
    elements.push_back(valueOf(list.getNext(at, &key)));
    keys.push_back(key);
  }
  EXPECT_EQ(elements, (std::vector<ULONG_PTR>{1, 1, 2, 3, 4, 5}));
  // The keys stayed in their nodes while the elements moved, so key 10 now pairs with 1 instead of
  // 5. After a sort, a key no longer leads to the element it was added with.
  EXPECT_EQ(keys, (std::vector<DWORD>{10, 11, 12, 13, 14, 15}));
}

TEST(KXCmnList, PlainListHasNoChangedFlag) {
  KXCmnList plain;
  plain.create(0x4011);
  // A list created with 0x4011 reports itself as changed from the start and refuses to clear that,
  // so callers that save on change would save each time.
  EXPECT_TRUE(plain.isDirty());
  EXPECT_FALSE(plain.setDirty(FALSE));
  EXPECT_TRUE(plain.isDirty());
  KXCmnList extended;
  extended.create(0x4411);
  EXPECT_FALSE(extended.isDirty());
  extended.add(value(1));
  EXPECT_TRUE(extended.isDirty());
  EXPECT_TRUE(extended.setDirty(FALSE));
  EXPECT_FALSE(extended.isDirty());
  // Removal counts as a change just as adding does.
  extended.removeHead();
  EXPECT_TRUE(extended.isDirty());
}

TEST(KXCmnList, PositionsAndKeyedRemoval) {
  KXCmnList list;
  list.create(0x4421);
  KXCmnListPosition first = list.add(value(1), 100u);
  KXCmnListPosition second = list.add(value(2), 200u);
  KXCmnListPosition third = list.add(value(3), 300u);
  EXPECT_EQ(list.findPosition(value(2)), second);
  // The second argument has to be the position directly before the one to remove. On a mismatch
  // the call fails and the list stays as it was.
  EXPECT_FALSE(list.removeAtPrev(third, first));  // not its predecessor
  EXPECT_TRUE(list.removeAtPrev(third, second));
  // The position of first is still valid after its neighbour's removal. With third and first gone,
  // 2 is what remains.
  EXPECT_TRUE(list.removeAt(first));
  EXPECT_EQ(values(list), std::vector<ULONG_PTR>{2});
  // Key 100 left the list together with the first node.
  EXPECT_FALSE(list.removeKey(100u));
  EXPECT_TRUE(list.removeKey(200u));
  EXPECT_TRUE(list.isEmpty());
  // A keyed list takes no head insertion.
  EXPECT_EQ(list.addHead(value(9)), nullptr);
  KXCmnList keyless;
  keyless.create(0x4011);
  keyless.add(value(2));
  keyless.addHead(value(1));
  EXPECT_EQ(values(keyless), (std::vector<ULONG_PTR>{1, 2}));
}

TEST(KXCmnList, ObjectsAreReferencedWhileListed) {
  int destroyed = 0;
  // The smart pointer takes over the creation reference, so the count is 1 before the list comes
  // into play.
  KXCmnPointer<Counted> object(new Counted(&destroyed));
  {
    KXCmnList list;
    list.create(0x4314);
    list.add(object);
    EXPECT_EQ(object->getRefCount(), 2);
    // No key was given to add(), so the list matches the id against the objects themselves.
    auto* found = static_cast<Counted*>(list.find(object->getObjectId()));
    ASSERT_EQ(found, object.get());
    EXPECT_EQ(object->getRefCount(), 3);  // find hands out a reference
    found->release();
    KXCmnString key;
    object->getKey(key);
    // The pointer takes over the reference that find() handed out, and release() below gives it
    // back. Without that the count would be one too high at the later checks.
    KXCmnPointer<Counted> byText(static_cast<Counted*>(list.find(key)));
    EXPECT_EQ(byText.get(), object.get());
    byText.release();
    DWORD dword = 0;
    KXCmnListPosition at = list.getStartPosition();
    list.getNext(at, &dword);  // a keyless object list asks the object
    EXPECT_EQ(dword, object->getObjectId());
    EXPECT_TRUE(list.remove(object));
    EXPECT_EQ(object->getRefCount(), 1);
    // Listed again so that the list's destructor has a reference to give back at the end of the
    // block.
    list.add(object);
  }
  EXPECT_EQ(object->getRefCount(), 1);  // the list's destruction released it
  EXPECT_EQ(destroyed, 0);
}

TEST(KXCmnList, PopHandsOutAnElementThatIsStillAlive) {
  int destroyed = 0;
  {
    KXCmnList objects;
    objects.create(0x4014);
    auto* object = new Counted(&destroyed);
    objects.add(object);
    // Drops the creation reference and leaves the list as sole owner, so a pop() that released the
    // object would destroy it before the caller got it.
    object->release();
    KXCmnPointer<Counted> popped(static_cast<Counted*>(objects.pop()));
    // The count of 1 is the list's former reference, now held by popped, which deletes the object
    // at the end of the block.
    EXPECT_EQ(popped->getRefCount(), 1);
    EXPECT_TRUE(objects.isEmpty());
  }
  EXPECT_EQ(destroyed, 1);

  KXCmnStringList strings;
  strings.create();
  strings.add(L"first");
  strings.add(L"second");
  EXPECT_STREQ(strings.pop(), L"first");
  // The cast to the base class reaches the untyped pop(), which returns the stored KXCmnString
  // itself; the caller then has to delete it.
  auto* raw = static_cast<KXCmnString*>(static_cast<KXCmnList&>(strings).pop());
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(*raw, L"second");
  delete raw;

  KXCmnList variants;
  variants.create(0x4005);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"value");
  variants.add(&v);
  // Clearing the source frees its BSTR, so the text popped below can only come from the list's own
  // copy.
  VariantClear(&v);
  auto* poppedVariant = static_cast<VARIANT*>(variants.pop());
  ASSERT_NE(poppedVariant, nullptr);
  EXPECT_EQ(poppedVariant->vt, VT_BSTR);
  EXPECT_STREQ(poppedVariant->bstrVal, L"value");
  // VARIANT has no destructor, so the BSTR must be freed here before the delete, or it would leak.
  VariantClear(poppedVariant);
  delete poppedVariant;

  Unknown unknown;
  KXCmnList interfaces;
  interfaces.create(0x4006);
  interfaces.add(&unknown);
  EXPECT_EQ(unknown.references, 2u);
  IUnknown* poppedInterface = static_cast<IUnknown*>(interfaces.pop());
  EXPECT_EQ(poppedInterface, &unknown);
  EXPECT_EQ(unknown.references, 2u);  // the list's reference is now the caller's
  poppedInterface->Release();

  int records = 0;
  KXCmnList data;
  data.create(0x4007);
  // The list takes the record itself instead of a copy, and pop() gives it back undestroyed for
  // the caller to delete.
  data.add(new Record(&records));
  auto* record = static_cast<Record*>(data.pop());
  EXPECT_EQ(records, 0);
  delete record;
  EXPECT_EQ(records, 1);

  KXCmnList blocks;
  blocks.create(0x4002);
  const char bytes[] = "block";
  blocks.addData(bytes, sizeof(bytes));
  EXPECT_EQ(blocks.pop(), nullptr);  // heap blocks are not popped
  EXPECT_EQ(blocks.getCount(), 1u);
}

TEST(KXCmnList, EveryKindFollowsItsOwnershipRule) {
  int records = 0;
  Unknown unknown;
  {
    KXCmnList blocks;
    blocks.create(0x4412);
    const char bytes[] = "0123456789";
    blocks.addData(bytes, sizeof(bytes));
    void* heap = std::malloc(32);
    std::memset(heap, 'z', 32);
    blocks.add(heap);  // copied: the caller keeps its block
    std::free(heap);
    // The first block is compared with its terminating zero, 11 bytes in all, since addData() was
    // given sizeof(bytes).
    EXPECT_EQ(std::memcmp(blocks.getHead(), bytes, sizeof(bytes)), 0);
    EXPECT_EQ(blocks.getCount(), 2u);

    KXCmnList strings;
    strings.create(0x4413);
    KXCmnString text(L"kept");
    strings.add(&text);
    // Changing the source after add() does not touch the listed copy, so "kept" can still be found
    // and removed below.
    text = L"changed";
    KXCmnString same(L"kept");
    EXPECT_TRUE(strings.remove(&same));  // strings compare by text
    strings.add(&text);

    KXCmnList variants;
    variants.create(0x4005);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"copied");
    variants.add(&v);
    VariantClear(&v);
    EXPECT_STREQ(static_cast<VARIANT*>(variants.getHead())->bstrVal, L"copied");

    KXCmnList interfaces;
    interfaces.create(0x4006);
    interfaces.add(&unknown);
    // The same interface may be listed twice, and each entry holds its own reference: 1 + 2 = 3.
    // remove() takes out a single entry and gives back one.
    interfaces.add(&unknown);
    EXPECT_EQ(unknown.references, 3u);
    EXPECT_TRUE(interfaces.remove(&unknown));
    EXPECT_EQ(unknown.references, 2u);

    KXCmnList data;
    data.create(0x4017);
    data.add(new Record(&records));
    data.add(new Record(&records));
    // Removing a record, unlike popping it, destroys it; the second one goes when the list does.
    data.removeHead();
    EXPECT_EQ(records, 1);
  }
  // Everything left was freed with its list (the sanitizer build checks the
  // blocks, strings and VARIANTs).
  EXPECT_EQ(records, 2);
  EXPECT_EQ(unknown.references, 1u);
}

TEST(KXCmnList, UpdateReplacesByKey) {
  // Declared before the map because the map still holds b when the test ends, and destroying b
  // writes to this counter.
  int destroyed = 0;
  KXCmnList map;
  map.create(0x2324);
  auto* a = new Counted(&destroyed);
  auto* b = new Counted(&destroyed);
  EXPECT_NE(map.update(a, 5u), nullptr);  // absent: added
  a->release();
  EXPECT_NE(map.update(b, 5u), nullptr);  // replaces a, which is released
  b->release();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(map.getCount(), 1u);
  KXCmnList keylessPlain;
  keylessPlain.create(0x4011);
  // A list without keys has nothing to match, so update() fails and does not fall back to adding.
  EXPECT_EQ(keylessPlain.update(value(1), 1u), nullptr);
  EXPECT_TRUE(keylessPlain.isEmpty());
}

TEST(KXCmnList, RemoveFindsAnObjectStoredUnderAnotherKey) {
  KXCmnList map;
  map.create(0x2324);
  std::vector<KXCmnPointer<Counted>> objects;
  for (DWORD key = 1; key <= 40; ++key) {
    objects.emplace_back(new Counted);
    // Stored under key * 7 instead of the object's own id, so remove(), which is given just the
    // object, cannot count on the id leading to the right bucket.
    map.add(objects.back(), key * 7);
  }
  for (auto& object : objects) EXPECT_TRUE(map.remove(object));
  EXPECT_EQ(map.getCount(), 0u);
  for (auto& object : objects) EXPECT_EQ(object->getRefCount(), 1);
}

TEST(KXCmnList, CloneCopiesAndRehashKeepsElements) {
  KXCmnPointer<Counted> object(new Counted);
  KXCmnList map;
  map.create(0x2324);
  map.add(object, 3u);
  // The same object under two keys takes two references. With 17 buckets both keys fall into
  // bucket 3, as 20 % 17 = 3.
  map.add(object, 20u);
  KXCmnList copy;
  EXPECT_TRUE(copy.clone(map));
  EXPECT_EQ(copy.getConfig(), map.getConfig());
  EXPECT_EQ(copy.getCount(), 2u);
  // One reference is held by the test, two by map and two by the clone: 1 + 2 + 2 = 5.
  EXPECT_EQ(object->getRefCount(), 5);
  KXCmnPointer<Counted> found(static_cast<Counted*>(copy.find(20u)));
  EXPECT_EQ(found.get(), object.get());
  found.release();

  {
    // A handle copy made before the rehash refers to the same list after it.
    KXCmnList view(copy);
    view.getCount();
    EXPECT_TRUE(copy.rehash(499));
    EXPECT_EQ(copy.getBucketCount(), 499);
    EXPECT_EQ(copy.getCount(), 2u);
    // Still 5: moving the entries to new buckets neither takes nor drops references.
    EXPECT_EQ(object->getRefCount(), 5);
    // Assigning a raw pointer takes over the reference from find() without adding another, so one
    // release() balances it.
    found = static_cast<Counted*>(copy.find(3u));
    EXPECT_EQ(found.get(), object.get());
    found.release();
    EXPECT_EQ(view.getBucketCount(), 499);
    found = static_cast<Counted*>(view.find(20u));
    EXPECT_EQ(found.get(), object.get());
    found.release();
  }
  copy.destroy();
  // The clone's two references are gone, which leaves the test's own and the two in map.
  EXPECT_EQ(object->getRefCount(), 3);

  int records = 0;
  KXCmnList data;
  data.create(0x2027);
  data.add(new Record(&records), 1u);
  KXCmnList intoData;
  intoData.create(0x4007);
  EXPECT_FALSE(intoData.clone(map));
  EXPECT_FALSE(data.rehash(31));
  KXCmnList plain;
  plain.create(0x4011);
  EXPECT_TRUE(plain.rehash(31));
  // A list that was never created can neither be rehashed nor serve as the source of a clone.
  KXCmnList none;
  EXPECT_FALSE(none.rehash(31));
  EXPECT_FALSE(plain.clone(none));  // nothing to copy from
}

TEST(KXCmnList, DroppingACopyLeavesTheDataAndItsLock) {
  KXCmnList owner;
  owner.create(0x4111);
  owner.add(value(1));
  {
    // Copying the handle shares the data without owning it: the element added through the copy
    // appears in owner, and the copy's end destroys nothing.
    KXCmnList copy(owner);
    EXPECT_FALSE(copy.isOwner());
    copy.add(value(2));  // first use: the copy now holds the lock
  }
  EXPECT_EQ(values(owner), (std::vector<ULONG_PTR>{1, 2}));
  // The copy's lock is free again: another thread can take it at once.
  auto taken = std::async(std::launch::async, [&] {
    KXCmnList other(owner);
    return other.getCount();
  });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 2u);
  KXCmnList assigned;
  assigned = owner;
  EXPECT_EQ(assigned.getCount(), 2u);
  // Gives up this handle's share of the data; owner keeps both elements.
  assigned.detach();
  EXPECT_FALSE(assigned.isCreated());
  EXPECT_EQ(owner.getCount(), 2u);
}

TEST(KXCmnList, ACopyHoldsTheLockFromItsFirstUseUntilItIsDropped) {
  KXCmnList owner;
  owner.create(0x4314);
  std::atomic<bool> secondDone{false};
  // Allocated on the heap so that the test decides when the copy goes and its lock with it.
  auto* holder = new KXCmnList(owner);
  holder->getCount();  // locks
  std::thread second([&] {
    KXCmnList copy(owner);
    copy.getCount();
    secondDone = true;
  });
  // Gives the second thread time to reach getCount() and block there. If it starts late, the flag
  // is still false and the check holds as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(secondDone);
  delete holder;  // dropping the copy releases the lock
  // The join returns only once the second thread has obtained the lock and finished.
  second.join();
  EXPECT_TRUE(secondDone);
}

TEST(KXCmnList, AutoLockCanBeSwitchedOff) {
  KXCmnList owner;
  owner.create(0x4111);
  KXCmnList copy(owner);
  // With automatic locking off, getCount() leaves the lock alone, so the other thread gets through
  // while this copy is still alive.
  copy.setAutoLock(FALSE);
  copy.getCount();
  auto other = std::async(std::launch::async, [&] {
    KXCmnList another(owner);
    return another.getCount();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  copy.setAutoLock(TRUE);
  copy.getCount();
  // Gives the lock back early, without having to drop the copy.
  copy.autoUnlock();
  auto third = std::async(std::launch::async, [&] {
    KXCmnList another(owner);
    return another.getCount();
  });
  EXPECT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(KXCmnStringList, TypedOperations) {
  KXCmnStringList list;
  ASSERT_TRUE(list.create());
  EXPECT_EQ(list.getConfig(), 0x4013);
  EXPECT_TRUE(list.add(L"b"));
  EXPECT_TRUE(list.addHead(KXCmnString(L"a")));
  KXCmnListPosition at = list.getStartPosition();
  EXPECT_STREQ(list.getNext(at), L"a");
  EXPECT_STREQ(list.getNext(at), L"b");
  // The position becomes null together with the return of the last element, not one call later.
  EXPECT_EQ(at, nullptr);

  KXCmnStringList keyed;
  // The qualified call reaches the base class's create(), which takes a config word; the typed
  // create() above gave the keyless 0x4013.
  keyed.KXCmnList::create(0x2233);
  EXPECT_TRUE(keyed.add(KXCmnString(L"value"), L"key"));
  KXCmnString text;
  EXPECT_TRUE(keyed.lookup(L"key", text));
  EXPECT_STREQ(text, L"value");
  EXPECT_FALSE(keyed.lookup(L"other", text));
  EXPECT_STREQ(keyed.findByKey(L"key"), L"value");
  // An absent key gives an empty text, which looks the same as a stored empty one. Use lookup()
  // where the difference matters.
  EXPECT_TRUE(keyed.findByKey(L"other").isEmpty());
  KXCmnString key;
  at = keyed.getStartPosition();
  EXPECT_STREQ(keyed.getNextWithKey(at, key), L"value");
  EXPECT_STREQ(key, L"key");
}

TEST(KXCmnStringList, EnumeratorTextsAreCopiedAndFreed) {
  using StringEnumerator = kxcom::Enumerator<IEnumString, IID_IEnumString, kxcom::EnumStringPolicy>;
  std::vector<std::wstring> items;
  for (int i = 0; i < 250; ++i) items.push_back(L"item" + std::to_wstring(i));
  IEnumString* enumerator = nullptr;
  ASSERT_EQ(StringEnumerator::create(items, &enumerator), S_OK);
  LPOLESTR skipped = nullptr;
  // Moves the enumerator past item0. The list still has to receive all 250 texts beginning with
  // item0, so the conversion must reset it first.
  enumerator->Next(1, &skipped, nullptr);  // enumeration starts from a reset
  CoTaskMemFree(skipped);
  KXCmnStringList list;
  list.create();
  enumStringToList(enumerator, list);
  enumerator->Release();
  EXPECT_EQ(list.getCount(), 250u);
  EXPECT_STREQ(list.getHead()->c_str(), L"item0");
  KXCmnStringList notCreated;
  // A null enumerator adds nothing and leaves the existing elements in place.
  enumStringToList(nullptr, list);
  EXPECT_EQ(list.getCount(), 250u);
}
