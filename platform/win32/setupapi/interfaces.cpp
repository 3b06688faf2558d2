// The device interfaces of a set made with DIGCF_DEVICEINTERFACE.
#include <cstddef>
#include <cstring>

#include "devtree.h"
#include "internal.h"
#include "setup.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using namespace win32_internal::setup;

namespace {

// Finds the device interfaces held in a device information set and hands out their paths.
// Enumeration filters the set's interface list by class, and by device when one is given, and
// leaves the chosen entry's position plus one in Reserved. The detail call turns that number back
// into the entry, so a structure has to come from enumeration first. Both check the caller's
// cbSize and read the set under its mutex.
bool interface_data_usable(PSP_DEVICE_INTERFACE_DATA data) {
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER, false);
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER, false);
  return true;
}

}  // namespace

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  if (InterfaceClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!interface_data_usable(DeviceInterfaceData)) return FALSE;
  std::lock_guard lock(set->mutex);
  const Element* device = nullptr;
  if (DeviceInfoData != nullptr && (device = element_of(*set, DeviceInfoData)) == nullptr) return FALSE;
  // Counts matches, not entries: with classes A, B, A and MemberIndex 1 for A, the entry at i = 2
  // is returned and Reserved becomes 3.
  DWORD seen = 0;
  for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
    const InterfaceEntry& entry = set->interfaces[i];
    if (!same_guid(entry.class_guid, *InterfaceClassGuid)) continue;
    if (device != nullptr && &set->elements[entry.element] != device) continue;
    if (seen++ != MemberIndex) continue;
    DeviceInterfaceData->InterfaceClassGuid = entry.class_guid;
    DeviceInterfaceData->Flags = entry.active ? SPINT_ACTIVE : 0;
    DeviceInterfaceData->Reserved = i + 1;
    return TRUE;
  }
  return fail(ERROR_NO_MORE_ITEMS, FALSE);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set || !interface_data_usable(DeviceInterfaceData)) return FALSE;
  if (DeviceInterfaceDetailData == nullptr && DeviceInterfaceDetailDataSize != 0)
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (DeviceInterfaceDetailData != nullptr && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  std::lock_guard lock(set->mutex);
  const ULONG_PTR index = DeviceInterfaceData->Reserved;
  // Zero marks a structure that enumeration has not filled; valid numbers run from 1 to the list's
  // size.
  if (index == 0 || index > set->interfaces.size()) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const InterfaceEntry& entry = set->interfaces[index - 1];
  const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + entry.path.size() + 1;
  // Written before the buffer is judged, so a call with a null buffer and size 0 fails with
  // ERROR_INSUFFICIENT_BUFFER yet still learns the size, and gets the device when DeviceInfoData
  // is given.
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(needed);
  if (DeviceInfoData != nullptr) {
    if (!devinfo_data_usable(DeviceInfoData)) return FALSE;
    describe(*set, entry.element, DeviceInfoData);
  }
  if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < needed)
    return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // The path's closing zero is copied too; needed already counts it.
  std::memcpy(DeviceInterfaceDetailData->DevicePath, entry.path.c_str(), entry.path.size() + 1);
  return TRUE;
}
