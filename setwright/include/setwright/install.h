// Putting a driver package on the machine and binding it to devices.
//
// UpdateNewDriver is what an installer runs once per product of a package: it
// finds the product by hardware id (or a part of one) in the catalogue and
// takes the demo path (a root node with hardware id "DEMO" and a board id of
// its own), the legacy path (a root node for an ISA board) or the Plug and
// Play path (older copies of the package leave the driver store, the package
// is staged, present devices get it, absent known devices are marked for
// reinstallation, and a package no device knows is recorded as pre-installed).
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

extern "C" {

// Installs the driver of `infPath` on the present PCI or USB devices with
// `hardwareId`. TRUE when installed; *rebootRequired (may be NULL) tells
// whether the system needs a restart.
SETWRIGHT_API BOOL InstallDriver(LPCSTR infPath, LPCSTR hardwareId, int* rebootRequired);

// 0 on success, 2 for a missing argument or a hardware id no catalogue row
// contains, else the error of the path taken. `unused` is not written.
SETWRIGHT_API LONG UpdateNewDriver(LPCSTR infPath, LPCSTR hardwareId, int* unused);

// Stages the package in the driver store; TRUE when staged now.
SETWRIGHT_API BOOL PreInstallDriver(LPCSTR infPath);

// Creates a demo device with the lowest free board id and installs the demo
// package on it. 0, or the error of the board-id allocation, the node's
// creation or the installation (the node is removed again).
SETWRIGHT_API DWORD InstallDemoDevice(LPCSTR infPath);

// Sets *installed to 1 when a present device has the hardware id "DEMO"
// (exactly), else to 0; always TRUE.
SETWRIGHT_API BOOL IsDemoDeviceInstalled(int* installed);
}
