// The installer's two background timers: one ends the system's device
// installation wizards ("rundll32.exe newdev.dll" processes) that a driver
// installation may start, the other nudges the taskbar's notification area
// so that it drops the icons of ended processes. Both are thread timers
// without a window, ticking every 100 ms on the thread that started them
// while that thread retrieves and dispatches messages.
#pragma once
#include "setwright/api.h"
#include "win32/window.h"

extern "C" {

// Non-zero starts the tray-refresh timer (once; a running timer is left
// alone), 0 stops it and waits 200 ms. Always FALSE.
SETWRIGHT_API BOOL EliminateInstalldevIconinSystemTrayTimer(int start);

// Non-zero starts the wizard-killer timer, 0 stops it and waits 200 ms.
// Always TRUE.
SETWRIGHT_API BOOL KillSetwrightAPTimer(int start);

// The wizard-killer timer's callback: ends, once, every process of the
// machine whose command line holds "rundll32.exe newdev.dll". The arguments
// are the timer's and are not used.
SETWRIGHT_API void KillerInstallProcTimer(HWND window, UINT message, UINT_PTR timer, DWORD time);
}
