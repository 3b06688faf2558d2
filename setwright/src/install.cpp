#include "setwright/install.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/status.h"
#include "devices.h"
#include "driver_store.h"
#include "nodes.h"
#include "preinstalled.h"
#include "setwright/catalogue.h"
#include "setwright/legacy.h"
#include "setwright/nodes.h"
#include "setwright/queries.h"
#include "setwright/store.h"
#include "setwright/timers.h"
#include "text.h"
#include "win32/regstr.h"
#include "win32/files.h"
#include "win32/message.h"

namespace {

constexpr LONG NOT_IN_CATALOGUE = 2;
constexpr LONG NO_DEVICE_LIST = static_cast<LONG>(ZEL_E_REGISTRY);
constexpr char DEMO_HARDWARE_ID[] = "DEMO";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool FileExists(LPCSTR path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

LONG PrintState(LONG result) {
  std::printf("<==UpdateDriver, state=0x%x\n", static_cast<unsigned>(result));
  return result;
}

// The path of `name`, relative to the package folder with '\\' between its
// parts, beside the INF: a host path keeps its own separator.
std::string BesideInf(const std::string& infPath, std::string name) {
  const std::size_t cut = infPath.find_last_of("\\/");
  const char separator = cut == std::string::npos ? '\\' : infPath[cut];
  if (separator == '/') std::replace(name.begin(), name.end(), '\\', '/');
  return (cut == std::string::npos ? std::string() : infPath.substr(0, cut + 1)) + name;
}

// 0 when every file the INF lists in [SourceDisksFiles] is in the package;
// ERROR_FILE_NOT_FOUND (as staging would fail) or the reader's error otherwise.
DWORD PackageFilesPresent(LPCSTR infPath) {
  const HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD result = 0;
  for (const char* section : {"SourceDisksFiles.amd64", "SourceDisksFiles"}) {
    const LONG lines = SetupGetLineCountA(inf, section);
    for (LONG i = 0; result == 0 && i < lines; ++i) {
      INFCONTEXT line{};
      char name[MAX_PATH], folder[MAX_PATH];
      if (!SetupGetLineByIndexA(inf, section, static_cast<DWORD>(i), &line) ||
          !SetupGetStringFieldA(&line, 0, name, sizeof name, nullptr) ||
          !SetupGetSourceFileLocationA(inf, &line, nullptr, nullptr, folder, sizeof folder, nullptr)) {
        result = GetLastError();
        break;
      }
      const std::string relative = folder[0] == '\0' ? std::string(name) : std::string(folder) + "\\" + name;
      if (GetFileAttributesA(BesideInf(infPath, relative).c_str()) == INVALID_FILE_ATTRIBUTES) result = ERROR_FILE_NOT_FOUND;
    }
  }
  SetupCloseInfFile(inf);
  return result;
}

// 0 when the setup service can read the package's INF and every file of the
// package is there; the error otherwise. Asked before older copies leave the
// store, so that a mistyped path or a short package never takes away the
// package that running devices use.
DWORD InfReadable(LPCSTR infPath) {
  GUID classGuid{};
  char className[MAX_PATH];
  if (!SetupDiGetINFClassA(infPath, &classGuid, className, sizeof className, nullptr)) {
    const DWORD error = GetLastError();
    // Read, but with no class the service knows: staging decides about it.
    if (error != ERROR_INVALID_CLASS && error != ERROR_INSUFFICIENT_BUFFER) return error;
  }
  return PackageFilesPresent(infPath);
}

enum class Staged { Yes, RefreshFailed, Failed };

// Stages the package; a package already in the store is refreshed in place.
// Failed leaves the first attempt's error as the last error.
Staged StagePackage(LPCSTR infPath) {
  char published[MAX_PATH] = {};
  if (SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, MAX_PATH, nullptr, nullptr))
    return Staged::Yes;
  if (GetLastError() != ERROR_FILE_EXISTS) return Staged::Failed;
  return SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_REPLACEONLY, published, MAX_PATH, nullptr, nullptr)
             ? Staged::Yes
             : Staged::RefreshFailed;
}

// Marks every known device whose first hardware id contains `hardwareId` and
// that is absent for reinstallation when it is next attached. Whether any
// device matched; false with `listed` false when the list cannot be built.
bool MarkAbsentDevices(LPCSTR hardwareId, bool& listed) {
  const DeviceList devices = DeviceList::AllClasses(false);
  listed = devices.Valid();
  bool known = false;
  SP_DEVINFO_DATA device;
  for (DWORD i = 0; listed && devices.Element(i, device); ++i) {
    if (!Contains(UpperCopy(FirstHardwareId(devices.Get(), device)), hardwareId)) continue;
    known = true;
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_NO_SUCH_DEVNODE) continue;
    DWORD flags = 0;
    SetupDiGetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_CONFIGFLAGS, nullptr,
                                      reinterpret_cast<BYTE*>(&flags), sizeof flags, nullptr);
    flags |= CONFIGFLAG_REINSTALL;
    SetupDiSetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_CONFIGFLAGS, reinterpret_cast<BYTE*>(&flags),
                                      sizeof flags);
  }
  return known;
}

