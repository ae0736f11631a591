// The server enumerator class (CLSID_OpcServerList), built into the COM runtime.
#pragma once

#include "platform/opc/common.h"

namespace kxopc {

HRESULT createServerList(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace kxopc
