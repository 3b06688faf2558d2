#include "database_path.h"

#include <array>
#include <string>

#include "common/config_location.h"
#include "log.h"
#include "reg_key.h"
#include "win32/files.h"

namespace {

// The editor runs as a 32-bit program on Windows: it must ask for the 64-bit
// view to see where the suite was installed.
constexpr REGSAM kSuiteAccess = KEY_READ | KEY_WOW64_64KEY;

std::string ReadRootPath() {
  RegKey suite;
  if (suite.Open(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, kSuiteAccess) != ERROR_SUCCESS) return {};
  char root[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH;
  if (RegQueryValueExA(suite.Get(), CONFIG_ROOT_PATH_VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(root), &size) != ERROR_SUCCESS)
    return {};
  return root;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

const char* ResolveDatabasePath() {
  static std::array<char, MAX_PATH> buffer{};
  const std::string root = ReadRootPath();
  const std::string path = root.empty() ? std::string() : root + CONFIG_DATABASE_SUFFIX;
  // A path that does not fit the buffer cannot be opened by a program that
  // keeps paths in MAX_PATH characters: it counts as missing.
  if (path.empty() || path.size() >= buffer.size() || !IsFile(path)) {
    LogMessage("Error!!! The specified database \"%s\" does not exist!!!\n", path.c_str());
    return nullptr;
  }
  path.copy(buffer.data(), path.size());
  buffer[path.size()] = '\0';
  return buffer.data();
}
