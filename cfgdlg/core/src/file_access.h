// What the check and the transfer share about reading a firmware file.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

namespace fwdownload::detail {

// Opens `path` for reading when it names a regular file: a folder or a device
// node is no firmware, and reading one could block or never end.
bool open_regular(const std::string& path, std::ifstream& file);

inline std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace fwdownload::detail
