// What a module says about itself, checked before anything is built on it:
// its device descriptor and its configuration descriptor, walked byte by byte
// as it sent them, so that no length it claims is trusted.
#pragma once
#include <libusb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/usb_backend.h"

namespace usb {

// A model of the family: the maker's vendor id and an idProduct of the model table.
bool is_family(std::uint16_t id_vendor, std::uint16_t id_product);

// The descriptor as the driver will read it; false with why it cannot be.
bool check_device_descriptor(const libusb_device_descriptor& descriptor, std::string& why);

// The interfaces at alternate setting 0, each with its endpoints in the order
// the descriptor lists them; nothing, with why, when a length or count lies.
std::optional<std::vector<UsbInterfaceInfo>> parse_configuration(std::span<const std::uint8_t> bytes,
                                                                 std::string& why);

// The device descriptor in the form the driver reads it.
USB_DEVICE_DESCRIPTOR to_backend(const libusb_device_descriptor& descriptor);

// Reads descriptor `type` number `index` (a string's in `language`) from the
// module into `into`: the bytes it sent, or a negative libusb error. What the
// module sends is never trusted beyond what came.
using DescriptorReader =
    std::function<int(std::uint8_t type, std::uint8_t index, std::uint16_t language, std::span<std::uint8_t> into)>;

// The configuration descriptor read as libusb reads it (its 9-byte header,
// then wTotalLength bytes) and parsed; nothing, with why, when it cannot be.
std::optional<std::vector<UsbInterfaceInfo>> read_configuration(const DescriptorReader& read, std::string& why);

// The serial number's text: string descriptor `index` in the module's first
// language, each character outside ASCII as '?'; nothing, with why, when the
// module has none or its string descriptors lie about their length or type.
std::optional<std::string> read_serial(const DescriptorReader& read, std::uint8_t index, std::string& why);

// "2E7B:7250 on bus 1, device 5": a module named before its serial is known.
std::string bus_name(std::uint16_t id_vendor, std::uint16_t id_product, unsigned bus, unsigned address);

}  // namespace usb
