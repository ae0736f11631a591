// SAFEARRAYs as Windows lays them out: a descriptor whose bounds are stored in
// reverse order of the creation call (rgsabound[0] of the descriptor is the
// last dimension), with the first dimension varying fastest in the data, so
// that rgIndices[0] and SafeArrayGetLBound(psa, 1) both mean the first bound
// given to SafeArrayCreate and SafeArrayRedim changes the last one.
// Descriptor and data are separate malloc blocks. As on Windows, the 16 bytes
// before the descriptor hold the interface id (FADF_HAVEIID), and the DWORD
// right before it the element VARTYPE (FADF_HAVEVARTYPE).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/oleauto.h"
#include "platform/com/vartype.h"

namespace {

constexpr std::size_t kPrefix = 16;
// An IID must fill the prefix exactly, and stepping over the prefix must leave the descriptor
// aligned.
static_assert(sizeof(IID) == kPrefix && kPrefix % alignof(SAFEARRAY) == 0);
constexpr ULONG kMaxLocks = 0xFFFF;
// Arrays whose memory belongs to someone else: their elements are released,
// their blocks never freed.
constexpr USHORT kForeignMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;

// Valid only for a descriptor that has the hidden prefix, as those from allocateDescriptor do.
char* prefixOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }

void setHiddenIid(SAFEARRAY* psa, const IID& iid) { std::memcpy(prefixOf(psa), &iid, sizeof iid); }

// The type takes bytes 12 to 15 of the prefix, which are also the tail of an IID. An array can
// therefore hold one or the other, and its feature flags tell which.
void setHiddenVartype(SAFEARRAY* psa, VARTYPE vt) {
  DWORD value = vt;
  std::memcpy(prefixOf(psa) + kPrefix - sizeof value, &value, sizeof value);
}

VARTYPE hiddenVartype(SAFEARRAY* psa) {
  DWORD value = 0;
  std::memcpy(&value, prefixOf(psa) + kPrefix - sizeof value, sizeof value);
  return static_cast<VARTYPE>(value);
}

// Measured from the start of rgsabound because SAFEARRAY already declares one bound; adding to
// sizeof would count that bound twice.
std::size_t descriptorBytes(UINT cDims) {
  return offsetof(SAFEARRAY, rgsabound) + std::size_t{cDims} * sizeof(SAFEARRAYBOUND);
}

// The returned pointer lies 16 bytes inside the block, so it must go back through freeDescriptor,
// not straight to free. Zero-filling leaves the lock count at 0 and the data pointer null.
SAFEARRAY* allocateDescriptor(UINT cDims) {
  auto* block = static_cast<char*>(std::calloc(1, kPrefix + descriptorBytes(cDims)));
  if (!block) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<USHORT>(cDims);
  return psa;
}

void freeDescriptor(SAFEARRAY* psa) { std::free(prefixOf(psa)); }

// Number of elements, false when it does not fit a byte size.
bool countCells(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG elementSize, std::size_t& cells) {
  cells = 1;
  for (UINT i = 0; i < cDims; ++i) {
    // Dividing first finds the overflow before it happens: for 70000 by 70000 the limit is 61356,
    // so the second dimension is refused. An empty dimension skips the division, which would
    // otherwise be by zero.
    if (bounds[i].cElements != 0 && cells > std::numeric_limits<DWORD>::max() / bounds[i].cElements) return false;
    cells *= bounds[i].cElements;
  }
  // The total byte size must also fit a DWORD, even where size_t is wider.
  return elementSize == 0 || cells <= std::numeric_limits<DWORD>::max() / elementSize;
}

std::size_t cellsOf(SAFEARRAY* psa) {
  std::size_t cells = 1;
  for (UINT i = 0; i < psa->cDims; ++i) cells *= psa->rgsabound[i].cElements;
  return cells;
}

// Data blocks are never of size 0, so that a zero-element array still has data
// that can be accessed.
void* allocateData(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

// Releases the cells from `from` up to but not including `to`, counted in storage order. Pointers
// are nulled afterwards, so the slots can be filled or released again; plain values need nothing.
void releaseElements(SAFEARRAY* psa, std::size_t from, std::size_t to) {
  auto* data = static_cast<char*>(psa->pvData);
  if (!data) return;
  for (std::size_t i = from; i < to; ++i) {
    void* cell = data + i * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
      auto* text = static_cast<BSTR*>(cell);
      SysFreeString(*text);
      *text = nullptr;
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(cell));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      auto* unknown = static_cast<IUnknown**>(cell);
      if (*unknown) (*unknown)->Release();
      *unknown = nullptr;
    }
  }
}

