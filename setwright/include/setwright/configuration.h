// Whole configurations of the store: removal by kernel key, product id or
// device number, one value of an entry, and the device node of an entry:
// enabled, disabled or unloaded (removed from the tree, the entry kept).
//
// An entry stands for the present device that its product's catalogue row and
// its location values name: PCI by "BusNumber" and "SlotNumber", demo devices
// by "BoardID", ISA boards by "BaseAddress", USB modules by none (the first
// present module of the product).
//
// Scans examine every subkey of the store root and stop at the first that
// cannot be opened; the removals, scans and item reads return 0 also when
// nothing was found, and 0xE0000017 when the store root cannot be opened.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

// Every entry whose "KernelKey" equals `kernelKey` ignoring case, with its
// MapEntry value. The caller's text is not modified.
SETWRIGHT_API DWORD RemoveConfigurationByKernelKey(LPCSTR kernelKey);
// Every entry whose "ProductID" is `productId`, with its MapEntry value.
SETWRIGHT_API DWORD RemoveConfigurationByProductID(DWORD productId);
// The entry "Device%03d" of the number, with its MapEntry value.
SETWRIGHT_API DWORD RemoveConfigurationByDeviceNum(DWORD deviceNumber);

// Reads value `name` of the number's entry into `buffer`, whatever its type;
// a missing entry or value, or one larger than `size`, leaves the buffer as
// the caller filled it (and still returns 0).
SETWRIGHT_API DWORD GetConfigurationItem(DWORD deviceNumber, LPCSTR name, DWORD size, BYTE* buffer);

// Enables (`enable` nonzero) or disables the number's device. 0 when done or
// when the entry names no catalogue product; 0xE0000017 when its device is
// not present. *restart (may be NULL) tells whether the system asks for a
// restart to apply the change: the device refused it, or could not be
// stopped because handles are open on it; the result is still 0.
SETWRIGHT_API LONG EnableOrDisableDevice(DWORD enable, LONG deviceNumber, int* restart);
// EnableOrDisableDevice for every entry whose "KernelKey" equals `kernelKey`
// ignoring case; their results are not reported.
SETWRIGHT_API LONG EnableDevices(LPCSTR kernelKey);
SETWRIGHT_API LONG DisableDevices(LPCSTR kernelKey);

// Removes the number's device node from the tree. 0 when removed or when the
// entry names no catalogue product; 0xE0000017 when its device is not
// present or cannot be removed.
SETWRIGHT_API LONG UnloadDevice(LONG deviceNumber);
