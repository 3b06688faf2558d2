// The driver's I/O-control codes. Every code is CTL_CODE(0x9C40, function,
// METHOD_BUFFERED, access); the I/O manager enforces the access field.
#pragma once
#include <cstdint>

inline constexpr std::uint32_t FILE_DEVICE_ZEL_DAQ = 0x9C40;

inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

constexpr std::uint32_t CTL_CODE(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr std::uint32_t ioctl_access(std::uint32_t code) { return (code >> 14) & 3; }
constexpr std::uint32_t ioctl_method(std::uint32_t code) { return code & 3; }
constexpr std::uint32_t ioctl_function(std::uint32_t code) { return (code >> 2) & 0xFFF; }

#define ZEL_IOCTL(name, function, access) \
  inline constexpr std::uint32_t name = CTL_CODE(FILE_DEVICE_ZEL_DAQ, function, METHOD_BUFFERED, access)

ZEL_IOCTL(IOCTL_DAQ_REGISTER_EVENTS, 0x801, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_UNREGISTER_EVENTS, 0x802, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_SIGNAL_EVENT, 0x803, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_LOCATION, 0x804, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_FIRMWARE_TRANSFER, 0x80A, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_READ_USER_BLOCK, 0x80B, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_WRITE_USER_BLOCK, 0x80C, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_SHARED_BLOCK, 0x811, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_DRIVER_VERSION, 0x814, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_PORT_SETTINGS, 0x815, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_DESCRIPTION, 0x818, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_SET_PORT_CONFIG, 0xB01, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_READ_INPUT, 0xB02, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_WRITE_OUTPUT, 0xB03, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_READ_OUTPUT, 0xB04, FILE_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_WRITE_OUTPUT_BIT, 0xB05, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_SET_LINE_CONFIG, 0xB06, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_EVENT_CONTROL, 0xB07, FILE_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_PATCH_VENDOR_RECORD, 0xD11, FILE_WRITE_ACCESS);

#undef ZEL_IOCTL

// Name of a code of the table above ("IOCTL_DIO_READ_INPUT"), or nullptr.
const char* ioctl_name(std::uint32_t code);

// Interface class of the driver's devices.
inline constexpr char ZEL_DEVICE_INTERFACE_CLASS[] = "{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}";

// Text of IOCTL_DAQ_GET_DRIVER_VERSION, NUL included in its 11 bytes.
inline constexpr char ZEL_DRIVER_VERSION_TEXT[] = "4, 0, 2, 0";
static_assert(sizeof(ZEL_DRIVER_VERSION_TEXT) == 11);
