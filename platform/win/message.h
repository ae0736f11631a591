// Window messages as far as the toolkit posts them: registered message ids and
// PostMessageW to a window. There is no window system below the GUI layer, so
// a window here is an opaque handle that the GUI layer registers together with
// the function that delivers a posted message to its own event loop.
#pragma once

#include <functional>

#include "platform/win/errors.h"
#include "platform/win/types.h"

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

namespace kxwin {

// Delivers a posted message to the window's thread. It must not block on that
// thread: PostMessageW calls it on the posting thread and returns after it.
using WindowPostFunction = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;

// A new window handle whose posted messages go to the function; null (with
// ERROR_INVALID_PARAMETER) for an empty function. Handles are never reused.
HWND registerWindow(WindowPostFunction post);
// Forgets the window; posts from then on fail. Returns after every post to it
// that is still running on other threads has returned, so the caller may free
// what the function uses. FALSE (ERROR_INVALID_WINDOW_HANDLE) for an unknown
// window.
BOOL unregisterWindow(HWND window);

}  // namespace kxwin

// A process-wide id from 0xC000 to 0xFFFF for the name, the same for every
// call with that name in any case. 0 with ERROR_INVALID_PARAMETER for a null or
// empty name or one longer than 255 characters (the limit of an atom name),
// and 0 with ERROR_NOT_ENOUGH_MEMORY when all 0x4000 ids are taken.
UINT RegisterWindowMessageW(LPCWSTR lpString);

// Hands the message to the window's post function and returns; FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the window is unknown (null included: there
// are no thread message queues here to take it).
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
