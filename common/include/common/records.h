// Request records of the I/O-control interface. Little-endian, no padding;
// each size and offset is pinned so that both sides of the boundary agree.
#pragma once
#include <cstddef>
#include <cstdint>

struct EventRegistration {
  std::uint32_t event_id;
  std::uint32_t reserved;
  std::uint64_t handle;  // event object in the caller's process; ignored on unregister
};
static_assert(sizeof(EventRegistration) == 16);
static_assert(offsetof(EventRegistration, handle) == 8);

struct PortRange {
  std::int32_t first_port;
  std::uint32_t count;
  std::uint64_t reserved;  // callers put their output address here; the driver ignores it
};
static_assert(sizeof(PortRange) == 16);
static_assert(offsetof(PortRange, count) == 4 && offsetof(PortRange, reserved) == 8);

// IOCTL_DIO_WRITE_OUTPUT: this header, then `count` data bytes, first port first.
struct PortWriteHeader {
  std::uint32_t first_port;
  std::uint32_t count;
};
static_assert(sizeof(PortWriteHeader) == 8);

// IOCTL_DIO_WRITE_OUTPUT_BIT.
struct PortBitWrite {
  std::uint32_t port;
  std::uint32_t bit;
  std::uint32_t value;  // only bit 0 counts
};
static_assert(sizeof(PortBitWrite) == 12);

// IOCTL_DIO_SET_PORT_CONFIG and IOCTL_DIO_SET_LINE_CONFIG: this header, then `count` data bytes.
struct ArrayWriteHeader {
  std::uint32_t kind;
  std::uint32_t first;
  std::uint32_t count;
};
static_assert(sizeof(ArrayWriteHeader) == 12);

// Kinds of IOCTL_DIO_SET_PORT_CONFIG.
enum : std::uint32_t {
  PORT_CONFIG_BYTES = 1,       // per-port bytes kept in the block at 0x08C
  PORT_CONFIG_ACCEPTED_2 = 2,  // accepted and ignored; needs 16 bytes of input
  PORT_CONFIG_ACCEPTED_3 = 3,  // accepted and ignored
};

// Kinds of IOCTL_DIO_SET_LINE_CONFIG: the block table each one writes.
enum : std::uint32_t {
  LINE_CONFIG_TRIGGER = 1,       // trigger setting per interrupt line
  LINE_CONFIG_PATTERN_MASK = 5,  // pattern mask per port
  LINE_CONFIG_PORT_BYTES_6 = 6,  // per-port bytes at 0x1E1
  LINE_CONFIG_PORT_BYTES_7 = 7,  // per-port bytes at 0x1DD
};

enum : std::uint32_t { EVENT_CONTROL_START = 0, EVENT_CONTROL_STOP = 1 };

struct EventControl {
  std::uint32_t operation;
  std::uint32_t event_id;
  std::uint32_t first_port;
  std::uint32_t count;
};
static_assert(sizeof(EventControl) == 16);

// Kinds of IOCTL_DAQ_PORT_SETTINGS: which settings command the record becomes.
enum : std::uint32_t {
  SETTINGS_WRITE_BLOCK1 = 0,  // command 0x18: the block and parameter A's low byte
  SETTINGS_WRITE_BLOCK2 = 1,  // command 0x1A: the block
  SETTINGS_READ_BLOCK2 = 2,   // command 0x1B: returns the block and parameter B
  SETTINGS_ACTION = 3,        // command 0x1C: no data
  SETTINGS_READ_BLOCK1 = 4,   // command 0x19: returns the block and parameter A
};

struct PortSettingsRecord {
  std::uint32_t kind;
  std::uint32_t parameter_a;
  std::uint32_t parameter_b;
  std::uint8_t block[16];
};
static_assert(sizeof(PortSettingsRecord) == 28);
static_assert(offsetof(PortSettingsRecord, parameter_b) == 8 && offsetof(PortSettingsRecord, block) == 12);

struct FwTransferRecord {
  std::uint32_t command;
  std::uint32_t address;
  std::uint32_t length;  // ignored by the driver
  std::uint32_t unused;  // ignored by the driver
  std::uint8_t data[256];
};
static_assert(sizeof(FwTransferRecord) == 272);
static_assert(offsetof(FwTransferRecord, data) == 16);

// IOCTL_DAQ_WRITE_USER_BLOCK input: u32 tag, then the data; at most this many bytes in all.
inline constexpr std::size_t USER_BLOCK_WRITE_MAX_INPUT = 496;
inline constexpr std::size_t USER_BLOCK_DATA_BYTES = 124;

struct VendorRecordPatch {
  std::uint16_t first_word;
  std::uint16_t second_word;
};
static_assert(sizeof(VendorRecordPatch) == 4);

struct DeviceDescription {
  std::uint32_t marker;  // the block's word at 0x008
  std::uint32_t product_id;
  std::uint32_t identification;
  std::uint32_t zero;
  std::uint32_t four;
  char16_t driver_name[32];
  char16_t model_name[32];
};
static_assert(sizeof(DeviceDescription) == 148);
static_assert(offsetof(DeviceDescription, driver_name) == 20);
static_assert(offsetof(DeviceDescription, model_name) == 84);
