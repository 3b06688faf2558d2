/*
 * Converts to upper case in place, or converts a single character passed in the pointer itself.
 */
#include <cstdint>

#include "internal.h"
#include "win32/text.h"

LPSTR CharUpperA(LPSTR lpsz) {
  using win32_internal::upper_1252;
  const auto bits = reinterpret_cast<std::uintptr_t>(lpsz);
  // A value below 0x10000 is a character, not an address, and is never dereferenced; null falls
  // here too.
  if ((bits >> 16) == 0)
    return reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(upper_1252(static_cast<unsigned char>(bits & 0xFF))));
  for (char* p = lpsz; *p != '\0'; ++p) *p = static_cast<char>(upper_1252(static_cast<unsigned char>(*p)));
  return lpsz;
}
