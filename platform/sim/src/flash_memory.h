// The module's flash array. Erased flash reads as 0xFF; only the blocks ever
// programmed hold memory, so a module costs little until it is written to,
// however many of them a host or a test keeps.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sim::detail {

// Programming only clears bits: what was not erased keeps its zeros.
void program_bytes(std::span<std::uint8_t> target, std::span<const std::uint8_t> data);

class FlashMemory {
 public:
  explicit FlashMemory(std::uint32_t size);
  // A copy holds blocks of its own; assigning one reuses the blocks the target
  // already holds, so putting a module's flash back costs no allocation.
  FlashMemory(const FlashMemory& other);
  FlashMemory& operator=(const FlashMemory& other);
  FlashMemory(FlashMemory&&) = default;
  FlashMemory& operator=(FlashMemory&&) = default;

  // Ranges lie within the flash; an erase covers whole blocks.
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  // As program_bytes does to the flash's bytes from `address` on.
  void program(std::uint32_t address, std::span<const std::uint8_t> data);
  void erase(std::uint32_t address, std::uint32_t length);

  static constexpr std::uint32_t BLOCK_SIZE = 4096;

 private:
  using Block = std::array<std::uint8_t, BLOCK_SIZE>;
  // Calls piece(block index, offset in the block, offset in the range, count)
  // for each block the range touches.
  template <class Piece>
  static void split(std::uint32_t address, std::size_t length, Piece&& piece);

  std::vector<std::unique_ptr<Block>> blocks_;  // null: erased
};

}  // namespace sim::detail
