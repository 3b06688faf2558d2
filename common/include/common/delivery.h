// Handing a value to a caller's buffer: the value's length always goes to
// *count; a null buffer asks for the length only; a short buffer gets what
// fits and 0xE0000006.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/status.h"

inline std::uint32_t deliver(std::span<const std::uint8_t> value, std::uint32_t* count, void* buffer) {
  if (!count) return static_cast<std::uint32_t>(ZEL_E_NULL_POINTER);
  const std::uint32_t capacity = *count;
  *count = static_cast<std::uint32_t>(value.size());
  if (!buffer) return 0;
  std::memcpy(buffer, value.data(), std::min<std::size_t>(capacity, value.size()));
  return capacity < value.size() ? static_cast<std::uint32_t>(ZEL_E_BUFFER_TOO_SMALL) : 0;
}
