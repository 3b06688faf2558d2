// The export of libzel7200diocfg: the configuration page of an open device.
#pragma once
#include "win32/types.h"
#include "zel7200dio/device_object.h"

// The one page there is: firmware download.
inline constexpr DWORD ZEL_PAGE_FIRMWARE_DOWNLOAD = 0x500;

// Shows the page of `device` (a device interface of libzel7200dio, kind 2) as a
// child of the Qt window whose native id is `parent` (none: a top-level window)
// at `rect`, without blocking. Call it in the Qt GUI thread. Returns 0, or
// 0xE0000000 (no device object), 0xE0000005 (no `result`), 0xE0000008 (another
// page, or no window could be made). `result` is set to 0 once it is known.
extern "C" __attribute__((visibility("default"))) DWORD ZelDeviceShowConfigDlgBox(ZDaqInterface* device, HWND parent,
                                                                               const RECT* rect, void* reserved,
                                                                               DWORD page, DWORD* result);
using ZelDeviceShowConfigDlgBoxFn = DWORD (*)(ZDaqInterface* device, HWND parent, const RECT* rect, void* reserved,
                                             DWORD page, DWORD* result);
