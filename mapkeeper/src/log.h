// The editor's one way of reporting: every diagnostic carries the program's
// tag, so that installers' logs can tell our lines from their own.
#pragma once
#include <string>

#include "win32/types.h"

// Writes "[mapkeeper]" and the formatted text (cut to 511 characters) to
// standard output.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error code, without its line end.
std::string SystemText(DWORD code);
