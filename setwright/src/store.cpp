#include "setwright/store.h"

#include <bitset>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/status.h"
#include "preinstalled.h"
#include "text.h"
#include "win32/message.h"
#include "win32/registry.h"

namespace {

constexpr DWORD STORE_OK = 0;
constexpr DWORD NO_ENTRY = static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
constexpr DWORD UNREADABLE = static_cast<DWORD>(ZEL_E_REGISTRY);
constexpr DWORD NOT_DEMO = static_cast<DWORD>(ZEL_E_OUT_OF_RANGE);
constexpr DWORD NO_BOARD_ID = static_cast<DWORD>(ZEL_E_CONFLICT);
constexpr DWORD NO_POINTER = static_cast<DWORD>(ZEL_E_NULL_POINTER);
constexpr DWORD NO_MEMORY = static_cast<DWORD>(ZEL_E_NO_RESOURCES);

constexpr DWORD DEMO_BOARD_IDS = 1000;
constexpr DWORD NAME_BUFFER = 256;   // subkey names
constexpr DWORD VALUE_BUFFER = 260;  // pre-installed list names and data
constexpr std::size_t MAX_INF_FILE = 259;

bool OpenKey(const char* path, HKEY& key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
}

// The store's rule for an entry's number, and the utility's case: names
// compare exactly here, as RemoveDeviceEntry finds them.
bool IsDeviceEntry(const char* name, int& number) {
  return store_entry_number(name, number) && store_entry_name(number) == name;
}

// A value read into a 4-byte buffer, whatever its registry type; one that
// does not fit cannot be read.
bool ReadDword(HKEY key, const char* name, DWORD& value) {
  value = 0;
  DWORD size = sizeof value;
  return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS;
}

bool ReadEntryDword(HKEY root, const char* entryName, const char* name, DWORD& value) {
  HKEY entry = nullptr;
  if (RegOpenKeyExA(root, entryName, 0, KEY_ALL_ACCESS, &entry) != ERROR_SUCCESS) return false;
  const bool read = ReadDword(entry, name, value);
  RegCloseKey(entry);
  return read;
}

// A board id as "%03d" in a buffer for LocalFree, large enough for any id
// (the usual ids 0 to 999 take 5 bytes).
DWORD FormatBoardId(DWORD id, LPSTR* text) {
  const int length = std::snprintf(nullptr, 0, "%03d", static_cast<int>(id));
  const std::size_t size = length + 1 > 5 ? static_cast<std::size_t>(length) + 1 : 5;
  *text = static_cast<LPSTR>(LocalAlloc(LPTR, size));
  if (*text == nullptr) return NO_MEMORY;
  std::snprintf(*text, size, "%03d", static_cast<int>(id));
  return STORE_OK;
}

// Finds the pre-installed value that the upper-cased INF file name contains
// and, unless kept, deletes it. Values too long for the buffers are passed by.
bool MatchPreinstalled(HKEY list, const std::string& upperFile, BOOL keepExisting) {
  char name[VALUE_BUFFER], data[VALUE_BUFFER];
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = sizeof name, dataSize = sizeof data;
    const LSTATUS rc =
        RegEnumValueA(list, i, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &dataSize);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return false;
    const std::string registered = UpperCopy(std::string_view(data, strnlen(data, dataSize)));
    if (upperFile.find(registered) == std::string::npos) continue;
    if (!keepExisting) RegDeleteValueA(list, name);
    return true;
  }
}

// The INF file name of a package path; a host path ends its folders with '/'.
std::string InfFileName(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string UpperInfFileName(const std::string& file) { return UpperCopy(std::string_view(file).substr(0, MAX_INF_FILE)); }

// The value for an INF file: named by the file name less ".inf", holding the
// file name without a terminator. 1 when it cannot be written.
DWORD WritePreinstalled(HKEY list, const std::string& file) {
  if (file.size() < 5) return 1;
  const std::string name = file.substr(0, file.size() - 5);
  const LSTATUS rc = RegSetValueExA(list, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(file.data()),
                                    static_cast<DWORD>(file.size()));
  return rc == ERROR_SUCCESS ? 0 : 1;
}

// An entry with an "Alias" value of at most 4 bytes.
bool IsAliased(HKEY root, const char* entryName) {
  DWORD alias = 0;
  return ReadEntryDword(root, entryName, "Alias", alias);
}

// The board ids that demo entries hold, as the scan of the store sees them.
struct DemoBoards {
  std::bitset<DEMO_BOARD_IDS> used;
  bool anyRead = false;
  bool demoSeen = false;
};

// Ends at the first entry that cannot be opened, whose ProductID cannot be
// read, or (for a demo entry) whose BoardID cannot be read.
DemoBoards ScanDemoBoards() {
  DemoBoards boards;
  HKEY root = nullptr;
  if (!OpenKey(STORE_ROOT_KEY, root)) return boards;
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    if (int number = 0; !IsDeviceEntry(name, number)) continue;
    HKEY entry = nullptr;
    if (RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, &entry) != ERROR_SUCCESS) break;
    DWORD productId = 0, boardId = 0;
    bool readable = ReadDword(entry, "ProductID", productId);
    if (readable && productId == 0) {
      boards.demoSeen = true;
      readable = ReadDword(entry, "BoardID", boardId);
      if (readable) {
        boards.anyRead = true;
        if (boardId < DEMO_BOARD_IDS) boards.used.set(boardId);
      }
    }
    RegCloseKey(entry);
    if (!readable) break;
  }
  RegCloseKey(root);
  return boards;
}

}  // namespace

