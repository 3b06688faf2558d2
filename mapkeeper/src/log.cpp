/*
 * Formats diagnostics and system error texts in fixed stack buffers; longer text is cut.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "win32/message.h"

void LogMessage(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A formatting error leaves the buffer unspecified, so nothing is printed, not even the tag.
  if (length < 0) return;
  std::fputs("[mapkeeper]", stdout);
  std::fwrite(text, 1, std::strlen(text), stdout);
}

std::string SystemText(DWORD code) {
  // Zeroed, so a failed lookup yields an empty string.
  char words[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, words, sizeof words,
                 nullptr);
  std::string text(words);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
