// Dialog boxes, their controls and message boxes, drawn with Qt Widgets.
//
// A dialog is described by its template in memory, in the system's binary
// layout: a DLGTEMPLATE, then its menu (0: none), its class (0: the dialog
// class), its title as UTF-16 with a NUL and, with DS_SETFONT, the point size
// and the font's name; then each control on a 4-byte boundary from the
// template's start: a DLGITEMTEMPLATE, its class (0xFFFF and one of the
// atoms below, or a name), its text (UTF-16 with a NUL, or 0xFFFF and an
// ordinal) and its creation data (a length word that counts itself; 0: none).
// Sizes and places are in dialog units, which become pixels by the font's
// average character width and height as on Windows. The extended template
// (DLGTEMPLATEEX) is not read: DialogBoxIndirectParamA refuses it with
// ERROR_INVALID_PARAMETER.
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
#include "win32/window.h"

using INT_PTR = LONG_PTR;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Both records are packed to 2 bytes, as the system lays them out.
#pragma pack(push, 2)
struct DLGTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;  // the number of controls
  short x, y, cx, cy;
};
struct DLGITEMTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  short x, y, cx, cy;
  WORD id;  // 0xFFFF for a label nobody addresses
};
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18);
using LPCDLGTEMPLATEA = const DLGTEMPLATE*;

inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD DS_SETFONT = 0x40;
inline constexpr DWORD DS_MODALFRAME = 0x80;

inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x3;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD SS_LEFT = 0x0;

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
INT_PTR DialogBoxIndirectParamA(HINSTANCE hInstance, LPCDLGTEMPLATEA hDialogTemplate, HWND hWndParent,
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
