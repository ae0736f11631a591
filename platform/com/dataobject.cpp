/*
 * Releases a storage medium by its type tag, and turns lists of formats or advise connections into
 * COM enumerators over their own copies.
 */
#include "platform/com/dataobject.h"

#include "platform/com/com.h"

void ReleaseStgMedium(LPSTGMEDIUM pmedium) {
  if (!pmedium) return;
  // With pUnkForRelease set, the global block is left to that object, whose Release comes below.
  const bool owned = pmedium->pUnkForRelease == nullptr;
  switch (pmedium->tymed) {
    case TYMED_HGLOBAL:
      if (owned && pmedium->hGlobal) GlobalFree(pmedium->hGlobal);
      break;
    case TYMED_FILE:
      CoTaskMemFree(pmedium->lpszFileName);
      break;
    case TYMED_ISTREAM:
    case TYMED_ISTORAGE:
      // Both are IUnknown first; the pointer is the one the union holds.
      if (pmedium->pstm) reinterpret_cast<IUnknown*>(pmedium->pstm)->Release();
      break;
    default:
      break;
  }
  if (pmedium->pUnkForRelease) pmedium->pUnkForRelease->Release();
  pmedium->tymed = TYMED_NULL;
  // The union's pointers share storage, so this clears pstm and lpszFileName too.
  pmedium->hGlobal = nullptr;
  pmedium->pUnkForRelease = nullptr;
}

namespace kxcom {

HRESULT createEnumFORMATETC(std::vector<FORMATETC> formats, IEnumFORMATETC** out) {
  // Only this by-value list loses its ptd pointers; the devices they point to are not freed.
  for (auto& format : formats) format.ptd = nullptr;
  return EnumFORMATETC::create(std::move(formats), out);
}

HRESULT createEnumSTATDATA(const std::vector<STATDATA>& connections, IEnumSTATDATA** out) {
  EnumSTATDATA::Items items;
  items.reserve(connections.size());
  for (const auto& c : connections) {
    FORMATETC format = c.formatetc;
    format.ptd = nullptr;
    // EnumInterfaceRef adds its own reference, so the enumerator's sinks don't depend on the
    // caller's.
    items.push_back({format, c.advf, EnumInterfaceRef<IAdviseSink>(c.pAdvSink), c.dwConnection});
  }
  return EnumSTATDATA::create(std::move(items), out);
}

}  // namespace kxcom
