// zeldaq get, set, toggle and pulse: ports and lines through the digital-I/O
// module.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "commands.h"
#include "framework.h"

namespace {

// One word of set, parsed: out0=0xA5 gives port 0 with no bit and 165, out0.1=1 gives port 0, bit
// 1 and 1.
struct Assignment {
  cli::PortName name;
  std::uint32_t value;
};

// False with the reason when the device lacks the port.
bool device_has(const FrameworkDevice& opened, const cli::PortName& name, std::string& why) {
  const SharedDeviceBlock& block = opened.block();
  // Ports count from 0, so a device with one output port has out0 and lacks out1. The reason is
  // built without the bit: asking for out3.0 reports out3.
  if (name.port < (name.output ? block.output_ports : block.input_ports)) return true;
  why = "device " + std::to_string(opened.number()) + " (" + opened.configured().product->model + ") has no port " +
        cli::port_text({name.output, name.port, std::nullopt});
  return false;
}

// Picks one of four module calls by direction and by whether a bit is named; outputs are read
// back. A result other than 0 is a failure, and value is set even then, so callers test the code
// first.
DWORD read(DioModuleInterface& dio, const cli::PortName& name, unsigned& value) {
  BYTE byte = 0;
  DWORD code = 0;
  if (name.bit)
    code = name.output ? dio.ReadBackOutputBit(name.port, *name.bit, &byte) : dio.ReadInputBit(name.port, *name.bit, &byte);
  else
    code = name.output ? dio.ReadBackOutputPorts(name.port, 1, &byte) : dio.ReadInputPorts(name.port, 1, &byte);
  value = byte;
  return code;
}

DWORD write(DioModuleInterface& dio, const Assignment& a) {
  // The cast cuts nothing off: parse_assignment limits a line to 1 and a port to 0xFF, and toggle
  // and pulse pass on a level that came from a byte.
  const auto byte = static_cast<BYTE>(a.value);
  return a.name.bit ? dio.WriteOutputBit(a.name.port, *a.name.bit, byte) : dio.WriteOutputPorts(a.name.port, 1, &byte);
}

std::string failure(const std::string& what, DWORD code) {
  char text[48];
  std::snprintf(text, sizeof text, ": the device answered 0x%08X", code);
  return what + text;
}

// Every port of the device, inputs first.
std::vector<cli::PortName> all_ports(const SharedDeviceBlock& block) {
  std::vector<cli::PortName> names;
  // The limit of 4 keeps the list within the names the commands accept, in0 to in3 and out0 to
  // out3.
  for (unsigned p = 0; p < block.input_ports && p < 4; ++p) names.push_back({false, p, std::nullopt});
  for (unsigned p = 0; p < block.output_ports && p < 4; ++p) names.push_back({true, p, std::nullopt});
  return names;
}

bool parse_assignment(const std::string& text, Assignment& a, std::string& why) {
  const std::size_t equals = text.find('=');
  // Without an equals sign, substr gets npos and takes the whole text. A bare out0 is then a good
  // port name, so the next condition must test the sign as well.
  const auto name = cli::parse_port(std::string_view(text).substr(0, equals));
  if (equals == std::string::npos || !name) {
    why = "expected outP=VALUE or outP.B=0|1: " + text;
    return false;
  }
  if (!name->output) {
    why = cli::port_text(*name) + " is an input: only out0 to out3 and their lines can be set";
    return false;
  }
  a.name = *name;
  // The largest value depends on the name: out0.1=2 fails against 1, out0=256 against 255.
  if (!cli::parse_number(std::string_view(text).substr(equals + 1), name->bit ? 1 : 0xFF, a.value)) {
    why = name->bit ? "a line is set to 0 or 1: " + text : "a port is set to 0 to 255 (or 0x00 to 0xFF): " + text;
    return false;
  }
  return true;
}

// "10100101": a port's eight lines, bit 7 first.
std::string bits_of(unsigned value) {
  std::string bits;
  // For 0xA7, b runs from 7 to 0 and appends 1, 0, 1, 0, 0, 1, 1, 1.
  for (int b = 7; b >= 0; --b) bits += ((value >> b) & 1u) ? '1' : '0';
  return bits;
}

// An output line, the one argument after the device; false with the reason.
bool output_line(const std::string& text, cli::PortName& name, std::string& why) {
  const auto parsed = cli::parse_port(text);
  // Toggle and pulse work on a single line, so a whole port (out0) is refused in the same way as
  // an input (in0.1).
  if (!parsed || !parsed->output || !parsed->bit) {
    why = "expected an output line outP.B (P 0 to 3, B 0 to 7): " + text;
    return false;
  }
  name = *parsed;
  return true;
}

// Written by the signal handler and polled by hold; volatile sig_atomic_t is a type that a handler
// may set.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Sleeps `ms`, or less when Ctrl-C or SIGTERM comes: the pulse ends either
// way. The milliseconds it slept.
std::uint32_t hold(std::uint32_t ms) {
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  // The handlers stay installed when hold returns, so a signal during the write that ends the
  // pulse only sets the flag again.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  // Sleeps in slices of at most 10 ms, so a stop request is noticed soon even in a pulse of a
  // minute. The last slice is what remains: 25 ms is about 10, 10 and 5.
  while (!stop_requested && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                                std::chrono::milliseconds(10)));
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A sleep can overrun, so the result is capped at the request: 21 ms slept for --ms 20 is
  // reported as 20.
  return static_cast<std::uint32_t>(std::min<long long>(held.count(), ms));
}

// The pulse's length: --ms N (1 to 60000), 100 without it.
constexpr std::uint32_t DEFAULT_PULSE_MS = 100;
constexpr std::uint32_t LONGEST_PULSE_MS = 60000;

}  // namespace

