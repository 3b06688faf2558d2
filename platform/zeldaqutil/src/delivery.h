// Handing a value to a caller's buffer: the value's length always goes to
// *count; a null buffer asks for the length only; a short buffer gets what
// fits and 0xE0000006.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>

#include "common/status.h"
#include "win32/types.h"

inline DWORD deliver(std::span<const std::uint8_t> value, DWORD* count, void* buffer) {
  if (!count) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  const DWORD capacity = *count;
  *count = static_cast<DWORD>(value.size());
  if (!buffer) return 0;
  std::memcpy(buffer, value.data(), std::min<std::size_t>(capacity, value.size()));
  return capacity < value.size() ? static_cast<DWORD>(ZEL_E_BUFFER_TOO_SMALL) : 0;
}
