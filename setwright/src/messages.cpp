#include "messages.h"

#include <cstdarg>
#include <string_view>

#include "win32/message.h"

void PrintMessage(FILE* stream, DWORD id, ...) {
  va_list inserts;
  va_start(inserts, id);
  LPSTR text = nullptr;
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id,
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                                      &inserts);
  va_end(inserts);
  if (length == 0) return;
  std::string_view message(text, length);
  const std::size_t end = message.find_last_not_of("\r\n");
  const bool hadLineEnd = end + 1 != message.size();
  message = message.substr(0, end + 1);
  std::fwrite(message.data(), 1, message.size(), stream);
  if (hadLineEnd) std::fputc('\n', stream);
  LocalFree(text);
}
