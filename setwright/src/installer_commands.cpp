// The commands over the legacy-board, timer and certificate operations.
#include "handlers.h"
#include "setwright/certificate.h"
#include "setwright/legacy.h"
#include "setwright/timers.h"

DWORD CommandInstallIsaDevicePnp(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  return Done(InstallIsaDevicePnp(argv[0], argv[1]) == 0);
}

DWORD CommandUpdateIsaDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  return Done(UpdateIsaDriver(argv[0], argv[1], nullptr) == 0);
}

// The timer operations report a fixed truth value whatever they did, so the
// two timer commands report success for a start and a stop alike.
DWORD CommandKillSetwrightAPTimer(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  KillSetwrightAPTimer(static_cast<int>(UnsignedNumber(argv[0], 10)));
  return EXIT_RET_OK;
}

DWORD CommandEliminateInstalldevIconinSystemTrayTimer(const char*, const char* machine, DWORD, int argc,
                                                      char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  EliminateInstalldevIconinSystemTrayTimer(Number(argv[0], 16));
  return EXIT_RET_OK;
}

// Installs on this computer whatever machine was named; arguments are ignored.
DWORD CommandInstallCertificate(const char*, const char*, DWORD, int, char**) { return InstallCertificate(); }
