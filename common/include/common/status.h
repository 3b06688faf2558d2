// Status codes shared by every component: the package's own 0xE00000xx codes,
// its one warning, and the system NTSTATUS values the driver and its hosts use.
#pragma once
#include <cstdint>

using NTSTATUS = std::int32_t;

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
constexpr NTSTATUS make_status(std::uint32_t code) { return static_cast<NTSTATUS>(code); }

// The package's codes.
inline constexpr NTSTATUS ZEL_E_NOT_DEVICE_OBJECT = make_status(0xE0000000u);
inline constexpr NTSTATUS ZEL_E_OUT_OF_RANGE = make_status(0xE0000001u);
inline constexpr NTSTATUS ZEL_E_UNKNOWN_EVENT = make_status(0xE0000002u);
inline constexpr NTSTATUS ZEL_E_NO_RESOURCES = make_status(0xE0000004u);
inline constexpr NTSTATUS ZEL_E_NULL_POINTER = make_status(0xE0000005u);
inline constexpr NTSTATUS ZEL_E_BUFFER_TOO_SMALL = make_status(0xE0000006u);
inline constexpr NTSTATUS ZEL_E_DATA_TOO_LONG = make_status(0xE0000007u);
inline constexpr NTSTATUS ZEL_E_NOT_SUPPORTED = make_status(0xE0000008u);
inline constexpr NTSTATUS ZEL_E_EVENT_NOT_SUPPORTED = make_status(0xE0000009u);
inline constexpr NTSTATUS ZEL_E_UNKNOWN_KIND = make_status(0xE000000Au);
inline constexpr NTSTATUS ZEL_E_READ_ONLY = make_status(0xE000000Bu);
inline constexpr NTSTATUS ZEL_E_VALUE_NOT_ALLOWED = make_status(0xE000000Eu);
inline constexpr NTSTATUS ZEL_E_NEEDS_CONTROL_HANDLE = make_status(0xE000000Fu);
inline constexpr NTSTATUS ZEL_E_CONTROL_HANDLE_OPEN = make_status(0xE0000010u);
inline constexpr NTSTATUS ZEL_E_NOT_CONNECTED = make_status(0xE0000015u);
inline constexpr NTSTATUS ZEL_E_NOT_FAMILY_PRODUCT = make_status(0xE0000016u);
inline constexpr NTSTATUS ZEL_E_REGISTRY = make_status(0xE0000017u);
inline constexpr NTSTATUS ZEL_E_TAG_MISMATCH = make_status(0xE000001Du);
inline constexpr NTSTATUS ZEL_E_TRANSFER = make_status(0xE0000023u);
inline constexpr NTSTATUS ZEL_E_CONFLICT = make_status(0xE000FFFFu);
inline constexpr NTSTATUS ZEL_W_RANGE_ADJUSTED = make_status(0xA0000001u);

// System codes.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = make_status(0x80000005u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = make_status(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = make_status(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = make_status(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = make_status(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = make_status(0xC0000010u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = make_status(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = make_status(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = make_status(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = make_status(0xC0000035u);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = make_status(0xC0000056u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = make_status(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = make_status(0xC000009Du);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = make_status(0xC00000B5u);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = make_status(0xC00000C0u);
inline constexpr NTSTATUS STATUS_CANCELLED = make_status(0xC0000120u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = make_status(0xC0000184u);

// Name of a known code ("ZEL_E_OUT_OF_RANGE"), or nullptr; for logs and test output.
const char* status_name(NTSTATUS status);
