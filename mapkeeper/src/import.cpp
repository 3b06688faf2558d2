#include "import.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config_file.h"
#include "log.h"
#include "reg_key.h"
#include "sqlite_wrapper.h"
#include "store/store.h"
#include "text.h"

namespace {

constexpr std::size_t kHeaderLineLimit = 255;

bool FindHeader(LineReader& in) {
  std::string line;
  for (LineReader::Result r; (r = in.Read(kHeaderLineLimit, line)) != LineReader::Result::kEnd;)
    if (r == LineReader::Result::kLine && EqualNoCase(line, kFileHeader)) return true;
  return false;
}

void LogSkippedLine() { LogMessage("Skipped a line longer than %d characters\n", static_cast<int>(kMaxLineLength)); }

// The next line of the current section's body; false at its end.
bool NextBodyLine(LineReader& in, std::string& line) {
  while (!in.AtSectionStart()) {
    const LineReader::Result r = in.Read(kMaxLineLength, line);
    if (r == LineReader::Result::kEnd) return false;
    if (r == LineReader::Result::kLine) return true;
    LogSkippedLine();
  }
  return false;
}

struct SectionHeader {
  int device = 0;
  bool database = false;
};

// "[Device#%d.%16s" read from the start of the line: a number, a dot and a
// suffix of up to 16 characters that ends at white space.
bool ParseSectionHeader(std::string_view line, SectionHeader& header) {
  const std::string_view start(kSectionStart);
  if (line.substr(0, start.size()) != start) return false;
  std::string_view rest = line.substr(start.size());
  std::size_t used = 0;
  header.device = ReadDeviceNumber(rest, &used);
  if (used == 0) return false;
  rest.remove_prefix(used);
  std::string_view suffix;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && end < 16 && !IsBlank(rest[end])) ++end;
    suffix = rest.substr(0, end);
  }
  header.database = EqualNoCase(suffix, "DB]");
  return true;
}

// Finds the next line that starts a section; false at the end of the file.
bool NextSection(LineReader& in, SectionHeader& header) {
  std::string line;
  for (LineReader::Result r; (r = in.Read(kMaxLineLength, line)) != LineReader::Result::kEnd;) {
    if (r == LineReader::Result::kTooLong) LogSkippedLine();
    if (r == LineReader::Result::kLine && line.find(kSectionStart) != std::string::npos &&
        ParseSectionHeader(line, header))
      return true;
  }
  return false;
}

std::vector<std::string> TableColumns(SQLiteWrapper& db) {
  std::vector<std::string> columns;
  if (db.Prepare("SELECT * FROM device_map;") == SQLITE_OK)
    for (int i = 0; i < sqlite3_column_count(db.Statement()); ++i) columns.emplace_back(sqlite3_column_name(db.Statement(), i));
  db.Finalize();
  return columns;
}

std::string QuotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Sets one column of the device's row. Only a column the table really has is
// named in the statement, and the value travels as a bound parameter: no
// text of the file can change what the statement does.
int UpdateColumn(SQLiteWrapper& db, const std::vector<std::string>& columns, int device, const std::string& name,
                 const std::string& value) {
  const std::string* column = nullptr;
  for (const std::string& c : columns)
    if (sqlite3_stricmp(c.c_str(), name.c_str()) == 0) column = &c;
  if (column == nullptr || name.find('\0') != std::string::npos) return SQLITE_ERROR;
  int rc = db.Prepare("UPDATE device_map SET %s = ? WHERE %s = %d;", QuotedIdentifier(*column).c_str(), DEVICE_MAP_NUMBER,
                      device);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text(db.Statement(), 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(db.Statement());
  db.Finalize();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits up to the first other character; saturates at
// 32 bits as strtoul does at its width.
std::uint32_t ReadHex(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) break;
    value = std::min<std::uint64_t>(value * 16 + static_cast<std::uint64_t>(digit), UINT32_MAX);
  }
  return static_cast<std::uint32_t>(value);
}

// The bytes of "hex:" data. Nothing after the tag is no bytes, so that an
// empty binary value comes back as it was exported.
std::vector<BYTE> HexData(std::string_view data) {
  std::vector<BYTE> bytes;
  if (data.empty()) return bytes;
  for (std::size_t start = 0;;) {
    const std::size_t comma = data.find(',', start);
    bytes.push_back(static_cast<BYTE>(ReadHex(data.substr(start, comma - start)) & 0xFF));
    if (comma == std::string_view::npos) return bytes;
    start = comma + 1;
  }
}

