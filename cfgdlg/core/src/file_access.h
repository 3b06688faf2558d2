// What the check and the transfer share about reading a firmware file.
#pragma once
#include <cstddef>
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

// Bytes of image that one program record carries.
inline constexpr std::size_t BLOCK_BYTES = 256;

// Where the image of a file goes in the module's flash.
struct Placement {
  std::uint32_t base = 0;
  std::size_t payload = 0;  // the image's length: the file less its header
  bool fits = false;        // every block of it ends within the flash
};
Placement place_image(std::uintmax_t file_size);

}  // namespace fwdownload::detail
