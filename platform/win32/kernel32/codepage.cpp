// Windows-1252, the code page every 8-bit name of the layer is compared in.
#include <cstdint>

#include "internal.h"

namespace win32_internal {

unsigned char upper_1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe ligature
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    case 0xF7: return c;     // division sign sits among the small letters
    default: break;
  }
  if (c >= 0xE0 && c <= 0xFE) return static_cast<unsigned char>(c - 0x20);
  return c;
}

std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(upper_1252(static_cast<unsigned char>(c)));
  return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_1252(static_cast<unsigned char>(a[i])) != upper_1252(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace win32_internal
