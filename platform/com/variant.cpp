// VARIANT life cycle: init, clear, deep copy and copy through references.
#include <cstring>

#include "platform/com/oleauto.h"
#include "platform/com/vartype.h"

using kxcom::validateVartype;

void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  std::memset(pvarg, 0, sizeof(VARIANT));
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  HRESULT hr = validateVartype(pvarg->vt);
  if (FAILED(hr)) return hr;
  VARTYPE vt = pvarg->vt;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      // A locked array stays where it is: clearing the VARIANT anyway would
      // leak it, so the failure is returned with the VARIANT untouched.
      hr = SafeArrayDestroy(pvarg->parray);
      if (FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal) {
      pvarg->punkVal->Release();
    }
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  return S_OK;
}

namespace {

BSTR copyBstr(BSTR text) {
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
}

// The deep copy of a value that holds no reference; `out` is empty before.
HRESULT copyValue(VARIANT& out, const VARIANT& src) {
  std::memcpy(&out, &src, sizeof(VARIANT));
  VARTYPE vt = src.vt;
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    out.parray = nullptr;
    HRESULT hr = SafeArrayCopy(src.parray, &out.parray);
    if (FAILED(hr)) VariantInit(&out);
    return hr;
  }
  if (vt == VT_BSTR && src.bstrVal) {
    out.bstrVal = copyBstr(src.bstrVal);
    if (!out.bstrVal) {
      VariantInit(&out);
      return E_OUTOFMEMORY;
    }
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && src.punkVal) {
    src.punkVal->AddRef();
  }
  return S_OK;
}

// The value a reference points to, as a VARIANT of its own.
HRESULT copyReferenced(VARIANT& out, const VARIANT& src) {
  VARTYPE vt = src.vt & ~VT_BYREF;
  if (!src.byref) return E_INVALIDARG;
  if (vt == VT_VARIANT) {
    const VARIANT* inner = src.pvarVal;
    if (inner->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
    if (inner->vt & VT_BYREF) return copyReferenced(out, *inner);
    HRESULT hr = validateVartype(inner->vt);
    return FAILED(hr) ? hr : copyValue(out, *inner);
  }
  VARIANT value;
  VariantInit(&value);
  if (vt & VT_ARRAY) {
    value.parray = *src.pparray;
  } else if (vt == VT_DECIMAL) {
    std::memcpy(&value.decVal, src.pdecVal, sizeof(DECIMAL));
  } else if (vt == VT_BSTR) {
    value.bstrVal = *src.pbstrVal;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    value.punkVal = *src.ppunkVal;
  } else {
    ULONG size = kxcom::valueSize(vt);
    if (size == 0) return DISP_E_BADVARTYPE;
    std::memcpy(&value.llVal, src.byref, size);
  }
  value.vt = vt;
  return copyValue(out, value);
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  HRESULT hr = validateVartype(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  if (pvargDest == pvargSrc) return S_OK;
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  return copyValue(*pvargDest, *pvargSrc);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  HRESULT hr = validateVartype(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  hr = copyReferenced(result, *pvargSrc);
  if (FAILED(hr)) return hr;
  // In place the source holds only a reference, which needs no freeing.
  if (pvarDest != pvargSrc) {
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
      VariantClear(&result);
      return hr;
    }
  }
  std::memcpy(pvarDest, &result, sizeof(VARIANT));
  return S_OK;
}
