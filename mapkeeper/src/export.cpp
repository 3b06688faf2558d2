#include "export.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the line made of `parts` is read back by import as that one line.
// A longer line would be dropped by the import, and a line break inside an
// item would start lines of its own there (sections, items of other devices):
// such an item refuses the whole file (logged, nothing written).
bool ItemFits(ConfigFileWriter& out, std::string_view device, std::string_view item,
              std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  bool line_break = false;
  for (std::string_view part : parts) {
    size += part.size();
    line_break = line_break || part.find_first_of("\r\n") != std::string_view::npos;
  }
  const char* fault = size > kMaxLineLength ? "is too long for"
                      : line_break          ? "holds a line break, which cannot go into"
                                            : nullptr;
  if (fault == nullptr) return true;
  LogMessage("Item %.*s of device#%.*s %s the configuration file\n", static_cast<int>(item.size()), item.data(),
             static_cast<int>(device.size()), device.data(), fault);
  out.Refuse();
  return false;
}

bool WriteItemLine(ConfigFileWriter& out, std::string_view device, std::string_view item, const std::string& line) {
  if (!ItemFits(out, device, item, {line})) return false;
  WriteLine(out.Get(), line);
  return true;
}

// What a column puts in a row's section: the device path stays out, and the
// device may not be active where the file is imported.
struct SectionColumn {
  enum class Kind { kCopied, kInactive, kLeftOut } kind;
  std::string name;
};

std::vector<SectionColumn> SectionColumns(sqlite3_stmt* rows) {
  std::vector<SectionColumn> columns;
  for (int column = 0; column < sqlite3_column_count(rows); ++column) {
    const std::string name = sqlite3_column_name(rows, column);
    const auto kind = column > 0 && EqualNoCase(name, DEVICE_MAP_DEVICE_PATH) ? SectionColumn::Kind::kLeftOut
                      : column > 0 && EqualNoCase(name, DEVICE_MAP_ACTIVE)    ? SectionColumn::Kind::kInactive
                                                                              : SectionColumn::Kind::kCopied;
    columns.push_back({kind, name});
  }
  return columns;
}

// A cell as text, as far as its first NUL; NULL is empty.
std::string_view CellText(sqlite3_stmt* rows, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, column));
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Appends the line made of `parts`, and its line end, when it fits.
bool AppendLine(ConfigFileWriter& out, std::string& text, std::string_view device, std::string_view item,
                std::initializer_list<std::string_view> parts) {
  if (!ItemFits(out, device, item, parts)) return false;
  for (std::string_view part : parts) text += part;
  text += "\r\n";
  return true;
}

// The row's section goes out in one write.
bool WriteRow(ConfigFileWriter& out, sqlite3_stmt* rows, const std::vector<SectionColumn>& columns,
              std::string& text) {
  text.clear();
  const std::string_view device = CellText(rows, 0);
  if (!AppendLine(out, text, device, columns[0].name, {kSectionStart, device, ".DB]"})) return false;
  for (std::size_t column = 1; column < columns.size(); ++column) {
    const SectionColumn& c = columns[column];
    if (c.kind == SectionColumn::Kind::kLeftOut) continue;
    const std::string_view value =
        c.kind == SectionColumn::Kind::kInactive ? "0" : CellText(rows, static_cast<int>(column));
    if (!AppendLine(out, text, device, c.name, {c.name, "=", value})) return false;
  }
  text += "\r\n";
  std::fwrite(text.data(), 1, text.size(), out.Get());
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
  // Rows are written as they are read: a table of any size costs one row's
  // memory.
  int rc = device ? db.Prepare("SELECT * FROM device_map WHERE %s = %d;", DEVICE_MAP_NUMBER, *device)
                  : db.Prepare("SELECT * FROM device_map;");
  sqlite3_stmt* rows = db.Statement();
  if (rc == SQLITE_OK) rc = sqlite3_step(rows);
  if (rc == SQLITE_DONE) return -1;
  if (rc == SQLITE_ROW && !EqualNoCase(sqlite3_column_name(rows, 0), DEVICE_MAP_NUMBER)) {
    LogMessage("Error! Un-recognized DB structure!\n");
    return -1;
  }
  const std::vector<SectionColumn> columns = rc == SQLITE_ROW ? SectionColumns(rows) : std::vector<SectionColumn>{};
  std::string text;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(rows))
    if (!WriteRow(out, rows, columns, text)) return -1;
  if (rc != SQLITE_DONE) {
    LogMessage("Load DB table failed: %s\n", db.ErrorText());
    return -1;
  }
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
