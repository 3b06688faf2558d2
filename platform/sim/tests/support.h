// Host-side helpers for the module tests: building packets and moving them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/module.h"

namespace sim::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Also the time a test loses when it expects a timeout with the default bound, so it is kept
// short.
inline constexpr auto WAIT = 20ms;
inline constexpr std::uint16_t PORT_CLASS = 0x0300;
inline constexpr std::uint16_t DEVICE_CLASS = 0x0002;

// Little-endian, and b must already hold at + 4 bytes. For example 0x0400 is stored as 00 04 00
// 00.
inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
  // sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t get_u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// The payload starts at byte 8; whatever a caller does not fill in stays zero.
inline Bytes command(std::uint8_t code, std::uint8_t direction, std::uint16_t cls, std::uint16_t length) {
  Bytes c(COMMAND_PACKET_SIZE, 0);
  c[0] = static_cast<std::uint8_t>(length);
  c[1] = static_cast<std::uint8_t>(length >> 8);
  c[2] = direction;
  c[3] = code;
  c[4] = static_cast<std::uint8_t>(cls);
  c[5] = static_cast<std::uint8_t>(cls >> 8);
  return c;
}

// A port command of the kind the host sends: byte 8 first port, byte 9 count.
inline Bytes port_command(std::uint8_t code, std::uint8_t direction, std::uint8_t first, std::uint8_t count) {
  Bytes c = command(code, direction, PORT_CLASS, 10);
  c[8] = first;
  c[9] = count;
  return c;
}

inline Bytes mask_command(std::uint8_t code, std::uint32_t mask) {
  Bytes c = command(code, 0, PORT_CLASS, 10);
  // Bit n stands for line n, with eight lines to a port, so bit 10 is port 1, bit 2.
  put_u32(c, 8, mask);
  return c;
}

// The packet is taken by value because the transfer needs a modifiable buffer, while callers pass
// temporaries and const packets.
inline USBD_STATUS send(SimModule& m, std::uint8_t endpoint, Bytes packet) {
  std::size_t n = 0;
  return m.transfer(endpoint, packet, n, WAIT);
}

struct Received {
  USBD_STATUS status;
  Bytes data;
};

// The size must be large enough for the waiting packet; a smaller read is refused and the packet
// stays queued.
inline Received receive(SimModule& m, std::uint8_t endpoint, std::chrono::milliseconds timeout = WAIT,
                        std::size_t size = BULK_PACKET_SIZE) {
  Bytes buffer(size, 0);
  std::size_t n = 0;
  const auto status = m.transfer(endpoint, buffer, n, timeout);
  buffer.resize(n);
  return {status, buffer};
}

// Sends a command and returns its reply, which the test expects to arrive.
inline Bytes query(SimModule& m, const Bytes& c) {
  // EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_EQ(send(m, EP_COMMAND_OUT, c), USBD_STATUS_SUCCESS);
  auto reply = receive(m, EP_REPLY_IN);
  EXPECT_EQ(reply.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(reply.data.size(), COMMAND_PACKET_SIZE);
  // Padding a short or absent reply lets callers index it after the failure has been recorded.
  reply.data.resize(COMMAND_PACKET_SIZE);
  return reply.data;
}

// As the tests use it, operation 0 unconfigures an endpoint, 2 configures it with value as the
// transfer size, and 3 drops its queue.
inline Bytes management(std::uint32_t sequence, std::uint8_t endpoint, std::uint8_t operation, std::uint32_t value) {
  Bytes m(MANAGEMENT_MESSAGE_SIZE, 0);
  put_u32(m, 0, sequence);
  m[4] = endpoint;
  m[5] = operation;
  put_u32(m, 8, value);
  return m;
}

// The endpoint configure the host runs before it reads interrupts.
inline void configure_interrupts(SimModule& m) {
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(1, EP_INTERRUPT_IN, 0, 0)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(2, EP_INTERRUPT_IN, 2, 32)), USBD_STATUS_SUCCESS);
}

inline Bytes bulk(std::uint32_t cmd, std::uint32_t address, std::uint32_t length, std::uint32_t sum,
                  const Bytes& data = {}) {
  // The header takes 16 bytes, so data may hold at most BULK_PACKET_SIZE - 16.
  Bytes p(BULK_PACKET_SIZE, 0);
  put_u32(p, 0, cmd);
  put_u32(p, 4, address);
  put_u32(p, 8, length);
  put_u32(p, 12, sum);
  std::copy(data.begin(), data.end(), p.begin() + 16);
  return p;
}

}  // namespace sim::test
