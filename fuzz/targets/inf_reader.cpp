// The setup library's INF reader on arbitrary bytes, as a package from outside
// brings them: parsing, string expansion, models, install sections, file
// copies and services, through the reader's narrow entry point.
#include <cstdint>

#include "win32/infcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  win32_inf_check(data, size);
  return 0;
}
