// Task memory: CoTaskMemAlloc, CoTaskMemRealloc, CoTaskMemFree and the task
// allocator of CoGetMalloc. Blocks come straight from malloc, so that the
// sanitizers see each one and a block may be freed by either road.
#include <malloc.h>

#include <cstdlib>

#include "platform/com/com.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return std::malloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  // On failure the old block stays valid, as Windows leaves it.
  return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *ppv = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One allocator for the process's whole life.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  void* Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
  void* Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
  void Free(void* pv) override { CoTaskMemFree(pv); }
  // The usable size of the block, which is at least the size asked for.
  SIZE_T GetSize(void* pv) override { return pv ? malloc_usable_size(pv) : static_cast<SIZE_T>(-1); }
  // malloc cannot tell its own blocks from others'.
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}
};

TaskAllocator taskAllocator;

}  // namespace

HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc) {
  if (!ppMalloc) return E_INVALIDARG;
  if (dwMemContext != MEMCTX_TASK) {
    *ppMalloc = nullptr;
    return E_INVALIDARG;
  }
  *ppMalloc = &taskAllocator;
  return S_OK;
}
