// Kernel handles: a HANDLE names an entry of one process-wide table, so that a
// stale or foreign handle is refused (ERROR_INVALID_HANDLE) instead of being
// followed, and an object stays alive while a call that looked it up uses it.
#pragma once

#include <memory>

#include "platform/win/errors.h"
#include "platform/win/types.h"

namespace kxwin {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// Enters the object into the table and returns its new handle (never null,
// never INVALID_HANDLE_VALUE).
HANDLE registerHandle(std::shared_ptr<HandleObject> object);

// The object a handle names, or null (with ERROR_INVALID_HANDLE) when the
// handle is unknown, closed or of another kind.
std::shared_ptr<HandleObject> lookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(lookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Removes the handle from the table; the object dies with its last user.
BOOL closeHandle(HANDLE handle);

}  // namespace kxwin

BOOL CloseHandle(HANDLE hObject);
