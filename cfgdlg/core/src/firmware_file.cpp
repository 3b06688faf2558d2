// The firmware file's header and its check against the device.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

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

// The four version digits stand at every other byte of the text, one digit each.
// Anything else there would shift into its neighbours and compare as nonsense.
bool version_value(const Header& header, std::uint32_t& value) {
  value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned char c = header[VERSION_OFFSET + 2 * i];
    if (c < '0' || c > '9') return false;
    value = (value << 8) | static_cast<std::uint32_t>(c - '0');
  }
  return true;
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
  if (check.model != device.model) {
    check.verdict = FileVerdict::OtherModel;
    return check;
  }
  if (!version_value(header, check.version)) {
    check.verdict = FileVerdict::NotFirmware;
    return check;
  }
  check.version_text = field_text(header.data() + VERSION_OFFSET, VERSION_SIZE);
  check.verdict = check.version > device.version ? FileVerdict::Newer : FileVerdict::NotNewer;
  return check;
}

}  // namespace fwdownload
