// What the utility's shared library exports: everything marked SETWRIGHT_API,
// under its own name; everything else stays inside the library.
#pragma once

#define SETWRIGHT_API __attribute__((visibility("default")))
