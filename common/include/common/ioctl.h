// The driver's I/O-control codes. Every code is CTL_CODE(0x9C40, function,
// METHOD_BUFFERED, access), built here bit for bit as the system builds it
// (device type in bits 16 to 31, access in 14 and 15, function in 2 to 13,
// method 0), so that the driver and the user-mode code on either system share
// the codes without the other side's headers. The I/O manager enforces the
// access field.
#pragma once
#include <guiddef.h>

#include <cstdint>

// The device type of the driver's devices and of every code below.
inline constexpr std::uint32_t FILE_DEVICE_ZEL_DAQ = 0x9C40;
// The access fields of the codes: FILE_READ_ACCESS and FILE_WRITE_ACCESS.
inline constexpr std::uint32_t ZEL_READ_ACCESS = 1;
inline constexpr std::uint32_t ZEL_WRITE_ACCESS = 2;

constexpr std::uint32_t zel_ioctl_code(std::uint32_t function, std::uint32_t access) {
  return (FILE_DEVICE_ZEL_DAQ << 16) | (access << 14) | (function << 2);
}

#define ZEL_IOCTL(name, function, access) inline constexpr std::uint32_t name = zel_ioctl_code(function, access)

ZEL_IOCTL(IOCTL_DAQ_REGISTER_EVENTS, 0x801, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_UNREGISTER_EVENTS, 0x802, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_SIGNAL_EVENT, 0x803, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_LOCATION, 0x804, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_FIRMWARE_TRANSFER, 0x80A, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_READ_USER_BLOCK, 0x80B, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_WRITE_USER_BLOCK, 0x80C, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_SHARED_BLOCK, 0x811, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_DRIVER_VERSION, 0x814, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_PORT_SETTINGS, 0x815, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_GET_DESCRIPTION, 0x818, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_SET_PORT_CONFIG, 0xB01, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_READ_INPUT, 0xB02, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_WRITE_OUTPUT, 0xB03, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_READ_OUTPUT, 0xB04, ZEL_READ_ACCESS);
ZEL_IOCTL(IOCTL_DIO_WRITE_OUTPUT_BIT, 0xB05, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_SET_LINE_CONFIG, 0xB06, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DIO_EVENT_CONTROL, 0xB07, ZEL_WRITE_ACCESS);
ZEL_IOCTL(IOCTL_DAQ_PATCH_VENDOR_RECORD, 0xD11, ZEL_WRITE_ACCESS);

#undef ZEL_IOCTL

// Name of a code of the table above ("IOCTL_DIO_READ_INPUT"), or nullptr.
const char* ioctl_name(std::uint32_t code);

// Interface class the driver registers for each device, without a reference string.
inline constexpr GUID ZEL_DEVICE_INTERFACE_CLASS{
    0xE6F63737, 0xDF2D, 0x4262, {0xA1, 0x4B, 0xF2, 0xC2, 0x38, 0xD4, 0xEC, 0xC7}};

// Text of IOCTL_DAQ_GET_DRIVER_VERSION, NUL included in its 11 bytes.
inline constexpr char ZEL_DRIVER_VERSION_TEXT[] = "4, 0, 2, 0";
static_assert(sizeof(ZEL_DRIVER_VERSION_TEXT) == 11);
