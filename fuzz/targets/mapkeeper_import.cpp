// mapkeeper's import of a hand-edited configuration file: header search,
// section headers, bounded lines, database columns and typed registry values,
// on a database and a store of their own. Each input starts from an empty
// table and an empty store, so a crash replays the same way alone.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "import.h"
#include "sqlite_wrapper.h"
#include "store/store.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

// The suite's RootPath and an empty database below it, once per process.
void prepare_database() {
  static const bool done = [] {
    fuzz::machine_root();
    const std::string suite = "C:\\Program Files\\Torvelle";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      std::abort();
    RegSetValueExA(key, CONFIG_ROOT_PATH_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(suite.c_str()),
                   static_cast<DWORD>(suite.size() + 1));
    RegCloseKey(key);
    std::string host;
    if (!win32_to_host_path((suite + CONFIG_DATABASE_SUFFIX).c_str(), host)) std::abort();
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(host.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_close(db);
    return true;
  }();
  (void)done;
}

// Removes what the previous input imported.
void clear_store() {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  if (db.IsOpen()) db.Exec("DELETE FROM device_map;");
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return;
  char name[256];
  while (RegEnumKeyA(root, 0, name, sizeof name) == ERROR_SUCCESS)
    if (RegDeleteKeyA(root, name) != ERROR_SUCCESS) break;
  RegCloseKey(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  prepare_database();
  clear_store();
  const std::string file = fuzz::machine_root() + "/drive_c/import.cfg";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  ImportConfigFile("C:\\import.cfg");
  return 0;
}
