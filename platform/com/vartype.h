// What the OLE Automation functions share about VARTYPEs.
#pragma once

#include "platform/com/types.h"

namespace kxcom {

// The types a VARIANT may hold, as Windows checks them: the base types below
// VT_VOID (but 15), VT_RECORD and VT_CLSID, plain, by reference or as arrays;
// never VT_EMPTY or VT_NULL by reference or as arrays, never VT_VECTOR.
HRESULT validateVartype(VARTYPE vt);

// Bytes one value of the base type takes (an array element, a referenced
// value); 0 for types that have no such size.
ULONG valueSize(VARTYPE baseType);

}  // namespace kxcom
