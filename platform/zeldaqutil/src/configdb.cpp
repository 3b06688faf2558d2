#include "configdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace configdb {

namespace {

// read_row picks columns by position, so a change of order here has to be made there too.
constexpr char COLUMNS[] = "SELECT DeviceNumber, Description, DriverName, ProductID, DevicePath, Active FROM device_map";

// Holds one prepared statement for a scope. A failed prepare leaves s null, which callers test
// before binding; finalizing null does nothing.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

// An SQL NULL comes back as a null pointer, which std::string cannot be built from, so it becomes
// an empty text. The copy matters because SQLite's pointer dies with the next step or finalize.
std::string text_column(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

Row read_row(sqlite3_stmt* s) {
  return Row{sqlite3_column_int64(s, 0), text_column(s, 1), text_column(s, 2),
             static_cast<std::uint32_t>(sqlite3_column_int64(s, 3)), text_column(s, 4), sqlite3_column_int64(s, 5)};
}

// The folders of the database, those made here their owner's alone (whatever
// the umask): members reach the configuration through zeldaqd only.
void make_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::exists(folder, ec)) return;
  make_private_folders(folder.parent_path());
  if (mkdir(folder.c_str(), 0700) == 0) chmod(folder.c_str(), PRIVATE_FOLDER_MODE);
}

bool write_default_root_path() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // sizeof counts the terminating NUL that REG_SZ data should carry: 14 characters give 15 bytes.
  const bool written = RegSetValueExA(key, CONFIG_ROOT_PATH_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(DEFAULT_ROOT_PATH),
                                      sizeof DEFAULT_ROOT_PATH) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

Result step_all(sqlite3_stmt* s) {
  int rc;
  // Rows are discarded; only SQLITE_DONE counts as success, so a constraint violation or a lock
  // that outlasts the timeout ends as Failed.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? Result::Ok : Result::Failed;
}

}  // namespace

std::unique_ptr<Database> Database::open(bool create, std::string& why) {
  if (create && config_database_path().empty() && !write_default_root_path()) {
    why = std::string("cannot set RootPath under HKLM\\") + CONFIG_SUITE_KEY;
    return nullptr;
  }
  const std::string path = config_database_path();
  std::string host;
  if (path.empty()) {
    why = std::string("RootPath is not set under HKLM\\") + CONFIG_SUITE_KEY;
    return nullptr;
  }
  if (!win32_to_host_path(path.c_str(), host)) {
    why = path + ": not a usable path";
    return nullptr;
  }
  if (!win32_trusted_database(host, why)) return nullptr;
  const bool existed = access(host.c_str(), F_OK) == 0;
  if (create) make_private_folders(std::filesystem::path(host).parent_path());
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(host.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    why = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return nullptr;
  }
  // The file (and the journal that takes its mode) is its owner's alone:
  // members configure devices through zeldaqd.
  if (!existed) chmod(host.c_str(), PRIVATE_FILE_MODE);
  sqlite3_busy_timeout(db, CONFIG_DB_BUSY_TIMEOUT_MS);
  std::unique_ptr<Database> database(new Database(db));
  if (create && sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = path + ": " + database->error();
    return nullptr;
  }
  return database;
}

Database::~Database() { sqlite3_close(db_); }

std::string Database::error() const { return sqlite3_errmsg(db_); }

Result Database::row(std::int64_t number, Row& row) {
  Statement s(db_, (std::string(COLUMNS) + " WHERE DeviceNumber = ?1;").c_str());
  if (!s.s || sqlite3_bind_int64(s.s, 1, number) != SQLITE_OK) return Result::Failed;
  const int rc = sqlite3_step(s.s);
  // The caller's row is left as it was on NotFound and Failed.
  if (rc == SQLITE_ROW) row = read_row(s.s);
  return rc == SQLITE_ROW ? Result::Ok : rc == SQLITE_DONE ? Result::NotFound : Result::Failed;
}

Result Database::rows(std::vector<Row>& rows) {
  rows.clear();
  Statement s(db_, (std::string(COLUMNS) + " ORDER BY DeviceNumber;").c_str());
  if (!s.s) return Result::Failed;
  int rc;
  while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) rows.push_back(read_row(s.s));
  // After a failure partway, the vector still holds the rows read so far.
  return rc == SQLITE_DONE ? Result::Ok : Result::Failed;
}

Result Database::insert(const Row& row) {
  Statement s(db_,
              "INSERT INTO device_map (DeviceNumber, Description, DriverName, ProductID, DevicePath, Active) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6);");
  if (!s.s) return Result::Failed;
  sqlite3_bind_int64(s.s, 1, row.number);
  sqlite3_bind_text(s.s, 2, row.description.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s.s, 3, row.driver_name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.s, 4, row.product_id);
  sqlite3_bind_text(s.s, 5, row.device_path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.s, 6, row.active);
  return step_all(s.s);
}

Result Database::set_description(std::int64_t number, const std::string& text) {
  Statement s(db_, "UPDATE device_map SET Description = ?1 WHERE DeviceNumber = ?2;");
  if (!s.s || sqlite3_bind_text(s.s, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_int64(s.s, 2, number) != SQLITE_OK)
    return Result::Failed;
  if (step_all(s.s) != Result::Ok) return Result::Failed;
  // An UPDATE that matches no row also completes normally, so the change count tells a missing
  // number from success. Rewriting the same text still counts as a change.
  return sqlite3_changes(db_) ? Result::Ok : Result::NotFound;
}

}  // namespace configdb
