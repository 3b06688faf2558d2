// The device tree as the utility reads it: device information sets of the
// setup interface, and walks of the configuration manager's node tree.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

// Owns a device information set; destroys it unless released.
class DeviceList {
 public:
  // Every device of every setup class; only present ones when `presentOnly`.
  static DeviceList AllClasses(bool presentOnly);
  // The present devices of one setup class.
  static DeviceList PresentOfClass(const GUID& classGuid);
  explicit DeviceList(HDEVINFO set) : set_(set) {}
  ~DeviceList();
  DeviceList(DeviceList&& other) noexcept : set_(other.Release()) {}
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  DeviceList& operator=(DeviceList&& other) noexcept;

  bool Valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO Get() const { return set_; }
  HDEVINFO Release();

  // The element at `index`; false (last error ERROR_NO_MORE_ITEMS past the
  // last one) when there is none.
  bool Element(DWORD index, SP_DEVINFO_DATA& device) const;

 private:
  HDEVINFO set_;
};

// How a read of a device's hardware-id list ended.
enum class IdsRead { Read, Missing, Failed };

// The device's hardware-id list (strings each ended by a NUL, the list ended
// by an empty one) in a zero-filled buffer grown to the size the system asks
// for. Missing: the device has none (ERROR_INVALID_DATA); Failed: any other
// error, left as the last error.
IdsRead ReadHardwareIds(HDEVINFO set, SP_DEVINFO_DATA& device, std::vector<char>& ids);

// The strings of a hardware-id list read by ReadHardwareIds.
std::vector<std::string_view> SplitIds(const std::vector<char>& ids);

// How a walk over the devices of a list ended.
enum class Walk { Ended, Stopped, Failed };

// Calls visit(device, ids) for each device of the list that has hardware ids,
// in enumeration order, until it returns true (Stopped). Devices without ids
// are passed by; one whose ids cannot be read ends the walk (Failed).
template <typename Visit>
Walk ForEachDeviceIds(const DeviceList& devices, Visit visit) {
  std::vector<char> ids;
  SP_DEVINFO_DATA device;
  for (DWORD i = 0; devices.Valid() && devices.Element(i, device); ++i) {
    const IdsRead read = ReadHardwareIds(devices.Get(), device, ids);
    if (read == IdsRead::Missing) continue;
    if (read == IdsRead::Failed) return Walk::Failed;
    if (visit(device, SplitIds(ids))) return Walk::Stopped;
  }
  return Walk::Ended;
}

// The first string of the device's hardware-id list, read into 4096 bytes;
// empty when it cannot be read.
std::string FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA& device);

// A text property of the device (location information); empty when unread.
std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property);

// The published INF name ("InfPath" of the device's driver key), at most 259
// characters; empty when the device has none.
std::string PublishedInfOf(HDEVINFO set, SP_DEVINFO_DATA& device);

// The Windows folder; empty (last error set) when it cannot be had.
std::string WindowsFolder();

// The configuration manager's root node; false when it cannot be located.
bool LocateRoot(DEVINST& root);

// Visits the nodes below the root depth first: a node's next sibling is
// noted before the node is visited, then its children are walked, then the
// sibling. `visit` returns true to end the walk.
template <typename Visit>
bool WalkLevel(DEVINST first, Visit& visit) {
  for (DEVINST node = first, sibling = 0; node != 0; node = sibling) {
    if (CM_Get_Sibling(&sibling, node, 0) != CR_SUCCESS) sibling = 0;
    if (visit(node)) return true;
    DEVINST child = 0;
    if (CM_Get_Child(&child, node, 0) == CR_SUCCESS && WalkLevel(child, visit)) return true;
  }
  return false;
}

template <typename Visit>
bool WalkDeviceTree(Visit visit) {
  DEVINST root = 0, first = 0;
  if (!LocateRoot(root)) return false;
  if (CM_Get_Child(&first, root, 0) == CR_SUCCESS) WalkLevel(first, visit);
  return true;
}

// A node's first hardware id as the configuration manager reports it (460
// bytes); "Unknown" when it cannot be read.
std::string NodeFirstHardwareId(DEVINST node);

// The node's problem number as "0x%08X"; "Unknown" when its status cannot be
// read. Anything but "0x00000000" is a problem.
std::string NodeProblemText(DEVINST node);

// The outcome of the system's driver update by hardware id.
struct DriverUpdate {
  bool loaded = false;     // newdev.dll and its entry were found
  bool succeeded = false;
  DWORD error = 0;         // the last error after a failed load or update
  BOOL rebootRequired = FALSE;
};

// Loads "newdev.dll", installs the driver of `infPath` on the present devices
// with `hardwareId` through "UpdateDriverForPlugAndPlayDevicesA" (no owner
// window, INSTALLFLAG_FORCE) and unloads the library again.
DriverUpdate UpdateDriverForDevices(LPCSTR hardwareId, LPCSTR infPath);
