/*
 * Decides which type codes a VARIANT may carry and how many bytes one value takes; VariantClear
 * and VariantCopy validate first, and copyReferenced copies plain referenced values by the size
 * given here.
 */
#include "platform/com/vartype.h"

namespace kxcom {

HRESULT validateVartype(VARTYPE vt) {
  VARTYPE extra = vt & ~VT_TYPEMASK;
  VARTYPE base = vt & VT_TYPEMASK;
  if (extra & (VT_VECTOR | VT_RESERVED)) return DISP_E_BADVARTYPE;
  if (extra & ~(VT_ARRAY | VT_BYREF)) return DISP_E_BADVARTYPE;
  if (base >= VT_VOID && base != VT_RECORD && base != VT_CLSID) return DISP_E_BADVARTYPE;
  if (base == 15) return DISP_E_BADVARTYPE;
  // VT_EMPTY and VT_NULL are the two lowest codes, so one comparison covers both.
  if ((extra & (VT_BYREF | VT_ARRAY)) && base <= VT_NULL) return DISP_E_BADVARTYPE;
  return S_OK;
}

ULONG valueSize(VARTYPE baseType) {
  switch (baseType) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      // copyReferenced turns this 0 into DISP_E_BADVARTYPE instead of copying nothing.
      return 0;
  }
}

}  // namespace kxcom
