// Named tree node: a parent and up to three child lists (leaves, branches,
// additional elements). Each child holds a reference on its parent and each
// list one on its children. Names and lists come from mix-ins reached through
// two virtual interfaces, so a class picks its name storage and its lists by
// combining them.
#pragma once

#include <mutex>

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnElement;

// The OPC duplicate-name code.
constexpr HRESULT KXCMN_E_DUPLICATENAME = kxHr(0xC004000C);

constexpr DWORD KXCMN_ELEMENT_LEAF = 0x80001000;
constexpr DWORD KXCMN_ELEMENT_ADDITIONAL = 0x80002000;
constexpr DWORD KXCMN_ELEMENT_BRANCH = 0x80004000;
constexpr DWORD KXCMN_ELEMENT_ROOT = 0x80008000;

// The name interface; without a name mix-in the owner's id is its name.
class KXCmnElementIName {
 public:
  virtual BOOL getNameKey(KXCmnString& key);
  virtual BOOL getNameKey(DWORD* key);
  virtual KXCmnString getName();
  virtual DWORD getIntName();
  // TRUE when the name is the owner's id (unique by itself).
  virtual BOOL hasAddressName() { return TRUE; }
  virtual ~KXCmnElementIName() = default;
  virtual void onNameChanged() {}
  virtual BOOL storeIntName(DWORD) { return FALSE; }
  virtual BOOL storeName(const wchar_t*) { return FALSE; }
  virtual const wchar_t* getNameOwnerTraceId();
  virtual KXCmnElement* getNameOwner() { return nullptr; }

 protected:
  DWORD ownerId();
};

// The stored names are read by every thread (keys, trace ids, server calls)
// while the owner may rename the element, so each read copies them under a
// lock of the mix-in's own.
class KXCmnElementNameString : public virtual KXCmnElementIName {
 public:
  BOOL getNameKey(KXCmnString& key) override;
  using KXCmnElementIName::getNameKey;
  KXCmnString getName() override;
  BOOL hasAddressName() override { return FALSE; }
  BOOL storeName(const wchar_t* name) override;

 private:
  std::mutex m_nameLock;
  KXCmnString m_name;
};

class KXCmnElementNameIntString : public virtual KXCmnElementIName {
 public:
  BOOL getNameKey(KXCmnString& key) override;
  BOOL getNameKey(DWORD* key) override;
  KXCmnString getName() override;
  DWORD getIntName() override;
  BOOL hasAddressName() override { return FALSE; }
  BOOL storeIntName(DWORD name) override;
  BOOL storeName(const wchar_t* name) override;

 private:
  std::mutex m_nameLock;
  DWORD m_intName = 0;
  KXCmnString m_name;
};

// The child-list interface; without a list mix-in an element has no lists.
class KXCmnElementIList {
 public:
  virtual KXCmnList* getLeafList() { return nullptr; }
  virtual KXCmnList* getBranchList() { return nullptr; }
  virtual KXCmnList* getAdditionalList() { return nullptr; }
  virtual ~KXCmnElementIList() = default;
  virtual const wchar_t* getListOwnerTraceId();
  virtual KXCmnElement* getListOwner() { return nullptr; }
};

// List words: 0x4000 keyless list, 0x2000 map by the children's DWORD key,
// 0x2040 map by their names; 0 creates no list.
class KXCmnElementListLeaf : public virtual KXCmnElementIList {
 public:
  explicit KXCmnElementListLeaf(WORD leafWord);
  KXCmnList* getLeafList() override { return m_leaves.isCreated() ? &m_leaves : nullptr; }

 protected:
  KXCmnList m_leaves;
};

class KXCmnElementListBranch : public virtual KXCmnElementIList {
 public:
  explicit KXCmnElementListBranch(WORD branchWord);
  KXCmnList* getBranchList() override { return m_branches.isCreated() ? &m_branches : nullptr; }

