/*
 * Creates a device node for a hardware id through SetupAPI, updates drivers and removes the node
 * again. CreateDeviceNode leaves its set and element in the process-wide `current`;
 * DeleteDeviceNode removes that device and CloseDeviceNode only releases the set, and both clear
 * the state. UpdateDriver works from the INF path and the id alone and does not touch it.
 */
#include "setwright/nodes.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "devices.h"
#include "nodes.h"

namespace {

// One installation at a time, on one thread: the node is process-wide and
// unguarded, as its callers expect.
CurrentNode current;

constexpr DWORD NODE_NOT_REMOVED = ERROR_ACCESS_DENIED;

// The reset makes a second call harmless: the handle is null by then and is not destroyed twice.
void EndCurrentSet() {
  if (current.set != nullptr && current.set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(current.set);
  current = {};
}

DWORD LastErrorOr(BOOL succeeded) { return succeeded ? 0 : GetLastError(); }

}  // namespace

CurrentNode& CurrentDeviceNode() { return current; }

DWORD CreateDeviceNode(LPCSTR infPath, LPCSTR hardwareId) {
  if (infPath == nullptr || hardwareId == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t length = std::strlen(hardwareId);
  if (length >= MAX_DEVICE_ID_LEN) return ERROR_INVALID_PARAMETER;
  // The id, its NUL and the empty string that ends the list.
  std::vector<BYTE> ids(length + 2, 0);
  std::memcpy(ids.data(), hardwareId, length);
  GUID classGuid = {};
  char className[MAX_CLASS_NAME_LEN] = {};
  if (!SetupDiGetINFClassA(infPath, &classGuid, className, sizeof className, nullptr)) return GetLastError();
  // The old set goes only after the INF was read, so a bad INF leaves the current node as it was.
  // A later failure keeps the new set in `current` until the next create, close or delete ends it.
  EndCurrentSet();
  current.set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
  if (current.set == INVALID_HANDLE_VALUE) return GetLastError();
  current.device.cbSize = sizeof current.device;
  if (!SetupDiCreateDeviceInfoA(current.set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                &current.device))
    return GetLastError();
  if (!SetupDiSetDeviceRegistryPropertyA(current.set, &current.device, SPDRP_HARDWAREID, ids.data(),
                                         static_cast<DWORD>(ids.size())))
    return GetLastError();
  return LastErrorOr(SetupDiRegisterDeviceInfo(current.set, &current.device, 0, nullptr, nullptr, nullptr));
}

void CloseDeviceNode(void) { EndCurrentSet(); }

DWORD DeleteDeviceNode(void) {
  // The handle tests come first, so SetupAPI is never called without a set; that case and a
  // refused removal give the same code.
  const bool removed = current.set != nullptr && current.set != INVALID_HANDLE_VALUE &&
                       SetupDiRemoveDevice(current.set, &current.device);
  EndCurrentSet();
  return removed ? 0 : NODE_NOT_REMOVED;
}

LONG UpdateDriver(LPCSTR infPath, LPCSTR hardwareId, int* /*unused*/) {
  const DriverUpdate update = UpdateDriverForDevices(hardwareId, infPath);
  // The error is passed on only when `loaded` is set and `succeeded` is not; other outcomes give
  // 0.
  const DWORD result = update.loaded && !update.succeeded ? update.error : 0;
  std::printf("<==UpdateDriver, state=0x%x\n", static_cast<unsigned>(result));
  return static_cast<LONG>(result);
}

DWORD InstallNonPnpDriver(LPCSTR infPath, LPCSTR hardwareId) {
  return static_cast<DWORD>(UpdateDriver(infPath, hardwareId, nullptr));
}