// Writes one item line as a value of the entry. A line without "=" or ":"
// is no item; false (logged) when an item could not be written.
bool WriteRegItem(HKEY entry, const std::string& line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return true;
  const std::size_t colon = line.find(':', equals + 1);
  if (colon == std::string::npos) return true;
  const std::string name = line.substr(0, equals);
  const std::string_view tag = std::string_view(line).substr(equals + 1, colon - equals - 1);
  const std::string data = line.substr(colon + 1);
  LSTATUS rc = ERROR_SUCCESS;
  if (EqualNoCase(tag, "hex")) {
    const std::vector<BYTE> bytes = HexData(data);
    rc = RegSetValueExA(entry, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  } else if (EqualNoCase(tag, "dword")) {
    const std::uint32_t value = ReadHex(data);
    BYTE bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    rc = RegSetValueExA(entry, name.c_str(), 0, REG_DWORD, bytes, sizeof bytes);
  } else if (EqualNoCase(tag, "sz")) {
    rc = RegSetValueExA(entry, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(std::strlen(data.c_str()) + 1));
  } else {
    LogMessage("Unknown type configuration item");
    return false;
  }
  if (rc == ERROR_SUCCESS) return true;
  LogMessage("Write registry item %s failed: %d\n", name.c_str(), static_cast<int>(rc));
  return false;
}

// Ends the transaction of a DB section: committed, or rolled back when the
// commit fails, so that the connection is not left inside it.
bool CommitSection(SQLiteWrapper& db, int device) {
  const int rc = db.Exec("COMMIT TRANSACTION;");
  if (rc == SQLITE_OK) return true;
  LogMessage("Commit DB for device#%d failed:%d\n", device, rc);
  db.Exec("ROLLBACK TRANSACTION;");
  return false;
}

}  // namespace

int ImportConfigFile(const char* file_name) {
  FILE* file = OpenConfigFile(file_name, "rb");
  if (file == nullptr) return -1;
  LineReader in(file);
  if (!FindHeader(in)) {
    LogMessage("The file '%s' is not valid!\n", file_name);
    std::fclose(file);
    return -1;
  }
  {
    RegKey root;
    if (const LSTATUS rc = root.Create(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY); rc != ERROR_SUCCESS) {
      LogMessage("Create registry key failed: %d!\n", static_cast<int>(rc));
      std::fclose(file);
      return -1;
    }
  }
  // Every section is read, whatever became of the one before; the exit code
  // tells whether all of them, and every line, landed.
  const std::size_t too_long_before = in.TooLongLines();
  bool complete = true;
  for (SectionHeader header; NextSection(in, header);) {
    const int result = header.database ? ReadDbSection(in, header.device) : ReadRegSection(in, header.device);
    complete = result == 0 && complete;
  }
  complete = in.TooLongLines() == too_long_before && complete;
  std::fclose(file);
  return complete ? 0 : -1;
}

int ReadDbSection(LineReader& in, int device) {
  SQLiteWrapper& db = SQLiteWrapper::Instance();
  WrapperLock lock(db);
  if (!db.IsOpen()) {
    LogMessage("Open the configuration DB failed\n");
    return -1;
  }
  // The row's reset and its items are one transaction: a run cut short leaves
  // the row as it was, never reset and half filled.
  if (const int rc = db.Exec("BEGIN TRANSACTION;"); rc != SQLITE_OK) {
    LogMessage("Begin DB transaction for device#%d failed:%d\n", device, rc);
    return -1;
  }
  if (const int rc = db.Exec("INSERT OR REPLACE INTO device_map (%s) VALUES(%d);", DEVICE_MAP_NUMBER, device); rc != SQLITE_OK) {
    LogMessage("Insert/replace item into DB failed:%d\n", rc);
    db.Exec("ROLLBACK TRANSACTION;");
    return -1;
  }
  const std::vector<std::string> columns = TableColumns(db);
  bool complete = true;
  for (std::string line; NextBodyLine(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (const int rc = UpdateColumn(db, columns, device, name, value); rc != SQLITE_OK) {
      LogMessage("Update DB for device#%d failed:%d, %s, %s\n", device, rc, name.c_str(), value.c_str());
      complete = false;
    }
  }
  return CommitSection(db, device) && complete ? 0 : -1;
}

int ReadRegSection(LineReader& in, int device) {
  // The entry's removal and its items are one transaction: a run cut short
  // leaves the entry as it was, never removed or half written.
  RegTransaction transaction;
  if (transaction.Get() == nullptr) {
    LogMessage("Begin registry transaction for device#%d failed: 0x%x\n", device, static_cast<unsigned>(GetLastError()));
    return -1;
  }
  RegKey root;
  if (const LSTATUS rc = root.Open(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, KEY_ALL_ACCESS, transaction.Get());
      rc != ERROR_SUCCESS) {
    LogMessage("Open registry key failed: 0x%x\n", static_cast<unsigned>(rc));
    return -1;
  }
  const std::string name = store_entry_name(device);
  // The section replaces the entry: values it does not name must not survive.
  RegDeleteKeyTransactedA(root.Get(), name.c_str(), 0, 0, transaction.Get(), nullptr);
  RegKey entry;
  if (const LSTATUS rc = entry.Create(root.Get(), name.c_str(), transaction.Get()); rc != ERROR_SUCCESS) {
    LogMessage("Create registry key failed: 0x%x\n", static_cast<unsigned>(rc));
    return -1;
  }
  bool complete = true;
  for (std::string line; NextBodyLine(in, line);) complete = WriteRegItem(entry.Get(), line) && complete;
  if (const DWORD rc = transaction.Commit(); rc != ERROR_SUCCESS) {
    LogMessage("Commit registry for device#%d failed: 0x%x\n", device, static_cast<unsigned>(rc));
    return -1;
  }
  return complete ? 0 : -1;
}
