// The driver package on the test's machine root, through the setup library and
// newdev as an installer uses them; apart from e2e_support.cpp, whose kernel
// definitions the Win32 headers do not mix with.
#include <cstdio>

#include <strings.h>

#include <cstring>

#include "e2e_support.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/newdev.h"
#include "win32/setupapi.h"

namespace e2e {

bool install_package() { return install_package_from(ZEL_PACKAGE_INF); }

bool install_package_from(const std::string& inf) {
  char published[MAX_PATH];
  // With SP_COPY_NOOVERWRITE a package that is already staged fails with ERROR_FILE_EXISTS. That
  // counts as success, so installing a second time works.
  if (!SetupCopyOEMInfA(inf.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, sizeof published, nullptr,
                        nullptr) &&
      GetLastError() != ERROR_FILE_EXISTS)
    return false;
  for (unsigned id_product : {0x7210u, 0x7220u, 0x7230u, 0x7240u, 0x7250u, 0x7260u}) {
    char hardware_id[40];
    // For 0x7210 this gives USB\VID_2E7B&PID_7210&MI_00, which is 27 characters and the
    // terminator.
    std::snprintf(hardware_id, sizeof hardware_id, "USB\\VID_2E7B&PID_%04X&MI_00", id_product);
    // A product with no matching device gives ERROR_NO_SUCH_DEVINST and is passed over. Another
    // error ends the loop, leaving the products before it updated.
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, hardware_id, inf.c_str(), INSTALLFLAG_FORCE, nullptr) &&
        GetLastError() != ERROR_NO_SUCH_DEVINST)
      return false;
  }
  return true;
}

namespace {

// Runs `action` on the element of the node in a set of every node; false when
// there is no such node or the action fails.
template <typename Action>
bool with_node(const std::string& instance_id, Action action) {
  // DIGCF_PRESENT is not asked for, so nodes of devices that are no longer plugged in are in the
  // set too.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool done = false;
  SP_DEVINFO_DATA data{sizeof data};
  for (DWORD i = 0; !done && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    char id[MAX_DEVICE_ID_LEN];
    // Instance ids are compared without regard to case. The loop ends only when the action
    // succeeds; a failed action lets it go on to the next element.
    if (SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr) && strcasecmp(id, instance_id.c_str()) == 0)
      done = action(set, data);
  }
  SetupDiDestroyDeviceInfoList(set);
  return done;
}

// Whether the element's install parameters ask for a restart (or a reboot)
// to complete what was done to it; false when they cannot be read.
bool restart_asked(HDEVINFO set, SP_DEVINFO_DATA& data, bool& restart) {
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  if (!SetupDiGetDeviceInstallParamsA(set, &data, &params)) return false;
  restart = (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
  return true;
}

bool node_state(const std::string& instance_id, ULONG& status, ULONG& problem) {
  DEVINST node = 0;
  // Flags of 0 locate only nodes that are present, which is why an absent device ends as -1 in
  // node_problem and 0 in node_status. The cast is there because the call takes a non-const
  // string.
  return CM_Locate_DevNodeA(&node, const_cast<char*>(instance_id.c_str()), 0) == CR_SUCCESS &&
         CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS;
}

}  // namespace

int node_problem(const std::string& instance_id) {
  ULONG status = 0, problem = 0;
  return node_state(instance_id, status, problem) ? static_cast<int>(problem) : -1;
}

unsigned long node_status(const std::string& instance_id) {
  ULONG status = 0, problem = 0;
  return node_state(instance_id, status, problem) ? status : 0;
}

unsigned long change_node_state(const std::string& instance_id, unsigned long state_change, unsigned long scope,
                                bool& restart) {
  // This remains the answer when with_node finds no matching node and so never runs the lambda.
  DWORD error = ERROR_NO_SUCH_DEVINST;
  restart = false;
  with_node(instance_id, [&](HDEVINFO set, SP_DEVINFO_DATA& data) {
    // The header's size field covers the header alone; the size of the whole structure goes to
    // SetupDiSetClassInstallParamsA separately.
    SP_PROPCHANGE_PARAMS change{
        {sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, static_cast<DWORD>(state_change), static_cast<DWORD>(scope), 0};
    // The order matters: the class installer reads the parameters set just before it, and the
    // restart flags are read after it has run.
    if (!SetupDiSetClassInstallParamsA(set, &data, &change.ClassInstallHeader, sizeof change) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data) || !restart_asked(set, data, restart)) {
      // The error is taken here because with_node destroys the device set before it returns, and
      // that call could replace it.
      error = GetLastError();
      return false;
    }
    error = ERROR_SUCCESS;
    return true;
  });
  return error;
}

bool set_node_enabled(const std::string& instance_id, bool enabled) {
  bool restart = false;
  // The global flag applies the change in all hardware profiles. A request for a restart is
  // dropped here; change_node_state passes it on.
  return change_node_state(instance_id, enabled ? DICS_ENABLE : DICS_DISABLE, DICS_FLAG_GLOBAL, restart) == ERROR_SUCCESS;
}

bool remove_node(const std::string& instance_id, bool& restart) {
  restart = false;
  return with_node(instance_id, [&](HDEVINFO set, SP_DEVINFO_DATA& data) {
    // The result is also false when the removal worked but its restart flags could not be read.
    return SetupDiRemoveDevice(set, &data) && restart_asked(set, data, restart);
  });
}

bool reenumerate() {
  DEVINST root = 0;
  // A null instance id locates the root of the device tree, so the whole tree is enumerated again.
  return CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS &&
         CM_Reenumerate_DevNode(root, CM_REENUMERATE_RETRY_INSTALLATION) == CR_SUCCESS;
}

bool uninstall_package() {
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA data{sizeof data};
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) SetupDiRemoveDevice(set, &data);
  SetupDiDestroyDeviceInfoList(set);
  char published[MAX_PATH];
  char* name = nullptr;
  // Staging again names the published copy (ERROR_FILE_EXISTS) or makes one.
  if (!SetupCopyOEMInfA(ZEL_PACKAGE_INF, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, sizeof published, nullptr,
                        &name) &&
      GetLastError() != ERROR_FILE_EXISTS)
    return false;
  // name points at the bare file name inside published, the form this call needs. SUOI_FORCEDELETE
  // removes the INF even if a device still uses it.
  if (!SetupUninstallOEMInfA(name, SUOI_FORCEDELETE, nullptr)) return false;
  // A file that is already absent is no failure, but another error stops the loop with the later
  // files still in place.
  for (const char* file : {"C:\\Windows\\System32\\drivers\\Zel7200dios.sys", "C:\\Windows\\System32\\Zel7200dio.dll",
                           "C:\\Windows\\System32\\Zel7200dioCFG.dll"})
    if (!DeleteFileA(file) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  return true;
}

}  // namespace e2e
