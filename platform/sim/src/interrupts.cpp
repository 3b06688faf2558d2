// Interrupt packets from edges on the input lines.
#include "firmware.h"

namespace sim::detail {
namespace {

constexpr std::size_t LINE_STATUS = 2;
constexpr std::size_t RAW_INPUT = 16;

// Each port owns one byte of a mask, port 0 the lowest: port 1 of 0x0000AB00 gives 0xAB.
std::uint8_t port_byte(std::uint32_t mask, unsigned port) { return static_cast<std::uint8_t>(mask >> (8 * port)); }

// The lines of `port` whose change from `before` to `after` is an edge they report.
std::uint8_t reported_edges(const Firmware& fw, unsigned port, std::uint8_t before, std::uint8_t after) {
  const std::uint8_t changed = before ^ after;
  const std::uint8_t rising = changed & after;
  const std::uint8_t falling = changed & before;
  const std::uint8_t falling_lines = port_byte(fw.polarity_mask, port);
  const std::uint8_t both = port_byte(fw.both_edges_mask, port);
  const auto edges = static_cast<std::uint8_t>((rising & (~falling_lines | both)) | (falling & (falling_lines | both)));
  return edges & port_byte(fw.enable_mask, port);
}

}  // namespace

std::optional<Packet> change_input(Firmware& fw, unsigned port, std::uint8_t value) {
  const std::uint8_t before = fw.inputs[port];
  // Stored before the early returns, so a port without interrupts still changes level and shows up
  // in the raw bytes of later packets.
  fw.inputs[port] = value;
  if (port >= fw.model->interrupt_ports) return std::nullopt;
  const std::uint8_t lines = reported_edges(fw, port, before, value);
  if (lines == 0) return std::nullopt;
  Packet packet(INTERRUPT_PACKET_SIZE, 0);
  packet[LINE_STATUS + port] = lines;
  for (unsigned p = 0; p < fw.inputs.size(); ++p) packet[RAW_INPUT + p] = fw.inputs[p];
  return packet;
}

}  // namespace sim::detail
