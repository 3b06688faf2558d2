/*
 * Reads device information sets and configuration manager nodes, and runs the system's driver
 * update. A DeviceList holds the handle that the property readers take together with an element
 * filled in by Element, so the list must outlive the elements in use. Most readers turn a failure
 * into an empty string or "Unknown"; ReadHardwareIds instead tells a missing list from a failed
 * read, which ForEachDeviceIds needs to decide between passing a device by and ending its walk.
 */
#include "devices.h"

#include <cstdio>
#include <cstring>

#include "entry_point.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/newdev.h"
#include "win32/registry.h"

namespace {

constexpr DWORD FIRST_ID_BUFFER = 4096;
constexpr DWORD NODE_ID_BUFFER = 460;
constexpr DWORD PROPERTY_BUFFER = 1024;

}  // namespace

DeviceList DeviceList::AllClasses(bool presentOnly) {
  // The class argument below is null, which the setup interface accepts only together with
  // DIGCF_ALLCLASSES or an enumerator.
  const DWORD flags = DIGCF_ALLCLASSES | (presentOnly ? DIGCF_PRESENT : 0);
  return DeviceList(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, flags));
}

DeviceList DeviceList::PresentOfClass(const GUID& classGuid) {
  return DeviceList(SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT));
}

DeviceList::~DeviceList() {
  if (Valid()) SetupDiDestroyDeviceInfoList(set_);
}

DeviceList& DeviceList::operator=(DeviceList&& other) noexcept {
  // Without this check a self-assignment would destroy the set and then keep its dead handle.
  if (this != &other) {
    if (Valid()) SetupDiDestroyDeviceInfoList(set_);
    set_ = other.Release();
  }
  return *this;
}

HDEVINFO DeviceList::Release() {
  HDEVINFO set = set_;
  // Leaving the invalid handle behind keeps the destructor from destroying a set that now belongs
  // to the caller.
  set_ = INVALID_HANDLE_VALUE;
  return set;
}

bool DeviceList::Element(DWORD index, SP_DEVINFO_DATA& device) const {
  device = {};
  // The system rejects the structure unless its size is filled in before the call.
  device.cbSize = sizeof device;
  return SetupDiEnumDeviceInfo(set_, index, &device) != FALSE;
}

IdsRead ReadHardwareIds(HDEVINFO set, SP_DEVINFO_DATA& device, std::vector<char>& ids) {
  // The first pass offers 0 bytes, just to learn the size. If the system then asks for 50, the
  // buffer becomes 52 bytes and the next pass offers 50 of them.
  ids.assign(2, '\0');
  for (;;) {
    DWORD needed = 0;
    if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids.data()),
                                          static_cast<DWORD>(ids.size()) - 2, &needed))
      return IdsRead::Read;
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_DATA) return IdsRead::Missing;
    // Retrying makes sense only if the system wants more than it was offered; otherwise the same
    // request would repeat forever.
    if (error != ERROR_INSUFFICIENT_BUFFER || needed + 2 <= ids.size()) return IdsRead::Failed;
    // Two spare NULs end the list even if the stored one is cut short.
    ids.assign(needed + 2, '\0');
  }
}

std::vector<std::string_view> SplitIds(const std::vector<char>& ids) {
  std::vector<std::string_view> strings;
  // For the bytes A, NUL, B, C, NUL, NUL the scan takes "A" at 0 and "BC" at 2, then stops at the
  // empty string at 5. The views point into ids, so they die when it is refilled for the next
  // device.
  for (std::size_t at = 0; at < ids.size() && ids[at] != '\0';) {
    const std::string_view id(ids.data() + at, strnlen(ids.data() + at, ids.size() - at));
    strings.push_back(id);
    at += id.size() + 1;
  }
  return strings;
}

std::string FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA& device) {
  // The extra zero byte is never offered to the system, so the text ends even if the stored value
  // lacks its NUL. Converting to a string keeps just the first id.
  char ids[FIRST_ID_BUFFER + 1] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                         FIRST_ID_BUFFER, nullptr))
    return {};
  return ids;
}

std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  char text[PROPERTY_BUFFER + 1] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                         PROPERTY_BUFFER, nullptr))
    return {};
  return text;
}

std::string PublishedInfOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY driver = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
  // A failed open is reported as INVALID_HANDLE_VALUE, not as null, so a null test alone would let
  // it through.
  if (driver == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || driver == nullptr) return {};
  char name[MAX_PATH] = {};
  DWORD size = MAX_PATH - 1;
  const LSTATUS rc = RegQueryValueExA(driver, "InfPath", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(driver);
  return rc == ERROR_SUCCESS ? std::string(name) : std::string();
}

std::string WindowsFolder() {
  char folder[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryA(folder, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
  // more means the folder was not written.
  return length == 0 || length >= MAX_PATH ? std::string() : std::string(folder, length);
}

bool LocateRoot(DEVINST& root) { return CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS; }

std::string NodeFirstHardwareId(DEVINST node) {
  char ids[NODE_ID_BUFFER + 1] = {};
  ULONG size = NODE_ID_BUFFER;
  if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_HARDWAREID, nullptr, ids, &size, 0) != CR_SUCCESS)
    return "Unknown";
  return ids;
}

std::string NodeProblemText(DEVINST node) {
  ULONG status = 0, problem = 0;
  if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return "Unknown";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(problem));
  return text;
}

DriverUpdate UpdateDriverForDevices(LPCSTR hardwareId, LPCSTR infPath) {
  using UpdateEntry = BOOL(WINAPI*)(HWND, LPCSTR, LPCSTR, DWORD, PBOOL);
  DriverUpdate update;
  HMODULE newdev = LoadLibraryA("newdev.dll");
  if (newdev == nullptr) {
    update.error = GetLastError();
    return update;
  }
  auto entry = EntryPoint<UpdateEntry>(newdev, "UpdateDriverForPlugAndPlayDevicesA");
  update.loaded = entry != nullptr;
  // A missing entry point short-circuits the call, so loaded stays false and the null pointer is
  // never called.
  update.succeeded =
      update.loaded && entry(nullptr, hardwareId, infPath, INSTALLFLAG_FORCE, &update.rebootRequired) != FALSE;
  // Read before FreeLibrary, which could replace the last error.
  if (!update.succeeded) update.error = GetLastError();
  FreeLibrary(newdev);
  return update;
}
