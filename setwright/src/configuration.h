// What the configuration and uninstallation operations share: the present
// device that a store entry stands for.
#pragma once
#include "devices.h"

// The present device of entry `deviceNumber`. 0 with `list` holding a set
// and `device` its element when found; 0 with no set (list not valid) when
// the entry's "ProductID" cannot be read or names no catalogue row;
// 0xE0000017 when the device list cannot be built or no present device
// matches.
DWORD ResolveDeviceNode(LONG deviceNumber, DeviceList& list, SP_DEVINFO_DATA& device);
