#include "dispatcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <strings.h>
#include <unistd.h>

#include "win32/machine.h"
#endif

#include "common/permission.h"
#include "messages.h"
#include "setwright/reboot.h"
#include "setwright_messages.h"
#include "text.h"

namespace {

struct Options {
  bool reboot = false;
  const char* machine = nullptr;
  DWORD flags = 0;
};

bool IsSwitch(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

bool IsLetter(const char* body, char lower) { return (body[0] == lower || body[0] == lower - 'a' + 'A'); }

// Applies an argument that is an option of the table; false for anything
// else, which ends the option scan.
bool ApplyOption(const char* arg, Options& options) {
  if (!IsSwitch(arg)) return false;
  const char* body = arg + 1;
  if (IsLetter(body, 'r') && body[1] == '\0') {
    options.reboot = true;
  } else if (IsLetter(body, 'f') && body[1] == '\0') {
    options.flags |= OPTION_FORCE;
  } else if (IsLetter(body, 'm') && body[1] == ':' && body[2] != '\0') {
    // Points into argv, so nothing is copied. A bare "-m:" fails the test above and is taken as
    // the command word.
    options.machine = body + 2;
  } else {
    return false;
  }
  return true;
}

// The program's name without its folder. The host's '/' separates folders
// as well as '\', so a program started by a host path is named as on Windows.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* c = path; *c != '\0'; ++c)
    if (*c == '\\' || *c == '/') base = c + 1;
  return base;
}

// Whether the caller may not touch what a command changes: the hive, for
// every command, and the Windows folder (drivers, INF files, the driver
// store) for those that install or remove drivers. Only the stand-in machine
// root can say so; on Windows the last error does.
bool MachineStateRefused(const char* command) {
#ifdef _WIN32
  (void)command;
  return false;
#else
  auto Refused = [](const std::string& path, int mode) { return access(path.c_str(), mode) != 0 && errno == EACCES; };
  static constexpr const char* DRIVER_COMMANDS[] = {"InstallDemoDevice",   "UninstallDriver", "RemoveDevice",
                                                    "InstallIsaDevicePnp", "InstallDriver",   "UpdateDriver",
                                                    "UpdateNewDriver",     "UpdateIsaDriver", "UninstallNonePnpDriver"};
  if (geteuid() == 0) return false;
  const std::string root = win32_root_path();
  if (root.empty()) return false;
  if (Refused(root + "/registry.db", R_OK | W_OK)) return true;
  for (const char* name : DRIVER_COMMANDS)
    if (strcasecmp(name, command) == 0) return Refused(root + "/drive_c/Windows", W_OK);
  return false;
#endif
}

DWORD ActOnResult(DWORD result, const Options& options, const char* baseName, const char* command) {
  switch (result) {
    case EXIT_RET_OK:
    case EXIT_RET_PARAM_TRUE:
    case EXIT_RET_PARAM_FALSE:
      break;
    case EXIT_RET_REBOOT:
      if (options.reboot) RebootSystem();
      break;
    case EXIT_RET_USAGE:
      PrintMessage(stderr, MSG_INVALID_USE, baseName, command);
      break;
    default: {
      // The last error of the operation that failed, before printing can
      // change it.
      const DWORD error = GetLastError();
      PrintMessage(stderr, MSG_COMMAND_FAILED, baseName, command);
      if (error == ERROR_ACCESS_DENIED || MachineStateRefused(command))
        std::printf("%s\n", permission::denied(permission::Grant::Root).c_str());
      break;
    }
  }
  return result;
}

}  // namespace

const CommandEntry* FindCommand(const CommandEntry* table, const char* word) {
  const std::string wanted = UpperCopy(word);
  for (const CommandEntry* entry = table; entry->name != nullptr; ++entry)
    if (UpperCopy(entry->name) == wanted) return entry;
  return nullptr;
}

DWORD Dispatch(const CommandEntry* table, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
  const char* baseName = BaseName(argc > 0 ? argv[0] : "");
  Options options;
  // Options count only before the command word; a later "-f" is passed to the handler as an
  // argument.
  int next = 1;
  while (next < argc && ApplyOption(argv[next], options)) ++next;
  if (next >= argc) {
    PrintMessage(stderr, MSG_USAGE, baseName);
    return EXIT_RET_USAGE;
  }
  // The command word may carry a switch character too, so "-help" and "help" find the same entry.
  const char* word = IsSwitch(argv[next]) ? argv[next] + 1 : argv[next];
  std::printf("cmd = %s\n", word);
  const CommandEntry* entry = FindCommand(table, word);
  if (entry == nullptr) {
    PrintMessage(stderr, MSG_USAGE, baseName);
    return EXIT_RET_USAGE;
  }
  // For "setwright -f cmd X", argc is 4 and next is 2, so the handler gets one argument, with
  // argv[0] being X.
  const DWORD result = entry->handler(baseName, options.machine, options.flags, argc - next - 1, argv + next + 1);
  return ActOnResult(result, options, baseName, entry->name);
}
