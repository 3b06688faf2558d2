#include "setwright/uninstall.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/status.h"
#include "configuration.h"
#include "driver_store.h"
#include "setwright/catalogue.h"
#include "setwright/configuration.h"
#include "setwright/store.h"
#include "text.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/registry.h"

namespace {

constexpr LONG NOT_IN_CATALOGUE = 2;
constexpr DWORD NO_STORE = static_cast<DWORD>(ZEL_E_REGISTRY);
constexpr DWORD NO_DEVICE = static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
constexpr DWORD NOT_REMOVED = ERROR_ACCESS_DENIED;
constexpr DWORD NAME_BUFFER = 260;
constexpr DWORD KERNEL_KEY_BUFFER = 64;

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Deletes one driver file when it is there, printing its path. 0, or the
// error of the failed deletion.
LONG DeleteIfPresent(const std::string& path) {
  if (!Exists(path)) return 0;
  std::printf("delete file %s\n", path.c_str());
  return DeleteFileA(path.c_str()) ? 0 : static_cast<LONG>(GetLastError());
}

// "Zel7200dio.dll" gives "Zel7200dioCFG.dll".
std::string DialogLibraryOf(const std::string& library) {
  return (library.size() < 4 ? library : library.substr(0, library.size() - 4)) + "CFG.dll";
}

// The entry's "KernelKey" upper-cased; false when it cannot be read (more
// than 63 characters, or missing).
bool ReadKernelKey(HKEY root, const char* name, std::string& key) {
  HKEY entry = nullptr;
  if (RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, &entry) != ERROR_SUCCESS) return false;
  char text[KERNEL_KEY_BUFFER + 1] = {};
  DWORD size = KERNEL_KEY_BUFFER;
  const bool read = RegQueryValueExA(entry, "KernelKey", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
                    ERROR_SUCCESS;
  RegCloseKey(entry);
  key = UpperCopy(text);
  return read;
}

// Unloads the device of an entry of the driver and removes the entry,
// noting the published INF of its device.
void RemoveDriverEntry(HKEY root, const char* name, std::string& publishedInf) {
  int number = 0;
  const bool numbered = store_entry_number(name, number);
  if (numbered) {
    DeviceList list(INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device = {};
    if (ResolveDeviceNode(number, list, device) == 0 && list.Valid())
      if (std::string inf = PublishedInfOf(list.Get(), device); !inf.empty()) publishedInf = inf;
    UnloadDevice(number);
  }
  if (RegDeleteKeyA(root, name) == ERROR_SUCCESS && numbered) RemoveMapEntryValue(number);
}

// Removes the entries whose "KernelKey" equals `upperKey`, with their devices;
// the published INF of the last device found. An entry that cannot be read is
// passed by: the entries after it still belong to the driver.
DWORD RemoveDriverEntries(const std::string& upperKey, std::string& publishedInf) {
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return NO_STORE;
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    std::string key;
    if (!ReadKernelKey(root, name, key) || key != upperKey) continue;
    RemoveDriverEntry(root, name, publishedInf);
    // The next subkey has moved into this index, unless the entry stayed.
    HKEY stayed = nullptr;
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &stayed) == ERROR_SUCCESS)
      RegCloseKey(stayed);
    else
      --i;
  }
  RegCloseKey(root);
  return 0;
}

// The store entry whose "BoardID" equals `boardId`: its device number, or -1.
LONG EntryOfBoard(DWORD boardId) {
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return -1;
  LONG found = -1;
  char name[NAME_BUFFER];
  for (DWORD i = 0; found < 0 && RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    int number = 0;
    if (!store_entry_number(name, number)) continue;
    DWORD value = 0xFFFFFFFF;
    GetConfigurationItem(static_cast<DWORD>(number), "BoardID", sizeof value, reinterpret_cast<BYTE*>(&value));
    if (value == boardId) found = number;
  }
  RegCloseKey(root);
  return found;
}

bool IsDemoDevice(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::vector<char> ids;
  if (ReadHardwareIds(set, device, ids) != IdsRead::Read) return false;
  for (const std::string_view id : SplitIds(ids))
    if (id == "DEMO") return true;
  return false;
}

// Removes a demo device node and, when that worked, the entry of `number`
// (none when negative) and the device's published package. The store takes
// the package by its published name, and other demo devices may still use
// it: it goes with the last of them.
bool RemoveDemoDevice(HDEVINFO set, SP_DEVINFO_DATA& device, LONG number) {
  const std::string published = PublishedInfOf(set, device);
  if (!SetupDiRemoveDevice(set, &device)) return false;
  if (number >= 0) RemoveDeviceConfiguration(number);
  if (!published.empty()) SetupUninstallOEMInfA(published.c_str(), 0, nullptr);
  return true;
}

}  // namespace

LONG DeleteDriverFile(LPCSTR kernelKey) {
  const std::string windows = WindowsFolder();
  if (windows.empty()) return static_cast<LONG>(GetLastError());
  const CatalogueRow* row = CatalogueFindKernelKeyContaining(kernelKey);
  if (row == nullptr) return NOT_IN_CATALOGUE;
  std::printf("isTorvelleDeivce %d\n", 1);
  const std::string system = windows + "\\system32\\";
  for (const std::string& path : {system + "drivers\\" + row->kernelFile, system + row->userLibrary,
                                  system + DialogLibraryOf(row->userLibrary)})
    if (const LONG status = DeleteIfPresent(path); status != 0) return status;
  return 0;
}

