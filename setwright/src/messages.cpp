#include "messages.h"

#include <cstdarg>
#include <string_view>

#include "win32/message.h"

namespace {

// The table's lines end in CR LF, and so do the lines printed. On Windows the
// stream is a text stream, which makes each LF a CR LF itself: the lines go
// to it with their LF alone, or they would end in CR CR LF.
void WriteLines(FILE* stream, std::string_view text) {
#ifdef _WIN32
  for (std::size_t end; (end = text.find("\r\n")) != std::string_view::npos; text.remove_prefix(end + 2)) {
    std::fwrite(text.data(), 1, end, stream);
    std::fputc('\n', stream);
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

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
  WriteLines(stream, message);
  if (hadLineEnd) std::fputc('\n', stream);
  LocalFree(text);
}
