#include "removal.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "log.h"
#include "reg_key.h"
#include "sqlite_wrapper.h"
#include "store/store.h"
#include "text.h"

namespace {

// What step 1 of a removal found out about the device's row.
enum class RowOutcome { kDeleted, kAbsent, kFailed };

// Deletes the device's row when there is one. A probe that fails says
// nothing about the row: it is a failure, never "no row".
RowOutcome DeleteRow(SQLiteWrapper& db, int device) {
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return RowOutcome::kAbsent;
  }
  int rc = db.Prepare("SELECT %s FROM device_map WHERE %s = %d;", DEVICE_MAP_PRODUCT_ID, DEVICE_MAP_NUMBER, device);
  if (rc == SQLITE_OK) rc = sqlite3_step(db.Statement());
  db.Finalize();
  if (rc == SQLITE_DONE) return RowOutcome::kAbsent;
  if (rc != SQLITE_ROW) {
    LogMessage("Query device item failed: %d\n", rc);
    return RowOutcome::kFailed;
  }
  if (rc = db.Exec("DELETE FROM device_map WHERE %s = %d;", DEVICE_MAP_NUMBER, device); rc != SQLITE_OK) {
    LogMessage("Delete device item failed: %d\n", rc);
    return RowOutcome::kFailed;
  }
  return RowOutcome::kDeleted;
}

// The entry's "Mirror" (4 bytes, any type): 0 when the entry or the value is
// missing; false (logged) when it is there but cannot be read, which is no "0".
bool ReadMirror(int device, DWORD& mirror) {
  mirror = 0;
  RegKey entry;
  if (entry.Open(HKEY_LOCAL_MACHINE, store_entry_path(device).c_str(), KEY_READ) != ERROR_SUCCESS) return true;
  DWORD size = sizeof mirror;
  const LSTATUS rc =
      RegQueryValueExA(entry.Get(), "Mirror", nullptr, nullptr, reinterpret_cast<BYTE*>(&mirror), &size);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
  LogMessage("Read registry item failed: %d\n", static_cast<int>(rc));
  return false;
}

// Deletes the entry; one that is already gone is no failure.
bool DeleteEntry(HKEY root, int device) {
  const LSTATUS rc = RegDeleteKeyA(root, store_entry_name(device).c_str());
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
  LogMessage("Delete registry key failed: %d\n", static_cast<int>(rc));
  return false;
}

// The numbers of the rows whose DriverName is the kernel key without its
// final "S". False when the table could not be read.
bool AddMatchingRows(SQLiteWrapper& db, const std::string& kernel_key, std::vector<int>& numbers) {
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return true;
  }
  // An empty driver name ("S" alone) would match every row without one.
  const std::string driver_name = device_map_driver_name(kernel_key);
  if (driver_name.empty()) return true;
  TableResult table(db);
  if (db.GetTable(table, "SELECT %s, %s FROM device_map;", DEVICE_MAP_NUMBER, DEVICE_MAP_DRIVER_NAME) != SQLITE_OK) {
    LogMessage("Load DB table failed: %s\n", db.ErrorText());
    return false;
  }
  for (int row = 1; row <= table.Rows(); ++row) {
    // A key that is no number would read as device 0 and remove another
    // device's configuration.
    const char* number = table.Cell(row, 0);
    if (EqualNoCase(table.Cell(row, 1), driver_name) && IsWholeNumber(number)) numbers.push_back(ReadDeviceNumber(number));
  }
  return true;
}

std::string ReadKernelKey(HKEY root, const char* entry_name) {
  RegKey entry;
  if (entry.Open(root, entry_name, KEY_READ) != ERROR_SUCCESS) return {};
  char value[257] = {};
  DWORD size = 256;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(entry.Get(), "KernelKey", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  return value;
}

// The numbers of the store entries whose KernelKey is the key. False when the
// enumeration broke off before its end.
bool AddMatchingEntries(HKEY root, const std::string& kernel_key, std::vector<int>& numbers) {
  char name[256];
  LSTATUS rc = ERROR_SUCCESS;
  for (DWORD index = 0; (rc = RegEnumKeyA(root, index, name, sizeof name)) == ERROR_SUCCESS; ++index) {
    int number = 0;
    if (store_entry_number(name, number) && EqualNoCase(ReadKernelKey(root, name), kernel_key)) numbers.push_back(number);
  }
  if (rc == ERROR_NO_MORE_ITEMS) return true;
  LogMessage("Enumerate registry key failed: %d\n", static_cast<int>(rc));
  return false;
}

}  // namespace

int RemoveDeviceByNumber(int device) {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  const RowOutcome row = DeleteRow(db, device);
  RegKey root;
  if (root.Open(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, KEY_WRITE) != ERROR_SUCCESS) {
    LogMessage("Open the registry failed.\n");
    return -1;
  }
  // A row that could not be examined may still be there: its entry stays.
  if (row == RowOutcome::kFailed) return -1;
  if (row == RowOutcome::kDeleted) return DeleteEntry(root.Get(), device) ? 0 : -1;
  // A mirrored entry belongs to its row: without the row it stays.
  DWORD mirror = 0;
  if (!ReadMirror(device, mirror)) return -1;
  return mirror != 0 || DeleteEntry(root.Get(), device) ? 0 : -1;
}

int RemoveDevicesByKernelKey(const char* kernel_key) {
  // An empty key would match every entry without a KernelKey.
  const std::string key = kernel_key;
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  std::vector<int> numbers;
  bool complete = key.empty() || AddMatchingRows(db, key, numbers);
  {
    RegKey root;
    if (root.Open(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, KEY_READ) != ERROR_SUCCESS) {
      LogMessage("Open the registry failed.\n");
      return -1;
    }
    if (!key.empty()) complete = AddMatchingEntries(root.Get(), key, numbers) && complete;
  }
  for (int number : numbers) complete = RemoveDeviceByNumber(number) == 0 && complete;
  return complete ? 0 : -1;
}
