// An entry of a module loaded at run time, as the caller's own function type.
#pragma once
#include "win32/module.h"

// GetProcAddress hands every entry out as one generic function pointer type;
// the detour through void (*)() is the one cast between function types that
// the compilers accept silently on both systems.
template <class Entry>
Entry EntryPoint(HMODULE module, LPCSTR name) {
  return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