// Copies one element into cleared (zeroed) storage.
HRESULT copyElement(SAFEARRAY* psa, void* target, const void* source) {
  if (psa->fFeatures & FADF_BSTR) {
    BSTR text = *static_cast<const BSTR*>(source);
    BSTR copy = nullptr;
    if (text) {
      // Copying by byte length keeps embedded nulls and an odd final byte.
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
      if (!copy) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(target) = copy;
    return S_OK;
  }
  if (psa->fFeatures & FADF_VARIANT) {
    auto* variant = static_cast<VARIANT*>(target);
    // VariantCopy clears its target first, so the target must be a valid variant by then. Whatever
    // the storage held before is forgotten, not released.
    VariantInit(variant);
    return VariantCopy(variant, static_cast<const VARIANT*>(source));
  }
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* unknown = *static_cast<IUnknown* const*>(source);
    // The object itself is shared; the copy holds a reference of its own, which releaseElements
    // later gives back for array cells.
    if (unknown) unknown->AddRef();
    *static_cast<IUnknown**>(target) = unknown;
    return S_OK;
  }
  std::memcpy(target, source, psa->cbElements);
  return S_OK;
}

bool isSupportedElementType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_BOOL:
    case VT_ERROR: case VT_VARIANT: case VT_UNKNOWN: case VT_DISPATCH: case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  // The dimension count is kept in a USHORT, hence the upper limit.
  if (!rgsabound || cDims == 0 || cDims > 0xFFFF || !isSupportedElementType(vt)) return nullptr;
  ULONG size = kxcom::valueSize(vt);
  std::size_t cells = 0;
  if (!countCells(rgsabound, cDims, size, cells)) return nullptr;
  SAFEARRAY* psa = allocateDescriptor(cDims);
  if (!psa) return nullptr;
  // Interface arrays record an IID in place of a VARTYPE, since the two share the prefix.
  // SafeArrayGetVartype works their type out from the flags.
  if (vt == VT_UNKNOWN) {
    psa->fFeatures = FADF_HAVEIID | FADF_UNKNOWN;
    setHiddenIid(psa, IID_IUnknown);
  } else if (vt == VT_DISPATCH) {
    psa->fFeatures = FADF_HAVEIID | FADF_DISPATCH;
    setHiddenIid(psa, IID_IDispatch);
  } else {
    psa->fFeatures = FADF_HAVEVARTYPE;
    // Ownership is decided by these flags alone: without them, copyElement and releaseElements
    // would treat the cells as plain bytes.
    if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
    if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
    setHiddenVartype(psa, vt);
  }
  psa->cbElements = size;
  // Bounds given as {3, 4} are stored as {4, 3}.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = rgsabound[cDims - 1 - i];
  // Zeroed cells are already valid elements: a null BSTR, a null interface pointer or a VT_EMPTY
  // variant.
  psa->pvData = allocateData(cells * size);
  if (!psa->pvData) {
    freeDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// A null array counts as already destroyed.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // Tested before any element is released, so a refused call leaves the array whole.
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  releaseElements(psa, 0, cellsOf(psa));
  // The elements are gone and their slots cleared, but the descriptor and data stay with their
  // owner.
  if (psa->fFeatures & kForeignMemory) return S_OK;
  std::free(psa->pvData);
  freeDescriptor(psa);
  return S_OK;
}

// A null source succeeds and gives a null copy.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (psa->cDims == 0) return E_INVALIDARG;
  SAFEARRAY* copy = allocateDescriptor(psa->cDims);
  if (!copy) return E_OUTOFMEMORY;
  // Without one of these flags the source may have no prefix in front of it to read.
  if (psa->fFeatures & (FADF_HAVEIID | FADF_HAVEVARTYPE)) std::memcpy(prefixOf(copy), prefixOf(psa), kPrefix);
  // The copy lives in heap blocks of its own. Keeping a foreign-memory flag would make
  // SafeArrayDestroy leave both blocks unfreed.
  copy->fFeatures = psa->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED);
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  std::size_t cells = cellsOf(psa);
  copy->pvData = allocateData(cells * psa->cbElements);
  if (!copy->pvData) {
    freeDescriptor(copy);
    return E_OUTOFMEMORY;
  }
  auto* from = static_cast<const char*>(psa->pvData);
  auto* to = static_cast<char*>(copy->pvData);
  for (std::size_t i = 0; i < cells; ++i) {
    HRESULT hr = copyElement(copy, to + i * copy->cbElements, from + i * copy->cbElements);
    if (FAILED(hr)) {
      // Cells not yet reached are still zero, so destroying a half-filled copy releases just what
      // was copied. The copy starts with no locks, whatever the source has, so the destroy is not
      // refused.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

// Dimensions count from 1 in creation order, against the stored order: of two dimensions, number 1
// is rgsabound[1].
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

// An empty dimension gives one less than its lower bound: lower bound 0 with no elements yields
// -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1);
  return S_OK;
}

// Takes no lock. The pointer leads into the array's own data and goes stale once the array is
// resized or destroyed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  if (psa->cDims == 0) return E_INVALIDARG;
  std::size_t cell = 0;
  std::size_t stride = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - 1 - i];
    // Taken in 64 bits because the difference of two LONGs can overflow 32.
    LONGLONG offset = static_cast<LONGLONG>(rgIndices[i]) - bound.lLbound;
    if (offset < 0 || offset >= static_cast<LONGLONG>(bound.cElements)) return DISP_E_BADINDEX;
    // The first index moves one cell at a time, the next by the size of the first dimension. With
    // zero-based bounds 3 and 4, indices {2, 1} give 2 + 1 * 3, cell 5.
    cell += static_cast<std::size_t>(offset) * stride;
    stride *= bound.cElements;
  }
  *ppvData = static_cast<char*>(psa->pvData) + cell * psa->cbElements;
  return S_OK;
}

