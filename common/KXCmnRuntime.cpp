#include "common/KXCmnRuntime.h"

#include <cstdlib>
#include <new>

#include "common/KXCmnEvent.h"
#include "common/KXCmnException.h"
#include "common/KXCmnObjectLock.h"
#include "common/KXCmnTrace.h"

void* memAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

void memFree(void* block) { std::free(block); }

void* memRealloc(void* block, SIZE_T size) { return std::realloc(block, size ? size : 1); }

namespace {

// Sockets need no process-wide start on this system; the step keeps its place
// in the order.
void startSockets() {}
void stopSockets() {}

// A singleton that could not be made ends the start as out of memory.
template <class Create>
void makeSingleton(Create create) {
  BOOL made = FALSE;
  try {
    made = create();
  } catch (const std::bad_alloc&) {
    made = FALSE;
  }
  if (!made) kxcmnThrowOutOfMemory();
}

}  // namespace

void initCommonRuntime() {
  startSockets();
  if (!KXCmnEventPool::exists()) makeSingleton([] { return KXCmnEventPool::create(); });
  if (!getTrace()) makeSingleton([] { return KXCmnTrace::create(); });
  if (!KXCmnObjectLock::exists()) makeSingleton([] { return KXCmnObjectLock::create(); });
}

void exitCommonRuntime() {
  KXCmnObjectLock::destroy();
  KXCmnTrace::destroy();
  KXCmnEventPool::destroy();
  stopSockets();
}
