/*
 * Checks the common object base: reference counting, ids and keys, trace ids, state bytes, the
 * smart pointers and the trace lines an object writes. A new object starts with one reference, and
 * the release that reaches zero deletes it, which Probe reports through a counter. Object ids are
 * unique among living objects and supply both the keys and the default trace id. The trace tests
 * set up a TraceCapture before creating an object, so that its first line is caught as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/KXCmnObject.h"
#include "support/TraceCapture.h"

namespace {

// Counts its destructions, so tests can tell when the last release deleted it.
class Probe : public KXCmnObject {
 public:
  explicit Probe(int* destroyed, DWORD type = 0x08000000) : KXCmnObject(type), m_destroyed(destroyed) {}
  ~Probe() override {
    if (m_destroyed) ++*m_destroyed;
  }
  // The hooks are counted to show that the state setters call them, once per change.
  void onSetObjectState() override { ++stateHooks; }
  void onSetTargetObjectState() override { ++targetHooks; }
  int stateHooks = 0;
  int targetHooks = 0;

 private:
  int* m_destroyed;
};

// Eight upper-case hex digits with leading zeros, so 0x1F becomes 0000001F. This has to match the
// text form of an object's key.
std::wstring idText(DWORD id) {
  wchar_t text[16];
  swprintf(text, 16, L"%08X", id);
  return text;
}

}  // namespace

TEST(KXCmnObject, ReferenceCountStartsAtOneAndLastReleaseDeletes) {
  int destroyed = 0;
  auto* object = new Probe(&destroyed);
  EXPECT_EQ(object->getRefCount(), 1);
  EXPECT_EQ(object->addRef(), 2);
  EXPECT_EQ(object->release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(KXCmnObject, ConcurrentAddRefAndReleaseKeepTheCount) {
  int destroyed = 0;
  auto* object = new Probe(&destroyed);
  std::vector<std::thread> threads;
  // The test keeps its creation reference during the run, so no release in the loop can reach zero
  // and delete the object under another thread.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([object] {
      for (int i = 0; i < 10000; ++i) {
        object->addRef();
        object->release();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(object->getRefCount(), 1);
  EXPECT_EQ(destroyed, 0);
  object->release();
  EXPECT_EQ(destroyed, 1);
}

TEST(KXCmnObject, TypeWordsMapToTheirTags) {
  const struct {
    DWORD type;
    const wchar_t* tag;
  } cases[] = {
      {0x00020000, L"CBK"}, {0x08000000, L"OTH"}, {0x80000000, L"ELT"}, {0x80001001, L"ITM"},
      {0x80001004, L"SUS"}, {0x80004002, L"GRP"}, {0x80004401, L"SRD"}, {0x80004500, L"SRA"},
      {0x80008000, L"ROT"}, {0x80009802, L"TAG"}, {0x88008002, L"BNA"}, {0x8001C100, L"ENC"},
      // the entries and the AE event have no tag of their own
      {0x80018000, L"???"}, {0x84000000, L"???"}, {0x00000000, L"???"}, {0x80004403, L"???"},
  };
  for (const auto& c : cases) {
    KXCmnPointer<Probe> object(new Probe(nullptr, c.type));
    KXCmnString tag;
    EXPECT_STREQ(object->getObjTypeString(tag), c.tag) << std::hex << c.type;
  }
}

TEST(KXCmnObject, KeysAndTraceIdUseTheObjectId) {
  KXCmnPointer<Probe> object(new Probe(nullptr, 0x80004002));
  const DWORD id = object->getObjectId();
  EXPECT_NE(id, 0u);
  DWORD key = 0;
  KXCmnString text;
  EXPECT_TRUE(object->getKey(&key));
  EXPECT_TRUE(object->getKey(text));
  EXPECT_EQ(key, id);
  EXPECT_EQ(std::wstring(text), idText(id));
  EXPECT_TRUE(object->hasKey(id));
  EXPECT_FALSE(object->hasKey(id + 1));
  EXPECT_TRUE(object->hasKey(idText(id).c_str()));
  // The cast selects the text overload; a null text matches no object.
  EXPECT_FALSE(object->hasKey(static_cast<const wchar_t*>(nullptr)));
  EXPECT_TRUE(object->hasKeyType(1));
  EXPECT_TRUE(object->hasKeyType(2));
  EXPECT_FALSE(object->hasKeyType(3));
  EXPECT_FALSE(object->hasKeyType(0));

  // The trace id is built on demand: there is none until the first getObjTraceId().
  EXPECT_FALSE(object->isInitObjTraceId());
  EXPECT_EQ(std::wstring(object->getObjTraceId()), L"[GRP|" + idText(id) + L"|]");
  EXPECT_TRUE(object->isInitObjTraceId());
  object->setObjTraceId(L"own text");
  EXPECT_STREQ(object->getObjTraceId(), L"own text");
  // Null drops the text. getObjTraceIdText() then shows the empty state as it is, whereas
  // getObjTraceId() builds the default again.
  object->setObjTraceId(nullptr);
  EXPECT_FALSE(object->isInitObjTraceId());
  EXPECT_STREQ(object->getObjTraceIdText(), L"");
  EXPECT_EQ(std::wstring(object->getObjTraceId()), L"[GRP|" + idText(id) + L"|]");
}

TEST(KXCmnObject, ObjectIdsAreUniqueAndSkipLiveIdsWhenTheCounterWraps) {
  KXCmnPointer<Probe> held(new Probe(nullptr));
  // Points the counter at an id that is still in use, so the next object has to skip it.
  kxcmn::setNextObjectId(held->getObjectId());
  KXCmnPointer<Probe> next(new Probe(nullptr));
  EXPECT_NE(next->getObjectId(), held->getObjectId());

  kxcmn::setNextObjectId(0xFFFFFFFF);
  KXCmnPointer<Probe> last(new Probe(nullptr));
  EXPECT_EQ(last->getObjectId(), 0xFFFFFFFFu);
  // The counter starts at an id that last still holds, so it must move past the maximum, where it
  // wraps. 0 is not a valid id and has to be passed over too.
  kxcmn::setNextObjectId(0xFFFFFFFF);
  KXCmnPointer<Probe> wrapped(new Probe(nullptr));
  EXPECT_NE(wrapped->getObjectId(), 0u);
  EXPECT_NE(wrapped->getObjectId(), 0xFFFFFFFFu);
  EXPECT_NE(wrapped->getObjectId(), held->getObjectId());

  // Read before the release, since the smart pointer is empty afterwards.
  const DWORD freed = last->getObjectId();
  last.release();
  EXPECT_FALSE(kxcmn::isObjectIdInUse(freed));
  EXPECT_TRUE(kxcmn::isObjectIdInUse(held->getObjectId()));
}

TEST(KXCmnObject, StateBytesAndFlags) {
  KXCmnPointer<Probe> object(new Probe(nullptr));
  EXPECT_EQ(object->getObjectState(), 0);
  EXPECT_EQ(object->getTargetObjectState(), 0);
  EXPECT_EQ(object->getUserData(), 0);
  EXPECT_EQ(object->getObjectFlags(), 0);
  object->setObjectState(3);
  object->setTargetObjectState(1);
  object->setUserData(0xAB);
  EXPECT_EQ(object->getObjectState(), 3);
  EXPECT_EQ(object->getTargetObjectState(), 1);
  EXPECT_EQ(object->getUserData(), 0xAB);
  EXPECT_EQ(object->stateHooks, 1);
  EXPECT_EQ(object->targetHooks, 1);
  // Just the two low bits are kept, so 0xFF is stored as 3.
  EXPECT_TRUE(object->setObjectFlags(0xFF));
  EXPECT_EQ(object->getObjectFlags(), 3);
  // The new value replaces the old one: 0x06 & 3 = 2. Merging it with the previous 3 would have
  // given 3.
  object->setObjectFlags(0x06);
  EXPECT_EQ(object->getObjectFlags(), 2);
}

TEST(KXCmnPointer, AssignmentRules) {
  int destroyed = 0;
  auto* a = new Probe(&destroyed);
  auto* b = new Probe(&destroyed);
  {
    KXCmnPointer<Probe> first(a);  // takes over the creation reference
    EXPECT_EQ(a->getRefCount(), 1);
    // Releasing the old object before taking the new one would delete it here, as this is its sole
    // reference.
    first = first;  // self-assignment changes nothing
    EXPECT_EQ(a->getRefCount(), 1);
    KXCmnPointer<Probe> second;
    second = first;  // another smart pointer: one more reference
    EXPECT_EQ(a->getRefCount(), 2);
    second = b;  // a raw pointer: taken over, the old object released
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(b->getRefCount(), 1);
    // Returns the count that is left. b had one reference, so it is deleted here.
    EXPECT_EQ(second.release(), 0);
    EXPECT_EQ(destroyed, 1);
    // The pointer is already empty; -1 tells that apart from a last release, which returns 0.
    EXPECT_EQ(second.release(), -1);
    EXPECT_FALSE(second);
    EXPECT_TRUE(first);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(KXCmnCoTaskMemPointer, FreesItsBufferAtScopeEnd) {
  KXCmnCoTaskMemPointer<wchar_t> text;
  // The address operator exposes the inner pointer, so it can be passed as the out parameter of a
  // function that allocates the buffer.
  LPWSTR* out = &text;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(8 * sizeof(wchar_t)));
  ASSERT_NE(text.get(), nullptr);
  // The sanitizer build reports the buffer if it is not freed.
}

// A renamed object's trace id is read by other threads while it changes: a
// text handed out stays readable for as long as the object lives.
TEST(KXCmnObject, TraceIdStaysReadableWhileAnotherThreadChangesIt) {
  KXCmnPointer<Probe> object(new Probe(nullptr));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Alternates between a text and none, so the reader keeps meeting the moment when the id has
      // to be built again.
      object->setObjTraceId(i % 2 ? L"[odd|]" : nullptr);
    }
    stop = true;
  });
  size_t reads = 0;
  size_t empty = 0;
  // The body runs at least once, so there is a read to check even if the writer has already
  // finished.
  do {
    const wchar_t* text = object->getObjTraceId();
    ++reads;
    if (std::wcslen(text) == 0) ++empty;
  } while (!stop);
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(empty, 0u) << "getObjTraceId gives an id even while another thread empties it";
}

TEST(KXCmnObjectTrace, CreateFreeAndReferenceLines) {
  TraceCapture capture(0, 0, KXCMN_TRACE_GROUP_REF, KXCMN_TRACE_GROUP_REF);
  auto* object = new Probe(nullptr, 0x80001001);
  // Built now because the last release deletes the object, while its final lines still have to
  // carry this id.
  const std::wstring id = L"[ITM|" + idText(object->getObjectId()) + L"|]";
  object->addRef();
  object->release();
  object->release();
  const std::vector<TraceLine> lines = capture.lines();
  // Two more than the calls suggest: the creation reference is traced as addRef 1 right after
  // create, and free follows release 0.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].level, KXCMN_TRACE_INFO);
  EXPECT_EQ(lines[0].text, L"create");
  EXPECT_EQ(lines[0].traceId, id);
  EXPECT_EQ(lines[1].text, L"addRef 1");
  EXPECT_EQ(lines[1].level, KXCMN_TRACE_DEBUG);
  EXPECT_EQ(lines[1].group, KXCMN_TRACE_GROUP_REF);
  EXPECT_EQ(lines[2].text, L"addRef 2");
  EXPECT_EQ(lines[3].text, L"release 1");
  EXPECT_EQ(lines[4].text, L"release 0");
  EXPECT_EQ(lines[4].traceId, id);
  EXPECT_EQ(lines[5].text, L"free");
  EXPECT_EQ(lines[5].level, KXCMN_TRACE_INFO);
}

TEST(KXCmnObjectTrace, FreeLineAtDestruction) {
  // With these masks the create and free lines are written without the reference lines.
  TraceCapture capture(0, 0, KXCMN_TRACE_GROUP_REF, 0);
  auto* object = new Probe(nullptr);
  const std::wstring id = L"[OTH|" + idText(object->getObjectId()) + L"|]";
  object->release();
  EXPECT_EQ(capture.count(L"create", id), 1u);
  EXPECT_EQ(capture.count(L"free", id), 1u);
}

TEST(KXCmnObjectTrace, DefaultMasksWriteNoReferenceLines) {
  TraceCapture capture(0xFFFF000F, 0xFFFF000F, 0x00200000, 0);
  KXCmnPointer<Probe> object(new Probe(nullptr));
  object->addRef();
  object->release();
  // Read while the object is alive, so this covers creation, addRef and release but not its
  // destruction.
  EXPECT_TRUE(capture.lines().empty());
}

TEST(KXCmnObjectTrace, LivingObjectsAreDumpedWhenTheTraceEnds) {
  TraceCapture capture(0, 0, 0, KXCMN_TRACE_GROUP_OLG);
  KXCmnPointer<Probe> alive(new Probe(nullptr));
  // Raises the count to 2, which the dump line must show.
  alive->addRef();
  alive->setObjTraceId(L"[alive]");
  auto* gone = new Probe(nullptr);
  gone->setObjTraceId(L"[gone]");
  gone->release();
  // Ending the trace writes one line per object still alive. The one named [gone] was deleted
  // before and must not appear.
  KXCmnTrace::destroy();
  const std::vector<TraceLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, KXCMN_TRACE_DEBUG);
  EXPECT_EQ(lines[0].group, KXCMN_TRACE_GROUP_OLG);
  EXPECT_EQ(lines[0].traceId, L"[alive]");
  EXPECT_EQ(lines[0].text, L"refCount 2");
  // Gives back the extra reference; the smart pointer still holds the other one.
  alive->release();
}