// Locks are counted, so they nest: the array can be resized or destroyed only after as many
// unlocks.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// When the lock is refused, the caller gets a null pointer and owes no unlock.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  void* cell = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  // Copying may call into an element's own AddRef. The lock keeps SafeArrayDestroy and
  // SafeArrayRedim from taking the cell away meanwhile.
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  hr = copyElement(psa, pv, cell);
  SafeArrayUnlock(psa);
  return hr;
}

// BSTR and interface elements are passed as the pointer itself, every other
// element type through a pointer to the value, as on Windows.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  bool pointerElements = psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH);
  // A null is a legal value for a BSTR or interface cell and empties it; for other types there
  // would be nothing to read.
  if (!pv && !pointerElements) return E_INVALIDARG;
  void* cell = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  if (psa->fFeatures & FADF_VARIANT) {
    // VariantCopy releases the old value of the cell itself.
    hr = VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
  } else if (pointerElements) {
    void* fresh = nullptr;
    // The new value is secured before the old one is released. A failed allocation leaves the cell
    // unchanged, and putting back the object already there cannot drop its last reference. The
    // address of pv is passed because copyElement expects a pointer to the cell value.
    hr = copyElement(psa, &fresh, &pv);
    if (SUCCEEDED(hr)) {
      // Turns the address back into a storage index: a cell 40 bytes in, with 8-byte elements, is
      // number 5.
      std::size_t index = (static_cast<char*>(cell) - static_cast<char*>(psa->pvData)) / psa->cbElements;
      releaseElements(psa, index, index + 1);
      std::memcpy(cell, &fresh, sizeof(void*));
    }
  } else {
    std::memcpy(cell, pv, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// The answer comes from the feature flags; an array that carries none of the three has no known
// type and gives E_INVALIDARG.
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  if (psa->fFeatures & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else if (psa->fFeatures & FADF_HAVEIID) {
    *pvt = (psa->fFeatures & FADF_DISPATCH) ? VT_DISPATCH : VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *pvt = hiddenVartype(psa);
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Only rgsabound[0], the slowest-varying dimension, can change, so surviving cells keep their
// offsets and nothing has to be rearranged. Going from 3 by 4 to 3 by 6 keeps a slice of 3 and
// grows 12 cells to 18.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew || (psa->fFeatures & (FADF_FIXEDSIZE | kForeignMemory)) || psa->cDims == 0)
    return E_INVALIDARG;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  std::size_t slice = 1;
  for (UINT i = 1; i < psa->cDims; ++i) slice *= psa->rgsabound[i].cElements;
  std::size_t oldCells = slice * psa->rgsabound[0].cElements;
  SAFEARRAYBOUND newBounds[1] = {*psaboundNew};
  std::size_t sliceCount = 0;
  if (!countCells(newBounds, 1, 1, sliceCount)) return E_INVALIDARG;
  // Checks the product of slice, count and element size by division, so that the test itself
  // cannot overflow.
  if (sliceCount != 0 && slice > std::numeric_limits<DWORD>::max() / psa->cbElements / sliceCount)
    return E_OUTOFMEMORY;
  std::size_t newCells = slice * sliceCount;
  // Must come before the realloc, while the dropped cells can still be read.
  if (newCells < oldCells) releaseElements(psa, newCells, oldCells);
  if (newCells != oldCells) {
    std::size_t bytes = newCells * psa->cbElements;
    void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
    if (!data) {
      // A failed growth returns with the array unchanged. A failed shrink goes on, since the old,
      // larger block is still valid and simply stays in use.
      if (newCells > oldCells) return E_OUTOFMEMORY;
    } else {
      psa->pvData = data;
    }
    // realloc leaves the added cells undefined, and later calls would take their contents for
    // pointers to release.
    if (newCells > oldCells)
      std::memset(static_cast<char*>(psa->pvData) + oldCells * psa->cbElements, 0,
                  (newCells - oldCells) * psa->cbElements);
  }
  // Replaces the lower bound as well; when the cell count stays the same, this is the only change
  // made.
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}
