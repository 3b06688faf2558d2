// NTSTATUS and the system's status values, shared by the kernel layer, the
// driver and the user-mode code that passes the driver's codes on.
#pragma once
#include <cstdint>

using NTSTATUS = std::int32_t;

// The test is on the sign bit, so STATUS_TIMEOUT (0x102) and STATUS_PENDING (0x103) pass as
// success too. Code that must tell a wait that ran out from one that was satisfied has to compare
// with STATUS_TIMEOUT itself.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// Codes with the top bit set do not fit a positive 32-bit integer, so they are written unsigned
// and converted here: 0xC0000001 becomes -1073741823, which NT_SUCCESS rejects.
constexpr NTSTATUS make_status(std::uint32_t code) { return static_cast<NTSTATUS>(code); }
// Severity 3: what the I/O manager copies no output back for.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<std::uint32_t>(status) >> 30) == 3; }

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
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = make_status(0xC000011Fu);
inline constexpr NTSTATUS STATUS_REQUEST_NOT_ACCEPTED = make_status(0xC00000D0u);
inline constexpr NTSTATUS STATUS_CANCELLED = make_status(0xC0000120u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = make_status(0xC0000184u);
