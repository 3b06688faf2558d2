// The published copies of driver packages in the Windows INF folder, and the
// package records that tie them to the catalogue.
#pragma once
#include <string>

#include "win32/types.h"

// The first published INF ("oem*.inf", in the order the folder search gives)
// whose bytes contain `hardwareId` exactly; false when none does.
bool FindOemInfByHardwareId(std::string& publishedName, const char* hardwareId);

// FindOemInfByHardwareId for the hardware id of the first catalogue row whose
// kernel key contains `kernelKey` (both upper-cased); false without a row.
bool FindOemInfByKernelKey(const char* kernelKey, std::string& publishedName);

// The kernel key of the first catalogue row whose INF file name occurs in
// `infPath`; empty when none does.
std::string KernelKeyFromInfPath(const char* infPath);

// Uninstalls a published package even when devices use it; 0 when it is
// gone from the driver store, else the store's error. A package whose record
// names a folder outside the store stays whole, and a line says so.
DWORD RemovePublishedInf(const char* publishedName);

// Removes every published INF that FindOemInfByKernelKey finds for the key,
// and stops at the first that cannot be removed (it would be found again):
// 0, or that one's error.
DWORD RemovePublishedPackagesOf(const char* kernelKey);

// Deletes the ZELDAQPRE record of the package of the row whose upper-cased
// kernel key contains `upperKernelKey` as passed. The deletion's status; 2
// without such a row or record key; 0xE0000017 when the services key cannot
// be opened.
LONG RemovePreinstalledInf(const char* upperKernelKey);
