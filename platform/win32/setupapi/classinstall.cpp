// Class installer parameters and requests. The class installer here is the
// default one: property changes edit the node's config flags and tell the
// Plug and Play manager, which stops or starts the device before the call
// returns (bounded).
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

bool valid_property_change(const SP_PROPCHANGE_PARAMS& p) {
  const bool state = p.StateChange >= DICS_ENABLE && p.StateChange <= DICS_STOP;
  const bool scope = p.Scope == DICS_FLAG_GLOBAL || p.Scope == DICS_FLAG_CONFIGSPECIFIC || p.Scope == DICS_FLAG_CONFIGGENERAL;
  return state && scope && p.HwProfile <= 1;
}

bool change_state(const Element& e) {
  if (find_node(e.id).empty()) return fail(ERROR_NO_SUCH_DEVINST, FALSE);
  SP_PROPCHANGE_PARAMS p{};
  if (e.class_install_params.size() != sizeof p) return fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
  std::memcpy(&p, e.class_install_params.data(), sizeof p);
  if (p.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE) return fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
  if (p.StateChange == DICS_ENABLE || p.StateChange == DICS_DISABLE) {
    const std::string node = node_path(e.id);
    DWORD flags = read_dword(node, "ConfigFlags", 0);
    flags = p.StateChange == DICS_DISABLE ? flags | CONFIGFLAG_DISABLED : flags & ~CONFIGFLAG_DISABLED;
    if (write_value(node, "ConfigFlags", REG_DWORD, std::string_view(reinterpret_cast<const char*>(&flags), 4)) !=
        ERROR_SUCCESS)
      return fail(ERROR_PNP_REGISTRY_ERROR, FALSE);
  }
  notify_manager();
  return TRUE;
}

// Picks the best of the compatible drivers: lowest rank, then newest.
bool select_best(Element& e) {
  if (!e.drivers_built || e.drivers.empty()) return fail(ERROR_NO_COMPAT_DRIVERS, FALSE);
  e.selected_driver = 0;
  return TRUE;
}

bool install_selected(const Element& e) {
  if (e.selected_driver < 0) return fail(ERROR_NO_DRIVER_SELECTED, FALSE);
  const DWORD r = install_driver(e.id, e.drivers[static_cast<std::size_t>(e.selected_driver)]);
  return r == ERROR_SUCCESS ? TRUE : fail(r, FALSE);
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
    return TRUE;
  }
  if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (ClassInstallParams->InstallFunction == DIF_PROPERTYCHANGE) {
    SP_PROPCHANGE_PARAMS p{};
    if (ClassInstallParamsSize != sizeof p) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::memcpy(&p, ClassInstallParams, sizeof p);
    if (!valid_property_change(p)) return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  const BYTE* bytes = reinterpret_cast<const BYTE*>(ClassInstallParams);
  e->class_install_params.assign(bytes, bytes + ClassInstallParamsSize);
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
