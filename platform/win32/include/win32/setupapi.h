// The setup interface (setupapi.dll): device information sets over the
// machine's device tree, device registry properties, device creation and
// removal, class installer requests, driver lists and the driver store.
//
// The device tree lives in the registry hive, where Windows keeps it: one key
// per device under HKLM "SYSTEM\CurrentControlSet\Enum", named
// "<enumerator>\<device>\<instance>"; its software key under
// "SYSTEM\CurrentControlSet\Control\Class", named "{class guid}\NNNN".
// Every process that uses the same machine root sees the same tree. Whether a
// device is present, its status and problem are the Plug and Play manager's
// (see cfgmgr32.h).
//
// The calls report failure by returning FALSE (or INVALID_HANDLE_VALUE) and
// setting the last error: a system error code or one of the setup codes below.
#pragma once
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/types.h"

using HDEVINFO = PVOID;
using DI_FUNCTION = UINT;

inline constexpr DWORD LINE_LEN = 256;
inline constexpr DWORD MAX_CLASS_NAME_LEN = 32;
inline constexpr DWORD MAX_DEVICE_ID_LEN = 200;

// Setup error codes: customer flag and error severity set, as Windows has them.
inline constexpr DWORD APPLICATION_ERROR_MASK = 0x20000000;
inline constexpr DWORD ERROR_SEVERITY_ERROR = 0xC0000000;
inline constexpr DWORD ERROR_EXPECTED_SECTION_NAME = 0xE0000000;
inline constexpr DWORD ERROR_BAD_SECTION_NAME_LINE = 0xE0000001;
inline constexpr DWORD ERROR_SECTION_NAME_TOO_LONG = 0xE0000002;
inline constexpr DWORD ERROR_GENERAL_SYNTAX = 0xE0000003;
inline constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
inline constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
inline constexpr DWORD ERROR_NO_ASSOCIATED_CLASS = 0xE0000200;
inline constexpr DWORD ERROR_CLASS_MISMATCH = 0xE0000201;
inline constexpr DWORD ERROR_DUPLICATE_FOUND = 0xE0000202;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000204;
inline constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206;
inline constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
inline constexpr DWORD ERROR_DEVINFO_NOT_REGISTERED = 0xE0000208;
inline constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr DWORD ERROR_NO_INF = 0xE000020A;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_INVALID_CLASS_INSTALLER = 0xE000020D;
inline constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;
inline constexpr DWORD ERROR_INVALID_HWPROFILE = 0xE0000210;
inline constexpr DWORD ERROR_NO_DEVICE_SELECTED = 0xE0000211;
inline constexpr DWORD ERROR_DI_BAD_PATH = 0xE0000214;
inline constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
inline constexpr DWORD ERROR_BAD_SERVICE_INSTALLSECT = 0xE0000217;
inline constexpr DWORD ERROR_NO_CLASS_DRIVER_LIST = 0xE0000218;
inline constexpr DWORD ERROR_NO_ASSOCIATED_SERVICE = 0xE0000219;
inline constexpr DWORD ERROR_INVALID_MACHINENAME = 0xE0000220;
inline constexpr DWORD ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
inline constexpr DWORD ERROR_NOT_DISABLEABLE = 0xE0000231;
inline constexpr DWORD ERROR_CANT_REMOVE_DEVINST = 0xE0000232;
inline constexpr DWORD ERROR_PNP_REGISTRY_ERROR = 0xE000023A;
inline constexpr DWORD ERROR_NOT_AN_INSTALLED_OEM_INF = 0xE000023C;
inline constexpr DWORD ERROR_INF_IN_USE_BY_DEVICES = 0xE000023D;

// An open INF file and a place in it.
using HINF = void*;
struct INFCONTEXT {
  PVOID Inf;
  PVOID CurrentInf;
  UINT Section;
  UINT Line;
};
using PINFCONTEXT = INFCONTEXT*;
inline constexpr DWORD INF_STYLE_OLDNT = 0x00000001;
inline constexpr DWORD INF_STYLE_WIN4 = 0x00000002;

// SetupDiGetClassDevsA flags.
inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// Device registry properties.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
inline constexpr DWORD SPDRP_SERVICE = 0x04;
inline constexpr DWORD SPDRP_CLASS = 0x07;
inline constexpr DWORD SPDRP_CLASSGUID = 0x08;
inline constexpr DWORD SPDRP_DRIVER = 0x09;
inline constexpr DWORD SPDRP_CONFIGFLAGS = 0x0A;
inline constexpr DWORD SPDRP_MFG = 0x0B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;
inline constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0D;
inline constexpr DWORD SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E;
inline constexpr DWORD SPDRP_CAPABILITIES = 0x0F;
inline constexpr DWORD SPDRP_ENUMERATOR_NAME = 0x16;
inline constexpr DWORD SPDRP_MAXIMUM_PROPERTY = 0x25;

// SetupDiCreateDeviceInfoA flags.
inline constexpr DWORD DICD_GENERATE_ID = 0x01;
inline constexpr DWORD DICD_INHERIT_CLASSDRVS = 0x02;

