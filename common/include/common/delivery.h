// Handing a value to a caller's buffer: the value's length always goes to
// *count; a null buffer asks for the length only; a short buffer gets what
// fits and 0xE0000006.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/status.h"

// The count is a 32-bit unsigned of the caller's kind: a DWORD, which is not
// std::uint32_t on every system.
template <class Count>
  requires(std::is_unsigned_v<Count> && sizeof(Count) == 4)
std::uint32_t deliver(std::span<const std::uint8_t> value, Count* count, void* buffer) {
  if (!count) return static_cast<std::uint32_t>(ZEL_E_NULL_POINTER);
  const Count capacity = *count;
  *count = static_cast<Count>(value.size());
  if (!buffer) return 0;
  std::memcpy(buffer, value.data(), std::min<std::size_t>(capacity, value.size()));
  return capacity < value.size() ? static_cast<std::uint32_t>(ZEL_E_BUFFER_TOO_SMALL) : 0;
}
