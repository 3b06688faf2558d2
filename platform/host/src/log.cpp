#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

std::string log_escaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    shown += escaped;
  }
  return shown;
}

// The whole line is escaped, whatever its arguments held: no call site can
// let a newline, a carriage return or an escape through.
void log_line(const char* format, ...) {
  static std::mutex mutex;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = log_escaped(text);
  std::lock_guard<std::mutex> guard(mutex);
  std::fprintf(stderr, "zeldaqd: %s\n", line.c_str());
}
