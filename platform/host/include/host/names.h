// Names the daemon and its front ends agree on: models on the command line,
// module serials, fault kinds and the device interface path of a module.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <guiddef.h>

namespace names {

// "MXR-7250" (any case) or an idProduct in hexadecimal such as "0x7250".
std::optional<std::uint16_t> parse_model(std::string_view text);
// 1 to 31 characters of A-Z, a-z, 0-9, '-', '_' and '.', so that a serial
// cannot break the interface path it becomes part of.
bool valid_serial(std::string_view serial);
// "MXR-7250[@SERIAL]"; the serial is empty when not given.
bool parse_module_arg(std::string_view text, std::uint16_t& id_product, std::string& serial);

// The simulated module's fault kinds by their command-line names
// ("unplugged", "no-reply", "invalid-reply", "transfer-error", "short-vendor-read").
inline constexpr unsigned FAULT_KIND_COUNT = 5;
std::optional<unsigned> parse_fault_kind(std::string_view text);
const char* fault_kind_name(unsigned kind);

// \\?\USB#VID_2E7B&PID_7250&MI_00#<serial>#{<interface class>}
std::string device_interface_path(std::uint16_t id_product, const std::string& serial, const GUID& interface_class);

// Windows names compare without regard to case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace names
