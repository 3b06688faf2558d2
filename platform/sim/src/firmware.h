// The module's firmware state and behaviour, free of any transport or locking:
// the module object calls these under its lock and moves the packets.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/models.h"
#include "flash_memory.h"
#include "kernel/usb_backend.h"
#include "sim/module.h"

namespace sim::detail {

using Packet = std::vector<std::uint8_t>;

// The firmware image being downloaded, since the last flash erase command.
struct ImageProgress {
  std::uint32_t sum = 0;
  bool consistent = false;
  std::size_t pages = 0;
};

struct Firmware {
  const ModelInfo* model;
  std::uint8_t identification;
  std::uint32_t firmware_version;  // of the running image, read from its record at boot
  std::string firmware_model;
  std::uint32_t default_version;   // of the default firmware a broken image falls back to

  std::array<std::uint8_t, 4> inputs{};
  std::array<std::uint8_t, 4> outputs{};
  std::uint32_t enable_mask = 0;
  std::uint32_t polarity_mask = 0;     // set: falling edge
  std::uint32_t both_edges_mask = 0;   // set: either edge

  std::array<std::uint8_t, 16> settings1{};
  std::uint8_t settings1_parameter = 0;
  std::array<std::uint8_t, 16> settings2{};

  FlashMemory flash{FLASH_SIZE};
  ImageProgress image;
  bool image_whole = true;  // the image in flash was confirmed since its first erase
  std::array<std::uint8_t, USER_BLOCK_SIZE> user_block{};
  std::array<std::uint8_t, VENDOR_RECORD_SIZE> vendor_record{};
};

// The factory state: erased flash holding only the image record, booted from it.
Firmware make_firmware(const SimConfig& config, const ModelInfo& model);

// A command packet from the command pipe; the reply when the host asked for one.
std::optional<Packet> execute_command(Firmware& fw, std::span<const std::uint8_t> command);

// New levels of an input port; the interrupt packet when an enabled line saw its edge.
std::optional<Packet> change_input(Firmware& fw, unsigned port, std::uint8_t value);

// A bulk packet; the reply when the command has one.
std::optional<Packet> execute_bulk(Firmware& fw, std::span<const std::uint8_t> packet);
// A cold reset: runs the image in flash when it is whole, else the default firmware.
void cold_boot(Firmware& fw);
// The factory programs the image record into erased flash.
void write_image_record(Firmware& fw, std::uint32_t version, const std::string& model_name);

std::array<std::uint8_t, VENDOR_RECORD_SIZE> factory_vendor_record(const SimConfig& config,
                                                                   const ModelInfo& model);
// A control transfer on the default pipe; `data` is its data stage.
USBD_STATUS vendor_request(Firmware& fw, const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           std::size_t& transferred, bool short_read);

}  // namespace sim::detail
