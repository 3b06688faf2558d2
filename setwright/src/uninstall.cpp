#include "setwright/uninstall.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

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
constexpr DWORD NO_DEVICE = static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
constexpr DWORD NOT_REMOVED = ERROR_ACCESS_DENIED;
constexpr DWORD NAME_BUFFER = 260;

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

enum class Announce { BeforeDeleting, AfterDeleting };

// Deletes one driver file when it is there, printing its path. 0, or the
// error of the failed deletion. The kernel file is announced only once it is
// gone: a loaded image stays, and the line would say otherwise.
LONG DeleteIfPresent(const std::string& path, Announce announce) {
  if (!Exists(path)) return 0;
  if (announce == Announce::BeforeDeleting) std::printf("delete file %s\n", path.c_str());
  if (!DeleteFileA(path.c_str())) return static_cast<LONG>(GetLastError());
  if (announce == Announce::AfterDeleting) std::printf("delete file %s\n", path.c_str());
  return 0;
}

// "Zel7200dio.dll" gives "Zel7200dioCFG.dll".
std::string DialogLibraryOf(const std::string& library) {
  return (library.size() < 4 ? library : library.substr(0, library.size() - 4)) + "CFG.dll";
}

// Unloads the device of an entry of the driver and removes the entry,
// noting the published INF of its device and whether its removal waits for a
// restart; whether the entry is gone.
bool RemoveDriverEntry(HKEY root, const char* name, std::string& publishedInf, bool& restart) {
  int number = 0;
  const bool numbered = store_entry_number(name, number);
  if (numbered) {
    DeviceList list(INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device = {};
    if (ResolveDeviceNode(number, list, device) == 0 && list.Valid()) {
      if (std::string inf = PublishedInfOf(list.Get(), device); !inf.empty()) publishedInf = inf;
      bool waits = false;
      RemoveResolvedDevice(list, device, waits);
      restart = restart || waits;
    }
  }
  if (RegDeleteKeyA(root, name) != ERROR_SUCCESS) return false;
  if (numbered) RemoveMapEntryValue(number);
  return true;
}

// The demo entry (ProductID 0) whose "BoardID" equals `boardId`: its device
// number, or -1. Other products number their boards too.
LONG EntryOfBoard(DWORD boardId) {
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return -1;
  LONG found = -1;
  char name[NAME_BUFFER];
  for (DWORD i = 0; found < 0 && RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    int number = 0;
    if (!store_entry_number(name, number)) continue;
    if (ReadEntryProductId(number) != 0) continue;
    DWORD value = 0xFFFFFFFF;
    GetConfigurationItem(static_cast<DWORD>(number), "BoardID", sizeof value, reinterpret_cast<BYTE*>(&value));
    if (value == boardId) found = number;
  }
  RegCloseKey(root);
  return found;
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
  // An empty key is contained in the first row's: the demo driver's files.
  if (MissingId(kernelKey)) return NOT_IN_CATALOGUE;
  const std::string windows = WindowsFolder();
  if (windows.empty()) return static_cast<LONG>(GetLastError());
  const CatalogueRow* row = CatalogueFindKernelKeyContaining(kernelKey);
  if (row == nullptr) return NOT_IN_CATALOGUE;
  std::printf("isTorvelleDeivce %d\n", 1);
  const std::string system = windows + "\\system32\\";
  const std::pair<std::string, Announce> files[] = {
      {system + "drivers\\" + row->kernelFile, Announce::AfterDeleting},
      {system + row->userLibrary, Announce::BeforeDeleting},
      {system + DialogLibraryOf(row->userLibrary), Announce::BeforeDeleting}};
  for (const auto& [path, announce] : files)
    if (const LONG status = DeleteIfPresent(path, announce); status != 0) return status;
  return 0;
}

LONG DeleteOemInfFile(LPCSTR publishedName) {
  RemovePublishedInf(publishedName);
  return 0;
}

// The store reports the published copy's full path; it uninstalls by the
// file name alone.
BOOL DeletePreInstallDriverFiles(LPCSTR infPath) {
  char published[MAX_PATH] = {};
  char* name = nullptr;
  SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, MAX_PATH, nullptr, &name);
  if (published[0] == '\0' || name == nullptr) return FALSE;
  return RemovePublishedInf(name) == 0 ? TRUE : FALSE;
}

BOOL RemoveDevice(LPCSTR hardwareId) {
  if (MissingId(hardwareId)) return FALSE;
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
  if (MissingId(kernelKey)) return NOT_IN_CATALOGUE;
  const std::string upperKey = UpperCopy(kernelKey);
  if (CatalogueFindKernelKeyContaining(upperKey.c_str()) == nullptr) return NOT_IN_CATALOGUE;
  std::string publishedInf;
  bool restart = false;
  const DWORD status = ScanKernelKeyEntries(upperKey.c_str(), [&](HKEY root, const char* name) {
    return RemoveDriverEntry(root, name, publishedInf, restart);
  });
  if (status != 0) return static_cast<LONG>(status);
  // A device in use vetoed its removal: it runs on until the next restart.
  if (restart) std::printf("A restart is needed to finish removing %s: a device of it is in use.\n", kernelKey);
  if (!publishedInf.empty()) DeleteOemInfFile(publishedInf.c_str());
  RemovePublishedPackagesOf(upperKey.c_str());
  const LONG result = DeleteDriverFile(upperKey.c_str());
  RemovePreinstalledInf(upperKey.c_str());
  PurgeAliasedEntries();
  return result;
}

DWORD UninstallNonePnpDriver(LPCSTR infPath, LPCSTR hardwareIdPrefix) {
  if (infPath == nullptr || MissingId(hardwareIdPrefix)) return ERROR_INVALID_PARAMETER;
  const std::string_view prefix = hardwareIdPrefix;
  DWORD result = 0;
  bool found = false;
  std::string publishedInf;
  const DeviceList devices = DeviceList::AllClasses(true);
  const Walk walk = ForEachDeviceIds(devices, [&](SP_DEVINFO_DATA& device, const auto& ids) {
    // A device with several matching ids is removed once.
    if (std::none_of(ids.begin(), ids.end(), [&](std::string_view id) { return id.starts_with(prefix); }))
      return false;
    found = true;
    publishedInf = PublishedInfOf(devices.Get(), device);
    if (!SetupDiRemoveDevice(devices.Get(), &device)) result = NOT_REMOVED;
    return false;
  });
  if (walk == Walk::Failed) return result;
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
  ForEachDeviceIds(devices, [&](SP_DEVINFO_DATA& device, const auto& ids) {
    if (std::find(ids.begin(), ids.end(), "DEMO") == ids.end()) return false;
    const std::string location = TextProperty(devices.Get(), device, SPDRP_LOCATION_INFORMATION);
    if (!all && location != boardText) return false;
    const LONG number =
        all ? EntryOfBoard(static_cast<DWORD>(std::strtoul(location.c_str(), nullptr, 10))) : deviceNumber;
    matched = true;
    removed = RemoveDemoDevice(devices.Get(), device, number);
    return !all;
  });
  if (!all && !matched) return NO_DEVICE;
  return removed ? 0 : GetLastError();
}
