// The legacy board's package as the tests and the dialog renderer stage it.
#pragma once
#include <cstdio>

#include "win32/files.h"

namespace legacy_test {

inline constexpr char INF_PATH[] = "C:\\pkg\\ISA1710\\Zel1710s.inf";
inline constexpr char INF[] =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=ZelDAQ\r\n"
    "ClassGuid={63B1F11D-C727-4D95-8338-A3D7E3F40416}\r\nProvider=Zel\r\n";

// The board's INF, where the installation looks for it; false when it could
// not be written.
inline bool WriteInf() {
  CreateDirectoryA("C:\\pkg", nullptr);
  CreateDirectoryA("C:\\pkg\\ISA1710", nullptr);
  FILE* f = win32_fopen(INF_PATH, "wb");
  if (f == nullptr) return false;
  const bool written = std::fputs(INF, f) >= 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace legacy_test
