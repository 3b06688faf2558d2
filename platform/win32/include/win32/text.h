// 8-bit text in the current code page. The code page is Windows-1252 (Western
// European): the names of keys, values and files are compared and upper-cased
// by its rules, byte for byte, never as UTF-8.
#pragma once
#include "win32/types.h"

extern "C" {
// Upper-cases the NUL-terminated string in place and returns it. When the
// pointer's upper bits are zero its low byte is taken as one character,
// which is returned upper-cased in the same form, as on Windows.
LPSTR CharUpperA(LPSTR lpsz);
}
