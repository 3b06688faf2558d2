// The C runtime's low-level calls on a stream's descriptor, under their
// Windows names: a console program asks whether a stream is a terminal, and a
// writer puts a file's data on the disk before it moves the file into place.
#pragma once
#include <unistd.h>

#include <cstdio>

inline int _fileno(FILE* stream) { return fileno(stream); }
inline int _isatty(int descriptor) { return isatty(descriptor); }
inline int _commit(int descriptor) { return fsync(descriptor); }
