/*
 * Turns a command line into one call: Dispatch looks the first word up in a table, checks the
 * argument count against the entry and runs its handler, whose result it hands back. Handlers
 * index their arguments unchecked, relying on that count. Listing reads the shared database under
 * its lock, while clearing opens a database of its own.
 */
#include "commands.h"

#include <sqlite3.h>

#include <cstdio>

#include "export.h"
#include "import.h"
#include "log.h"
#include "removal.h"
#include "sqlite_wrapper.h"
#include "text.h"

namespace {

void PrintUsage() {
  std::fputs(
      "Usage: mapkeeper list\n"
      "Usage: mapkeeper export <device number> <file name>\n"
      "Usage: mapkeeper import <file name>\n"
      "Usage: mapkeeper backup <file name>\n"
      "Usage: mapkeeper remove [-d <device number> | -k <kerne key>]\n"
      "Usage: mapkeeper clear  <database file name>\n\n",
      stdout);
}

int UnknownCommand(const char* word) {
  std::printf("Unknown command: %s\n", word);
  PrintUsage();
  return -1;
}

// The table's exact count of 2 guarantees both args[0], the option, and args[1], its value.
int Remove(char** args) {
  if (EqualNoCase(args[0], "-d")) return RemoveDeviceByNumber(ReadDeviceNumber(args[1]));
  if (EqualNoCase(args[0], "-k")) return RemoveDevicesByKernelKey(args[1]);
  return UnknownCommand("remove");
}

struct Command {
  const char* word;
  int arguments;  // exact count; -1: any
  int (*run)(char** args);
};

// Export takes the number first on the command line but second in the call, hence the swapped
// indexes.
const Command kCommands[] = {
    {"list", -1, [](char**) { return ListDevices(); }},
    {"export", 2, [](char** args) { return ExportDevice(args[1], ReadDeviceNumber(args[0])); }},
    {"import", 1, [](char** args) { return ImportConfigFile(args[0]); }},
    {"backup", 1, [](char** args) { return BackupDevices(args[0]); }},
    {"remove", 2, Remove},
    {"clear", 1, [](char** args) { return ClearDeviceMap(args[0]); }},
};

}  // namespace

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return -1;
  }
  // Leaves out the program name and the command word: "mapkeeper export 3 out.cfg" has argc 4, so
  // 2 arguments.
  const int arguments = argc - 2;
  for (const Command& command : kCommands) {
    if (!EqualNoCase(argv[1], command.word)) continue;
    if (command.arguments >= 0 && command.arguments != arguments) {
      PrintUsage();
      return -1;
    }
    return command.run(argv + 2);
  }
  return UnknownCommand(argv[1]);
}

int ListDevices() {
  std::fputs("The devices in the DB:\n", stdout);
  std::fputs("Device Number \t|\t Device Description\n", stdout);
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  if (!db.IsOpen()) return 0;
  // Declared after the lock, so it is destroyed while the lock is still held.
  TableResult table(db);
  if (db.GetTable(table, "SELECT DeviceNumber, Description FROM device_map;") != SQLITE_OK) return 0;
  for (int row = 1; row <= table.Rows(); ++row) std::printf("\t%s \t|\t %s\n", table.Cell(row, 0), table.Cell(row, 1));
  return 0;
}

int ClearDeviceMap(const char* database_file) {
  // The named file alone: neither the shared database nor the registry.
  SQLiteWrapper own;
  if (!own.Open(database_file)) {
    LogMessage("Open the configuration DB failed\n");
    return -1;
  }
  // An SQLite error code becomes the result as it is; success gives SQLITE_OK, which is 0.
  const int rc = own.Exec("DELETE FROM device_map;");
  if (rc != SQLITE_OK) LogMessage("Delete device item failed: %d\n", rc);
  return rc;
}
