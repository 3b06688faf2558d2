// Device types and I/O-control codes as the system builds them: the device
// type in the upper 16 bits, the access in bits 14 and 15, the function in
// bits 2 to 13, the method in bits 0 and 1.
#pragma once
#include <cstdint>

using DEVICE_TYPE = std::uint32_t;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;

inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

constexpr std::uint32_t CTL_CODE(DEVICE_TYPE device_type, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
// The access field the I/O manager enforces before a driver sees the request.
constexpr std::uint32_t ioctl_access(std::uint32_t code) { return (code >> 14) & 3; }
