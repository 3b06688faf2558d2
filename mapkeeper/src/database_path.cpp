#include "database_path.h"

#include <array>
#include <string>

#include "log.h"
#include "store/store.h"
#include "win32/files.h"

namespace {

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

const char* ResolveDatabasePath() {
  static std::array<char, MAX_PATH> buffer{};
  const std::string path = config_database_path();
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
