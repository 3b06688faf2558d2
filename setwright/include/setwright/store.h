// The utility's operations on the configuration store (its keys and entry
// names in "store/store.h"). A device entry holds "ProductID", "KernelKey",
// "BoardID", ...; the pre-installed list one REG_SZ per package, named by its
// INF file name less ".inf", holding that file name without a terminator.
//
// Entries are created outside the utility (by the framework, or the editor's
// import); these operations find, read and remove them and keep the
// pre-installed list. An entry is a subkey of the root named exactly
// "Device%03d" of its number, letter case included. The operations open every
// key with full access and close every key they open before they return,
// except the entry handed out by OpenDeviceEntry. Statuses are 0 or one of the package's 0xE00000xx codes.
#pragma once
#include "setwright/api.h"
#include "store/store.h"
#include "win32/types.h"

extern "C" {

// Opens the entry of `deviceNumber`; the caller closes it with RegCloseKey.
// 0xE0000015 when the root or the entry is missing, 0xE0000017 when the
// entry cannot be opened.
SETWRIGHT_API DWORD OpenDeviceEntry(LONG deviceNumber, PHKEY entry);

// 0 when the entry's "ProductID" is 0 (a demo entry), 0xE0000001 when it is
// not, 0xE0000017 when it cannot be read; OpenDeviceEntry's error otherwise.
SETWRIGHT_API DWORD ReadEntryProductId(LONG deviceNumber);

// The entry's "BoardID" formatted "%03d" in a new buffer that the caller
// releases with LocalFree; 0xE0000017 when it cannot be read.
SETWRIGHT_API DWORD ReadEntryBoardId(LONG deviceNumber, LPSTR* boardId);

// Deletes the MapEntry value of the number; a missing key or value is no error.
SETWRIGHT_API void RemoveMapEntryValue(LONG deviceNumber);
// Deletes the first entry named exactly "Device%03d" of the number.
SETWRIGHT_API void RemoveDeviceEntry(LONG deviceNumber);
// RemoveDeviceEntry, then RemoveMapEntryValue.
SETWRIGHT_API void RemoveDeviceConfiguration(LONG deviceNumber);

// Registers the package of `infPath` in the pre-installed list, or finds it
// there already (a value whose data, upper-cased, occurs in the upper-cased
// INF file name) and then, unless `keepExisting`, unregisters it. 0, or 1
// when the new value could not be written.
SETWRIGHT_API DWORD RegisterPreinstalledInf(LPCSTR infPath, BOOL keepExisting);

// Deletes every entry whose "Alias" value can be read into 4 bytes, and that
// number's MapEntry value. An entry that cannot be deleted is left and the
// scan goes on past it.
SETWRIGHT_API void PurgeAliasedEntries(void);

// The smallest board id from 0 up that no demo entry (ProductID 0) holds,
// formatted "%03d" in a new buffer that the caller releases with LocalFree.
// 0xE0000017 when demo entries exist but none of their board ids can be read,
// 0xE000FFFF when 0 to 999 are all taken.
SETWRIGHT_API DWORD AllocateDemoBoardId(LPSTR* boardId);
}
