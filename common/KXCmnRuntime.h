// Start and stop of the common runtime, and the heap functions of the
// buffers that grow in place.
#pragma once

#include "platform/win.h"

// The heap's allocate, free and reallocate (malloc family); memRealloc of
// null allocates, memFree of null does nothing.
void* memAlloc(SIZE_T size);
void memFree(void* block);
void* memRealloc(void* block, SIZE_T size);

// Makes, in this order, what the runtime shares process-wide: the sockets
// (nothing to start here), the event pool, the trace and the object-lock pool;
// each only when it does not exist yet. Throws KXCmnException 1 "Out of
// memory" when one cannot be made.
void initCommonRuntime();
// Ends them in the reverse order: the object-lock pool (with its consistency
// check), the trace (with the dump of living objects), the event pool, the
// sockets.
void exitCommonRuntime();
