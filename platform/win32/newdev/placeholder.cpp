// Placeholders until the library is implemented: every call fails.
#include "win32/newdev.h"

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND /*hwndParent*/, LPCSTR /*HardwareId*/, LPCSTR /*FullInfPath*/, DWORD /*InstallFlags*/, PBOOL /*bRebootRequired*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL InstallSelectedDriver(HWND /*hwndParent*/, HDEVINFO /*DeviceInfoSet*/, LPCSTR /*Reserved*/, BOOL /*Backup*/, PDWORD /*bReboot*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
