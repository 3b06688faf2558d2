// Class installer parameters and requests. The class installer here is the
// default one: property changes edit the node's config flags (or its flags in
// the current hardware profile, or ask for a restart) and tell the Plug and
// Play manager, which stops or starts the device before the call returns
// (bounded).
#include <cstring>

#include "devtree.h"
#include "internal.h"
#include "setup.h"
#include "win32/cfgmgr32.h"
#include "win32/regstr.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using namespace win32_internal::setup;

namespace {

// Starting and stopping are made in the current hardware profile only.
DWORD check_property_change(const SP_PROPCHANGE_PARAMS& p) {
  const bool state = p.StateChange >= DICS_ENABLE && p.StateChange <= DICS_STOP;
  const bool scope = p.Scope == DICS_FLAG_GLOBAL || p.Scope == DICS_FLAG_CONFIGSPECIFIC || p.Scope == DICS_FLAG_CONFIGGENERAL;
  if (!state || !scope || p.HwProfile > 1) return ERROR_INVALID_PARAMETER;
  if ((p.StateChange == DICS_START || p.StateChange == DICS_STOP) && p.Scope != DICS_FLAG_CONFIGSPECIFIC)
    return ERROR_INVALID_FLAGS;
  return ERROR_SUCCESS;
}

LONG set_flag(const std::string& key, const char* name, DWORD flag, bool on) {
  const DWORD flags = read_dword(key, name, 0);
  return write_dword(key, name, on ? flags | flag : flags & ~flag);
}

// Records the change where the Plug and Play manager looks for it.
LONG record_change(const std::string& id, DWORD state_change) {
  switch (state_change) {
    case DICS_ENABLE:
    case DICS_DISABLE: return set_flag(node_path(id), "ConfigFlags", CONFIGFLAG_DISABLED, state_change == DICS_DISABLE);
    case DICS_START:
    case DICS_STOP: return set_flag(profile_path(id), "CSConfigFlags", CSCONFIGFLAG_DO_NOT_START, state_change == DICS_STOP);
    default: return write_dword(control_path(id), "RestartRequests", read_dword(control_path(id), "RestartRequests", 0) + 1);
  }
}

// Applies the property change and waits (bounded) for the manager: a device
// it has not stopped or started yet, or could not because handles are open on
// it, is left for a restart, which the element's install flags say.
bool change_state(Element& e) {
  if (find_node(e.id).empty()) return fail(ERROR_NO_SUCH_DEVINST, FALSE);
  SP_PROPCHANGE_PARAMS p{};
  if (e.class_install_params.size() != sizeof p) return fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
  std::memcpy(&p, e.class_install_params.data(), sizeof p);
  if (p.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE) return fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
  if (record_change(e.id, p.StateChange) != ERROR_SUCCESS) return fail(ERROR_PNP_REGISTRY_ERROR, FALSE);
  if (!notify_manager(e.id) || restart_pending(e.id)) e.install_params.Flags |= DI_NEEDRESTART;
  return TRUE;
}

// Picks the best of the compatible drivers: lowest rank, then newest.
bool select_best(Element& e) {
  if (!e.drivers_built || e.drivers.empty()) return fail(ERROR_NO_COMPAT_DRIVERS, FALSE);
  e.selected_driver = 0;
  return TRUE;
}

bool install_selected(Element& e) {
  if (e.selected_driver < 0) return fail(ERROR_NO_DRIVER_SELECTED, FALSE);
  bool restart = false;
  const DWORD r = install_driver(e.id, e.drivers[static_cast<std::size_t>(e.selected_driver)], restart);
  if (r != ERROR_SUCCESS) return fail(r, FALSE);
  if (restart) e.install_params.Flags |= DI_NEEDRESTART;
  return TRUE;
}

}  // namespace

BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  if (ClassInstallParams == nullptr) {
    if (ClassInstallParamsSize != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    e->class_install_params.clear();
    e->install_params.Flags &= ~DI_CLASSINSTALLPARAMS;
    return TRUE;
  }
  if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (ClassInstallParams->InstallFunction == DIF_PROPERTYCHANGE) {
    SP_PROPCHANGE_PARAMS p{};
    if (ClassInstallParamsSize != sizeof p) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::memcpy(&p, ClassInstallParams, sizeof p);
    if (DWORD error = check_property_change(p); error != ERROR_SUCCESS) return fail(error, FALSE);
  }
  const BYTE* bytes = reinterpret_cast<const BYTE*>(ClassInstallParams);
  e->class_install_params.assign(bytes, bytes + ClassInstallParamsSize);
  e->install_params.Flags |= DI_CLASSINSTALLPARAMS;
  return TRUE;
}

BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                   PDWORD RequiredSize) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  if (e->class_install_params.empty()) return fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(e->class_install_params.size());
  if (ClassInstallParams == nullptr || ClassInstallParamsSize < e->class_install_params.size())
    return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(ClassInstallParams, e->class_install_params.data(), e->class_install_params.size());
  return TRUE;
}

BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  return e != nullptr && change_state(*e);
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  switch (InstallFunction) {
    case DIF_REMOVE: return SetupDiRemoveDevice(DeviceInfoSet, DeviceInfoData);
    case DIF_REGISTERDEVICE: return SetupDiRegisterDeviceInfo(DeviceInfoSet, DeviceInfoData, 0, nullptr, nullptr, nullptr);
    default: break;
  }
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  switch (InstallFunction) {
    case DIF_PROPERTYCHANGE: return change_state(*e);
    case DIF_SELECTBESTCOMPATDRV: return select_best(*e);
    case DIF_INSTALLDEVICE: return install_selected(*e);
    default: return fail(ERROR_DI_DO_DEFAULT, FALSE);
  }
}
