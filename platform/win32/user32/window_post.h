// What the message queue asks of the dialog windows.
#pragma once
#include "win32/window.h"

namespace win32_internal {
// Delivers the message to the window through its thread's event loop; false
// when there is no such window.
bool post_to_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace win32_internal
