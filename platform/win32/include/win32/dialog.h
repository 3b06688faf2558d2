// Dialog boxes, their controls and message boxes, drawn with Qt Widgets.
//
// A dialog is described by its template (the form a dialog resource takes
// here): title, font, size and controls, all in dialog units, which become
// pixels by the font's average character width and height as on Windows.
// The dialog's procedure gets WM_INITDIALOG before it shows and WM_COMMAND
// (BN_CLICKED) for every button press; the close box and Escape send IDCANCEL.
// Drop-down lists (class "COMBOBOX") answer the CB_* messages below, items
// carrying a number each (CB_SETITEMDATA).
//
// The calls run on the thread of the application's Qt event loop; without a
// Qt application, they make one for the time of the dialog when a display can
// be reached (QT_QPA_PLATFORM names a platform, or DISPLAY names a local X
// server that accepts a connection). Without a display they fail as in a
// session without a desktop: DialogBoxIndirectParamA returns -1 and
// MessageBoxA 0, both with ERROR_ACCESS_DENIED.
#pragma once
#include <span>

#include "win32/window.h"

using INT_PTR = LONG_PTR;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct Win32DialogItem {
  int id;                   // -1 for a label nobody addresses
  const char* windowClass;  // "BUTTON", "COMBOBOX" or "STATIC"
  const char* text;
  DWORD style;
  short x, y, cx, cy;       // dialog units
};

struct Win32DialogTemplate {
  int resourceId;
  const char* title;
  const char* font;
  WORD pointSize;
  short cx, cy;  // dialog units
  std::span<const Win32DialogItem> items;
};

inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x3;
inline constexpr DWORD WS_VSCROLL = 0x00200000;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr WORD BN_CLICKED = 0;
inline constexpr UINT MB_OK = 0x0;

inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr LRESULT CB_ERR = -1;

extern "C" {
// Shows the dialog modally and returns the result given to EndDialog; -1
// when it cannot be shown.
INT_PTR DialogBoxIndirectParamA(HINSTANCE hInstance, const Win32DialogTemplate* hDialogTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
BOOL EndDialog(HWND hDlg, INT_PTR nResult);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns whether the window was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
// A modal box with the text, the caption and an OK button; IDOK once closed.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
}
