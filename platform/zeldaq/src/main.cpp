// zeldaq: the front end of the MXR-7200DIO package for operators and
// applications.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common/version.h"
#include "win32/machine.h"

namespace {

// Turns the command line into one call of a command's function and returns that function's result
// as the exit status. main peels off a leading --root, answers --version and the general help
// itself, then looks the command up in the COMMANDS table. The table's row supplies the help texts
// and says whether --json is accepted, so the command's function gets an Invocation with the
// command name and, where accepted, --json already removed. The machine root is resolved last,
// which lets help and version work without one.
struct Command {
  const char* name;
  int (*run)(const cli::Invocation&);
  // Where this is false, --json is left among the arguments for the command to judge;
  // run_configure, for one, refuses it because it takes none.
  bool json;          // takes --json
  // Ends with a newline of its own; main adds another, which makes the blank line before the help.
  const char* usage;  // synopsis lines
  const char* help;   // what -h adds
};

// A new command needs a row here and its name in GENERAL, whose list is written by hand. The json
// flag and the usage text must agree, since nothing compares them.
const Command COMMANDS[] = {
    {"list", run_list, true, "usage: zeldaq list [--json]\n",
     "Lists the configured devices and the attached modules: device number, model, serial,\n"
     "state (running, no driver, disabled, not attached, ...) and description.\n"},
    {"configure", run_configure, false, "usage: zeldaq configure\n",
     "Gives each attached module that has none the lowest free device number.\n"},
    {"info", run_info, true, "usage: zeldaq info DEV [--lines] [--json]\n",
     "Shows what the device object tells of device DEV: description, product id, firmware,\n"
     "driver and library versions, location and ports. With --lines, each line's level,\n"
     "direction and trigger instead (the levels are the module's: this needs the control\n"
     "handle, as get does).\n"},
    {"get", run_get, true, "usage: zeldaq get DEV [PORT|PORT.BIT]... [--bits] [--json]\n",
     "Reads ports (in0..in3, the inputs; out0..out3, the outputs as last written) or lines\n"
     "(in0.0..in3.7, out0.0..out3.7); without any, every port of the device. --bits adds\n"
     "each port's eight lines, bit 7 first (in0=0xA5 10100101).\n"},
    {"set", run_set, false, "usage: zeldaq set DEV PORT=VALUE|PORT.BIT=0|1...\n",
     "Writes output ports (out0=0xA5) and lines (out1.3=1), in the order given.\n"},
    {"toggle", run_toggle, false, "usage: zeldaq toggle DEV outP.B\n",
     "Sets the output line to the opposite of its level and prints the new level.\n"},
    {"pulse", run_pulse, false, "usage: zeldaq pulse DEV outP.B [--ms N]\n",
     "Sets the output line to the opposite of its level for N milliseconds (1 to 60000,\n"
     "100 without --ms), then back; Ctrl-C ends the pulse early and still sets it back.\n"},
    {"monitor", run_monitor, true,
     "usage: zeldaq monitor DEV LINE... [--edge rising|falling|both] [--count N]\n"
     "                      [--idle-timeout MS] [--follow] [--quiet] [--format FMT|--json]\n",
     "Waits for the events of the input lines (in0.3; in0 for all eight lines of a port) and\n"
     "prints one line per event: the time, the line, the edge and the input ports the driver\n"
     "captured. Each event's latch is cleared after it is read; when more changes came while\n"
     "the latch was still set the line says so (coalesced). The edges default to both; the\n"
     "lines' trigger settings are restored at the end. Stops on Ctrl-C, after N events or\n"
     "after MS milliseconds without one. A module that leaves ends it with exit 1; with\n"
     "--follow it is waited for and watched again. --quiet prints nothing but errors.\n"
     "--format prints each event as FMT: %o the line's number (0 to 31), %l its name, %e the\n"
     "edge as 1 (rising) or 2 (falling), %E as a word, %c the device number, %S the time in\n"
     "seconds, %U in UTC, %L in local time, %p the captured ports, %C coalesced or -, %% a %.\n"},
    {"firmware", run_firmware, false, "usage: zeldaq firmware DEV FILE [--yes]\n",
     "Checks FILE against device DEV and downloads it into the module's flash, showing\n"
     "progress. A file that is not newer than the device's firmware needs --yes (or a yes\n"
     "at the terminal's question).\n"},
    {"firmware-page", run_firmware_page, false, "usage: zeldaq firmware-page DEV\n",
     "Shows the firmware download page of device DEV in a window, as the framework does;\n"
     "needs a display. Ends when the window is closed (or on Ctrl-C).\n"},
    {"panel", run_panel, false, "usage: zeldaq panel DEV\n",
     "Shows the live test panel of device DEV (a number, or a serial) in a window: its inputs\n"
     "as lamps with their values, each line's trigger, edge count and swallowed occurrences,\n"
     "its outputs as toggles and value fields, driven by the device's events. Holds the\n"
     "control handle; needs a display. Ends when the window is closed (or on Ctrl-C).\n"},
    {"sim", run_sim, false,
     "usage: zeldaq sim plug MODEL[@SERIAL]\n"
     "       zeldaq sim unplug SERIAL\n"
     "       zeldaq sim set-input SERIAL PORT VALUE\n"
     "       zeldaq sim fault SERIAL KIND\n"
     "       zeldaq sim clear-fault SERIAL\n",
     "Drives the simulated modules of zeldaqd. PORT is 0 to 3, VALUE 0 to 255 (or 0x..);\n"
     "KIND is unplugged, no-reply, invalid-reply, transfer-error or short-vendor-read.\n"},
};

// Goes to stdout when help was asked for, and to stderr when the command is missing or unknown.
constexpr char GENERAL[] =
    "usage: zeldaq [--root DIR] COMMAND [ARGS]   (zeldaq COMMAND -h for its help)\n"
    "       zeldaq --version\n"
    "commands: list, configure, info, get, set, toggle, pulse, monitor, firmware, firmware-page,\n"
    "          panel, sim\n";

// Follows a command's own help; the leading newline sets it apart.
constexpr char FOOTER[] =
    "\nDEV is a device number or a configured serial (zeldaq list). The root is --root,\n"
    "else ZELDAQ_ROOT, else the service's /var/lib/zeldaq ($HOME/.zeldaq from a build tree).\n"
    "Exit status: 0 success, 1 the device or the machine refused (the message says why),\n"
    "2 a wrong command line.\n";

// Matches the whole name, case included. The pointer leads into the constant table and so stays
// valid for the whole run; nullptr means there is no such command.
const Command* find_command(const std::string& name) {
  for (const Command& c : COMMANDS)
    if (name == c.name) return &c;
  return nullptr;
}

// Looks at every position, so "set 0 out0=1 -h" prints help and writes nothing. The price is that
// no command can receive -h or --help as an argument's value.
bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recognised only in front of the command and with a value after it. A lone --root falls through
  // and ends as an unknown command.
  if (args.size() >= 2 && args[0] == "--root") {
    // Must come before win32_root_path() is asked below. A root that cannot be used counts as a
    // refusal by the machine, not as a wrong command line, hence EXIT_DEVICE.
    if (args[1].empty() || !win32_set_root(args[1])) {
      std::fprintf(stderr, "zeldaq: --root: the root cannot be used: %s\n", args[1].c_str());
      return cli::EXIT_DEVICE;
    }
    // From here on args[0] is the command with or without --root: "--root DIR list --json" becomes
    // "list --json".
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("zeldaq %s\n", ZEL_PACKAGE_VERSION);
    return cli::EXIT_OK;
  }
  // The emptiness test has to stand first, as it guards args[0]. Asking for help succeeds; giving
  // no command is a usage error with the same text.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(GENERAL, args.empty() ? stderr : stdout);
    return args.empty() ? cli::EXIT_USAGE : cli::EXIT_OK;
  }
  const Command* command = find_command(args[0]);
  if (command == nullptr) {
    std::fprintf(stderr, "zeldaq: unknown command: %s\n%s", args[0].c_str(), GENERAL);
    return cli::EXIT_USAGE;
  }
  // The root stays empty until it is resolved below. The command's name is left out of args, so
  // for a device command args[0] is the device.
  cli::Invocation inv{"", command->name, command->usage, {args.begin() + 1, args.end()}};
  // Answered before the root is resolved and before anything is run, so help works on a machine
  // that has no root.
  if (wants_help(inv.args)) {
    std::printf("%s\n%s%s", command->usage, command->help, FOOTER);
    return cli::EXIT_OK;
  }
  // The assignment inside the condition runs only for an argument equal to --json, so one pass
  // both sets the flag and removes the argument. Repeating --json does no harm.
  if (command->json) std::erase_if(inv.args, [&](const std::string& a) { return a == "--json" && (inv.json = true); });
  inv.root = win32_root_path();
  if (inv.root.empty()) return inv.fail("no machine root: give --root or ZELDAQ_ROOT");
  return command->run(inv);
}
