// One line per event on standard error, whole lines even from many threads.
// What a client or a device supplies (a path, a serial, a reason) reaches the
// log only escaped, so that nobody forges a line or a terminal's escape.
#pragma once
#include <string>
#include <string_view>

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text fit for one log line: every byte outside printable ASCII as \xNN;
// a backslash stays, so that device interface paths read as they are.
std::string log_escaped(std::string_view text);
