// FormatMessageA's insert parser on arbitrary message text: inserts with any
// flags, width, precision, length and conversion, escapes, the width mask,
// ignored inserts, and buffers of every size. An argument array of 99 texts
// serves every insert, as a caller passing the documented array would.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "win32/message.h"

namespace {
const std::vector<DWORD_PTR>& arguments() {
  static const char* const texts[] = {"", "x", "insert text", "%1 %2 inside", "a\r\nb"};
  static const std::vector<DWORD_PTR> array = [] {
    std::vector<DWORD_PTR> a(99);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = reinterpret_cast<DWORD_PTR>(texts[i % 5]);
    return a;
  }();
  return array;
}

// A result is the text and its NUL, within the buffer; anything else is a fault.
void check(const char* text, DWORD length, std::size_t capacity) {
  if (length == 0) return;
  if (length >= capacity || text[length] != '\0' || std::strlen(text) > length) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto mode = in.take<std::uint8_t>();
  const std::size_t capacity = in.take<std::uint8_t>() * 4u;
  const auto rest = in.bytes(in.left());
  const std::string message(rest.begin(), rest.end());  // a NUL inside ends it, as for any C text

  DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  if (mode & 1) flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
  if (mode & 2) flags |= FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (mode & 4) flags &= ~FORMAT_MESSAGE_ARGUMENT_ARRAY;  // then only a message without inserts may pass
  auto* args = (mode & 4) ? nullptr
                          : reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments().data()));
  if (mode & 8) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, message.c_str(), 0, 0,
                                   reinterpret_cast<LPSTR>(&text), static_cast<DWORD>(capacity), args);
    if (n != 0) check(text, n, static_cast<std::size_t>(n) + 1);
    LocalFree(text);
    return 0;
  }
  // Exactly the size given, so a write past it is caught.
  std::vector<char> buffer(capacity);
  const DWORD n = FormatMessageA(flags, message.c_str(), 0, 0, capacity ? buffer.data() : nullptr,
                                 static_cast<DWORD>(capacity), args);
  check(buffer.data(), n, capacity);
  return 0;
}
