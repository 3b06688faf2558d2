#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void LogMessage(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  std::fputs("[mapkeeper]", stdout);
  std::fwrite(text, 1, std::strlen(text), stdout);
}
