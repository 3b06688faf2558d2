#include "cli.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "configuration.h"

namespace cli {

namespace {

// What a module's serial may be: printable, no space, no shell or path meaning.
bool plausible_serial(const std::string& text) {
  if (text.empty() || text.size() > 63 || text[0] == '-') return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

int Invocation::fail(const std::string& why) const {
  std::fprintf(stderr, "zeldaq: %s: %s\n", name.c_str(), why.c_str());
  return EXIT_DEVICE;
}

int Invocation::usage_error(const std::string& why) const {
  std::fprintf(stderr, "zeldaq: %s: %s\n%s", name.c_str(), why.c_str(), usage);
  return EXIT_USAGE;
}

int Invocation::device_number(std::uint32_t& number) const {
  if (args.empty()) return usage_error("expected a device number or serial");
  if (parse_number(args[0], 0x7FFFFFFF, number)) return EXIT_OK;
  if (!plausible_serial(args[0])) return usage_error("not a device number or serial: " + args[0]);
  std::string why;
  return resolve_serial(root, args[0], number, why) == ZELDAQ_OK ? EXIT_OK : fail(why);
}

bool parse_number(std::string_view text, std::uint32_t limit, std::uint32_t& value) {
  const std::string whole(text);
  // strtoull would accept a leading sign or space, and would wrap "-1" to a huge value, so these
  // are refused first.
  if (whole.empty() || whole[0] == '-' || whole[0] == '+' || whole[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" gives 16.
  const unsigned long long v = std::strtoull(whole.c_str(), &end, 0);
  // errno catches overflow, *end catches trailing text as in "12x", and the limit keeps the cast
  // below lossless. `value` is untouched on failure.
  if (errno || *end || v > limit) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

std::optional<PortName> parse_port(std::string_view text) {
  PortName name;
  if (text.starts_with("in")) {
    text.remove_prefix(2);
  } else if (text.starts_with("out")) {
    name.output = true;
    text.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (text.empty() || text[0] < '0' || text[0] > '3') return std::nullopt;
  name.port = static_cast<unsigned>(text[0] - '0');
  text.remove_prefix(1);
  // A port alone leaves `bit` empty, meaning the whole port; for "in2.7" the remaining ".7" sets
  // bit 7.
  if (text.empty()) return name;
  if (text.size() != 2 || text[0] != '.' || text[1] < '0' || text[1] > '7') return std::nullopt;
  name.bit = static_cast<unsigned>(text[1] - '0');
  return name;
}

std::string port_text(const PortName& name) {
  std::string text = (name.output ? "out" : "in") + std::to_string(name.port);
  if (name.bit) text += "." + std::to_string(*name.bit);
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative and would pass the test for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

namespace {

// "2026-12-16T13:20:01.123456" of `seconds` since the epoch, in UTC or local time.
std::string time_text(double seconds, bool local) {
  const auto whole = static_cast<time_t>(seconds);
  const auto micros = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6);
  tm parts{};
  if (local)
    localtime_r(&whole, &parts);
  else
    gmtime_r(&whole, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%06ld", std::min(micros, 999999L));
  return text;
}

}  // namespace

std::string timestamp(double seconds) { return time_text(seconds, false) + "Z"; }

std::string timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return timestamp(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
}

std::string local_timestamp(double seconds) { return time_text(seconds, true); }

}  // namespace cli
