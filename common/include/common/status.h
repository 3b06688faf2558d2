// The package's own status codes: the 0xE00000xx codes every component shares
// and its one warning. They are plain 32-bit values, so the driver completes
// requests with them as NTSTATUS and the libraries return them as DWORD; the
// system's own values come from the side's system headers.
#pragma once
#include <cstdint>

constexpr std::int32_t zel_status(std::uint32_t code) { return static_cast<std::int32_t>(code); }

inline constexpr std::int32_t ZEL_E_NOT_DEVICE_OBJECT = zel_status(0xE0000000u);
inline constexpr std::int32_t ZEL_E_OUT_OF_RANGE = zel_status(0xE0000001u);
inline constexpr std::int32_t ZEL_E_UNKNOWN_EVENT = zel_status(0xE0000002u);
inline constexpr std::int32_t ZEL_E_NO_RESOURCES = zel_status(0xE0000004u);
inline constexpr std::int32_t ZEL_E_NULL_POINTER = zel_status(0xE0000005u);
inline constexpr std::int32_t ZEL_E_BUFFER_TOO_SMALL = zel_status(0xE0000006u);
inline constexpr std::int32_t ZEL_E_DATA_TOO_LONG = zel_status(0xE0000007u);
inline constexpr std::int32_t ZEL_E_NOT_SUPPORTED = zel_status(0xE0000008u);
inline constexpr std::int32_t ZEL_E_EVENT_NOT_SUPPORTED = zel_status(0xE0000009u);
inline constexpr std::int32_t ZEL_E_UNKNOWN_KIND = zel_status(0xE000000Au);
inline constexpr std::int32_t ZEL_E_READ_ONLY = zel_status(0xE000000Bu);
inline constexpr std::int32_t ZEL_E_VALUE_NOT_ALLOWED = zel_status(0xE000000Eu);
inline constexpr std::int32_t ZEL_E_NEEDS_CONTROL_HANDLE = zel_status(0xE000000Fu);
inline constexpr std::int32_t ZEL_E_CONTROL_HANDLE_OPEN = zel_status(0xE0000010u);
inline constexpr std::int32_t ZEL_E_NOT_CONNECTED = zel_status(0xE0000015u);
inline constexpr std::int32_t ZEL_E_NOT_FAMILY_PRODUCT = zel_status(0xE0000016u);
inline constexpr std::int32_t ZEL_E_REGISTRY = zel_status(0xE0000017u);
inline constexpr std::int32_t ZEL_E_TAG_MISMATCH = zel_status(0xE000001Du);
inline constexpr std::int32_t ZEL_E_TRANSFER = zel_status(0xE0000023u);
inline constexpr std::int32_t ZEL_E_CONFLICT = zel_status(0xE000FFFFu);
inline constexpr std::int32_t ZEL_W_RANGE_ADJUSTED = zel_status(0xA0000001u);

// Name of a known code ("ZEL_E_OUT_OF_RANGE"), or nullptr; for logs and test output.
const char* status_name(std::int32_t status);
