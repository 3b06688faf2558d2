// Windows, window messages, each thread's message queue and thread timers.
//
// Every thread has a message queue of its own, made on first use. Messages
// are posted to it (PostMessageA with no window, PostThreadMessageA from any
// thread) and retrieved in order; timer messages (WM_TIMER) are not queued
// but made when a timer is due and nothing posted is waiting, one per timer
// however many periods passed, as Windows makes them. A timer's callback
// therefore runs only while its thread retrieves and dispatches messages.
//
// The windows are the layer's dialog boxes and their controls
// (<win32/dialog.h>), and plain windows (CreateWindowExA): windows of any
// class, with no procedure and never drawn, which stand for other programs'
// windows (the taskbar's notification area, for example), so a search for one
// finds only what a caller made. FindWindowA finds a dialog box by class
// "#32770" and title, else a top-level plain window; FindWindowExA a plain
// window's child. A message posted to a plain window waits in the queue of the
// thread that made it, with the window in MSG.hwnd.
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_USER = 0x0400;

// PeekMessageA: whether the message leaves the queue.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return static_cast<LPARAM>((static_cast<DWORD>(high) << 16) | low); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>((static_cast<DWORD>(high) << 16) | low); }

extern "C" {

// With no window: a new timer of the calling thread, whose id (never 0,
// never reused) is returned; nIDEvent is then ignored, as on Windows. Each
// WM_TIMER of it carries the id in wParam and lpTimerFunc in lParam.
// Timers of windows are not supported (ERROR_INVALID_WINDOW_HANDLE).
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// Ends a timer of the calling thread and drops its due tick; FALSE with
// ERROR_INVALID_PARAMETER when it has none of that id.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Waits for the next message (the wait is the caller's: it lasts until a
// message is posted or a timer is due). Returns 0 for WM_QUIT, else
// non-zero. Filters: hWnd NULL (any) and the message range (0, 0: all).
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// The next message if there is one, without waiting.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// A WM_TIMER whose lParam is the callback of one of the thread's timers runs
// it with (hwnd, WM_TIMER, id, GetTickCount()); a message to a dialog box
// goes to its procedure. Returns what they return (0 for a timer).
LRESULT DispatchMessageA(const MSG* lpmsg);

// hWnd NULL posts to the calling thread's queue; a window gets it in its own
// thread's queue. ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread has no queue (it has made no window, posted or
// retrieved nothing yet) or has ended.
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// A top-level window by class and title (NULL: any); NULL when none.
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
// A child of hWndParent after hWndChildAfter (NULL: from the first) by class
// and title; NULL when none.
HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);

// A plain window of the class (any name; ignoring case in searches) and title,
// the child of hWndParent (a plain window, or NULL for a top-level one), owned
// by the calling thread; position, size, styles and the rest are ignored.
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Destroys a plain window with its children.
BOOL DestroyWindow(HWND hWnd);
}