DWORD OpenDeviceEntry(LONG deviceNumber, PHKEY entry) {
  if (entry == nullptr) return NO_POINTER;
  *entry = nullptr;
  HKEY root = nullptr;
  if (!OpenKey(STORE_ROOT_KEY, root)) return NO_ENTRY;
  DWORD status = NO_ENTRY;
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    if (int number = 0; !IsDeviceEntry(name, number) || number != deviceNumber) continue;
    status = RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, entry) == ERROR_SUCCESS ? STORE_OK : UNREADABLE;
    if (status != STORE_OK) *entry = nullptr;
    break;
  }
  RegCloseKey(root);
  return status;
}

DWORD ReadEntryProductId(LONG deviceNumber) {
  HKEY entry = nullptr;
  if (const DWORD status = OpenDeviceEntry(deviceNumber, &entry); status != STORE_OK) return status;
  DWORD productId = 0;
  const bool read = ReadDword(entry, "ProductID", productId);
  RegCloseKey(entry);
  if (!read) return UNREADABLE;
  return productId == 0 ? STORE_OK : NOT_DEMO;
}

DWORD ReadEntryBoardId(LONG deviceNumber, LPSTR* boardId) {
  if (boardId == nullptr) return NO_POINTER;
  *boardId = nullptr;
  HKEY entry = nullptr;
  if (const DWORD status = OpenDeviceEntry(deviceNumber, &entry); status != STORE_OK) return status;
  DWORD value = 0;
  const bool read = ReadDword(entry, "BoardID", value);
  RegCloseKey(entry);
  return read ? FormatBoardId(value, boardId) : UNREADABLE;
}

void RemoveMapEntryValue(LONG deviceNumber) {
  HKEY map = nullptr;
  if (!OpenKey(STORE_MAP_ENTRY_KEY, map)) return;
  RegDeleteValueA(map, std::to_string(deviceNumber).c_str());
  RegCloseKey(map);
}

void RemoveDeviceEntry(LONG deviceNumber) {
  HKEY root = nullptr;
  if (!OpenKey(STORE_ROOT_KEY, root)) return;
  const std::string wanted = store_entry_name(deviceNumber);
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    if (wanted == name) {
      RegDeleteKeyA(root, name);
      break;
    }
  }
  RegCloseKey(root);
}

void RemoveDeviceConfiguration(LONG deviceNumber) {
  RemoveDeviceEntry(deviceNumber);
  RemoveMapEntryValue(deviceNumber);
}

DWORD RegisterPreinstalledInf(LPCSTR infPath, BOOL keepExisting) {
  if (infPath == nullptr) return 1;
  HKEY list = nullptr;
  if (!OpenKey(PREINSTALLED_KEY, list) && RegCreateKeyA(HKEY_LOCAL_MACHINE, PREINSTALLED_KEY, &list) != ERROR_SUCCESS)
    return 0;
  const std::string file = InfFileName(infPath);
  const DWORD result = MatchPreinstalled(list, UpperInfFileName(file), keepExisting) ? 0 : WritePreinstalled(list, file);
  RegCloseKey(list);
  return result;
}

void UnregisterPreinstalledInf(LPCSTR infPath) {
  HKEY list = nullptr;
  if (infPath == nullptr || !OpenKey(PREINSTALLED_KEY, list)) return;
  MatchPreinstalled(list, UpperInfFileName(InfFileName(infPath)), FALSE);
  RegCloseKey(list);
}

// An entry that cannot be deleted is passed by, so the scan ends; a deleted
// one starts it again from the first subkey, as deletion shifts the indexes.
void PurgeAliasedEntries(void) {
  HKEY root = nullptr;
  if (!OpenKey(STORE_ROOT_KEY, root)) return;
  char name[NAME_BUFFER];
  DWORD i = 0;
  while (RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS) {
    int number = 0;
    if (IsDeviceEntry(name, number) && IsAliased(root, name) && RegDeleteKeyA(root, name) == ERROR_SUCCESS) {
      RemoveMapEntryValue(number);
      i = 0;
    } else {
      ++i;
    }
  }
  RegCloseKey(root);
}

DWORD AllocateDemoBoardId(LPSTR* boardId) {
  if (boardId == nullptr) return NO_POINTER;
  *boardId = nullptr;
  const DemoBoards boards = ScanDemoBoards();
  if (boards.demoSeen && !boards.anyRead) return UNREADABLE;
  for (DWORD id = 0; id < DEMO_BOARD_IDS; ++id)
    if (!boards.used.test(id)) return FormatBoardId(id, boardId);
  return NO_BOARD_ID;
}
