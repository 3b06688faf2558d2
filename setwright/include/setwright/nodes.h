// Root-enumerated device nodes, one current node per process, for devices
// that cannot announce themselves (legacy boards, the demo device); and the
// driver update of every present device with a hardware id.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

// Creates a root-enumerated node of the INF's setup class whose hardware-id
// list is `hardwareId` alone (at most 30 characters) and makes it current,
// replacing the previous one. 0, or the system error code (the half-made
// node then stays current for DeleteDeviceNode).
SETWRIGHT_API DWORD CreateDeviceNode(LPCSTR infPath, LPCSTR hardwareId);
// Ends the current node's set; the node stays in the tree.
SETWRIGHT_API void CloseDeviceNode(void);
// Removes the current node from the tree and ends its set: 0, or 5 when the
// node could not be removed.
SETWRIGHT_API DWORD DeleteDeviceNode(void);

extern "C" {
// Installs the driver of `infPath` on every present device with `hardwareId`
// and prints "<==UpdateDriver, state=0x%x". 0, or the system error code of
// the update; `unused` is not written.
SETWRIGHT_API LONG UpdateDriver(LPCSTR infPath, LPCSTR hardwareId, int* unused);
// UpdateDriver under the name legacy installers call.
SETWRIGHT_API DWORD InstallNonPnpDriver(LPCSTR infPath, LPCSTR hardwareId);
}
