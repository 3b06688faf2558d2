// zeldaq: the front end of the MXR-7200DIO package.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "win32/machine.h"

namespace {
constexpr char USAGE[] =
    "usage: zeldaq [--root DIR] devices\n"
    "       zeldaq [--root DIR] configure\n"
    "       zeldaq [--root DIR] sim plug MODEL[@SERIAL]\n"
    "       zeldaq [--root DIR] sim unplug SERIAL\n"
    "       zeldaq [--root DIR] sim set-input SERIAL PORT VALUE\n"
    "       zeldaq [--root DIR] sim fault SERIAL KIND\n"
    "       zeldaq [--root DIR] sim clear-fault SERIAL\n";
}

int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "zeldaq: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--root") {
    if (args[1].empty() || !win32_set_root(args[1])) return fail("--root", "the root cannot be used: " + args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  const std::string root = win32_root();
  if (root.empty()) return fail("root", "no machine root: give --root or ZELDAQ_ROOT");
  if (args.size() == 1 && args[0] == "devices") return run_devices(root);
  if (args.size() == 1 && args[0] == "configure") return run_configure(root);
  if (!args.empty() && args[0] == "sim") return run_sim(root, {args.begin() + 1, args.end()});
  std::fputs(USAGE, stderr);
  return 1;
}
