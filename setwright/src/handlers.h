// The handlers of the command table's rows: each checks its command line,
// runs one operation of the utility and turns its result into the exit code.
#pragma once
#include <climits>
#include <cstdlib>

#include "dispatcher.h"

// A machine name, or fewer arguments than `needed`: the command line is refused.
inline bool Refused(const char* machine, int argc, int needed) { return machine != nullptr || argc < needed; }

// A number as strtol reads it in `base`, held to 32 bits as a 32-bit long is.
inline LONG Number(const char* text, int base) {
  // Text without leading digits gives 0 and anything after the digits is ignored, so "12abc" in
  // base 10 is 12. `text` must not be null, which is why handlers check the argument count with
  // Refused first.
  const long value = std::strtol(text, nullptr, base);
  // Matters where long has 64 bits: "3000000000" becomes 2147483647, the value strtol itself stops
  // at where long has 32.
  return static_cast<LONG>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

// A number as strtoul reads it in `base` ("-1" is the largest), held to 32 bits.
inline DWORD UnsignedNumber(const char* text, int base) {
  // strtoul negates in the width of long, so with 64 bits "-2" arrives here as 0xFFFFFFFFFFFFFFFE.
  const unsigned long value = std::strtoul(text, nullptr, base);
  // With a 64-bit long the lower bound is 0xFFFFFFFF00000001, which is "-4294967295"; smaller
  // values above 32 bits are treated as too large. With a 32-bit long the first test is false and
  // the value passes unchanged.
  const bool negative = value > 0xFFFFFFFFul && value >= 0ul - 0xFFFFFFFFul;  // "-n" within 32 bits
  // The cast keeps the low 32 bits, so "-2" gives 0xFFFFFFFE as a 32-bit strtoul would, while
  // "4294967296" is held at 0xFFFFFFFF.
  return value <= 0xFFFFFFFFul || negative ? static_cast<DWORD>(value) : 0xFFFFFFFFu;
}

// Takes a truth value, not a status: a handler whose operation returns 0 for success must compare
// with 0 first, or an error number would be reported as success.
inline DWORD Done(bool succeeded) { return succeeded ? EXIT_RET_OK : EXIT_RET_FAIL; }
// For commands that ask a question: a "no" is an answer of its own and does not go out as
// EXIT_RET_FAIL.
inline DWORD Answer(bool yes) { return yes ? EXIT_RET_PARAM_TRUE : EXIT_RET_PARAM_FALSE; }

// The handlers share one signature, so those that need no base name or flags still take them.
// `argv` starts at the command's own first argument, not at the program or command name, and
// `argc` counts from there.
DWORD CommandInstallDemoDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUninstallDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDeviceExistInstalled(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRemoveDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRefreshDevices(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandInstallDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUpdateDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDemoDeviceInstalled(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandGetDeviceInstalledList(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandGetDevicePreinstalledList(const char* baseName, const char* machine, DWORD flags, int argc,
                                       char** argv);
DWORD CommandGetDeviceExistNotInstalledList(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandIsDeviceExist(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUpdateNewDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDeviceUsing(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRemoveConfigurationByKernelKey(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandRemoveConfigurationByProductID(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandRemoveConfigurationByDeviceNum(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandIsDeviceExistNotInstall(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUninstallNonePnpDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUnloadDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandEnableOrDisableDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandInstallIsaDevicePnp(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
// The second argument is text to look for within the hardware ids of present boards, where
// CommandInstallIsaDevicePnp takes the id of the node to create.
DWORD CommandUpdateIsaDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
// Its argument is read as decimal, that of the next command as hexadecimal: "10" means 10 here and
// 16 there.
DWORD CommandKillSetwrightAPTimer(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandEliminateInstalldevIconinSystemTrayTimer(const char* baseName, const char* machine, DWORD flags, int argc,
                                                      char** argv);
// The operation's own result becomes the exit code, without passing through Done.
DWORD CommandInstallCertificate(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
