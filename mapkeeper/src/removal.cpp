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

// Deletes the device's row when there is one; true when it was deleted.
bool DeleteRow(SQLiteWrapper& db, int device) {
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return false;
  }
  const bool found = db.Prepare("SELECT %s FROM device_map WHERE %s = %d;", DEVICE_MAP_PRODUCT_ID, DEVICE_MAP_NUMBER, device) ==
                         SQLITE_OK &&
                     sqlite3_step(db.Statement()) == SQLITE_ROW;
  db.Finalize();
  if (!found) return false;
  if (const int rc = db.Exec("DELETE FROM device_map WHERE %s = %d;", DEVICE_MAP_NUMBER, device); rc != SQLITE_OK) {
    LogMessage("Delete device item failed: %d\n", rc);
    return false;
  }
  return true;
}

DWORD ReadMirror(int device) {
  RegKey entry;
  const std::string path = store_entry_path(device);
  DWORD mirror = 0;
  if (entry.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) != ERROR_SUCCESS) return 0;
  DWORD size = sizeof mirror;
  if (RegQueryValueExA(entry.Get(), "Mirror", nullptr, nullptr, reinterpret_cast<BYTE*>(&mirror), &size) != ERROR_SUCCESS)
    return 0;
  return mirror;
}

// The numbers of the rows whose DriverName is the kernel key without its
// final "S".
void AddMatchingRows(SQLiteWrapper& db, const std::string& kernel_key, std::vector<int>& numbers) {
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return;
  }
  const std::string driver_name = device_map_driver_name(kernel_key);
  TableResult table(db);
  if (db.GetTable(table, "SELECT %s, %s FROM device_map;", DEVICE_MAP_NUMBER, DEVICE_MAP_DRIVER_NAME) != SQLITE_OK) return;
  for (int row = 1; row <= table.Rows(); ++row) {
    // A key that is no number would read as device 0 and remove another
    // device's configuration.
    const char* number = table.Cell(row, 0);
    if (EqualNoCase(table.Cell(row, 1), driver_name) && IsWholeNumber(number)) numbers.push_back(ReadDeviceNumber(number));
  }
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

// The numbers of the store entries whose KernelKey is the key.
void AddMatchingEntries(HKEY root, const std::string& kernel_key, std::vector<int>& numbers) {
  char name[256];
  for (DWORD index = 0; RegEnumKeyA(root, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
    int number = 0;
    if (store_entry_number(name, number) && EqualNoCase(ReadKernelKey(root, name), kernel_key)) numbers.push_back(number);
  }
}

}  // namespace

int RemoveDeviceByNumber(int device) {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  const bool row_deleted = DeleteRow(db, device);
  RegKey root;
  if (root.Open(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, KEY_WRITE) != ERROR_SUCCESS) {
    LogMessage("Open the registry failed.\n");
    return -1;
  }
  // A mirrored entry belongs to its row: it goes only together with it.
  if (row_deleted || ReadMirror(device) == 0) RegDeleteKeyA(root.Get(), store_entry_name(device).c_str());
  return 0;
}

int RemoveDevicesByKernelKey(const char* kernel_key) {
  // An empty key would match every entry without a KernelKey.
  const std::string key = kernel_key;
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  std::vector<int> numbers;
  if (!key.empty()) AddMatchingRows(db, key, numbers);
  {
    RegKey root;
    if (root.Open(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, KEY_READ) != ERROR_SUCCESS) {
      LogMessage("Open the registry failed.\n");
      return -1;
    }
    if (!key.empty()) AddMatchingEntries(root.Get(), key, numbers);
  }
  for (int number : numbers) RemoveDeviceByNumber(number);
  return 0;
}
