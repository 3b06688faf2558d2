// zeldaqd's command line: [--root DIR] [--group GROUP] [--usb] [--simulate MODEL[@SERIAL]]..., or -h, or --version
#pragma once
#include <string>
#include <vector>

#include "server.h"

struct Options {
  std::string root;  // empty: ZELDAQ_ROOT, else the default machine root
  std::string group;  // the members' group; empty: "zeldaq" where the machine has it
  std::vector<SimulatedModule> modules;
  bool usb = false;      // serve the family's modules on the USB buses too
  bool help = false;     // -h, --help: the usage, nothing started
  bool version = false;  // --version: the release, nothing started
};

// Empty on success, else what is wrong with the command line.
std::string parse_options(int argc, const char* const* argv, Options& options);

inline constexpr char USAGE[] = "usage: zeldaqd [--root DIR] [--group GROUP] [--usb] [--simulate MODEL[@SERIAL]]...\n       zeldaqd --version";

inline constexpr char HELP[] =
    "The MXR-7200DIO driver host: the Plug and Play manager of a machine root, which runs\n"
    "the installed driver on each attached module and serves handles over\n"
    "ROOT/run/zeldaqd.sock. Runs in the foreground; SIGTERM or SIGINT stop it in order.\n"
    "  --root DIR                the machine root (else ZELDAQ_ROOT, else /var/lib/zeldaq;\n"
    "                            $HOME/.zeldaq from a build tree)\n"
    "  --group GROUP             the members' group, who may open devices (else zeldaq)\n"
    "  --usb                     serve the family's modules on the machine's USB buses\n"
    "  --simulate MODEL[@SERIAL] attach a simulated module (MXR-7250, 0x7250, ...)\n"
    "Exit status: 0 after a stop, 1 when it cannot start, 2 a wrong command line.\n";
// The members' group when none is named.
inline constexpr char DEFAULT_GROUP[] = "zeldaq";
