// The base of every node of a browsed address space or event space: the DA
// name-space browser, nodes, tags and properties, and the AE area and event
// browsers with their areas, sources, conditions, categories, attributes and
// condition classes. Nodes are made on demand by their root's transport and
// live while the caller holds them; they are not children of the session's
// elements and are never saved.
#pragma once

#include "common/KXCmnElement.h"
#include "common/KXCmnList.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCltBrowseObject : public KXCmnElement {
 public:
  // The type word names the node kind, which decides isExpandable.
  explicit KXCltBrowseObject(DWORD objectType);
  ~KXCltBrowseObject() override;

  // Nodes without item IDs have an empty path.
  void getPath(KXCmnString& path) override;

  // Adds the node's children of the wanted kinds to the list, each
  // referenced by it.
  virtual BOOL expand(DWORD browseType, KXCmnList& children) = 0;
  // The name by default; roots answer with their server's name.
  virtual KXCmnString& getDisplayName(KXCmnString& name);
  // TRUE for the kinds that can have children (a DA tag lists its
  // properties); a DA property and the AE leaf kinds cannot.
  virtual BOOL isExpandable();
  // The node's root, referenced; null when it has none.
  virtual KXCltBrowseObject* getBrowser() = 0;
  // The names from the root down to the parent; null for kinds without one.
  virtual KXCmnList* getPathList();
  virtual void setItemID(const wchar_t* itemID);
  // lookUp lets a kind with item IDs ask its transport for a missing one.
  virtual KXCmnString& getItemID(KXCmnString& itemID, BOOL lookUp);
  virtual KXCmnString& getBrowsePath(KXCmnString& browsePath);
};
