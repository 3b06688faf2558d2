// Questions about the devices of the machine, answered from the device tree:
// is a device with a hardware id present, does it work with its driver, does
// it have a problem, is its user-mode library in use.
//
// Hardware ids of devices are upper-cased before they are searched; the text
// given is upper-cased only where a function says so, so a lower-case text
// misses where it is not.
#pragma once
#include <string>
#include <vector>

#include "setwright/api.h"
#include "win32/types.h"

extern "C" {

// Asks the system to re-enumerate the device tree from its root, retrying
// installations; TRUE when the request was accepted.
SETWRIGHT_API BOOL RefreshDevices(void);

// TRUE when a string of a present device's hardware-id list, upper-cased,
// contains `hardwareId` as given.
SETWRIGHT_API BOOL IsDeviceExist(LPCSTR hardwareId);

// Sets *found to 1 when a device node without a problem has a first hardware
// id that contains `hardwareId` (both upper-cased), else to 0; always TRUE.
SETWRIGHT_API BOOL IsDeviceExistInstalled(LPCSTR hardwareId, int* found);

// Sets *found to 1 when a device node with a problem (or whose status cannot
// be read) has a first hardware id containing `hardwareId` (both
// upper-cased; an unreadable id reads "Unknown"), else to 0; always TRUE.
SETWRIGHT_API BOOL IsDeviceExistNotInstall(LPCSTR hardwareId, int* found);

// TRUE when the user-mode library of the catalogue product whose hardware id
// equals `hardwareId` is in use by a program (it cannot be deleted), tested
// for the first present device of the maker's setup class that carries the id.
// The library is left as it was.
SETWRIGHT_API BOOL IsDeviceUsing(LPCSTR hardwareId);
}

// Fills `ids` (emptied first) with the first hardware id of every device node
// that has a problem, in tree order; TRUE when the tree could be walked.
SETWRIGHT_API BOOL GetProblemHWID(std::vector<std::string>& ids);
