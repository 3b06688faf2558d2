#include "common/permission.h"
#include "database_path.h"

#include <array>
#include <string>

#include "log.h"
#include "store/store.h"
#include "win32/files.h"
#ifndef _WIN32
#include "win32/machine.h"
#endif
#include "win32/registry.h"

namespace {

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Says why the suite's key could not be read when the registry, not the
// key, failed: a missing key or value is what "does not exist" already says.
void LogRegistryFailure() {
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return;
  LogMessage("Read the registry failed: %d %s\n", static_cast<int>(rc), SystemText(static_cast<DWORD>(rc)).c_str());
  if (rc == ERROR_ACCESS_DENIED) LogMessage("%s\n", permission::denied(permission::Grant::Files).c_str());
}

// A root without a hive has no configuration: looking for the database's
// folder there finds none, and makes nothing.
bool NoHive() {
#ifdef _WIN32
  return false;
#else
  return win32_root_lacks_hive();
#endif
}

}  // namespace

const char* ResolveDatabasePath() {
  static std::array<char, MAX_PATH> buffer{};
  const bool no_hive = NoHive();
  const std::string path = no_hive ? std::string() : config_database_path();
  // A path that does not fit the buffer cannot be opened by a program that
  // keeps paths in MAX_PATH characters: it counts as missing.
  if (path.empty() && !no_hive) LogRegistryFailure();
  if (path.empty() || path.size() >= buffer.size() || !IsFile(path)) {
    LogMessage("Error!!! The specified database \"%s\" does not exist!!!\n", path.c_str());
    return nullptr;
  }
  path.copy(buffer.data(), path.size());
  buffer[path.size()] = '\0';
  return buffer.data();
}
