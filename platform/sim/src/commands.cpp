// The command channel: 32-byte command packets and their replies.
#include <algorithm>
#include <numeric>

#include "bytes.h"
#include "common/usb_protocol.h"
#include "firmware.h"

namespace sim::detail {
namespace {

// Offsets into the 32-byte packet. Bytes 0 to 7 are the header a reply echoes; a 16-byte settings
// block fills bytes 12 to 27, clear of the parameter at byte 30.
constexpr std::size_t PAYLOAD = 8;
constexpr std::size_t SETTINGS_BLOCK = 12;
constexpr std::size_t SETTINGS_PARAMETER = 30;

// Visits the ports a command names (byte 8 first port, byte 9 count) that the
// model has; ports it does not have are skipped, so they read as 0.
template <typename Fn>
void for_ports(std::span<const std::uint8_t> command, unsigned port_count, Fn fn) {
  const unsigned first = command[PAYLOAD];
  // First port 1 and count 5 on a model with 2 ports give end = min(6, 2) = 2, so only port 1 is
  // visited. A first port at or past the end visits none.
  const unsigned end = std::min(first + command[PAYLOAD + 1], port_count);
  for (unsigned p = first; p < end; ++p) fn(p);
}

template <std::size_t N>
void copy_block(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& to) {
  std::copy_n(from.begin() + SETTINGS_BLOCK, N, to.begin());
}

template <std::size_t N>
void put_block(const std::array<std::uint8_t, N>& from, Packet& reply) {
  std::copy(from.begin(), from.end(), reply.begin() + SETTINGS_BLOCK);
}

// Runs the command; false when the code is not one the module knows.
bool run(Firmware& fw, std::span<const std::uint8_t> command, Packet& reply) {
  switch (command[3]) {
    case CMD_LINE_ENABLE: fw.enable_mask = get_u32(command, PAYLOAD); return true;
    case CMD_LINE_POLARITY: fw.polarity_mask = get_u32(command, PAYLOAD); return true;
    case CMD_LINE_BOTH_EDGES: fw.both_edges_mask = get_u32(command, PAYLOAD); return true;
    case CMD_WRITE_OUTPUT:
      // Data bytes sit by absolute port number, not by position in the named range: a write of
      // port 2 alone still takes byte 12. The read replies below follow the same rule from byte 8.
      for_ports(command, fw.model->output_ports, [&](unsigned p) { fw.outputs[p] = command[10 + p]; });
      return true;
    case CMD_READ_INPUT:
      for_ports(command, fw.model->input_ports, [&](unsigned p) { reply[PAYLOAD + p] = fw.inputs[p]; });
      return true;
    case CMD_READ_OUTPUT:
      for_ports(command, fw.model->output_ports, [&](unsigned p) { reply[PAYLOAD + p] = fw.outputs[p]; });
      return true;
    case CMD_DEVICE_INFO:
      reply[PAYLOAD] = fw.identification;
      put_u32(reply, 12, fw.firmware_version);
      // A name shorter than 12 bytes is ended by the zeros the reply was filled with; a full one
      // has no terminator.
      std::copy_n(fw.firmware_model.begin(), std::min(fw.firmware_model.size(), IMAGE_MODEL_NAME_SIZE),
                  reply.begin() + 16);
      return true;
    case CMD_WRITE_SETTINGS1:
      copy_block(command, fw.settings1);
      fw.settings1_parameter = command[SETTINGS_PARAMETER];
      return true;
    case CMD_READ_SETTINGS1:
      put_block(fw.settings1, reply);
      reply[SETTINGS_PARAMETER] = fw.settings1_parameter;
      return true;
    case CMD_WRITE_SETTINGS2: copy_block(command, fw.settings2); return true;
    case CMD_READ_SETTINGS2:
      put_block(fw.settings2, reply);
      // The sum is cut to its low byte: sixteen bytes of 0x11 add up to 0x110 and come back as
      // 0x10.
      reply[SETTINGS_PARAMETER] =
          static_cast<std::uint8_t>(std::accumulate(fw.settings2.begin(), fw.settings2.end(), 0u));
      return true;
    case CMD_SETTINGS_ACTION:
      fw.settings1 = {};
      fw.settings1_parameter = 0;
      fw.settings2 = {};
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<Packet> execute_command(Firmware& fw, std::span<const std::uint8_t> command) {
  Packet reply(COMMAND_PACKET_SIZE, 0);
  std::copy_n(command.begin(), PAYLOAD, reply.begin());  // length value, code and class come back as sent
  // Runs before the check for a wanted reply, so a command that asks for none still takes effect.
  const bool known = run(fw, command, reply);
  if (command[2] != 1) return std::nullopt;
  // Replaces two echoed header fields: a known code answers 1 and 2, an unknown one 0 and 0.
  reply[2] = known ? 1 : 0;
  put_u16(reply, 6, known ? 2 : 0);
  return reply;
}

}  // namespace sim::detail
