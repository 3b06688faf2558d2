#pragma once
#include <cstdio>

#include "win32/types.h"

// Prints message `id` of the program's message table to `stream`, formatted
// with the inserts that follow (texts, as many as the message uses). The
// text's trailing line end becomes one "\n"; a message that cannot be
// formatted prints nothing.
void PrintMessage(FILE* stream, DWORD id, ...);
