// What a module says about itself, checked before anything is built on it:
// its device descriptor and its configuration descriptor, walked byte by byte
// as it sent them, so that no length it claims is trusted.
#pragma once
#include <libusb.h>

#include <cstdint>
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

// "2E7B:7250 on bus 1, device 5": a module named before its serial is known.
std::string bus_name(std::uint16_t id_vendor, std::uint16_t id_product, unsigned bus, unsigned address);

}  // namespace usb
