// One line per event on standard error, whole lines even from many threads.
#pragma once

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
