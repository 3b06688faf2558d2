// zeldaqd's command line: [--root DIR] [--usb] [--simulate MODEL[@SERIAL]]...
#pragma once
#include <string>
#include <vector>

#include "server.h"

struct Options {
  std::string root;  // empty: ZELDAQ_ROOT, else the default machine root
  std::vector<SimulatedModule> modules;
  bool usb = false;  // serve the family's modules on the USB buses too
};

// Empty on success, else what is wrong with the command line.
std::string parse_options(int argc, const char* const* argv, Options& options);

inline constexpr char USAGE[] = "usage: zeldaqd [--root DIR] [--usb] [--simulate MODEL[@SERIAL]]...";
