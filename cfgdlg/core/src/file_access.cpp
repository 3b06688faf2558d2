#include <filesystem>

#include "common/usb_protocol.h"
#include "file_access.h"
#include "fwdownload/fwdownload.h"

namespace fwdownload::detail {
namespace {

// An image that fills the flash starts at its bottom; a smaller one above the boot area.
constexpr std::uintmax_t FULL_IMAGE_FILE_SIZE = 0x200000;
constexpr std::uint32_t FULL_IMAGE_BASE = 0;
constexpr std::uint32_t APPLICATION_BASE = 0x10000;
// The flash holding the image ends where the module keeps its user data block.
constexpr std::uintmax_t FLASH_END = USER_BLOCK_ADDRESS;

}  // namespace

bool open_regular(const std::string& path, std::ifstream& file) {
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return false;
  file.open(path, std::ios::binary);
  return file.is_open();
}

Placement place_image(std::uintmax_t file_size) {
  Placement placement;
  placement.base = file_size < FULL_IMAGE_FILE_SIZE ? APPLICATION_BASE : FULL_IMAGE_BASE;
  const std::uintmax_t payload = file_size > HEADER_SIZE ? file_size - HEADER_SIZE : 0;
  const std::uintmax_t blocks = (payload + BLOCK_BYTES - 1) / BLOCK_BYTES;
  placement.fits = blocks <= (FLASH_END - placement.base) / BLOCK_BYTES;
  if (placement.fits) placement.payload = static_cast<std::size_t>(payload);
  return placement;
}

}  // namespace fwdownload::detail
