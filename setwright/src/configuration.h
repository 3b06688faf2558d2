// What the configuration and uninstallation operations share: the present
// device that a store entry stands for.
#pragma once
#include <functional>

#include "devices.h"
#include "win32/registry.h"

// The present device of entry `deviceNumber`. 0 with `list` holding a set
// and `device` its element when found; 0 with no set (list not valid) when
// the entry's "ProductID" cannot be read or names no catalogue row;
// 0xE0000017 when the device list cannot be built or no present device
// matches.
DWORD ResolveDeviceNode(LONG deviceNumber, DeviceList& list, SP_DEVINFO_DATA& device);

// Removes the node of a resolved device (as UnloadDevice does): 0, or
// 0xE0000017 when it cannot be removed. `restart` says that the removal waits
// for the next restart: the device is in use and runs on (DI_NEEDREBOOT).
LONG RemoveResolvedDevice(const DeviceList& list, SP_DEVINFO_DATA& device, bool& restart);

// Calls `act` (the store root, the subkey's name) for every subkey of the
// store root whose "KernelKey" (at most 63 characters) equals `kernelKey`
// ignoring case; `act` returns true when it deleted the subkey, whose index
// the next one then takes. The scan ends at a subkey that cannot be opened.
// 0, or 0xE0000017 when the root cannot be opened.
DWORD ScanKernelKeyEntries(LPCSTR kernelKey, const std::function<bool(HKEY, const char*)>& act);
