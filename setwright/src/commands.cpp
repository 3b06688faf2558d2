/*
 * Binds the command names of the utility to the functions that carry them out and to the messages
 * that describe them. The handlers come from an included header, except CommandHelp, which is
 * defined here because it passes the whole table to ShowHelp. That makes the two depend on each
 * other: the table holds a pointer to CommandHelp, and CommandHelp reads the table when it runs.
 */
#include "dispatcher.h"
#include "handlers.h"
#include "setwright_messages.h"

namespace {

// Serves both "help" and "?". The machine and flags parameters are unused but must stay, since the
// function has to fit the handler type of the table.
DWORD CommandHelp(const char* baseName, const char* /*machine*/, DWORD /*flags*/, int argc, char** argv) {
  // The first argument is taken as the command to explain: with "InstallDriver" as argv[0] that
  // name is passed on, and with no arguments null is passed. Further arguments are ignored, and
  // ShowHelp's result becomes the command's.
  return ShowHelp(CommandTable, baseName, argc > 0 ? argv[0] : nullptr);
}

}  // namespace

// Each row gives name, handler, short message and help message. A message id of 0 means the row
// supplies no such text: "help" has only a short one, "?" and "InstallCertificate" have neither.
// Some names begin with another whole name, as IsDeviceExistInstalled does with IsDeviceExist, so
// a name identifies its row only when compared in full. The row of nulls closes the table, so new
// commands go above it.
const CommandEntry CommandTable[] = {
    {"help", CommandHelp, MSG_HELP_SHORT, 0},
    {"InstallDemoDevice", CommandInstallDemoDevice, MSG_INSTALL_DEMO_DEVICE_SHORT, MSG_INSTALL_DEMO_DEVICE_HELP},
    {"UninstallDriver", CommandUninstallDriver, MSG_UNINSTALL_DRIVER_SHORT, MSG_UNINSTALL_DRIVER_HELP},
    {"IsDeviceExistInstalled", CommandIsDeviceExistInstalled, MSG_IS_DEVICE_EXIST_INSTALLED_SHORT,
     MSG_IS_DEVICE_EXIST_INSTALLED_HELP},
    {"RemoveDevice", CommandRemoveDevice, MSG_REMOVE_DEVICE_SHORT, MSG_REMOVE_DEVICE_HELP},
    {"RefreshDevices", CommandRefreshDevices, MSG_REFRESH_DEVICES_SHORT, MSG_REFRESH_DEVICES_HELP},
    {"InstallIsaDevicePnp", CommandInstallIsaDevicePnp, MSG_INSTALL_ISA_DEVICE_PNP_SHORT,
     MSG_INSTALL_ISA_DEVICE_PNP_HELP},
    {"InstallDriver", CommandInstallDriver, MSG_INSTALL_DRIVER_SHORT, MSG_INSTALL_DRIVER_HELP},
    {"UpdateDriver", CommandUpdateDriver, MSG_UPDATE_DRIVER_SHORT, MSG_UPDATE_DRIVER_HELP},
    {"IsDemoDeviceInstalled", CommandIsDemoDeviceInstalled, MSG_IS_DEMO_DEVICE_INSTALLED_SHORT,
     MSG_IS_DEMO_DEVICE_INSTALLED_HELP},
    {"GetDeviceInstalledList", CommandGetDeviceInstalledList, MSG_GET_DEVICE_INSTALLED_LIST_SHORT,
     MSG_GET_DEVICE_INSTALLED_LIST_HELP},
    {"GetDevicePreinstalledList", CommandGetDevicePreinstalledList, MSG_GET_DEVICE_PREINSTALLED_LIST_SHORT,
     MSG_GET_DEVICE_PREINSTALLED_LIST_HELP},
    {"GetDeviceExistNotInstalledList", CommandGetDeviceExistNotInstalledList,
     MSG_GET_DEVICE_EXIST_NOT_INSTALLED_LIST_SHORT, MSG_GET_DEVICE_EXIST_NOT_INSTALLED_LIST_HELP},
    {"IsDeviceExist", CommandIsDeviceExist, MSG_IS_DEVICE_EXIST_SHORT, MSG_IS_DEVICE_EXIST_HELP},
    {"UpdateNewDriver", CommandUpdateNewDriver, MSG_UPDATE_NEW_DRIVER_SHORT, MSG_UPDATE_NEW_DRIVER_HELP},
    {"UpdateIsaDriver", CommandUpdateIsaDriver, MSG_UPDATE_ISA_DRIVER_SHORT, MSG_UPDATE_ISA_DRIVER_HELP},
    {"IsDeviceUsing", CommandIsDeviceUsing, MSG_IS_DEVICE_USING_SHORT, MSG_IS_DEVICE_USING_HELP},
    {"RemoveConfigurationByKernelKey", CommandRemoveConfigurationByKernelKey,
     MSG_REMOVE_CONFIGURATION_BY_KERNEL_KEY_SHORT, MSG_REMOVE_CONFIGURATION_BY_KERNEL_KEY_HELP},
    {"RemoveConfigurationByProductID", CommandRemoveConfigurationByProductID,
     MSG_REMOVE_CONFIGURATION_BY_PRODUCT_ID_SHORT, MSG_REMOVE_CONFIGURATION_BY_PRODUCT_ID_HELP},
    {"RemoveConfigurationByDeviceNum", CommandRemoveConfigurationByDeviceNum,
     MSG_REMOVE_CONFIGURATION_BY_DEVICE_NUM_SHORT, MSG_REMOVE_CONFIGURATION_BY_DEVICE_NUM_HELP},
    {"IsDeviceExistNotInstall", CommandIsDeviceExistNotInstall, MSG_IS_DEVICE_EXIST_NOT_INSTALL_SHORT,
     MSG_IS_DEVICE_EXIST_NOT_INSTALL_HELP},
    {"KillSetwrightAPTimer", CommandKillSetwrightAPTimer, MSG_KILL_SETWRIGHT_AP_TIMER_SHORT,
     MSG_KILL_SETWRIGHT_AP_TIMER_HELP},
    {"UninstallNonePnpDriver", CommandUninstallNonePnpDriver, MSG_UNINSTALL_NONE_PNP_DRIVER_SHORT,
     MSG_UNINSTALL_NONE_PNP_DRIVER_HELP},
    {"EliminateInstalldevIconinSystemTrayTimer", CommandEliminateInstalldevIconinSystemTrayTimer,
     MSG_ELIMINATE_TRAY_ICON_TIMER_SHORT, MSG_ELIMINATE_TRAY_ICON_TIMER_HELP},
    {"UnloadDevice", CommandUnloadDevice, MSG_UNLOAD_DEVICE_SHORT, MSG_UNLOAD_DEVICE_HELP},
    {"EnableOrDisableDevice", CommandEnableOrDisableDevice, MSG_ENABLE_OR_DISABLE_DEVICE_SHORT,
     MSG_ENABLE_OR_DISABLE_DEVICE_HELP},
    {"?", CommandHelp, 0, 0},
    {"InstallCertificate", CommandInstallCertificate, 0, 0},
    {nullptr, nullptr, 0, 0},
};
