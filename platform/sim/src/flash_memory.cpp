/*
 * Keeps a flash array as 4096-byte blocks that get memory only when first programmed; a null block
 * stands for erased bytes. Reads and programs both go through split, which cuts their range at
 * block borders, while an erase simply drops blocks back to null. No range is checked here, so
 * callers must stay within the size given at construction.
 */
#include "flash_memory.h"

#include <algorithm>

namespace sim::detail {

void program_bytes(std::span<std::uint8_t> target, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); ++i) target[i] &= data[i];
}

FlashMemory::FlashMemory(std::uint32_t size) : blocks_((size + BLOCK_SIZE - 1) / BLOCK_SIZE) {}

FlashMemory::FlashMemory(const FlashMemory& other) { *this = other; }

FlashMemory& FlashMemory::operator=(const FlashMemory& other) {
  if (this == &other) return *this;
  blocks_.resize(other.blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const auto& from = other.blocks_[i];
    auto& to = blocks_[i];
    if (!from) to.reset();
    else if (to) *to = *from;
    else to = std::make_unique<Block>(*from);
  }
  return *this;
}

template <class Piece>
void FlashMemory::split(std::uint32_t address, std::size_t length, Piece&& piece) {
  for (std::size_t done = 0; done < length;) {
    const std::size_t at = address + done;
    const std::size_t offset = at % BLOCK_SIZE;
    // Ten bytes from address 4090 become two pieces: 6 at offset 4090 of block 0, then 4 at offset
    // 0 of block 1.
    const std::size_t n = std::min(length - done, BLOCK_SIZE - offset);
    piece(at / BLOCK_SIZE, offset, done, n);
    done += n;
  }
}

void FlashMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  split(address, out.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    const auto& block = blocks_[index];
    if (block) std::copy_n(block->begin() + offset, n, out.begin() + done);
    else std::fill_n(out.begin() + done, n, 0xFF);
  });
}

void FlashMemory::program(std::uint32_t address, std::span<const std::uint8_t> data) {
  split(address, data.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    auto& block = blocks_[index];
    if (!block) {
      // A new block must start as all ones, since programming can only clear bits; zeroed memory
      // would stay zero whatever was written.
      block = std::make_unique<Block>();
      block->fill(0xFF);
    }
    program_bytes(std::span(*block).subspan(offset, n), data.subspan(done, n));
  });
}

void FlashMemory::erase(std::uint32_t address, std::uint32_t length) {
  // Address 0x10000 with length 0x10000 drops blocks 16 to 31.
  for (std::uint32_t block = address / BLOCK_SIZE; block < (address + length) / BLOCK_SIZE; ++block)
    blocks_[block].reset();
}

}  // namespace sim::detail
