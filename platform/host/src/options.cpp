/*
 * Reads the command line in one pass from left to right, starting from default options; the first
 * wrong argument ends it with a text saying what is wrong.
 */
#include "options.h"

#include <string_view>

#include "host/names.h"

std::string parse_options(int argc, const char* const* argv, Options& options) {
  options = Options{};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Version and help end the reading at once: what follows them is not checked, but an error
    // before them still wins.
    if (arg == "--version") {
      options.version = true;
      return {};
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return {};
    }
    if (arg == "--usb") {
      options.usb = true;
      continue;
    }
    if (arg != "--root" && arg != "--group" && arg != "--simulate") return "unknown argument " + std::string(arg);
    if (i + 1 == argc) return std::string(arg) + " needs a value";
    // The next argument is the value whatever it looks like: in "--root --usb" the directory is
    // --usb.
    const std::string_view value = argv[++i];
    if (arg == "--root" || arg == "--group") {
      if (value.empty()) return std::string(arg) + (arg == "--root" ? " needs a directory" : " needs a group");
      (arg == "--root" ? options.root : options.group) = value;
      continue;
    }
    SimulatedModule wanted{};
    if (!names::parse_module_arg(value, wanted.id_product, wanted.serial))
      return "--simulate " + std::string(value) + ": expected MXR-72x0 or 0xPPPP, then optionally @SERIAL";
    options.modules.push_back(wanted);
  }
  return {};
}
