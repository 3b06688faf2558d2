// 8-bit text in the current code page. The code page is Windows-1252 (Western
// European): the names of keys, values and files are compared and upper-cased
// by its rules, byte for byte, never as UTF-8.
#pragma once
#include "win32/types.h"

// Code pages that WideCharToMultiByte converts to.
inline constexpr UINT CP_ACP = 0;  // the system code page: Windows-1252

// Characters without an exact counterpart become the default character
// instead of a look-alike.
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

extern "C" {
// Upper-cases the NUL-terminated string in place and returns it. When the
// pointer's upper bits are zero its low byte is taken as one character,
// which is returned upper-cased in the same form, as on Windows.
LPSTR CharUpperA(LPSTR lpsz);

// UTF-16 to the code page (CP_ACP only, else ERROR_INVALID_PARAMETER).
// cchWideChar -1 converts through the terminating NUL, which is counted. A
// character the code page lacks becomes lpDefaultChar ("?" when NULL) and sets
// *lpUsedDefaultChar. cbMultiByte 0 returns the size needed; a smaller
// buffer fails with ERROR_INSUFFICIENT_BUFFER. Returns the bytes written.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
}
