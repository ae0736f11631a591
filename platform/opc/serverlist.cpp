#include "platform/opc/serverlist.h"

namespace kxopc {

HRESULT createServerList(IUnknown*, REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return REGDB_E_CLASSNOTREG;
}

}  // namespace kxopc
