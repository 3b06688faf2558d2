// The 704-byte device state page the driver maps into every process that opens
// the device. Byte-exact: user-mode libraries built elsewhere read it directly.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t SHARED_BLOCK_SIZE = 704;
inline constexpr std::uint32_t SHARED_BLOCK_MARKER = 0xFFFFFFFF;
inline constexpr unsigned EVENT_INDEX_COUNT = 41;
inline constexpr unsigned MAX_PORTS = 4;
inline constexpr unsigned MAX_LINES = 32;

#pragma pack(push, 1)
struct EventRecord {
  std::uint8_t first_port;
  std::uint8_t count;
  std::uint8_t data[4];
};

struct SharedDeviceBlock {
  std::uint32_t size;                     // 0x000
  std::uint32_t product_id;               // 0x004
  std::uint32_t marker;                   // 0x008
  std::uint8_t zero_00c[4];               // 0x00C
  std::uint32_t identification;           // 0x010
  std::uint8_t zero_014[4];               // 0x014
  char16_t model_name_w[32];              // 0x018
  char model_name_a[9];                   // 0x058
  std::uint8_t zero_061[27];              // 0x061
  std::uint32_t info_byte12;              // 0x07C
  std::uint32_t firmware_version;         // 0x080
  std::uint8_t input_ports;               // 0x084
  std::uint8_t output_ports;              // 0x085
  std::uint8_t interrupt_ports;           // 0x086
  std::uint8_t pattern_ports;             // 0x087
  std::uint8_t reserved_088[4];           // 0x088
  std::uint8_t port_config[4];            // 0x08C
  std::uint8_t input_inversion[4];        // 0x090
  std::uint8_t output_state[4];           // 0x094
  std::uint8_t reserved_098[4];           // 0x098
  std::uint8_t trigger[32];               // 0x09C
  std::uint32_t enable_mask;              // 0x0BC
  std::uint8_t zero_0c0[4];               // 0x0C0
  std::uint32_t polarity_mask;            // 0x0C4
  std::uint8_t zero_0c8[4];               // 0x0C8
  std::uint32_t both_edges_mask;          // 0x0CC
  std::uint8_t zero_0d0[24];              // 0x0D0
  EventRecord records[40];                // 0x0E8, event indexes 1 to 40
  std::uint8_t pattern_mask[4];           // 0x1D8
  std::uint8_t pattern_mode;              // 0x1DC
  std::uint8_t line_config7[4];           // 0x1DD
  std::uint8_t line_config6[4];           // 0x1E1
  std::uint8_t zero_1e5[3];               // 0x1E5
  std::uint32_t latches[EVENT_INDEX_COUNT];  // 0x1E8
  std::uint8_t zero_28c[4];               // 0x28C
  std::uint32_t firmware_sum;             // 0x290
  std::uint32_t user_block_sum;           // 0x294
  std::uint8_t library_reserved[40];      // 0x298
};
#pragma pack(pop)

static_assert(sizeof(EventRecord) == 6);
static_assert(sizeof(SharedDeviceBlock) == SHARED_BLOCK_SIZE);
static_assert(offsetof(SharedDeviceBlock, product_id) == 0x004);
static_assert(offsetof(SharedDeviceBlock, marker) == 0x008);
static_assert(offsetof(SharedDeviceBlock, identification) == 0x010);
static_assert(offsetof(SharedDeviceBlock, model_name_w) == 0x018);
static_assert(offsetof(SharedDeviceBlock, model_name_a) == 0x058);
static_assert(offsetof(SharedDeviceBlock, zero_061) == 0x061);
static_assert(offsetof(SharedDeviceBlock, info_byte12) == 0x07C);
static_assert(offsetof(SharedDeviceBlock, firmware_version) == 0x080);
static_assert(offsetof(SharedDeviceBlock, input_ports) == 0x084);
static_assert(offsetof(SharedDeviceBlock, output_ports) == 0x085);
static_assert(offsetof(SharedDeviceBlock, interrupt_ports) == 0x086);
static_assert(offsetof(SharedDeviceBlock, pattern_ports) == 0x087);
static_assert(offsetof(SharedDeviceBlock, reserved_088) == 0x088);
static_assert(offsetof(SharedDeviceBlock, port_config) == 0x08C);
static_assert(offsetof(SharedDeviceBlock, input_inversion) == 0x090);
static_assert(offsetof(SharedDeviceBlock, output_state) == 0x094);
static_assert(offsetof(SharedDeviceBlock, reserved_098) == 0x098);
static_assert(offsetof(SharedDeviceBlock, trigger) == 0x09C);
static_assert(offsetof(SharedDeviceBlock, enable_mask) == 0x0BC);
static_assert(offsetof(SharedDeviceBlock, polarity_mask) == 0x0C4);
static_assert(offsetof(SharedDeviceBlock, both_edges_mask) == 0x0CC);
static_assert(offsetof(SharedDeviceBlock, zero_0d0) == 0x0D0);
static_assert(offsetof(SharedDeviceBlock, records) == 0x0E8);
static_assert(offsetof(SharedDeviceBlock, pattern_mask) == 0x1D8);
static_assert(offsetof(SharedDeviceBlock, pattern_mode) == 0x1DC);
static_assert(offsetof(SharedDeviceBlock, line_config7) == 0x1DD);
static_assert(offsetof(SharedDeviceBlock, line_config6) == 0x1E1);
static_assert(offsetof(SharedDeviceBlock, latches) == 0x1E8);
static_assert(offsetof(SharedDeviceBlock, zero_28c) == 0x28C);
static_assert(offsetof(SharedDeviceBlock, firmware_sum) == 0x290);
static_assert(offsetof(SharedDeviceBlock, user_block_sum) == 0x294);
static_assert(offsetof(SharedDeviceBlock, library_reserved) == 0x298);

// The record of event index n (1 to 40).
inline EventRecord& event_record(SharedDeviceBlock& block, unsigned index) { return block.records[index - 1]; }

// Latches are changed only by atomic exchange: the driver sets them while user
// processes clear them through their own mappings. The block is page-aligned,
// so every latch word is naturally aligned.
inline std::uint32_t* latch_word(SharedDeviceBlock& block, unsigned index) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(&block) +
                                          offsetof(SharedDeviceBlock, latches) + 4 * index);
}
inline std::uint32_t exchange_latch(SharedDeviceBlock& block, unsigned index, std::uint32_t value) {
  return __atomic_exchange_n(latch_word(block, index), value, __ATOMIC_SEQ_CST);
}
inline std::uint32_t load_latch(SharedDeviceBlock& block, unsigned index) {
  return __atomic_load_n(latch_word(block, index), __ATOMIC_SEQ_CST);
}
