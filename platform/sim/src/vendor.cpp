// The default pipe: vendor request 0xCF reads and writes the 152-byte vendor record.
#include <algorithm>

#include "bytes.h"
#include "firmware.h"

namespace sim::detail {
namespace {

constexpr std::uint8_t VENDOR_IN = 0xC0;
constexpr std::uint8_t VENDOR_OUT = 0x40;
constexpr std::uint16_t VALUE_READ = 1;
constexpr std::uint16_t VALUE_WRITE = 0;

constexpr std::uint16_t BOARD_REVISION = 0x0001;
constexpr std::size_t SERIAL_FIELD = 8, SERIAL_FIELD_SIZE = 32;
constexpr std::size_t MODEL_FIELD = 40, MODEL_FIELD_SIZE = 16;
constexpr std::size_t FACTORY_VERSION_FIELD = 56;

void put_text(std::span<std::uint8_t> record, std::size_t at, std::size_t size, const std::string& text) {
  std::copy_n(text.begin(), std::min(text.size(), size - 1), record.begin() + at);  // keeps a NUL
}

}  // namespace

std::array<std::uint8_t, VENDOR_RECORD_SIZE> factory_vendor_record(const SimConfig& config, const ModelInfo& model) {
  std::array<std::uint8_t, VENDOR_RECORD_SIZE> record{};
  put_u16(record, 0, BOARD_REVISION);
  put_u16(record, 2, 0);  // option flags
  put_u32(record, 4, model.product_id);
  put_text(record, SERIAL_FIELD, SERIAL_FIELD_SIZE, config.serial);
  put_text(record, MODEL_FIELD, MODEL_FIELD_SIZE, model.name);
  put_u32(record, FACTORY_VERSION_FIELD, config.firmware_version);
  return record;
}

// Anything but the two forms of request 0xCF stalls, as a device does with a
// request it does not support; so does a write that is not a whole record.
USBD_STATUS vendor_request(Firmware& fw, const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           std::size_t& transferred, bool short_read) {
  if (setup.request != VENDOR_REQUEST) return USBD_STATUS_STALL_PID;
  if (setup.request_type == VENDOR_IN && setup.value == VALUE_READ) {
    transferred = std::min(data.size(), short_read ? SHORT_VENDOR_READ_SIZE : VENDOR_RECORD_SIZE);
    std::copy_n(fw.vendor_record.begin(), transferred, data.begin());
    return USBD_STATUS_SUCCESS;
  }
  if (setup.request_type == VENDOR_OUT && setup.value == VALUE_WRITE && data.size() == VENDOR_RECORD_SIZE) {
    std::copy(data.begin(), data.end(), fw.vendor_record.begin());
    transferred = data.size();
    return USBD_STATUS_SUCCESS;
  }
  return USBD_STATUS_STALL_PID;
}

}  // namespace sim::detail