LONG DeleteOemInfFile(LPCSTR publishedName) {
  RemovePublishedInf(publishedName);
  return 0;
}

BOOL DeletePreInstallDriverFiles(LPCSTR infPath) {
  char published[MAX_PATH] = {};
  SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, MAX_PATH, nullptr, nullptr);
  if (published[0] == '\0') return FALSE;
  return RemovePublishedInf(published) ? TRUE : FALSE;
}

BOOL RemoveDevice(LPCSTR hardwareId) {
  if (hardwareId == nullptr) return FALSE;
  const std::string wanted = UpperCopy(hardwareId);
  const DeviceList devices = DeviceList::AllClasses(false);
  if (!devices.Valid()) return FALSE;
  BOOL result = TRUE;
  SP_DEVINFO_DATA device;
  DWORD i = 0;
  for (; devices.Element(i, device); ++i)
    if (UpperCopy(FirstHardwareId(devices.Get(), device)).find(wanted) != std::string::npos)
      result = SetupDiRemoveDevice(devices.Get(), &device);
  return GetLastError() == ERROR_NO_MORE_ITEMS ? result : FALSE;
}

LONG UninstallDriver(LPCSTR kernelKey) {
  if (kernelKey == nullptr || kernelKey[0] == '\0') return NOT_IN_CATALOGUE;
  const std::string upperKey = UpperCopy(kernelKey);
  if (CatalogueFindKernelKeyContaining(upperKey.c_str()) == nullptr) return NOT_IN_CATALOGUE;
  std::string publishedInf;
  if (const DWORD status = RemoveDriverEntries(upperKey, publishedInf); status != 0) return static_cast<LONG>(status);
  if (!publishedInf.empty()) DeleteOemInfFile(publishedInf.c_str());
  RemovePublishedPackagesOf(upperKey.c_str());
  const LONG result = DeleteDriverFile(upperKey.c_str());
  RemovePreinstalledInf(upperKey.c_str());
  PurgeAliasedEntries();
  return result;
}

DWORD UninstallNonePnpDriver(LPCSTR infPath, LPCSTR hardwareIdPrefix) {
  if (infPath == nullptr || hardwareIdPrefix == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string_view prefix = hardwareIdPrefix;
  DWORD result = 0;
  bool found = false;
  std::string publishedInf;
  const DeviceList devices = DeviceList::AllClasses(true);
  std::vector<char> ids;
  SP_DEVINFO_DATA device;
  for (DWORD i = 0; devices.Valid() && devices.Element(i, device); ++i) {
    const IdsRead read = ReadHardwareIds(devices.Get(), device, ids);
    if (read == IdsRead::Missing) continue;
    if (read == IdsRead::Failed) return result;
    // A device with several matching ids is removed once.
    for (const std::string_view id : SplitIds(ids)) {
      if (!id.starts_with(prefix)) continue;
      found = true;
      publishedInf = PublishedInfOf(devices.Get(), device);
      if (!SetupDiRemoveDevice(devices.Get(), &device)) result = NOT_REMOVED;
      break;
    }
  }
  const std::string kernelKey = KernelKeyFromInfPath(infPath);
  if (!kernelKey.empty()) result = RemoveConfigurationByKernelKey(kernelKey.c_str());
  if (found) {
    DeleteOemInfFile(publishedInf.c_str());
    result = 0;
  }
  if (!kernelKey.empty()) {
    if (std::string published; FindOemInfByKernelKey(kernelKey.c_str(), published))
      DeleteOemInfFile(published.c_str());
    std::printf("DeleteDriverFile entry\n");
    DeleteDriverFile(kernelKey.c_str());
  }
  return result;
}

DWORD Uninstall(LONG deviceNumber) {
  const bool all = deviceNumber < 0;
  std::string boardText;
  if (!all) {
    if (const DWORD status = ReadEntryProductId(deviceNumber); status != 0) return status;
    LPSTR text = nullptr;
    if (const DWORD status = ReadEntryBoardId(deviceNumber, &text); status != 0) return status;
    boardText = text;
    LocalFree(text);
  }
  const DeviceList devices = DeviceList::AllClasses(true);
  bool matched = false, removed = false;
  SP_DEVINFO_DATA device;
  for (DWORD i = 0; devices.Valid() && devices.Element(i, device); ++i) {
    if (!IsDemoDevice(devices.Get(), device)) continue;
    const std::string location = TextProperty(devices.Get(), device, SPDRP_LOCATION_INFORMATION);
    if (!all && location != boardText) continue;
    const LONG number = all ? EntryOfBoard(static_cast<DWORD>(std::strtoul(location.c_str(), nullptr, 10)))
                            : deviceNumber;
    matched = true;
    removed = RemoveDemoDevice(devices.Get(), device, number);
    if (!all) break;
  }
  if (!all && !matched) return NO_DEVICE;
  return removed ? 0 : GetLastError();
}
