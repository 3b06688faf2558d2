// The editor's one way of reporting: every diagnostic carries the program's
// tag, so that installers' logs can tell our lines from their own.
#pragma once

// Writes "[mapkeeper]" and the formatted text (cut to 511 characters) to
// standard output.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
