// The module's wire protocol: packet sizes, endpoint addresses, command codes.
// Both ends of the cable (the driver and the simulated module) speak it.
#pragma once
#include <cstdint>

inline constexpr std::uint32_t COMMAND_PACKET_SIZE = 32;
inline constexpr std::uint32_t MANAGEMENT_MESSAGE_SIZE = 20;
inline constexpr std::uint32_t INTERRUPT_PACKET_SIZE = 32;
inline constexpr std::uint32_t BULK_PACKET_SIZE = 512;

// Endpoints named in endpoint-management messages.
inline constexpr std::uint8_t EP_COMMAND_OUT = 0x02;
inline constexpr std::uint8_t EP_COMMAND_IN = 0x82;
inline constexpr std::uint8_t EP_INTERRUPT_IN = 0x83;
inline constexpr std::uint8_t EP_BULK_OUT = 0x05;
inline constexpr std::uint8_t EP_BULK_IN = 0x85;

// Endpoint-management operations.
inline constexpr std::uint8_t MGMT_OP_SELECT = 0;
inline constexpr std::uint8_t MGMT_OP_SET_TRANSFER_SIZE = 2;
inline constexpr std::uint8_t MGMT_OP_RESET_IN = 3;

// Command packet fields.
inline constexpr std::uint8_t CMD_DIRECTION_SEND = 0;
inline constexpr std::uint8_t CMD_DIRECTION_ASK = 1;
inline constexpr std::uint16_t CMD_CLASS_PORT = 0x0300;
inline constexpr std::uint16_t CMD_CLASS_DEVICE = 0x0002;
inline constexpr std::uint16_t CMD_REPLY_MARK = 2;  // u16 at offset 6 of a valid reply

enum : std::uint8_t {
  CMD_LINE_ENABLE = 0x04,
  CMD_LINE_POLARITY = 0x05,
  CMD_LINE_BOTH_EDGES = 0x06,
  CMD_WRITE_OUTPUT = 0x10,
  CMD_READ_INPUT = 0x11,
  CMD_READ_OUTPUT = 0x12,
  CMD_DEVICE_INFO = 0x17,
  CMD_WRITE_SETTINGS1 = 0x18,
  CMD_READ_SETTINGS1 = 0x19,
  CMD_WRITE_SETTINGS2 = 0x1A,
  CMD_READ_SETTINGS2 = 0x1B,
  CMD_SETTINGS_ACTION = 0x1C,
};

// Bulk channel commands and addresses.
enum : std::uint32_t { BULK_CMD_FINISH = 1, BULK_CMD_PROGRAM = 2, BULK_CMD_ERASE = 3 };
inline constexpr std::uint32_t USER_BLOCK_ADDRESS = 0x00200000;
inline constexpr std::uint32_t USER_BLOCK_SIZE = 128;

// Vendor record on the default control pipe.
inline constexpr std::uint8_t VENDOR_REQUEST_RECORD = 0xCF;
inline constexpr std::uint16_t VENDOR_RECORD_READ = 1;
inline constexpr std::uint16_t VENDOR_RECORD_WRITE = 0;
inline constexpr std::uint32_t VENDOR_RECORD_SIZE = 152;
