// The driver-update entries: install a package on the present devices with a
// hardware id, or the selected driver on the selected device.
#include "devtree.h"
#include "inf.h"
#include "internal.h"
#include "setup.h"
#include "win32/newdev.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using namespace win32_internal::setup;

namespace {

// The present nodes with the id among their hardware or compatible ids.
std::vector<std::string> present_with(const std::string& hardware_id) {
  std::vector<std::string> found;
  // Read once, so that all nodes are judged against the same manager session.
  const std::string session = manager_session();
  for (const std::string& id : all_nodes()) {
    if (!node_state(id, session).present) continue;
    for (const std::string& device_id : device_ids(id))
      if (equal_nocase(device_id, hardware_id)) {
        found.push_back(id);
        // One match is enough; going on could list a node twice when several of its ids match, and
        // it would be installed twice.
        break;
      }
  }
  return found;
}

// Whether the node already runs this package's driver.
bool has_package(const std::string& id, const std::string& inf_path) {
  // Staging without overwrite doubles as a lookup: ERROR_FILE_EXISTS means the package is already
  // in the store, and published then names it there. That name is compared with the InfPath of the
  // node's driver key. Any other result counts as not running it.
  const std::string driver = read_string(node_path(id), "Driver");
  if (driver.empty()) return false;
  std::string published;
  if (stage_package(inf_path, SP_COPY_NOOVERWRITE, published) != ERROR_FILE_EXISTS) return false;
  return equal_nocase(read_string(std::string(CLASS_KEY) + "\\" + driver, "InfPath"), published);
}

}  // namespace

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired) {
  if (bRebootRequired != nullptr) *bRebootRequired = FALSE;
  if (HardwareId == nullptr || *HardwareId == '\0' || FullInfPath == nullptr || *FullInfPath == '\0')
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (InstallFlags & ~INSTALLFLAG_BITS) return fail(ERROR_INVALID_FLAGS, FALSE);
  inf::InfFile file;
  std::string why;
  // Loaded up front so that a bad INF reports its own error before any device is looked at.
  if (DWORD e = file.load(FullInfPath, why); e != ERROR_SUCCESS) return fail(e, FALSE);
  const std::vector<std::string> devices = present_with(HardwareId);
  if (devices.empty()) return fail(ERROR_NO_SUCH_DEVINST, FALSE);
  bool fitted = false, installed = false;
  for (const std::string& id : devices) {
    // The first driver in this list is the one installed, so the list's order decides the choice.
    const std::vector<DriverInfo> drivers = fitting_drivers({FullInfPath}, node_ids(id));
    if (drivers.empty()) continue;
    fitted = true;
    if (!(InstallFlags & INSTALLFLAG_FORCE) && has_package(id, FullInfPath)) continue;
    // Stops at the first failure; devices updated earlier in the loop keep their new driver.
    if (DWORD e = install_driver(id, drivers.front()); e != ERROR_SUCCESS) return fail(e, FALSE);
    installed = true;
  }
  // Two kinds of nothing done: no device fits the package, or some fit but all of those already
  // run it. With two fitting devices, one current and one updated, the call succeeds.
  if (!fitted) return fail(ERROR_NO_DRIVER_SELECTED, FALSE);
  // Not a better driver than the one the devices run, and not forced.
  if (!installed) return fail(ERROR_NO_MORE_ITEMS, FALSE);
  return TRUE;
}

BOOL InstallSelectedDriver(HWND, HDEVINFO DeviceInfoSet, LPCSTR, BOOL, PDWORD bReboot) {
  if (bReboot != nullptr) *bReboot = 0;
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  // Held through the install, since e refers into the elements vector, which another call could
  // grow and move.
  std::lock_guard lock(set->mutex);
  // Negative means that no device was selected; SetupDiSetSelectedDevice stores the index.
  if (set->selected < 0) return fail(ERROR_NO_DEVICE_SELECTED, FALSE);
  const Element& e = set->elements[static_cast<std::size_t>(set->selected)];
  if (e.selected_driver < 0) return fail(ERROR_NO_DRIVER_SELECTED, FALSE);
  const DWORD r = install_driver(e.id, e.drivers[static_cast<std::size_t>(e.selected_driver)]);
  return r == ERROR_SUCCESS ? TRUE : fail(r, FALSE);
}
