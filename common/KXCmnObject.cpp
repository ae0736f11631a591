/*
 * Counts references, gives each object an id that no other living object holds, and keeps its
 * trace text. The constructor takes the id from a shared table and then the first reference; the
 * release that brings the count to 0 deletes the object, whose destructor hands the id back. The
 * trace id is built at creation when reference tracing is on, otherwise on first demand. Replaced
 * texts stay chained to the object until it dies, so readers follow them without a lock.
 */
#include "common/KXCmnObject.h"

#include <mutex>
#include <unordered_set>

#include "common/KXCmnTrace.h"

namespace {

// Ids of living objects. The counter skips 0 and every id still in use, so an
// id names one living object even after the counter has wrapped.
class ObjectIdTable {
 public:
  DWORD take() {
    std::lock_guard<std::mutex> guard(m_lock);
    DWORD id = m_next;
    while (id == 0 || m_live.count(id)) ++id;
    // After id 0xFFFFFFFF this wraps to 0, which the next call skips, going on with 1 if that is
    // free.
    m_next = id + 1;
    m_live.insert(id);
    return id;
  }
  void give(DWORD id) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_live.erase(id);
  }
  void setNext(DWORD id) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_next = id;
  }
  bool inUse(DWORD id) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_live.count(id) != 0;
  }

 private:
  std::mutex m_lock;
  std::unordered_set<DWORD> m_live;
  DWORD m_next = 1;
};

ObjectIdTable& objectIds() {
  static ObjectIdTable* table = new ObjectIdTable;  // lives as long as any object may
  return *table;
}

struct TypeTag {
  DWORD type;
  const wchar_t* tag;
};

constexpr TypeTag kTypeTags[] = {
    {0x00010000, L"ENT"}, {0x00020000, L"CBK"}, {0x00040000, L"REQ"}, {0x00080000, L"CAH"},
    {0x00100000, L"TAC"}, {0x04000000, L"EVT"}, {0x08000000, L"OTH"}, {0x80000000, L"ELT"},
    {0x80000800, L"ITG"}, {0x80001000, L"LEF"}, {0x80001001, L"ITM"}, {0x80001004, L"SUS"},
    {0x80001008, L"SUC"}, {0x80001020, L"SRC"}, {0x80002000, L"AEL"}, {0x80002002, L"ATR"},
    {0x80002004, L"CON"}, {0x80002010, L"ATV"}, {0x80002801, L"PRO"}, {0x80004000, L"BRA"},
    {0x80004002, L"GRP"}, {0x80004008, L"CAT"}, {0x80004010, L"COC"}, {0x80004080, L"ARE"},
    {0x80004401, L"SRD"}, {0x80004500, L"SRA"}, {0x80004804, L"NOD"}, {0x80008000, L"ROT"},
    {0x80009802, L"TAG"}, {0x8000A008, L"BAR"}, {0x8001C100, L"ENC"}, {0x88000001, L"BEV"},
    {0x88008002, L"BNA"},
};

}  // namespace

namespace kxcmn {

void setNextObjectId(DWORD id) { objectIds().setNext(id); }
BOOL isObjectIdInUse(DWORD id) { return objectIds().inUse(id) ? TRUE : FALSE; }

}  // namespace kxcmn

struct KXCmnObject::TraceIdText {
  KXCmnString text;
  TraceIdText* older;
};

KXCmnObject::KXCmnObject(DWORD objectType) : m_objectType(objectType), m_objectId(objectIds().take()) {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_REF)) {
    buildObjTraceId();
    trace->write(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_REF, getObjTraceIdText(), trace->expand(L"create"));
  }
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_OLG)) trace->addToObjectLog(this);
  // Gives the creator its reference, so a new object starts with count 1. During construction this
  // virtual call runs the base version, whatever a derived class overrides.
  addRef();
}

KXCmnObject::~KXCmnObject() {
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_REF))
    trace->write(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_REF, getObjTraceIdText(), trace->expand(L"free"));
  // Taken out whatever the mask says now: it may have changed since creation,
  // and a dump must never meet a freed object.
  if (KXCmnTrace* trace = getTrace()) trace->removeFromObjectLog(this);
  m_refCount = -1;
  m_objectType = 0;
  m_traceId.store(nullptr);
  // Each published text is in this chain and m_traceId only points into it, so walking the chain
  // frees each one once.
  for (TraceIdText* text = m_traceIdTexts.exchange(nullptr); text;) {
    TraceIdText* older = text->older;
    delete text;
    text = older;
  }
  // Given back last, so no new object can get this id while the steps above still use it.
  objectIds().give(m_objectId);
}

LONG KXCmnObject::addRef() {
  const LONG count = InterlockedIncrement(&m_refCount);
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF))
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF, getObjTraceId(), trace->expand(L"addRef %li", count));
  return count;
}

LONG KXCmnObject::release() {
  // After the decrement another thread may free the object, so the id of the
  // line is copied before it.
  KXCmnString traceId;
  const bool traced = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF) != nullptr;
  if (traced) traceId = getObjTraceId();
  const LONG count = InterlockedDecrement(&m_refCount);
  // The line needs tracing on at both checks: had it come on only in between, traceId would be
  // empty.
  if (KXCmnTrace* trace = traced ? kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF) : nullptr)
    trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_REF, traceId, trace->expand(L"release %li", count));
  // Decided on the local count, because once the decrement leaves others holding references, they
  // may free the object at any moment.
  if (count > 0) return count;
  delete this;
  return 0;
}

BOOL KXCmnObject::getKey(DWORD* key) {
  if (key) *key = m_objectId;
  return TRUE;
}

