// The C runtime's low-level calls on the standard streams, under their
// Windows names: a console program asks whether a stream is a terminal.
#pragma once
#include <unistd.h>

#include <cstdio>

inline int _fileno(FILE* stream) { return fileno(stream); }
inline int _isatty(int descriptor) { return isatty(descriptor); }
