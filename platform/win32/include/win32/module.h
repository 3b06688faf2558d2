// Modules: the process image, the layer's in-process system modules, and
// shared objects loaded from a path.
//
// A system module (a name such as "newdev.dll") is a table of named entry
// points that some part of the program registers with win32_register_module;
// LoadLibraryA finds it by its file name, ignoring case and any folder, with
// ".dll" added to a name without extension, as Windows does. A name that is a
// path ("/usr/lib/x.so", "C:\Windows\system32\x.so") and names no registered
// module is opened with dlopen. Anything else fails with ERROR_MOD_NOT_FOUND.
// A module may carry a message table for FormatMessageA.
#pragma once
#include <span>

#include "win32/errors.h"
#include "win32/message.h"
#include "win32/types.h"

struct Win32ModuleExport {
  const char* name;
  FARPROC proc;
};

extern "C" {
// Counts references: every successful LoadLibraryA needs one FreeLibrary. A
// shared object is closed when its count drops to zero; registered modules
// stay registered.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// Entry names are case-sensitive; ordinals are not supported.
// ERROR_PROC_NOT_FOUND when the module has no such entry.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL names the process image; otherwise a module that is registered or
// loaded, without taking a reference.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
}

// Registers (or, for a name already registered, replaces the entries and
// messages of) an in-process module and returns its handle. The entries are
// copied; `messages` must outlive the module and may be NULL.
HMODULE win32_register_module(const char* name, std::span<const Win32ModuleExport> exports,
                              const Win32MessageTable* messages);

// Attaches a message table to the process image, GetModuleHandleA(NULL).
void win32_set_image_messages(const Win32MessageTable* messages);
