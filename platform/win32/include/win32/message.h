// Message tables and FormatMessageA.
//
// A message table maps 32-bit ids to texts. It is written as a message file
// (see tools/win32_mc.cpp for the format) and compiled at build time by the
// CMake function zel_win32_message_table(target file symbol), which adds the
// table `symbol` to the target and a header "symbol.h" declaring it with the
// file's symbolic ids. As a compiled table does, every line of a message's
// text ends in "\r\n". A program attaches its table to its own image with
// win32_set_image_messages, or to a module of its own with
// win32_register_module (module.h).
//
// FormatMessageA understands, in the message text:
//   %1 ... %99           insert 1 to 99, as a string;
//   %1!fmt!              insert 1 formatted by the printf conversion fmt:
//                        flags, width and precision digits, the lengths h,
//                        l, ll, I32, I64 and the conversions s c d i u x X o
//                        (as on Windows, l is 32 bits; "*" is refused);
//   %0                   the end of the message, without its line end;
//   %n                   "\r\n" (a line break that MAX_WIDTH keeps);
//   %r %t %b             carriage return, tab, space;
//   %% %. %! %space      the character itself.
// Inserts come from Arguments: a pointer to a va_list, each insert one
// argument in order (an insert the text does not use is taken as
// pointer-sized), or with FORMAT_MESSAGE_ARGUMENT_ARRAY an array of DWORD_PTR
// with one element per insert. FORMAT_MESSAGE_IGNORE_INSERTS copies inserts
// (with their !fmt!) through unchanged. Of the width bits, 0 keeps the text's
// line ends and FORMAT_MESSAGE_MAX_WIDTH_MASK turns each into one space; other
// widths are not supported (ERROR_INVALID_PARAMETER).
//
// Messages have one language: dwLanguageId may be 0, a default language
// (LANG_USER_DEFAULT, LANG_SYSTEM_DEFAULT) or English (United States);
// others fail with ERROR_RESOURCE_LANG_NOT_FOUND.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "win32/errors.h"
#include "win32/types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;
inline constexpr DWORD LANG_USER_DEFAULT = 0x0400;
inline constexpr DWORD LANG_SYSTEM_DEFAULT = 0x0800;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// One message of a compiled table; tables list their entries by rising id.
struct Win32MessageEntry {
  DWORD id;
  const char* text;
};

struct Win32MessageTable {
  const Win32MessageEntry* entries;
  std::size_t count;
};

extern "C" {

// Formats message dwMessageId of the module lpSource (FORMAT_MESSAGE_FROM_HMODULE;
// NULL is the process image), of the system's table (FORMAT_MESSAGE_FROM_SYSTEM;
// both flags: the module first), or the text lpSource itself
// (FORMAT_MESSAGE_FROM_STRING). Returns the number of characters stored
// without the NUL, 0 on failure: ERROR_MR_MID_NOT_FOUND for an unknown id,
// ERROR_RESOURCE_TYPE_NOT_FOUND for a module without messages,
// ERROR_INSUFFICIENT_BUFFER when nSize characters do not hold the text. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really an LPSTR* that receives
// a buffer of at least nSize characters, to be released with LocalFree.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success, as on Windows.
HLOCAL LocalFree(HLOCAL hMem);
}
