// Windows-1252, the code page every 8-bit name of the layer is compared in.
#include <cstdint>

#include "internal.h"
#include "win32/text.h"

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

namespace {

// The code points of Windows-1252's bytes 0x80 to 0x9F; 0 where a byte is
// unassigned. Every other byte is its own code point.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The byte of a code point in Windows-1252; -1 when it has none.
int byte_of_1252(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] != 0 && kHigh1252[i] == c) return 0x80 + i;
  return -1;
}

}  // namespace

int WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  // No look-alikes are ever chosen, so WC_NO_BEST_FIT_CHARS changes nothing.
  using win32_internal::fail;
  if (CodePage != CP_ACP || lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr))
    return fail(ERROR_INVALID_PARAMETER, 0);
  std::size_t count = 0;
  if (cchWideChar < 0) {
    while (lpWideCharStr[count] != 0) ++count;
    ++count;  // the NUL is converted and counted
  } else {
    count = static_cast<std::size_t>(cchWideChar);
  }
  const char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
  bool defaulted = false;
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; ++i, ++written) {
    const char16_t c = lpWideCharStr[i];
    // A surrogate pair is one character, and one default character.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && lpWideCharStr[i + 1] >= 0xDC00 && lpWideCharStr[i + 1] <= 0xDFFF)
      ++i;
    const int b = byte_of_1252(c);
    defaulted = defaulted || b < 0;
    if (cbMultiByte == 0) continue;
    if (written >= static_cast<std::size_t>(cbMultiByte)) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
    lpMultiByteStr[written] = b < 0 ? fallback : static_cast<char>(b);
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = defaulted ? TRUE : FALSE;
  return static_cast<int>(written);
}
