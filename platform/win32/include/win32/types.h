// The basic Win32 types and calling-convention words, sized as on Windows
// (LONG and DWORD are 32 bits even though a Linux long is 64), so that
// structures and buffers written against them keep their Windows layout.
#pragma once
#include <cstddef>
#include <cstdint>

#include <guiddef.h>

#define WINAPI
#define NTAPI
#define CALLBACK
#define APIENTRY

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using PUINT = UINT*;
using INT = int;
using BOOL = int;
using BOOLEAN = BYTE;
using CHAR = char;
// UTF-16 code units, as a Windows WCHAR (wchar_t is 32 bits here).
using WCHAR = char16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using LSTATUS = LONG;
using REGSAM = DWORD;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using PBOOL = BOOL*;
using PULONG = ULONG*;
using DWORDLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using USHORT = std::uint16_t;
using UINT_PTR = std::uintptr_t;

// Opaque handle kinds; distinct pointer types as with STRICT on Windows.
struct HKEY__;
struct HINSTANCE__;
struct HWND__;
struct HMENU__;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HWND = HWND__*;
using HMENU = HMENU__*;
using HLOCAL = HANDLE;
// Windows are drawn with Qt here: a window's handle is its native window id.
using HWND = HWND__*;
// Callers cast an entry to its real type; void (*)() is the one function
// pointer type such casts need no warning for.
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// One GUID for both layers: the one <guiddef.h> above.
using LPGUID = GUID*;
using LPCGUID = const GUID*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Right and bottom are exclusive.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2);
static_assert(sizeof(FILETIME) == 8);
