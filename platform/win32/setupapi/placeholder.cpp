// Placeholders until the library is implemented: every call fails.
#include "win32/setupapi.h"

HDEVINFO SetupDiGetClassDevsA(const GUID* /*ClassGuid*/, PCSTR /*Enumerator*/, HWND /*hwndParent*/, DWORD /*Flags*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* /*ClassGuid*/, HWND /*hwndParent*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO /*DeviceInfoSet*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO /*DeviceInfoSet*/, DWORD /*MemberIndex*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSTR /*DeviceInstanceId*/, DWORD /*DeviceInstanceIdSize*/, PDWORD /*RequiredSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*Property*/, PDWORD /*PropertyRegDataType*/, PBYTE /*PropertyBuffer*/, DWORD /*PropertyBufferSize*/, PDWORD /*RequiredSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*Property*/, const BYTE* /*PropertyBuffer*/, DWORD /*PropertyBufferSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO /*DeviceInfoSet*/, PCSTR /*DeviceName*/, const GUID* /*ClassGuid*/, PCSTR /*DeviceDescription*/, HWND /*hwndParent*/, DWORD /*CreationFlags*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiRegisterDeviceInfo(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*Flags*/, PSP_DETSIG_CMPPROC /*CompareProc*/, PVOID /*CompareContext*/, PSP_DEVINFO_DATA /*DupDeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiRemoveDevice(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*Scope*/, DWORD /*HwProfile*/, DWORD /*KeyType*/, REGSAM /*samDesired*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSP_CLASSINSTALL_HEADER /*ClassInstallParams*/, DWORD /*ClassInstallParamsSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetClassInstallParamsA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSP_CLASSINSTALL_HEADER /*ClassInstallParams*/, DWORD /*ClassInstallParamsSize*/, PDWORD /*RequiredSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiChangeState(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION /*InstallFunction*/, HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSP_DEVINSTALL_PARAMS_A /*DeviceInstallParams*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSP_DEVINSTALL_PARAMS_A /*DeviceInstallParams*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiSetSelectedDevice(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*DriverType*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*DriverType*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, DWORD /*DriverType*/, DWORD /*MemberIndex*/, PSP_DRVINFO_DATA_A /*DriverInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetSelectedDriverA(HDEVINFO /*DeviceInfoSet*/, PSP_DEVINFO_DATA /*DeviceInfoData*/, PSP_DRVINFO_DATA_A /*DriverInfoData*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupDiGetINFClassA(PCSTR /*InfName*/, LPGUID /*ClassGuid*/, PSTR /*ClassName*/, DWORD /*ClassNameSize*/, PDWORD /*RequiredSize*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupCopyOEMInfA(PCSTR /*SourceInfFileName*/, PCSTR /*OEMSourceMediaLocation*/, DWORD /*OEMSourceMediaType*/, DWORD /*CopyStyle*/, PSTR /*DestinationInfFileName*/, DWORD /*DestinationInfFileNameSize*/, PDWORD /*RequiredSize*/, PSTR* /*DestinationInfFileNameComponent*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetupUninstallOEMInfA(PCSTR /*InfFileName*/, DWORD /*Flags*/, PVOID /*Reserved*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
