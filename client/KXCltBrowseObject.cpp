#include "client/KXCltBrowseObject.h"

namespace {

// The type words of the node kinds that can have children: the DA
// name-space browser, node and tag; the AE event browser, area browser,
// condition class, source, area and category.
constexpr DWORD kExpandableTypes[] = {0x88008002, 0x80004804, 0x80009802, 0x88000001, 0x8000A008,
                                      0x80004010, 0x80001020, 0x80004080, 0x80004008};

}  // namespace

KXCltBrowseObject::KXCltBrowseObject(DWORD objectType) : KXCmnElement(objectType) {}

KXCltBrowseObject::~KXCltBrowseObject() = default;

void KXCltBrowseObject::getPath(KXCmnString& path) { path = L""; }

KXCmnString& KXCltBrowseObject::getDisplayName(KXCmnString& name) {
  name = getName();
  return name;
}

BOOL KXCltBrowseObject::isExpandable() {
  const DWORD type = getObjectType();
  for (DWORD expandable : kExpandableTypes)
    if (type == expandable) return TRUE;
  return FALSE;
}

KXCmnList* KXCltBrowseObject::getPathList() { return nullptr; }

void KXCltBrowseObject::setItemID(const wchar_t* /*itemID*/) {}

KXCmnString& KXCltBrowseObject::getItemID(KXCmnString& itemID, BOOL /*lookUp*/) {
  itemID = L"";
  return itemID;
}

KXCmnString& KXCltBrowseObject::getBrowsePath(KXCmnString& browsePath) {
  browsePath = L"";
  return browsePath;
}
