// A device number's configuration as zeldaqd tells it, for a process that
// may not read the configuration database (a member: its files are root's
// and zeldaqd's user's).
#pragma once
#include "host/wire.h"
#include "win32/types.h"

// 0 with the device's record; ZEL_E_NOT_CONNECTED when the number is not
// configured, ZEL_E_REGISTRY when zeldaqd cannot read the configuration or
// answers wrongly, ZELDAQUTIL_HOST_GONE when it does not run,
// STATUS_ACCESS_DENIED when it refuses this user.
DWORD resolve_number(DWORD number, wire::DeviceRecord& device);
