// Taking a driver off the machine: its device nodes, the published copies of
// its package in the driver store, its files in the system folders, its
// configuration entries and its pre-installed record.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

extern "C" {

// Everything of the driver with `kernelKey` (any case): its entries (those
// whose "KernelKey" equals it) with their devices and MapEntry values, its
// published packages, its files and its pre-installed record; entries with an
// "Alias" value go too. DeleteDriverFile's result; 2 when no catalogue row
// has the key; 0xE0000017 when the store cannot be opened.
SETWRIGHT_API LONG UninstallDriver(LPCSTR kernelKey);

// Deletes the kernel driver, the user library and its configuration-dialog
// library of the key's catalogue row, printing each path. 0, the error of the
// first file that could not be deleted (the later ones stay), or 2 when no
// row has the key.
SETWRIGHT_API LONG DeleteDriverFile(LPCSTR kernelKey);

// Removes a published package (oem<N>.inf) from the driver store even when
// devices use it; always 0.
SETWRIGHT_API LONG DeleteOemInfFile(LPCSTR publishedName);

// Removes the published copy of the package of `infPath`; TRUE when removed.
SETWRIGHT_API BOOL DeletePreInstallDriverFiles(LPCSTR infPath);

// Removes every device, present or not, whose first hardware id upper-cased
// contains `hardwareId` upper-cased: the outcome of the last removal, TRUE
// when none matched.
SETWRIGHT_API BOOL RemoveDevice(LPCSTR hardwareId);

// Removes the present devices with a hardware id that begins with
// `hardwareIdPrefix` (exact case) and their published package, then the
// configuration entries, the published package and the files of the kernel
// key of `infPath`. 0, 5 when a device could not be removed.
SETWRIGHT_API DWORD UninstallNonePnpDriver(LPCSTR infPath, LPCSTR hardwareIdPrefix);

// Removes the demo device of the number (every demo device for a negative
// number) with its entry and published package. 0; 0xE0000015 when the entry
// or its device is missing; 0xE0000001 when the entry is no demo entry.
SETWRIGHT_API DWORD Uninstall(LONG deviceNumber);
}
