// The bulk channel: flash erase, program and finish, and the user data block.
#include <algorithm>
#include <array>

#include "bytes.h"
#include "firmware.h"

namespace sim::detail {
namespace {

enum : std::uint32_t { BULK_FINISH = 1, BULK_PROGRAM = 2, BULK_ERASE = 3 };

constexpr std::size_t DATA = 16;
constexpr std::uint8_t DONE = 0x80;
constexpr std::uint32_t BLANK_VERSION = 0xFFFFFFFF;

struct BulkCommand {
  std::uint32_t command;
  std::uint32_t address;
  std::uint32_t length;
  std::uint32_t sum;
  std::span<const std::uint8_t> data;
};

Packet make_reply(const BulkCommand& c, std::uint8_t status) {
  Packet reply(BULK_PACKET_SIZE, 0);
  reply[0] = status;
  put_u32(reply, 4, c.address);
  put_u32(reply, 8, c.length);
  return reply;
}

void erase_sector(Firmware& fw, std::uint32_t address) {
  fw.image = ImageProgress{.sum = 0, .consistent = true, .pages = 0};
  fw.image_whole = false;
  if (address >= FLASH_SIZE) return;
  const std::uint32_t start = address - address % FLASH_SECTOR_SIZE;
  fw.flash.erase(start, FLASH_SECTOR_SIZE);
}

// Programming only clears bits: a page that does not read back as sent landed
// on flash its erase never reached, or on a page programmed before.
bool program_verified(Firmware& fw, std::uint32_t address, std::span<const std::uint8_t> data) {
  fw.flash.program(address, data);
  std::array<std::uint8_t, FLASH_PAGE_SIZE> written;
  const auto back = std::span(written).first(data.size());
  fw.flash.read(address, back);
  return std::equal(back.begin(), back.end(), data.begin());
}

// The sum runs over every page received, even a refused one, so it stays in
// step with the host's; any refusal, mismatch or failed verify spoils the image
// until the next erase.
void program_page(Firmware& fw, const BulkCommand& c) {
  if (c.length > FLASH_PAGE_SIZE) {
    fw.image.consistent = false;
    return;
  }
  const auto data = c.data.first(c.length);
  for (std::uint8_t b : data) fw.image.sum += b;
  const bool fits = c.address <= FLASH_SIZE - c.length;
  const bool verified = fits && program_verified(fw, c.address, data);
  if (fw.image.sum != c.sum || !verified) fw.image.consistent = false;
  ++fw.image.pages;
}

// The finish carries the host's sum of every page it sent: a last page that
// never arrived shows there, as no later page can show it.
Packet finish(Firmware& fw, const BulkCommand& c) {
  const bool confirmed = c.address == FINISH_ADDRESS && fw.image.consistent && fw.image.pages > 0 &&
                         c.sum == fw.image.sum;
  // The running firmware stays until the next cold reset loads the new image.
  if (confirmed) fw.image_whole = true;
  return make_reply(c, confirmed ? DONE : 0);
}

std::optional<Packet> user_block_command(Firmware& fw, const BulkCommand& c) {
  switch (c.command) {
    case BULK_ERASE: fw.user_block.fill(0xFF); return std::nullopt;
    case BULK_PROGRAM:
      program_bytes(fw.user_block, c.data.first(std::min<std::size_t>(c.length, USER_BLOCK_SIZE)));
      return std::nullopt;
    case BULK_FINISH: {
      Packet reply = make_reply(c, DONE);
      std::copy(fw.user_block.begin(), fw.user_block.end(), reply.begin() + DATA);
      return reply;
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Packet> execute_bulk(Firmware& fw, std::span<const std::uint8_t> packet) {
  const BulkCommand c{get_u32(packet, 0), get_u32(packet, 4), get_u32(packet, 8), get_u32(packet, 12),
                      packet.subspan(DATA)};
  if (c.address == USER_BLOCK_ADDRESS) return user_block_command(fw, c);
  switch (c.command) {
    case BULK_ERASE: erase_sector(fw, c.address); return std::nullopt;
    case BULK_PROGRAM: program_page(fw, c); return std::nullopt;
    case BULK_FINISH: return finish(fw, c);
    default: return std::nullopt;
  }
}

// The boot loader starts the image only when its last download was confirmed and
// its record is not blank flash; otherwise it runs the default firmware it keeps.
void cold_boot(Firmware& fw) {
  std::array<std::uint8_t, 4 + IMAGE_MODEL_NAME_SIZE> record;
  fw.flash.read(IMAGE_RECORD_ADDRESS, record);
  const std::uint32_t version = get_u32(record, 0);
  if (!fw.image_whole || version == BLANK_VERSION) {
    fw.firmware_version = fw.default_version;
    fw.firmware_model = fw.model->name;
    return;
  }
  fw.firmware_version = version;
  const auto name = std::span(record).subspan(4);
  fw.firmware_model.assign(name.begin(), std::find(name.begin(), name.end(), 0));
}

void write_image_record(Firmware& fw, std::uint32_t version, const std::string& model_name) {
  std::array<std::uint8_t, 4 + IMAGE_MODEL_NAME_SIZE> record{};
  put_u32(record, 0, version);
  std::copy_n(model_name.begin(), std::min(model_name.size(), IMAGE_MODEL_NAME_SIZE - 1), record.begin() + 4);
  fw.flash.program(IMAGE_RECORD_ADDRESS, record);
}

}  // namespace sim::detail

