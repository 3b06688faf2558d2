// What every zeldaq command shares: its invocation, exit codes, messages,
// numbers, port names and JSON text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit codes, the same for every command.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_DEVICE = 1;  // the device, zeldaqd or the machine refused
inline constexpr int EXIT_USAGE = 2;   // the command line is wrong

struct Invocation {
  std::string root;
  std::string name;   // the command, as typed
  const char* usage;  // its synopsis lines
  std::vector<std::string> args;
  bool json = false;

  // "zeldaq: NAME: WHY" on standard error; EXIT_DEVICE.
  int fail(const std::string& why) const;
  // The same, then the command's usage; EXIT_USAGE.
  int usage_error(const std::string& why) const;
  // The device number, the first argument: a number, or a configured serial
  // that zeldaqd resolves; EXIT_OK, a usage error, or why it cannot be resolved.
  int device_number(std::uint32_t& number) const;
};

// A number in decimal or 0x-hexadecimal, the whole text, at most `limit`.
bool parse_number(std::string_view text, std::uint32_t limit, std::uint32_t& value);

// A port of the module, as commands name it: "in0" to "in3" (inputs) and
// "out0" to "out3" (outputs), a line as "in2.7".
struct PortName {
  bool output = false;
  unsigned port = 0;
  std::optional<unsigned> bit;
};
std::optional<PortName> parse_port(std::string_view text);
std::string port_text(const PortName& name);

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);
// "0xA5".
std::string hex_byte(unsigned value);
// The current time in UTC, "2026-12-16T13:20:01.123456Z".
std::string timestamp();
// The same of `seconds` since the epoch; and in local time, without the zone.
std::string timestamp(double seconds);
std::string local_timestamp(double seconds);

}  // namespace cli
