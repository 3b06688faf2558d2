// zeldaqd's command line: [--root DIR] [--group GROUP] [--usb] [--simulate MODEL[@SERIAL]]...
#pragma once
#include <string>
#include <vector>

#include "server.h"

struct Options {
  std::string root;  // empty: ZELDAQ_ROOT, else the default machine root
  std::string group;  // the members' group; empty: "zeldaq" where the machine has it
  std::vector<SimulatedModule> modules;
  bool usb = false;  // serve the family's modules on the USB buses too
};

// Empty on success, else what is wrong with the command line.
std::string parse_options(int argc, const char* const* argv, Options& options);

inline constexpr char USAGE[] = "usage: zeldaqd [--root DIR] [--group GROUP] [--usb] [--simulate MODEL[@SERIAL]]...";
// The members' group when none is named.
inline constexpr char DEFAULT_GROUP[] = "zeldaq";
