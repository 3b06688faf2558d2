// The transfer of a firmware image: erase, program and finish records, paced by
// fixed pauses, through the device object's firmware operation.
#include <algorithm>
#include <filesystem>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "file_access.h"
#include "fwdownload/fwdownload.h"

namespace fwdownload {
namespace {

enum : std::uint32_t { FINISH = 1, PROGRAM = 2, ERASE = 3 };

using detail::BLOCK_BYTES;
static_assert(BLOCK_BYTES == sizeof(FwTransferRecord::data));
// Pieces of the file read at a time: the image never arrives in one read.
constexpr std::size_t READ_PIECE = 0x10000;
constexpr std::uint32_t ERASE_STEP = 0x10000;
constexpr std::uint32_t ERASE_END = 0x9FFFF;
constexpr std::uint32_t FINISH_ADDRESS = 0x10200;
// What erased flash holds: the tail of a short last block programs nothing.
constexpr std::uint8_t FILLER = 0xFF;

struct Image {
  std::uint32_t base = 0;
  std::vector<std::uint8_t> payload;
};

// The whole image is read before anything is sent, so a file that changes or
// cannot be read half-way never leaves a half-sent image behind. Its size is
// bounded by the flash before any of it is read, and a file that grew since
// is refused rather than read on.
bool read_image(const std::string& path, Image& image) {
  std::ifstream file;
  if (!detail::open_regular(path, file)) return false;
  std::error_code error;
  const detail::Placement placement = detail::place_image(std::filesystem::file_size(path, error));
  if (error || !placement.fits) return false;
  image.base = placement.base;
  try {
    image.payload.resize(placement.payload);
  } catch (const std::bad_alloc&) {
    return false;
  }
  file.seekg(static_cast<std::streamoff>(HEADER_SIZE));
  for (std::size_t offset = 0; offset < image.payload.size() && file; offset += READ_PIECE) {
    const std::size_t piece = std::min(READ_PIECE, image.payload.size() - offset);
    file.read(reinterpret_cast<char*>(image.payload.data() + offset), static_cast<std::streamsize>(piece));
    if (static_cast<std::size_t>(file.gcount()) != piece) return false;
  }
  return file && file.peek() == std::char_traits<char>::eof();
}

class Sender {
 public:
  Sender(DeviceInterface& device, std::uint32_t block_size) : device_(device), block_size_(block_size) {}

  DWORD send(std::uint32_t command, std::uint32_t address, std::span<const std::uint8_t> data = {}) {
    FwTransferRecord record{command, address, block_size_, 0, {}};
    std::fill(std::begin(record.data), std::end(record.data), FILLER);
    std::copy(data.begin(), data.end(), record.data);
    DWORD reply = 0;
    return device_.FirmwareTransfer(&record, sizeof record, &reply);
  }

 private:
  DeviceInterface& device_;
  std::uint32_t block_size_;
};

}  // namespace

Outcome download(DeviceInterface& device, const std::string& path, Progress& progress, const Pacing& pacing) {
  Image image;
  if (!read_image(path, image)) return Outcome::Unreadable;
  const std::span<const std::uint8_t> payload(image.payload);
  const std::size_t blocks = (payload.size() + BLOCK_BYTES - 1) / BLOCK_BYTES;
  progress.started(static_cast<int>(blocks));

  const auto block_size = static_cast<std::uint32_t>(std::min(payload.size(), BLOCK_BYTES));
  Sender sender(device, block_size);
  for (std::uint32_t address = image.base; address < ERASE_END; address += ERASE_STEP) {
    sender.send(ERASE, address);
    progress.erasing(address);
    std::this_thread::sleep_for(pacing.erase);
  }
  for (std::size_t offset = 0; offset < payload.size(); offset += block_size) {
    const auto data = payload.subspan(offset, std::min(BLOCK_BYTES, payload.size() - offset));
    if (sender.send(PROGRAM, image.base + static_cast<std::uint32_t>(offset), data) != 0)
      std::this_thread::sleep_for(pacing.failed_block_extra);
    progress.block_done();
    std::this_thread::sleep_for(pacing.block);
  }
  progress.finishing();
  std::this_thread::sleep_for(pacing.before_finish);
  return sender.send(FINISH, FINISH_ADDRESS) == 0 ? Outcome::Finished : Outcome::FinishFailed;
}

}  // namespace fwdownload