 protected:
  KXCmnList m_branches;
};

class KXCmnElementListLeafBranch : public virtual KXCmnElementIList {
 public:
  KXCmnElementListLeafBranch(WORD leafWord, WORD branchWord);
  KXCmnList* getLeafList() override { return m_leaves.isCreated() ? &m_leaves : nullptr; }
  KXCmnList* getBranchList() override { return m_branches.isCreated() ? &m_branches : nullptr; }

 protected:
  KXCmnList m_leaves;
  KXCmnList m_branches;
};

namespace kxcmn {
// Creates a child list from a list word: (word & 0x6040) | 0x314, node blocks
// of 10, 17 buckets; nothing for 0.
void createChildList(KXCmnList& list, WORD word);
}  // namespace kxcmn

class KXCmnElement : public KXCmnObject, public virtual KXCmnElementIName, public virtual KXCmnElementIList {
 public:
  explicit KXCmnElement(DWORD objectType);
  ~KXCmnElement() override;

  BOOL getKey(DWORD* key) override;
  BOOL getKey(KXCmnString& key) override;
  BOOL hasKey(DWORD key) override;
  BOOL hasKey(const wchar_t* key) override;
  const wchar_t* getObjTraceId() override;
  KXCmnElement* getNameOwner() override { return this; }
  KXCmnElement* getListOwner() override { return this; }

  virtual HRESULT setIntName(DWORD name);
  virtual HRESULT setName(const wchar_t* name);
  virtual HRESULT validateName(const wchar_t* name, BOOL checkUnique);
  virtual void getFullName(KXCmnString& fullName);
  virtual void getPath(KXCmnString& path);
  virtual BOOL setParentBranch(KXCmnElement* parent);
  virtual BOOL addLeaf(KXCmnElement* child);
  virtual BOOL addBranch(KXCmnElement* child);
  virtual BOOL addAdditionalElement(KXCmnElement* child);
  virtual BOOL removeLeaf(KXCmnElement* child);
  virtual BOOL removeBranch(KXCmnElement* child);
  virtual BOOL removeAdditionalElement(KXCmnElement* child);
  virtual void removeLeaves(BOOL deep);
  virtual void removeAllLeaves(BOOL deep);
  virtual void removeAllBranches(BOOL deep);
  virtual void removeAllAdditionalElements(BOOL deep);
  // Referenced results.
  virtual KXCmnElement* findLeaf(const wchar_t* name, BOOL withPath);
  virtual KXCmnElement* findBranch(const wchar_t* name, BOOL withPath);
  virtual KXCmnElement* findAdditionalElement(const wchar_t* name);
  virtual wchar_t getTreeDelimiter(const wchar_t** delimiters, const wchar_t** badCharacters);
  virtual BOOL allowDuplicateChildNames() { return FALSE; }
  virtual void onSetParentBranch() {}

  // Referenced parent or null.
  KXCmnElement* getParentBranch();
  BOOL isUniqueChildName(const wchar_t* name, KXCmnElement* child);
  // Splits at the first (or last) character of the delimiter set; without one
  // the head is the whole text and the tail empty.
  void splitPath(const wchar_t* text, KXCmnString& head, KXCmnString& tail, BOOL atFirst);

 protected:
  // Runs the parent-change hook; client elements hand it to the GUI thread.
  virtual void notifyParentBranchSet() { onSetParentBranch(); }

 private:
  BOOL addChild(KXCmnElement* child, DWORD kind, KXCmnList* list);
  BOOL removeChild(KXCmnElement* child, DWORD kind, KXCmnList* list, bool clearUnderLock);
  KXCmnElement* findChild(KXCmnList* list, const wchar_t* name, BOOL withPath, bool leaf);
  // Hashes a renamed child by its new key when its list is a map.
  BOOL rekeyChild(KXCmnElement* child);
  void traceException(const wchar_t* text);

  KXCmnElement* m_parent = nullptr;
};