// SetupDiRegisterDeviceInfo flags.
inline constexpr DWORD SPRDI_FIND_DUPS = 0x01;

// Class installer requests.
inline constexpr DI_FUNCTION DIF_SELECTDEVICE = 0x01;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICE = 0x02;
inline constexpr DI_FUNCTION DIF_REMOVE = 0x05;
inline constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x12;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICEFILES = 0x15;
inline constexpr DI_FUNCTION DIF_SELECTBESTCOMPATDRV = 0x17;
inline constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;

// Property change states and scopes.
inline constexpr DWORD DICS_ENABLE = 0x01;
inline constexpr DWORD DICS_DISABLE = 0x02;
inline constexpr DWORD DICS_PROPCHANGE = 0x03;
inline constexpr DWORD DICS_START = 0x04;
inline constexpr DWORD DICS_STOP = 0x05;
inline constexpr DWORD DICS_FLAG_GLOBAL = 0x01;
inline constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x02;
inline constexpr DWORD DICS_FLAG_CONFIGGENERAL = 0x04;

// SetupDiOpenDevRegKey key types.
inline constexpr DWORD DIREG_DEV = 0x01;
inline constexpr DWORD DIREG_DRV = 0x02;

// Device install parameter flags.
inline constexpr DWORD DI_SHOWOEM = 0x00000001;
inline constexpr DWORD DI_NEEDRESTART = 0x00000080;
inline constexpr DWORD DI_NEEDREBOOT = 0x00000100;
inline constexpr DWORD DI_NOBROWSE = 0x00000200;
inline constexpr DWORD DI_ENUMSINGLEINF = 0x00010000;
inline constexpr DWORD DI_CLASSINSTALLPARAMS = 0x00100000;
inline constexpr DWORD DI_DONOTCALLCONFIGMG = 0x00020000;
inline constexpr DWORD DI_QUIETINSTALL = 0x00800000;
inline constexpr DWORD DI_NOFILECOPY = 0x01000000;
inline constexpr DWORD DI_FLAGSEX_ALLOWEXCLUDEDDRVS = 0x00000800;

// Driver list types.
inline constexpr DWORD SPDIT_NODRIVER = 0;
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;

// SetupCopyOEMInfA media types and copy styles.
inline constexpr DWORD SPOST_NONE = 0;
inline constexpr DWORD SPOST_PATH = 1;
inline constexpr DWORD SPOST_URL = 2;
inline constexpr DWORD SP_COPY_DELETESOURCE = 0x0000001;
inline constexpr DWORD SP_COPY_REPLACEONLY = 0x0000002;
inline constexpr DWORD SP_COPY_NEWER = 0x0000004;
inline constexpr DWORD SP_COPY_NOOVERWRITE = 0x0000008;
inline constexpr DWORD SP_COPY_OEMINF_CATALOG_ONLY = 0x0040000;

// SetupUninstallOEMInfA flags.
inline constexpr DWORD SUOI_FORCEDELETE = 0x01;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// A device interface of a set made with DIGCF_DEVICEINTERFACE; Reserved is its
// index in the set, from 1.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

// The path of an interface, as CreateFileA opens it; cbSize is the size of
// the structure with one character of the path (8 on a 64-bit system).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};
using PSP_CLASSINSTALL_HEADER = SP_CLASSINSTALL_HEADER*;

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};
using PSP_PROPCHANGE_PARAMS = SP_PROPCHANGE_PARAMS*;

struct SP_REMOVEDEVICE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Scope;
  DWORD HwProfile;
};
using PSP_REMOVEDEVICE_PARAMS = SP_REMOVEDEVICE_PARAMS*;

inline constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x01;
inline constexpr DWORD DI_REMOVEDEVICE_CONFIGSPECIFIC = 0x02;

struct SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_A = SP_DEVINSTALL_PARAMS_A*;

struct SP_DRVINFO_DATA_A {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  CHAR Description[LINE_LEN];
  CHAR MfgName[LINE_LEN];
  CHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};
using PSP_DRVINFO_DATA_A = SP_DRVINFO_DATA_A*;

using PSP_DETSIG_CMPPROC = DWORD (*)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINFO_DATA, PVOID);

extern "C" {

// Device information sets. A set made for one class (ClassGuid) keeps only
// devices of that class; DIGCF_ALLCLASSES ignores ClassGuid; DIGCF_PRESENT
// keeps only present devices. Enumerator, when given, keeps only devices of
// that enumerator ("ROOT", "USB"). Elements come in instance-id order.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// With DIGCF_DEVICEINTERFACE, ClassGuid is an interface class: the set holds
// the devices that have interfaces of it (of any class with
// DIGCF_ALLCLASSES), and their interfaces, as the Plug and Play manager
// publishes them; DIGCF_PRESENT keeps the interfaces enabled by a running
// driver of a present device (SPINT_ACTIVE).
// The interfaces of the class (of DeviceInfoData's device only, when given):
// ERROR_NO_MORE_ITEMS past the last; cbSize must be
// sizeof(SP_DEVICE_INTERFACE_DATA) (ERROR_INVALID_USER_BUFFER otherwise).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The interface's path, and its device's element when DeviceInfoData is
// given. *RequiredSize receives the size the detail needs; no buffer (with a
// size of 0) or one too small: ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// ERROR_NO_MORE_ITEMS past the last element; cbSize must be
// sizeof(SP_DEVINFO_DATA) (ERROR_INVALID_USER_BUFFER otherwise).
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize);

