// The firmware file's header and its check against the device.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "file_access.h"
#include "fwdownload/fwdownload.h"

namespace fwdownload {
namespace {

constexpr std::size_t MODEL_OFFSET = 4;
constexpr std::size_t MODEL_SIZE = 32;
constexpr std::size_t VERSION_OFFSET = 36;
constexpr std::size_t VERSION_SIZE = 28;
constexpr std::size_t DEVICE_MODEL_SIZE = sizeof(SharedDeviceBlock::model_name_a);

using Header = std::array<unsigned char, HEADER_SIZE>;

// A text field that should end with a NUL inside itself; one that does not ends with the field.
std::string field_text(const unsigned char* field, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

// The four version digits stand at every other byte of the text, each place
// worth its byte less '0' in its own byte of the value. A byte above '9' still
// orders within its place; one below '0' has no value there (it would borrow
// from the places above), so that version cannot be compared: false.
bool version_value(const Header& header, std::uint32_t& value) {
  value = 0;
  bool comparable = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned char c = header[VERSION_OFFSET + 2 * i];
    comparable = comparable && c >= '0';
    value = (value << 8) | static_cast<std::uint32_t>(c >= '0' ? c - '0' : 0);
  }
  return comparable;
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? std::numeric_limits<std::uintmax_t>::max() : size;
}

}  // namespace

DeviceFirmware device_firmware(const SharedDeviceBlock& block) {
  DeviceFirmware device;
  device.model = field_text(reinterpret_cast<const unsigned char*>(block.model_name_a), DEVICE_MODEL_SIZE);
  std::memcpy(&device.version, reinterpret_cast<const unsigned char*>(&block) + offsetof(SharedDeviceBlock, firmware_version),
              sizeof device.version);
  return device;
}

std::string version_text(std::uint32_t version) {
  return std::to_string(version >> 24) + '.' + std::to_string((version >> 16) & 0xFF) + '.' +
         std::to_string((version >> 8) & 0xFF) + '.' + std::to_string(version & 0xFF);
}

FileCheck check_file(const std::string& path, const DeviceFirmware& device) {
  FileCheck check;
  std::ifstream file;
  if (!detail::open_regular(path, file)) return check;
  Header header{};
  file.read(reinterpret_cast<char*>(header.data()), header.size());
  if (static_cast<std::size_t>(file.gcount()) < header.size()) {
    check.verdict = FileVerdict::TooShort;
    return check;
  }
  if (detail::get_u32(header.data()) != FILE_MAGIC) {
    check.verdict = FileVerdict::NotFirmware;
    return check;
  }
  check.model = field_text(header.data() + MODEL_OFFSET, MODEL_SIZE);
  if (!detail::place_image(size_of(path)).fits) {
    check.verdict = FileVerdict::TooLarge;
    return check;
  }
  if (check.model != device.model) {
    check.verdict = FileVerdict::OtherModel;
    return check;
  }
  check.comparable = version_value(header, check.version);
  check.version_text = field_text(header.data() + VERSION_OFFSET, VERSION_SIZE);
  check.verdict = check.comparable && check.version > device.version ? FileVerdict::Newer : FileVerdict::NotNewer;
  return check;
}

}  // namespace fwdownload
