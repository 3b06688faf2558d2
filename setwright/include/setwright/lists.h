// Lists of catalogue rows written to a text file, one line per row:
//
//   <product id, decimal>,<model>,<INF path>,<hardware id>,<user library>,<kernel file>\r\n
//
// A file that cannot be created gets no line, and the result says so: 0 for
// the two lists whose success is 1, 2 for the one whose success is 0.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

// The rows of the store's entries (one per entry) followed by the rows of the
// pre-installed packages not listed yet. 1 when written; 0xE0000017 when the
// store root cannot be opened (no file is written).
SETWRIGHT_API DWORD GetDeviceInstalledList(LPCSTR path);

// The rows of the pre-installed packages, each row once. 1 when written.
SETWRIGHT_API DWORD GetDevicePreinstalledList(LPCSTR path);

// The rows of present devices that have a problem, one per device. 0 when
// written; 2 when a device's hardware ids cannot be read (no file is written).
SETWRIGHT_API DWORD GetDeviceExistNotInstalledList(LPCSTR path);
