#include "setwright/lists.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devices.h"
#include "setwright/catalogue.h"
#include "setwright/store.h"
#include "text.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

using RowList = std::vector<const CatalogueRow*>;

constexpr DWORD NAME_BUFFER = 260;
constexpr DWORD LISTED = 1;
constexpr DWORD NOT_WRITTEN = 0;
constexpr DWORD IDS_UNREADABLE = 2;
constexpr DWORD NO_STORE = 0xE0000017;

// Walks rows up to the first without a model name, as the lists do.
template <typename Match>
const CatalogueRow* FirstListedRow(Match matches) {
  for (const CatalogueRow* row = ProductCatalogue; row->model != nullptr; ++row)
    if (matches(*row)) return row;
  return nullptr;
}

bool Listed(const RowList& rows, const CatalogueRow* row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); }

// Writes one line per row, each ending in CR LF. The file is binary: the line
// end is written whole, where a Windows text stream would make it CR CR LF.
// False when the file cannot be opened or written: no line goes anywhere else.
bool WriteList(LPCSTR path, const char* mode, const RowList& rows) {
  FILE* file = nullptr;
  if (fopen_s(&file, path, mode) != 0) return false;
  bool written = true;
  for (const CatalogueRow* row : rows)
    written = std::fprintf(file, "%d,%s,%s,%s,%s,%s\r\n", static_cast<int>(row->productId), row->model, row->infPath,
                           row->hardwareId, row->userLibrary, row->kernelFile) > 0 && written;
  return std::fclose(file) == 0 && written;
}

// The row of every entry of the store with a readable "ProductID", in
// enumeration order; the walk ends at an entry that cannot be opened.
void AppendInstalledRows(HKEY root, RowList& rows) {
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    HKEY entry = nullptr;
    if (RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, &entry) != ERROR_SUCCESS) break;
    DWORD productId = 0, size = sizeof productId;
    const bool read =
        RegQueryValueExA(entry, "ProductID", nullptr, nullptr, reinterpret_cast<BYTE*>(&productId), &size) ==
        ERROR_SUCCESS;
    RegCloseKey(entry);
    if (!read) continue;
    if (const CatalogueRow* row = FirstListedRow([&](const CatalogueRow& r) { return r.productId == productId; }))
      rows.push_back(row);
  }
}

// The row of every pre-installed package whose record the row's INF path
// contains, each row once.
void AppendPreinstalledRows(RowList& rows) {
  HKEY list = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PREINSTALLED_KEY, 0, KEY_ALL_ACCESS, &list) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char name[NAME_BUFFER] = {}, data[NAME_BUFFER] = {};
    DWORD nameSize = sizeof name, dataSize = sizeof data - 1;
    if (RegEnumValueA(list, i, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &dataSize) !=
        ERROR_SUCCESS)
      break;
    const std::string package = UpperCopy(data);
    const CatalogueRow* row = FirstListedRow(
        [&](const CatalogueRow& r) { return UpperCopy(r.infPath).find(package) != std::string::npos; });
    if (row != nullptr && !Listed(rows, row)) rows.push_back(row);
  }
  RegCloseKey(list);
}

bool HasProblem(DEVINST node) {
  ULONG status = 0, problem = 0;
  return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS && problem != 0;
}

}  // namespace

DWORD GetDeviceInstalledList(LPCSTR path) {
  std::printf("\n%s", path == nullptr ? "" : path);
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return NO_STORE;
  RowList rows;
  AppendInstalledRows(root, rows);
  RegCloseKey(root);
  AppendPreinstalledRows(rows);
  return WriteList(path, "w+b", rows) ? LISTED : NOT_WRITTEN;
}

DWORD GetDevicePreinstalledList(LPCSTR path) {
  RowList rows;
  AppendPreinstalledRows(rows);
  return WriteList(path, "w+b", rows) ? LISTED : NOT_WRITTEN;
}

DWORD GetDeviceExistNotInstalledList(LPCSTR path) {
  RowList rows;
  const Walk walk = ForEachDeviceIds(DeviceList::AllClasses(true), [&](SP_DEVINFO_DATA& device, const auto& ids) {
    if (ids.empty()) return false;
    const std::string first = UpperCopy(ids.front());
    const CatalogueRow* row = FirstListedRow([&](const CatalogueRow& r) {
      return std::string_view(first).starts_with(r.hardwareId) && HasProblem(device.DevInst);
    });
    if (row != nullptr) rows.push_back(row);
    return false;
  });
  if (walk == Walk::Failed) return IDS_UNREADABLE;
  return WriteList(path, "wb", rows) ? 0 : IDS_UNREADABLE;
}
