// libzeldaqutil: the kernel-device utility library through which user-mode code
// reaches the driver host zeldaqd, the device descriptions and the fixed
// property values. Every function returns 0 or a 32-bit status code.
#pragma once
#include "win32/types.h"

#if defined(_WIN32) && defined(ZELDAQUTIL_EXPORTS)
#define ZELDAQUTIL_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define ZELDAQUTIL_API extern "C" __declspec(dllimport)
#else
#define ZELDAQUTIL_API extern "C" __attribute__((visibility("default")))
#endif

// Opens device `deviceNumber` of the configuration database: access mode 0
// reads only, 1 reads and writes (the device's control handle when none is
// open). On 0, *handle serves DeviceIoctlWrapper and *block is this process's
// read-write view of the 704-byte shared block until DeviceCloseKernDevice.
// On failure *handle is all ones and *block null.
ZELDAQUTIL_API DWORD DeviceOpenKernDevice(DWORD deviceNumber, DWORD accessMode, DWORD blockSize, HANDLE* handle,
                                          PVOID* block);
// Releases handle and view; a handle of all ones with a null block does nothing.
ZELDAQUTIL_API DWORD DeviceCloseKernDevice(DWORD blockSize, HANDLE handle, PVOID block);
// Sends one I/O-control request and waits for the driver's status. Event
// handles named in the records of IOCTL_DAQ_REGISTER_EVENTS travel with it.
ZELDAQUTIL_API DWORD DeviceIoctlWrapper(HANDLE handle, DWORD ioControlCode, const void* input, DWORD inputLength,
                                        void* output, DWORD outputLength, void* reserved);
// The description of a device number (UTF-16, NUL included); *count is the
// buffer's capacity in bytes on entry and the description's length on return.
ZELDAQUTIL_API DWORD DeviceGetDescription(DWORD deviceNumber, DWORD* count, void* buffer);
// Stores the UTF-16 description of `count` bytes (up to its first NUL).
ZELDAQUTIL_API DWORD DeviceSetDescription(DWORD deviceNumber, DWORD count, const void* buffer);
// The fixed value of a property for a product and module kind (2 device, 5
// digital I/O); *count as for DeviceGetDescription.
ZELDAQUTIL_API DWORD PropReadValueDB(DWORD productId, DWORD moduleKind, DWORD propertyId, DWORD* count, void* buffer);

// What a call answers when zeldaqd cannot be reached or goes away (its
// connection closed), and when it does not answer within the bound below.
inline constexpr DWORD ZELDAQUTIL_HOST_GONE = 0xE0000015;
inline constexpr DWORD ZELDAQUTIL_HOST_TIMEOUT = 0xC00000B5;  // STATUS_IO_TIMEOUT
// The I/O manager's own bound on a request (10 s) and a margin.
inline constexpr int ZELDAQUTIL_ANSWER_BOUND_MS = 12000;