BOOL KXCmnObject::getKey(KXCmnString& key) {
  // Eight hex digits with leading zeros: id 26 becomes 0000001A.
  key.printf(L"%8.8lX", m_objectId);
  return TRUE;
}

BOOL KXCmnObject::hasKey(DWORD key) { return key == m_objectId; }

BOOL KXCmnObject::hasKey(const wchar_t* key) {
  KXCmnString own;
  // Goes through the virtual getKey, so a class that overrides its text key is matched by that
  // key; the DWORD form above compares the id itself.
  getKey(own);
  return isEqualText(own, key);
}

BOOL KXCmnObject::hasKeyType(DWORD kind) { return kind == 1 || kind == 2; }

// Compares the whole word, not its kind bits: 0x80004000 gives BRA, but 0x80004001 gives the
// question marks.
const wchar_t* KXCmnObject::objTypeTag(DWORD objectType) {
  for (const TypeTag& entry : kTypeTags)
    if (entry.type == objectType) return entry.tag;
  return L"???";
}

KXCmnString& KXCmnObject::getObjTypeString(KXCmnString& tag) {
  tag = objTypeTag(m_objectType);
  return tag;
}

namespace {

// A text kept with its object; the kept texts only grow while it lives.
template <class Text>
Text* keptText(Text* newest, const wchar_t* text) {
  // Needs no lock: a node's text and link no longer change once it is in the chain, and nodes are
  // freed only by the destructor.
  for (Text* kept = newest; kept; kept = kept->older)
    if (isEqualText(kept->text, text)) return kept;
  return nullptr;
}

}  // namespace

BOOL KXCmnObject::setObjTraceId(const wchar_t* text) {
  // Two threads building the id at once store the same text: it is published
  // once. A text kept from before (renamed back) is published again rather
  // than kept twice, so the kept texts stay as many as the distinct ids.
  const TraceIdText* current = m_traceId.load();
  if (text && current && isEqualText(current->text, text)) return TRUE;
  TraceIdText* published = nullptr;
  if (text) {
    published = keptText(m_traceIdTexts.load(), text);
    if (!published) {
      published = new TraceIdText{KXCmnString(text), m_traceIdTexts.load()};
      // A failed exchange writes the current head into published->older, so the loop needs no body
      // and no other thread's node is lost. The node joins the chain before m_traceId points to
      // it.
      while (!m_traceIdTexts.compare_exchange_weak(published->older, published)) {
      }
    }
  }
  // Null text arrives here too and only clears the pointer; the old texts stay for callers still
  // holding them.
  m_traceId.store(published);
  return TRUE;
}

const wchar_t* KXCmnObject::publishObjTraceId(const wchar_t* text) {
  setObjTraceId(text);
  const wchar_t* stored = getObjTraceIdText();
  if (*stored || !text || !*text) return stored;
  // The caller's text may be a local buffer, as in getObjTraceId, so the kept copy is returned,
  // which lives as long as the object. If an override of setObjTraceId kept nothing here, the
  // empty stored text goes back.
  const TraceIdText* kept = keptText(m_traceIdTexts.load(), text);
  return kept ? kept->text.c_str() : stored;
}

BOOL KXCmnObject::isInitObjTraceId() {
  const TraceIdText* current = m_traceId.load();
  return current && !current->text.isEmpty();
}

void KXCmnObject::buildObjTraceId() {
  KXCmnString tag;
  KXCmnString text;
  // The qualified calls bypass overrides, so this always gives the base form: type 0x80004000 with
  // id 26 yields [BRA|0000001A|].
  text.printf(L"[%s|%8.8lX|]", KXCmnObject::getObjTypeString(tag).c_str(), m_objectId);
  KXCmnObject::setObjTraceId(text);
}

const wchar_t* KXCmnObject::storedObjTraceId() const {
  const TraceIdText* current = m_traceId.load();
  return current && !current->text.isEmpty() ? current->text.c_str() : nullptr;
}

const wchar_t* KXCmnObject::getObjTraceId() {
  if (const wchar_t* stored = storedObjTraceId()) return stored;
  KXCmnString tag;
  KXCmnString text;
  // Unlike buildObjTraceId, this asks the virtual getObjTypeString, so a derived class can supply
  // its own tag.
  text.printf(L"[%s|%8.8lX|]", getObjTypeString(tag).c_str(), m_objectId);
  return publishObjTraceId(text);
}

const wchar_t* KXCmnObject::getObjTraceIdText() {
  const TraceIdText* current = m_traceId.load();
  return current ? current->text.c_str() : kxcmn::kEmptyText;
}

BYTE KXCmnObject::getObjectState() { return m_objectState; }

BOOL KXCmnObject::setObjectState(BYTE state) {
  m_objectState = state;
  // Called after the store, so an override reads the new state; it also runs when the value has
  // not changed.
  onSetObjectState();
  return TRUE;
}

BYTE KXCmnObject::getTargetObjectState() { return m_targetObjectState; }

BOOL KXCmnObject::setTargetObjectState(BYTE state) {
  m_targetObjectState = state;
  onSetTargetObjectState();
  return TRUE;
}

BYTE KXCmnObject::getUserData() { return m_userData; }

void KXCmnObject::setUserData(BYTE data) { m_userData = data; }

BYTE KXCmnObject::getObjectFlags() { return m_objectFlags & 0x03; }

BOOL KXCmnObject::setObjectFlags(BYTE flags) {
  // Replaces just the two low bits: passing 0x06 sets them to 2 and leaves the upper six as they
  // were.
  m_objectFlags = static_cast<BYTE>((m_objectFlags & ~0x03) | (flags & 0x03));
  return TRUE;
}
