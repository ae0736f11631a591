// Reference-counted base of every toolkit object with an identity, the empty
// base of value records, the smart pointer and the COM task-memory holder.
#pragma once

#include <atomic>

#include "common/KXCmnString.h"
#include "platform/win.h"

// Object type words: kind bits, and the words that have a tag.
constexpr DWORD KXCMN_OBJTYPE_ELEMENT = 0x80000000;
constexpr DWORD KXCMN_OBJTYPE_LEAF = 0x00001000;
constexpr DWORD KXCMN_OBJTYPE_ADDITIONAL = 0x00002000;
constexpr DWORD KXCMN_OBJTYPE_BRANCH = 0x00004000;
constexpr DWORD KXCMN_OBJTYPE_ROOT = 0x00008000;
constexpr DWORD KXCMN_OBJTYPE_CREATOR = 0x00020000;
constexpr DWORD KXCMN_OBJTYPE_OTHER = 0x08000000;

class KXCmnObject {
 public:
  explicit KXCmnObject(DWORD objectType);
  KXCmnObject(const KXCmnObject&) = delete;
  KXCmnObject& operator=(const KXCmnObject&) = delete;

  virtual LONG addRef();
  virtual LONG release();
  virtual BOOL getKey(DWORD* key);
  virtual BOOL getKey(KXCmnString& key);
  virtual BOOL hasKey(DWORD key);
  virtual BOOL hasKey(const wchar_t* key);
  // Kind 1: DWORD key, kind 2: string key.
  virtual BOOL hasKeyType(DWORD kind);
  virtual KXCmnString& getObjTypeString(KXCmnString& tag);
  // Null empties the id, so that the next getObjTraceId builds it again.
  virtual BOOL setObjTraceId(const wchar_t* text);
  virtual BOOL isInitObjTraceId();
  virtual const wchar_t* getObjTraceId();
  virtual BYTE getObjectState();
  virtual BOOL setObjectState(BYTE state);
  virtual BYTE getTargetObjectState();
  virtual BOOL setTargetObjectState(BYTE state);
  virtual BYTE getUserData();
  virtual void setUserData(BYTE data);
  virtual BYTE getObjectFlags();
  virtual BOOL setObjectFlags(BYTE flags);
  virtual ~KXCmnObject();
  virtual void onSetObjectState() {}
  virtual void onSetTargetObjectState() {}
  // The stored id, without building it.
  virtual const wchar_t* getObjTraceIdText();

  // The process-unique 32-bit identity that stands for the object's address
  // in keys, handles and trace ids; never 0.
  DWORD getObjectId() const { return m_objectId; }
  DWORD getObjectType() const { return m_objectType; }
  LONG getRefCount() const { return m_refCount; }

  // The tag of a type word, "???" for words without one.
  static const wchar_t* objTypeTag(DWORD objectType);

 protected:
  // The base's own rule, "[%s|%8.8lX|]" with tag and id.
  void buildObjTraceId();
  // Stores a freshly built id through setObjTraceId and returns the stored
  // text. When another thread empties the id at that moment (a rename), the
  // text just built is returned all the same, so a caller never gets an
  // empty id.
  const wchar_t* publishObjTraceId(const wchar_t* text);
  // The stored id read once, or null when none is stored: testing and then
  // reading it apart could meet an id emptied in between.
  const wchar_t* storedObjTraceId() const;

 private:
  struct TraceIdText;

  LONG volatile m_refCount = 0;
  DWORD m_objectType;
  // The published id; every text ever published stays in m_traceIdTexts
  // until the object dies, so a pointer handed out by getObjTraceId stays
  // valid while the object lives even when another thread renames it.
  std::atomic<TraceIdText*> m_traceId{nullptr};
  std::atomic<TraceIdText*> m_traceIdTexts{nullptr};
  BYTE m_objectState = 0;
  BYTE m_targetObjectState = 0;
  BYTE m_userData = 0;
  BYTE m_objectFlags = 0;
  DWORD m_objectId;
};

namespace kxcmn {

// The id the next object gets (when it is free and non-zero); lets tests reach
// the wrap of the id counter.
void setNextObjectId(DWORD id);
// TRUE while an object holds the id.
BOOL isObjectIdInUse(DWORD id);

}  // namespace kxcmn

class KXCmnData {
 public:
  virtual ~KXCmnData() = default;
};

template <class T>
class KXCmnPointer {
 public:
  KXCmnPointer() = default;
  // Takes over the reference that the caller holds.
  KXCmnPointer(T* object) : m_object(object) {}  // NOLINT: as every getter returns a reference
  KXCmnPointer(const KXCmnPointer& other) : m_object(other.m_object) {
    if (m_object) m_object->addRef();
  }
  KXCmnPointer(KXCmnPointer&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  ~KXCmnPointer() {
    if (m_object) m_object->release();
  }

  KXCmnPointer& operator=(const KXCmnPointer& other) {
    if (this == &other) return *this;
    T* old = m_object;
    m_object = other.m_object;
    if (m_object) m_object->addRef();
    if (old) old->release();
    return *this;
  }
  KXCmnPointer& operator=(KXCmnPointer&& other) noexcept {
    if (this == &other) return *this;
    T* old = m_object;
    m_object = other.m_object;
    other.m_object = nullptr;
    if (old) old->release();
    return *this;
  }
  // Takes over the caller's reference and releases the old object.
  KXCmnPointer& operator=(T* object) {
    T* old = m_object;
    m_object = object;
    if (old) old->release();
    return *this;
  }

  // The object's release result, or -1 when empty.
  LONG release() {
    T* old = m_object;
    m_object = nullptr;
    return old ? old->release() : -1;
  }

  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  operator T*() const { return m_object; }
  T* get() const { return m_object; }

 private:
  T* m_object = nullptr;
};

// Holds one buffer in COM task memory and frees it at scope end.
template <class T = void>
class KXCmnCoTaskMemPointer {
 public:
  KXCmnCoTaskMemPointer() = default;
  explicit KXCmnCoTaskMemPointer(T* buffer) : m_buffer(buffer) {}
  KXCmnCoTaskMemPointer(const KXCmnCoTaskMemPointer&) = delete;
  KXCmnCoTaskMemPointer& operator=(const KXCmnCoTaskMemPointer&) = delete;
  ~KXCmnCoTaskMemPointer() { free(); }

  void free() {
    if (m_buffer) CoTaskMemFree(m_buffer);
    m_buffer = nullptr;
  }
  // For out-parameters of COM calls; frees what is held first.
  T** operator&() {
    free();
    return &m_buffer;
  }
  operator T*() const { return m_buffer; }
  T* get() const { return m_buffer; }

 private:
  T* m_buffer = nullptr;
};