// Parses every word before it opens the device, so a bad name is a usage error whatever state the
// device is in. Text is printed port by port and stays printed if a later read fails; JSON is
// gathered and printed only after the last read.
int run_get(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  std::vector<cli::PortName> names;
  bool bits = false;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    if (inv.args[i] == "--bits") {
      bits = true;
      continue;
    }
    const auto name = cli::parse_port(inv.args[i]);
    if (!name) return inv.usage_error("expected inP, outP, inP.B or outP.B (P 0 to 3, B 0 to 7): " + inv.args[i]);
    names.push_back(*name);
  }
  std::string why;
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  // Has to wait for the open device, whose block holds the port counts.
  if (names.empty()) names = all_ports(opened->block());
  std::string json, json_bits;
  for (const cli::PortName& name : names) {
    unsigned value = 0;
    if (!device_has(*opened, name, why)) return inv.fail(why);
    if (const DWORD code = read(opened->dio(), name, value); code != 0)
      return inv.fail(failure(cli::port_text(name), code));
    const std::string shown = name.bit ? std::to_string(value) : cli::hex_byte(value);
    // A line is already a single digit, so --bits changes whole ports only.
    const bool port_bits = bits && !name.bit;
    if (inv.json) {
      json += (json.empty() ? "" : ",") + cli::json_string(cli::port_text(name)) + ":" + std::to_string(value);
      if (port_bits)
        json_bits += (json_bits.empty() ? "" : ",") + cli::json_string(cli::port_text(name)) + ":" +
                     cli::json_string(bits_of(value));
    } else {
      std::printf("%s=%s%s\n", cli::port_text(name).c_str(), shown.c_str(), port_bits ? (" " + bits_of(value)).c_str() : "");
    }
  }
  // With --bits, out0 at 0xA7 gives "values":{"out0":167} and "bits":{"out0":"10100111"}. If only
  // lines were named, the bits object is there but empty.
  if (inv.json)
    std::printf("{\"device\":%u,\"values\":{%s}%s}\n", number, json.c_str(),
                bits ? (",\"bits\":{" + json_bits + "}").c_str() : "");
  return cli::EXIT_OK;
}

int run_set(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  if (inv.args.size() < 2) return inv.usage_error("nothing to set");
  // The first argument is the device, so assignment i belongs to argument i + 1; the failure text
  // below relies on that shift.
  std::vector<Assignment> assignments(inv.args.size() - 1);
  std::string why;
  for (std::size_t i = 1; i < inv.args.size(); ++i)
    if (!parse_assignment(inv.args[i], assignments[i - 1], why)) return inv.usage_error(why);
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  // Checks all the ports before the first write, so one missing port leaves the outputs untouched.
  for (const Assignment& a : assignments)
    if (!device_has(*opened, a.name, why)) return inv.fail(why);
  // Writes in the order given, so a later word builds on an earlier one: out0=0xA5 then out0.1=1
  // leaves 0xA7. If a write fails, those before it stay in effect.
  for (std::size_t i = 0; i < assignments.size(); ++i)
    if (const DWORD code = write(opened->dio(), assignments[i]); code != 0)
      return inv.fail(failure(inv.args[i + 1], code));
  return cli::EXIT_OK;
}

// The line's level, then its opposite written: the level it had.
int run_toggle(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  if (inv.args.size() != 2) return inv.usage_error("expected DEV and one output line");
  cli::PortName name;
  std::string why;
  if (!output_line(inv.args[1], name, why)) return inv.usage_error(why);
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  if (!device_has(*opened, name, why)) return inv.fail(why);
  unsigned level = 0;
  if (const DWORD code = read(opened->dio(), name, level); code != 0) return inv.fail(failure(inv.args[1], code));
  if (const DWORD code = write(opened->dio(), {name, level ? 0u : 1u}); code != 0)
    return inv.fail(failure(inv.args[1], code));
  std::printf("%s=%u\n", inv.args[1].c_str(), level ? 0u : 1u);
  return cli::EXIT_OK;
}

// The line at the opposite of its level for --ms, then back; Ctrl-C ends the
// pulse early, never leaves the line changed.
int run_pulse(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  std::uint32_t ms = DEFAULT_PULSE_MS;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    if (inv.args[i] != "--ms") {
      // The order of the tests matters: the end of the arguments is ruled out before ++i steps
      // onto the value. The parser bounds the value from above only, so 0 is refused on its own.
      rest.push_back(inv.args[i]);
    } else if (i + 1 == inv.args.size() || !cli::parse_number(inv.args[++i], LONGEST_PULSE_MS, ms) || ms == 0) {
      return inv.usage_error("--ms is 1 to 60000 milliseconds");
    }
  }
  if (rest.size() != 1) return inv.usage_error("expected DEV and one output line");
  cli::PortName name;
  std::string why;
  if (!output_line(rest[0], name, why)) return inv.usage_error(why);
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  if (!device_has(*opened, name, why)) return inv.fail(why);
  unsigned level = 0;
  if (const DWORD code = read(opened->dio(), name, level); code != 0) return inv.fail(failure(rest[0], code));
  if (const DWORD code = write(opened->dio(), {name, level ? 0u : 1u}); code != 0) return inv.fail(failure(rest[0], code));
  const std::uint32_t held = hold(ms);
  // Writes the level read at the start instead of toggling a second time, so the line ends where
  // it began even if it was changed during the pulse.
  if (const DWORD code = write(opened->dio(), {name, level}); code != 0) return inv.fail(failure(rest[0], code));
  std::printf("%s=%u for %u ms, then %u\n", rest[0].c_str(), level ? 0u : 1u, held, level);
  return cli::EXIT_OK;
}
