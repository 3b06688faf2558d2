/*
 * Formats into a local buffer, cutting longer text to 511 characters, and takes the lock only to
 * write.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

void log_line(const char* format, ...) {
  static std::mutex mutex;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(mutex);
  std::fprintf(stderr, "zeldaqd: %s\n", text);
}