// A property the device does not have: ERROR_INVALID_DATA. A buffer too small
// (or none): ERROR_INSUFFICIENT_BUFFER with *RequiredSize set. An unknown
// property: ERROR_INVALID_REG_PROPERTY.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
// Writable: device description, hardware and compatible ids, config flags,
// friendly name, location information. A null buffer with size 0 deletes the
// property. A multi-string must end in two NULs within its size
// (ERROR_INVALID_DATA otherwise).
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       const BYTE* PropertyBuffer, DWORD PropertyBufferSize);

// Creates an element that is not yet in the tree: DeviceName is a whole
// instance id, or with DICD_GENERATE_ID a device name under ROOT given the
// next free four-digit instance. The set's class, when it has one, must be
// ClassGuid (ERROR_CLASS_MISMATCH).
BOOL SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceName, const GUID* ClassGuid,
                              PCSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                              PSP_DEVINFO_DATA DeviceInfoData);
// Puts a created element into the tree as a root-enumerated node (present
// while it exists, problem 28 until a driver is installed).
BOOL SetupDiRegisterDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Flags,
                               PSP_DETSIG_CMPPROC CompareProc, PVOID CompareContext,
                               PSP_DEVINFO_DATA DupDeviceInfoData);
// Removes the node from the tree, with its software key.
BOOL SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired);

// Class installer parameters and requests: DIF_PROPERTYCHANGE (enable,
// disable, property change), DIF_REMOVE, DIF_SELECTBESTCOMPATDRV,
// DIF_REGISTERDEVICE, DIF_INSTALLDEVICE.
BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                   PDWORD RequiredSize);
BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                               PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
BOOL SetupDiSetSelectedDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);

// Driver lists: the models of the INF named by the install parameters'
// DriverPath (DI_ENUMSINGLEINF), else of the published INFs, that match the
// element's hardware or compatible ids.
BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                            DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData);
BOOL SetupDiGetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData);

// Reading an INF file: SetupOpenInfFileA reads it whole (INF_STYLE_WIN4; its
// Class must equal InfClass when one is given: ERROR_CLASS_MISMATCH) and
// answers INVALID_HANDLE_VALUE with the reader's error otherwise. Lines are
// counted and taken by index within a section (ERROR_SECTION_NOT_FOUND,
// ERROR_LINE_NOT_FOUND); field 0 of a line is its key, its values follow from
// 1, with %strings% replaced. SetupGetSourceFileLocationA gives a file of
// [SourceDisksFiles] (by name, or the key of a context's line): its disk
// number and its folder relative to the package ("" for the package folder);
// ERROR_LINE_NOT_FOUND for a file the package does not list.
HINF SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
void SetupCloseInfFile(HINF InfHandle);
LONG SetupGetLineCountA(HINF InfHandle, PCSTR Section);
BOOL SetupGetLineByIndexA(HINF InfHandle, PCSTR Section, DWORD Index, PINFCONTEXT Context);
BOOL SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                          PDWORD RequiredSize);
BOOL SetupGetSourceFileLocationA(HINF InfHandle, PINFCONTEXT InfContext, PCSTR FileName, PUINT SourceId,
                                 PSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize);

// The class of an INF's Version section: its ClassGuid and Class. A ClassGuid
// without Class takes the name of the machine's class key of that GUID; a Class
// without ClassGuid gets the GUID of the machine's class of that name, else
// the null GUID. A malformed ClassGuid is RPC_S_INVALID_STRING_UUID; no class name
// at all ERROR_INVALID_CLASS.
BOOL SetupDiGetINFClassA(PCSTR InfName, LPGUID ClassGuid, PSTR ClassName, DWORD ClassNameSize,
                         PDWORD RequiredSize);

// The driver store. SetupCopyOEMInfA publishes a package as
// "C:\Windows\INF\oem<N>.inf" and keeps its files in the store; the name is
// reported also when the call fails with ERROR_FILE_EXISTS because the same
// package is already published (SP_COPY_NOOVERWRITE). SP_COPY_REPLACEONLY
// refreshes a published package and fails when there is none.
// SP_COPY_OEMINF_CATALOG_ONLY publishes nothing: it succeeds, reporting the
// published name when the same package is published, else an empty name.
BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                      DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                      PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent);
// InfFileName is the published name ("oem3.inf"). Without SUOI_FORCEDELETE a
// package that a device uses stays (ERROR_INF_IN_USE_BY_DEVICES).
BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved);
}
