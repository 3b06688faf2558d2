// zeldaqd: the driver host. Runs in the foreground, logs to standard error and
// stops in order on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>

#include <cstdio>

#include "common/version.h"
#include "log.h"
#include "options.h"
#include "peer.h"
#include "server.h"
#include "win32/machine.h"

int main(int argc, char** argv) {
  Options options;
  if (std::string error = parse_options(argc, argv, options); !error.empty()) {
    std::fprintf(stderr, "zeldaqd: %s\n%s\n", error.c_str(), USAGE);
    return 2;
  }
  if (options.help || options.version) {
    if (options.help) std::printf("%s\n%s", USAGE, HELP);
    else std::printf("zeldaqd %s\n", ZEL_PACKAGE_VERSION);
    return 0;
  }
  if (!options.root.empty() && !win32_set_root(options.root)) {
    std::fprintf(stderr, "zeldaqd: %s: the root cannot be created\n", options.root.c_str());
    return 1;
  }
  const std::string root = win32_root();
  if (root.empty()) {
    std::fprintf(stderr, "zeldaqd: no machine root: give --root or ZELDAQ_ROOT\n");
    return 1;
  }
  // Blocked before any thread starts, so every thread leaves them to the signalfd.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  wire::Fd stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!stop) {
    std::perror("zeldaqd: signalfd");
    return 1;
  }
  // The members' group: the one named, else "zeldaq" where the machine has it
  // (started by hand without it, only root and this user are served).
  std::string why;
  const auto members = find_group(options.group.empty() ? DEFAULT_GROUP : options.group, why);
  if (!members && !options.group.empty()) {
    std::fprintf(stderr, "zeldaqd: --group: %s\n", why.c_str());
    return 1;
  }
  // Serving the USB buses alone, it has no simulator to command.
  const bool simulating = !options.usb || !options.modules.empty();
  Server server(root, AccessPolicy(geteuid(), members, simulating));
  if (!server.start(options.modules, options.usb, why)) {
    log_line("%s", why.c_str());
    return 1;
  }
  // A service manager that started us (Type=notify) learns that clients can
  // connect now; started by hand, NOTIFY_SOCKET is unset and this does nothing.
  sd_notify(0, "READY=1");
  server.serve(stop.get());
  return 0;
}
