// The handlers of the command table's rows: each checks its command line,
// runs one operation of the utility and turns its result into the exit code.
#pragma once
#include "dispatcher.h"

DWORD CommandInstallDemoDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUninstallDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDeviceExistInstalled(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRemoveDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRefreshDevices(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandInstallDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUpdateDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDemoDeviceInstalled(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandGetDeviceInstalledList(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandGetDevicePreinstalledList(const char* baseName, const char* machine, DWORD flags, int argc,
                                       char** argv);
DWORD CommandGetDeviceExistNotInstalledList(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandIsDeviceExist(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUpdateNewDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandIsDeviceUsing(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandRemoveConfigurationByKernelKey(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandRemoveConfigurationByProductID(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandRemoveConfigurationByDeviceNum(const char* baseName, const char* machine, DWORD flags, int argc,
                                            char** argv);
DWORD CommandIsDeviceExistNotInstall(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUninstallNonePnpDriver(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandUnloadDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
DWORD CommandEnableOrDisableDevice(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);
