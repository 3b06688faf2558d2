// The package's own status codes: the 0xE00000xx codes every component shares
// and its one warning. The system's values are the kernel layer's.
#pragma once
#include "kernel/ntstatus.h"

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

// Name of a known code ("ZEL_E_OUT_OF_RANGE"), or nullptr; for logs and test output.
const char* status_name(NTSTATUS status);
