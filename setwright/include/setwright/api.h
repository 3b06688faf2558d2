// What the utility's shared library exports: everything marked SETWRIGHT_API,
// under its own name; everything else stays inside the library.
#pragma once

// On Windows the DLL exports them and its users import them.
#if defined(_WIN32) && defined(SETWRIGHT_EXPORTS)
#define SETWRIGHT_API __declspec(dllexport)
#elif defined(_WIN32)
#define SETWRIGHT_API __declspec(dllimport)
#else
#define SETWRIGHT_API __attribute__((visibility("default")))
#endif
