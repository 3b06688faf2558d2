// Legacy (ISA) boards: a root-enumerated node per board, the resources the
// user chooses for it in a dialog after checking them against the resources
// other devices hold, and the driver installed onto that node. The operations
// work on the current device node (setwright/nodes.h); they keep C++ names,
// exported with their argument types, as the node operations do.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

// Writes the resource choice as the current node's compatible ids: "Init",
// then base, length, first IRQ, second IRQ and DMA channel in lower-case
// hexadecimal. 0 written, 1 not written (no node), 0xE0000000 when the
// node's set could not be created.
SETWRIGHT_API DWORD SetResource(DWORD ioBase, DWORD ioLength, DWORD irq, DWORD irq2, DWORD dma);

// Whether the resource would conflict with what other nodes hold: 0 none (also
// for 0, without asking), 0xE000FFFF a conflict, or the configuration
// manager's error when it cannot be reached.
SETWRIGHT_API DWORD IsaResCheckBaseAddrConflict(DWORD ioBase, DWORD ioLength);
SETWRIGHT_API DWORD IsaResCheckIrqConflict(DWORD irq);
SETWRIGHT_API DWORD IsaResCheckDmaConflict(DWORD dma);

// Creates the board's node, lets the user choose its resources in the
// resource dialog (the I/O length from the model table, or as given; 0 is
// refused with 87) and installs the INF's best driver onto the node. A
// cancelled dialog, or one that cannot be shown, removes the node again and
// gives 0.
SETWRIGHT_API DWORD InstallIsaDevice(LPCSTR infPath, LPCSTR hardwareId);
SETWRIGHT_API DWORD InstallIsaDevice(LPCSTR infPath, LPCSTR hardwareId, DWORD ioLength);

// Creates the board's node and installs the driver by hardware id, without
// the resource dialog; the node is removed again when that fails.
SETWRIGHT_API DWORD InstallIsaDevicePnp(LPCSTR infPath, LPCSTR hardwareId);

// Updates the driver of every catalogue product whose present boards' first
// hardware id (upper-cased) contains `hardwareIdText`: 2 when the last update
// failed, else 0. `unused` is not read or written.
SETWRIGHT_API LONG UpdateIsaDriver(LPCSTR infPath, LPCSTR hardwareIdText, int* unused);

// The I/O length of a board model: the length of the first row of the ISA
// model table whose hardware id equals `hardwareId` exactly, else 16.
SETWRIGHT_API DWORD IsaIoLength(LPCSTR hardwareId);
