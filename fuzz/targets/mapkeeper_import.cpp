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
#include "win32/sync.h"
#include "win32/registry.h"
#include "win32/transaction.h"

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
    // A write-ahead log spares each section's transaction a journal file made
    // and removed; what the import does is the same either way.
    if (sqlite3_open(host.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_close(db);
    return true;
  }();
  (void)done;
}

// Removes what the previous input imported: the rows, and the store's
// entries in one registry transaction rather than one commit per entry.
void clear_store() {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  if (db.IsOpen()) db.Exec("DELETE FROM device_map;");
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HKEY root = nullptr;
  if (RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root, transaction, nullptr) ==
      ERROR_SUCCESS) {
    char name[256];
    while (RegEnumKeyA(root, 0, name, sizeof name) == ERROR_SUCCESS)
      if (RegDeleteKeyA(root, name) != ERROR_SUCCESS) std::abort();
    RegCloseKey(root);
    if (!CommitTransaction(transaction)) std::abort();
  }
  CloseHandle(transaction);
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
