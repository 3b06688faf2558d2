// What the message queue asks of the dialog windows.
#pragma once
#include "win32/window.h"

namespace win32_internal {
// Delivers the message to the window through its thread's event loop; false
// when there is no such window.
bool post_to_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Gives the calling thread its queue, as making a window does on Windows.
void make_own_queue();
// Puts a message for `window` in the queue of `thread`; false when the thread
// has no queue.
bool post_to_thread(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Plain windows (windows.cpp): a child of `parent` (NULL: a top-level window)
// made after `after`, by class (ignoring case) and title, NULL for any; and a
// message posted to one, false when there is no such window.
HWND find_plain_window(HWND parent, HWND after, LPCSTR class_name, LPCSTR title);
bool post_to_plain_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace win32_internal
