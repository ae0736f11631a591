/*
 * Backs the global and local heap calls with malloc'd memory and one process-wide table of live
 * blocks, keyed by handle value. Allocation enters a block in the table, and the lock, unlock,
 * size and free calls look the handle up there under the table's mutex before touching anything.
 * Both families share the table, so LocalFree accepts a GlobalAlloc handle and the reverse.
 */
#include "platform/win/global.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kxwin {
namespace {

struct Block {
  void* data = nullptr;  // null for a moveable block of size 0
  SIZE_T size = 0;
  bool moveable = false;
  // Stays 0 for fixed blocks, which GlobalLock and GlobalUnlock do not count.
  UINT locks = 0;
};

struct BlockTable {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, Block> blocks;
  // malloc returns 16-byte aligned addresses here; moveable handles are 8
  // modulo 16, so they can never be mistaken for a fixed block's address.
  ULONG_PTR nextMoveable = 0x1000;
};

BlockTable& table() {
  static BlockTable* instance = new BlockTable;  // outlives every static user
  return *instance;
}

// Larger requests fail cleanly here instead of aborting under the sanitizers'
// allocator, whose limit is of this order.
constexpr SIZE_T kMaxBlockSize = SIZE_T{1} << 40;

constexpr UINT kAllocFlags = GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_ZEROINIT | GMEM_DISCARDABLE |
                             GMEM_NOT_BANKED | GMEM_SHARE | GMEM_NOTIFY;

HANDLE allocateBlock(UINT flags, SIZE_T bytes, bool moveable) {
  if (bytes >= kMaxBlockSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* data = nullptr;
  if (!moveable || bytes > 0) {
    // A fixed block of size 0 still gets one byte, because its address has to serve as a distinct,
    // non-null handle.
    data = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (!data) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  auto& t = table();
  std::lock_guard lock(t.mutex);
  ULONG_PTR key;
  if (moveable) {
    // The low four bits are always 8: counter 0x1000 gives 0x10008, then 0x1001 gives 0x10018.
    key = (t.nextMoveable++ << 4) | 8;
  } else {
    key = reinterpret_cast<ULONG_PTR>(data);
  }
  t.blocks[key] = Block{data, bytes, moveable, 0};
  return reinterpret_cast<HANDLE>(key);
}

HANDLE freeBlock(HANDLE handle) {
  if (!handle) return nullptr;
  void* data = nullptr;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.blocks.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return handle;
    }
    data = it->second.data;
    // The entry must go before the memory does. Once freed, the address may be handed to another
    // thread as a new fixed block, and a late erase would remove that block's entry.
    t.blocks.erase(it);
  }
  std::free(data);
  return nullptr;
}

}  // namespace
}  // namespace kxwin

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  if (uFlags & ~kxwin::kAllocFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kxwin::allocateBlock(uFlags, dwBytes, (uFlags & GMEM_MOVEABLE) != 0);
}

HGLOBAL GlobalFree(HGLOBAL hMem) { return kxwin::freeBlock(hMem); }

LPVOID GlobalLock(HGLOBAL hMem) {
  auto& t = kxwin::table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto& block = it->second;
  if (!block.moveable) return block.data;
  if (!block.data) {
    SetLastError(ERROR_DISCARDED);
    return nullptr;
  }
  // The count stops at 255, so a 256th lock still returns the address but adds nothing to undo.
  if (block.locks < GMEM_LOCKCOUNT) ++block.locks;
  return block.data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  auto& t = kxwin::table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& block = it->second;
  if (!block.moveable) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  if (block.locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  --block.locks;
  if (block.locks > 0) return TRUE;
  // FALSE also reports failure, so the error is cleared to tell the two apart. After two locks,
  // the first unlock returns TRUE and the second ends here.
  SetLastError(NO_ERROR);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
  auto& t = kxwin::table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.size;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  constexpr UINT allowed = LMEM_MOVEABLE | LMEM_NOCOMPACT | LMEM_NODISCARD | LMEM_ZEROINIT | LMEM_DISCARDABLE;
  if (uFlags & ~allowed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Flags are translated, not passed through GlobalAlloc: LMEM_DISCARDABLE (0x0F00) has bits that
  // kAllocFlags would refuse.
  return kxwin::allocateBlock((uFlags & LMEM_ZEROINIT) ? GMEM_ZEROINIT : 0, uBytes, (uFlags & LMEM_MOVEABLE) != 0);
}

HLOCAL LocalFree(HLOCAL hMem) { return kxwin::freeBlock(hMem); }
