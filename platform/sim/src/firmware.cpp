#include <cctype>

#include "firmware.h"

namespace sim::detail {
namespace {

// The module id printed on the label is the serial's trailing number; the
// identification byte carries it modulo 256.
std::uint8_t identification_from_serial(const std::string& serial) {
  std::size_t start = serial.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(serial[start - 1]))) --start;
  unsigned value = 0;
  for (std::size_t i = start; i < serial.size(); ++i) value = (value * 10 + (serial[i] - '0')) % 256;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Firmware make_firmware(const SimConfig& config, const ModelInfo& model) {
  Firmware fw;
  fw.model = &model;
  fw.identification = identification_from_serial(config.serial);
  fw.default_version = config.firmware_version;
  fw.user_block.fill(0xFF);
  fw.vendor_record = factory_vendor_record(config, model);
  write_image_record(fw, config.firmware_version, model.name);
  cold_boot(fw);
  return fw;
}

}  // namespace sim::detail
