#include "export.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "config_file.h"
#include "log.h"
#include "reg_key.h"
#include "sqlite_wrapper.h"
#include "store/store.h"
#include "text.h"

namespace {

bool CreateWithHeader(ConfigFileWriter& out, const char* file_name) {
  if (!out.Create(file_name)) return false;
  WriteLine(out.Get(), kFileHeader);
  WriteLine(out.Get(), "");
  return true;
}

// Writes a line that import reads back as that one line. A longer line would
// be dropped by the import, and a line break inside an item would start lines
// of its own there (sections, items of other devices): such an item refuses
// the whole file (logged, nothing written).
bool WriteItemLine(ConfigFileWriter& out, std::string_view device, std::string_view item, const std::string& line) {
  const char* fault = line.size() > kMaxLineLength                    ? "is too long for"
                      : line.find_first_of("\r\n") != std::string::npos ? "holds a line break, which cannot go into"
                                                                        : nullptr;
  if (fault != nullptr) {
    LogMessage("Item %.*s of device#%.*s %s the configuration file\n", static_cast<int>(item.size()), item.data(),
               static_cast<int>(device.size()), device.data(), fault);
    out.Refuse();
    return false;
  }
  WriteLine(out.Get(), line);
  return true;
}

bool WriteRow(ConfigFileWriter& out, const TableResult& table, int row) {
  const std::string_view device = table.Cell(row, 0);
  if (!WriteItemLine(out, device, table.ColumnName(0), kSectionStart + std::string(device) + ".DB]")) return false;
  for (int column = 1; column < table.Columns(); ++column) {
    const std::string_view name = table.ColumnName(column);
    if (EqualNoCase(name, DEVICE_MAP_DEVICE_PATH)) continue;
    // The device may not be active where the file is imported.
    const std::string_view value = EqualNoCase(name, DEVICE_MAP_ACTIVE) ? "0" : table.Cell(row, column);
    if (!WriteItemLine(out, device, name, std::string(name) + "=" + std::string(value))) return false;
  }
  WriteLine(out.Get(), "");
  return true;
}

std::string HexBytes(const BYTE* data, DWORD size) {
  std::string text;
  char item[4];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02x" : ",%02x", data[i]);
    text += item;
  }
  return text;
}

// The item line of a value, or false for a type the format cannot carry.
bool FormatItem(const char* name, DWORD type, const BYTE* data, DWORD size, std::string& line) {
  line = std::string(name) + "=";
  if (type == REG_SZ) {
    const char* text = reinterpret_cast<const char*>(data);
    line += "sz:" + std::string(text, strnlen(text, size));
  } else if (type == REG_DWORD) {
    std::uint32_t value = 0;
    std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08" PRIx32, value);
    line += std::string("dword:") + digits;
  } else if (type == REG_BINARY) {
    line += "hex:" + HexBytes(data, size);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int ExportDevice(const char* file_name, int device) {
  ConfigFileWriter out;
  if (!CreateWithHeader(out, file_name)) return -1;
  // A device without a database row is still exported with its entry.
  WriteDbSections(out, device);
  const int result = WriteRegSection(out, device);
  return out.Commit() ? result : -1;
}

int BackupDevices(const char* file_name) {
  ConfigFileWriter out;
  if (!CreateWithHeader(out, file_name)) return -1;
  const int result = WriteDbSections(out, std::nullopt);
  return out.Commit() ? result : -1;
}

int WriteDbSections(ConfigFileWriter& out, std::optional<int> device) {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return -1;
  }
  TableResult table(db);
  const int rc = device ? db.GetTable(table, "SELECT * FROM device_map WHERE %s = %d;", DEVICE_MAP_NUMBER, *device)
                        : db.GetTable(table, "SELECT * FROM device_map;");
  if (rc != SQLITE_OK) {
    LogMessage("Load DB table failed: %s\n", db.ErrorText());
    return -1;
  }
  if (table.Rows() == 0) return -1;
  if (!EqualNoCase(table.ColumnName(0), DEVICE_MAP_NUMBER)) {
    LogMessage("Error! Un-recognized DB structure!\n");
    return -1;
  }
  for (int row = 1; row <= table.Rows(); ++row)
    if (!WriteRow(out, table, row)) return -1;
  return 0;
}

int WriteRegSection(ConfigFileWriter& out, int device) {
  RegKey entry;
  if (entry.Open(HKEY_LOCAL_MACHINE, store_entry_path(device).c_str(), KEY_READ) != ERROR_SUCCESS) return -1;
  const std::string number = std::to_string(device);
  WriteLine(out.Get(), kSectionStart + number + ".REG]");
  for (DWORD index = 0;; ++index) {
    char name[64];
    DWORD name_size = sizeof name;
    BYTE data[512] = {};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    const LSTATUS rc = RegEnumValueA(entry.Get(), index, name, &name_size, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A value the format's buffers cannot hold would be left out of the
    // file silently, and its import would then lose it: the export fails
    // instead and writes no file.
    if (rc != ERROR_SUCCESS) {
      LogMessage("Read registry item failed: %d\n", static_cast<int>(rc));
      out.Refuse();
      return -1;
    }
    std::string line;
    if (!FormatItem(name, type, data, size, line)) {
      LogMessage("Unknown registry item.\n");
      out.Refuse();
      return -1;
    }
    if (!WriteItemLine(out, number, name, line)) return -1;
  }
  WriteLine(out.Get(), "");
  return 0;
}