LONG UpdatePlugAndPlayDriver(LPCSTR infPath, LPCSTR hardwareId) {
  if (const DWORD unreadable = InfReadable(infPath); unreadable != 0) return PrintState(static_cast<LONG>(unreadable));
  if (const std::string kernelKey = KernelKeyFromInfPath(infPath); !kernelKey.empty())
    if (const DWORD kept = RemovePublishedPackagesOf(kernelKey.c_str()); kept != 0)
      return PrintState(static_cast<LONG>(kept));
  switch (StagePackage(infPath)) {
    case Staged::Yes: break;
    case Staged::RefreshFailed: return 0;
    // Nothing was staged: a pre-installed record or a driver update would
    // name a package the store does not have.
    case Staged::Failed: return PrintState(static_cast<LONG>(GetLastError()));
  }
  RefreshDevices();
  if (!IsDeviceExist(hardwareId)) {
    KillSetwrightAPTimer(1);
    RefreshDevices();
  }
  if (IsDeviceExist(hardwareId)) {
    const DriverUpdate update = UpdateDriverForDevices(hardwareId, infPath);
    const LONG result = update.succeeded ? 0 : static_cast<LONG>(update.error);
    PrintState(result);
    // A package its devices use is no longer pre-installed; it never becomes so here.
    UnregisterPreinstalledInf(infPath);
    return result;
  }
  bool listed = false;
  const bool known = MarkAbsentDevices(hardwareId, listed);
  if (!listed) return NO_DEVICE_LIST;
  if (!known) RegisterPreinstalledInf(infPath, TRUE);
  KillSetwrightAPTimer(0);
  return PrintState(0);
}

// Demo devices take the new driver where there are some; otherwise the
// first one is made.
LONG UpdateDemoDriver(LPCSTR infPath) {
  int installed = 0;
  IsDemoDeviceInstalled(&installed);
  if (installed != 0) return UpdateDriver(infPath, DEMO_HARDWARE_ID, nullptr);
  return static_cast<LONG>(InstallDemoDevice(infPath));
}

}  // namespace

BOOL InstallDriver(LPCSTR infPath, LPCSTR hardwareId, int* rebootRequired) {
  if (infPath == nullptr || hardwareId == nullptr) return FALSE;
  const std::string bus = UpperCopy(hardwareId);
  if (!Contains(bus, "PCI\\") && !Contains(bus, "USB\\")) return FALSE;
  RefreshDevices();
  if (!FileExists(infPath)) return FALSE;
  const DriverUpdate update = UpdateDriverForDevices(hardwareId, infPath);
  if (!update.loaded) return FALSE;
  if (rebootRequired != nullptr) *rebootRequired = update.rebootRequired;
  return update.succeeded ? TRUE : FALSE;
}

LONG UpdateNewDriver(LPCSTR infPath, LPCSTR hardwareId, int* /*unused*/) {
  if (infPath == nullptr || infPath[0] == '\0' || MissingId(hardwareId)) return NOT_IN_CATALOGUE;
  const CatalogueRow* row = CatalogueFindHardwareIdContaining(hardwareId);
  if (row == nullptr) return NOT_IN_CATALOGUE;
  if (Contains(row->bus, "DEMO")) return UpdateDemoDriver(infPath);
  if (Contains(row->bus, "ISA")) return static_cast<LONG>(InstallIsaDevicePnp(infPath, hardwareId));
  return UpdatePlugAndPlayDriver(infPath, hardwareId);
}

BOOL PreInstallDriver(LPCSTR infPath) {
  char published[MAX_PATH] = {};
  return SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, MAX_PATH, nullptr, nullptr);
}

BOOL IsDemoDeviceInstalled(int* installed) {
  const Walk walk = ForEachDeviceIds(DeviceList::AllClasses(true), [](SP_DEVINFO_DATA&, const auto& ids) {
    return std::find(ids.begin(), ids.end(), DEMO_HARDWARE_ID) != ids.end();
  });
  if (installed != nullptr) *installed = walk == Walk::Stopped ? 1 : 0;
  return TRUE;
}

DWORD InstallDemoDevice(LPCSTR infPath) {
  LPSTR boardId = nullptr;
  if (const DWORD status = AllocateDemoBoardId(&boardId); status != 0) return status;
  // The location text with its NUL and one more zero byte.
  std::string location(boardId);
  LocalFree(boardId);
  location.push_back('\0');
  location.push_back('\0');
  PurgeAliasedEntries();
  if (const DWORD status = CreateDeviceNode(infPath, DEMO_HARDWARE_ID); status != 0) {
    CloseDeviceNode();
    return status;
  }
  CurrentNode& node = CurrentDeviceNode();
  SetupDiSetDeviceRegistryPropertyA(node.set, &node.device, SPDRP_LOCATION_INFORMATION,
                                    reinterpret_cast<const BYTE*>(location.data()),
                                    static_cast<DWORD>(location.size()));
  const LONG result = UpdateDriver(infPath, DEMO_HARDWARE_ID, nullptr);
  if (result != 0)
    DeleteDeviceNode();
  else
    CloseDeviceNode();
  return static_cast<DWORD>(result);
}
