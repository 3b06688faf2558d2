// The commands over the device, installation and configuration operations.
// A machine name is refused (these operations act on this computer only), as
// is a missing argument; further arguments are ignored unless a command says
// otherwise.
#include "handlers.h"
#include "setwright/configuration.h"
#include "setwright/install.h"
#include "setwright/lists.h"
#include "setwright/nodes.h"
#include "setwright/queries.h"
#include "setwright/uninstall.h"

// The shape shared by the commands here: the argument check comes first, so argv[0] is read only
// once it is known to be there, and a refusal returns EXIT_RET_USAGE, on which the dispatcher
// prints the invalid-use message.
DWORD CommandInstallDemoDevice(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The operations disagree on what success looks like, so each command makes the comparison
  // itself: here 0 is success, while RemoveDevice, RefreshDevices and InstallDriver report it with
  // a nonzero value.
  return Done(InstallDemoDevice(argv[0]) == 0);
}

DWORD CommandUninstallDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Done(UninstallDriver(argv[0]) == 0);
}

DWORD CommandIsDeviceExistInstalled(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The answer comes from the out parameter, and the operation's return value is not looked at.
  // Starting at 0 makes the answer no when the operation leaves the variable unwritten.
  int found = 0;
  IsDeviceExistInstalled(argv[0], &found);
  return Answer(found != 0);
}

// With a device number the device of that number is unloaded instead of the
// devices with the hardware id being removed.
DWORD CommandRemoveDevice(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The first argument is still required in this form but goes unused: with "X 12", device 12 is
  // unloaded and X is ignored.
  if (argc >= 2) return Done(UnloadDevice(Number(argv[1], 10)) == 0);
  return Done(RemoveDevice(argv[0]) != FALSE);
}

DWORD CommandRefreshDevices(const char*, const char* machine, DWORD, int argc, char**) {
  // This command takes no arguments, and a surplus one is a usage error here rather than ignored;
  // argc counts only what follows the command word.
  if (machine != nullptr || argc != 0) return EXIT_RET_USAGE;
  return Done(RefreshDevices() != FALSE);
}

DWORD CommandInstallDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  // Nonzero is success here, whereas UpdateDriver, called with the same argument list, reports
  // success as 0; exchanging the two calls means changing the comparison as well.
  return Done(InstallDriver(argv[0], argv[1], nullptr) != FALSE);
}

DWORD CommandUpdateDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  return Done(UpdateDriver(argv[0], argv[1], nullptr) == 0);
}

DWORD CommandIsDemoDeviceInstalled(const char*, const char* machine, DWORD, int argc, char**) {
  if (machine != nullptr || argc != 0) return EXIT_RET_USAGE;
  int installed = 0;
  IsDemoDeviceInstalled(&installed);
  return Answer(installed != 0);
}

// Yes only for 1, the one result with a written file: the missing store's
// error code leaves no file, so it answers no as an unwritable file does.
DWORD CommandGetDeviceInstalledList(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The test is for exactly 1, because an error code is nonzero too and would pass a test against
  // 0.
  return Answer(GetDeviceInstalledList(argv[0]) == 1);
}

DWORD CommandGetDevicePreinstalledList(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // Any nonzero result is a yes here, while the next command answers yes on 0. A result of 1
  // therefore means yes for this list and no for that one, so the comparisons cannot be shared.
  return Answer(GetDevicePreinstalledList(argv[0]) != 0);
}

DWORD CommandGetDeviceExistNotInstalledList(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Answer(GetDeviceExistNotInstalledList(argv[0]) == 0);
}

DWORD CommandIsDeviceExist(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Answer(IsDeviceExist(argv[0]) != FALSE);
}

DWORD CommandUpdateNewDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  return Done(UpdateNewDriver(argv[0], argv[1], nullptr) == 0);
}

DWORD CommandIsDeviceUsing(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Answer(IsDeviceUsing(argv[0]) != FALSE);
}

DWORD CommandRemoveConfigurationByKernelKey(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Done(RemoveConfigurationByKernelKey(argv[0]) == 0);
}

DWORD CommandRemoveConfigurationByProductID(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The product id is read as hexadecimal and the device number of the next command as decimal:
  // "10" means 16 here and 10 there.
  return Done(RemoveConfigurationByProductID(static_cast<DWORD>(Number(argv[0], 16))) == 0);
}

DWORD CommandRemoveConfigurationByDeviceNum(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  return Done(RemoveConfigurationByDeviceNum(static_cast<DWORD>(Number(argv[0], 10))) == 0);
}

DWORD CommandIsDeviceExistNotInstall(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  int found = 0;
  // A failure that leaves the variable at 0 is answered as no, not reported as a failed command,
  // since the return value is dropped.
  IsDeviceExistNotInstall(argv[0], &found);
  return Answer(found != 0);
}

DWORD CommandUninstallNonePnpDriver(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  return Done(UninstallNonePnpDriver(argv[0], argv[1]) == 0);
}

DWORD CommandUnloadDevice(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 1)) return EXIT_RET_USAGE;
  // The same operation as the two-argument form of CommandRemoveDevice, with the device number as
  // the first argument instead of the second.
  return Done(UnloadDevice(Number(argv[0], 10)) == 0);
}

DWORD CommandEnableOrDisableDevice(const char*, const char* machine, DWORD, int argc, char** argv) {
  if (Refused(machine, argc, 2)) return EXIT_RET_USAGE;
  int restart = 0;
  // The two arguments are read in different bases, the first as hexadecimal and the second as
  // decimal, so "10 1" passes 16 and 1.
  return Done(EnableOrDisableDevice(static_cast<DWORD>(Number(argv[0], 16)), Number(argv[1], 10), &restart) == 0);
}
