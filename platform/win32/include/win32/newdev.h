// The driver-update entries of newdev.dll. Programs load the module at run
// time (LoadLibraryA("newdev.dll") + GetProcAddress), as on Windows; the
// layer's module loading finds its library.
#pragma once
#include "win32/setupapi.h"
#include "win32/types.h"

inline constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
inline constexpr DWORD INSTALLFLAG_READONLY = 0x00000002;
inline constexpr DWORD INSTALLFLAG_NONINTERACTIVE = 0x00000004;
inline constexpr DWORD INSTALLFLAG_BITS = 0x00000007;

extern "C" {
// Installs the INF's driver on every present device that has HardwareId among
// its hardware or compatible ids. ERROR_NO_SUCH_DEVINST when no present device
// has it; ERROR_FILE_NOT_FOUND when the INF does not exist;
// ERROR_NO_DRIVER_SELECTED when the INF has no model for the id.
BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired);
// Installs the selected driver of the set's selected device.
BOOL WINAPI InstallSelectedDriver(HWND hwndParent, HDEVINFO DeviceInfoSet, LPCSTR Reserved, BOOL Backup, PDWORD bReboot);
}
