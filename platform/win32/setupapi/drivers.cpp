// Driver lists and the class of an INF.
#include <algorithm>
#include <cstring>

#include "devtree.h"
#include "inf.h"
#include "internal.h"
#include "setup.h"
#include "win32/files.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using namespace win32_internal::setup;

namespace {

// The published INFs (Windows paths) whose records say they may fit a
// device with these ids: only those are read.
std::vector<std::string> published_infs(const DeviceIds& ids) {
  // An empty result means no oem*.inf exists, none may fit, or the search could not start; the
  // caller does not tell these apart.
  std::vector<std::string> paths;
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA("C:\\Windows\\INF\\oem*.inf", &found);
  if (search == INVALID_HANDLE_VALUE) return paths;
  // The test comes after the body because FindFirstFileA has already filled found with the first
  // match; fetching before looking would skip that INF.
  do
    if (may_fit(found.cFileName, ids)) paths.push_back(std::string("C:\\Windows\\INF\\") + found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return paths;
}

// The index of the first id equal to this one without regard to case, or ids.size() when there is
// none, so a caller must compare with the size before using it.
std::size_t position(const std::vector<std::string>& ids, const std::string& id) {
  return static_cast<std::size_t>(
      std::find_if(ids.begin(), ids.end(), [&](const std::string& x) { return equal_nocase(x, id); }) - ids.begin());
}

// The best rank at which a model fits a device; false when it does not fit.
// Within its range a match ranks by the device id's place, then the
// model's.
bool rank_of(const inf::Model& model, const DeviceIds& device, DWORD& rank, std::string& matching) {
  bool found = false;
  // The order matters: the loop index picks the list and also says which pair of base ranks
  // applies, 0 for hardware ids and 1 for compatible ones.
  const std::vector<std::string>* lists[] = {&device.hardware, &device.compatible};
  for (int compatible_device = 0; compatible_device < 2; ++compatible_device) {
    const std::vector<std::string>& ids = *lists[compatible_device];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Place 0 in model.ids is treated as the model's hardware id and later places as its
      // compatible ids, which is why at == 0 chooses the base below.
      const std::size_t at = position(model.ids, ids[i]);
      if (at == model.ids.size()) continue;
      const DWORD base = compatible_device ? (at == 0 ? RANK_COMPATIBLE_HARDWARE : RANK_COMPATIBLE_COMPATIBLE)
                                           : (at == 0 ? RANK_HARDWARE_HARDWARE : RANK_HARDWARE_COMPATIBLE);
      // Each device id takes a step of 0x10 and the model's place fills the step: i = 2 and at = 3
      // give base + 0x20 + 2 = base + 0x22. Capping the model's part at 0xF keeps it from reaching
      // the next device id's step, and capping the sum at 0xFFF keeps a long id list within 0xFFF
      // of its base.
      const DWORD r = base + static_cast<DWORD>(std::min<std::size_t>(i * 0x10 + (at == 0 ? 0 : std::min<std::size_t>(at - 1, 0xF)), 0xFFF));
      // The caller's rank is not read until a match has set it. A tie keeps the id found first,
      // since only a strictly lower rank replaces it.
      if (!found || r < rank) {
        rank = r;
        matching = ids[i];
        found = true;
      }
    }
  }
  return found;
}

// Text longer than LINE_LEN - 1 bytes is cut, so the terminator always fits in the fixed field.
void copy_text(CHAR (&out)[LINE_LEN], const std::string& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), LINE_LEN - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Fills every field but cbSize, which the callers check before they come here.
void describe(const DriverInfo& d, DWORD type, PSP_DRVINFO_DATA_A out) {
  out->DriverType = type;
  out->Reserved = 0;
  copy_text(out->Description, d.description);
  copy_text(out->MfgName, d.manufacturer);
  copy_text(out->ProviderName, d.provider);
  // FILETIME takes the low half first: a date of 0x01D0000200000003 becomes low 0x00000003 and
  // high 0x01D00002.
  out->DriverDate = FILETIME{static_cast<DWORD>(d.date), static_cast<DWORD>(d.date >> 32)};
  out->DriverVersion = d.version;
}

}  // namespace

namespace win32_internal::setup {

// A lower rank wins, then a later date, then a higher version. Two drivers alike in all three
// compare false both ways, which the sort needs of its ordering.
bool better_driver(const DriverInfo& a, const DriverInfo& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.date != b.date) return a.date > b.date;
  return a.version > b.version;
}

// Gives one entry per fitting model, so one INF may add several drivers or none, and the best
// driver ends up at index 0.
std::vector<DriverInfo> fitting_drivers(const std::vector<std::string>& inf_paths, const DeviceIds& ids) {
  std::vector<DriverInfo> drivers;
  for (const std::string& path : inf_paths) {
    inf::InfFile file;
    std::string why;
    // An INF that does not load is passed over, so one bad file does not hide the drivers of the
    // others.
    if (file.load(path, why) != ERROR_SUCCESS) continue;
    const inf::DriverVer driver_ver = file.driver_ver();
    const std::string provider = file.value("Version", "Provider");
    for (const inf::Model& model : file.models()) {
      DriverInfo d{path, model.install_section, model.description, model.manufacturer, provider, {}, 0,
                   driver_ver.date, driver_ver.version};
      // rank_of fills in the rank and matching id that were left blank above, so it must run
      // before the driver is moved into the list.
      if (rank_of(model, ids, d.rank, d.matching_id)) drivers.push_back(std::move(d));
    }
  }
  // Stable, so equally good drivers stay in the order of inf_paths and, within one INF, of its
  // models.
  std::stable_sort(drivers.begin(), drivers.end(), better_driver);
  return drivers;
}

}  // namespace win32_internal::setup

BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType) {
  if (DriverType != SPDIT_COMPATDRIVER && DriverType != SPDIT_CLASSDRIVER) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DriverType == SPDIT_CLASSDRIVER) return fail(ERROR_NOT_SUPPORTED, FALSE);
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  // Held until the return, through the reading of the INFs, so that another call on this set sees
  // the list and its selection change together.
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  // The element can outlast its node in the device tree, so the node is looked up again before its
  // ids are read.
  if (find_node(e->id).empty()) return fail(ERROR_NO_SUCH_DEVINST, FALSE);
  const DeviceIds ids = node_ids(e->id);
  std::vector<std::string> infs;
  // With this flag the element's DriverPath is the only INF read, and the may_fit filter is not
  // applied; its models must still match an id in rank_of.
  if (e->install_params.Flags & DI_ENUMSINGLEINF) {
    if (e->install_params.DriverPath[0] == '\0') return fail(ERROR_DI_BAD_PATH, FALSE);
    infs.emplace_back(e->install_params.DriverPath);
  } else {
    infs = published_infs(ids);
  }
  // Replaces an earlier list. Finding no driver is still a success: the list is then empty and
  // enumeration ends at index 0.
  e->drivers = fitting_drivers(infs, ids);
  e->drivers_built = true;
  // The selection is an index into the list, so one made in the old list would point at an
  // unrelated driver in the new one.
  e->selected_driver = -1;
  return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType) {
  if (DriverType != SPDIT_COMPATDRIVER && DriverType != SPDIT_CLASSDRIVER) return fail(ERROR_INVALID_PARAMETER, FALSE);
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  e->drivers.clear();
  e->drivers_built = false;
  // Reset along with the list, so that SetupDiGetSelectedDriverA reports ERROR_NO_DRIVER_SELECTED
  // instead of indexing an empty vector.
  e->selected_driver = -1;
  return TRUE;
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                            DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData) {
  if (DriverInfoData == nullptr || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_A))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (DriverType != SPDIT_COMPATDRIVER) return fail(ERROR_INVALID_PARAMETER, FALSE);
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  // Callers count up from 0 until this error. A list never built or already destroyed is empty and
  // gives it at once.
  if (MemberIndex >= e->drivers.size()) return fail(ERROR_NO_MORE_ITEMS, FALSE);
  describe(e->drivers[MemberIndex], DriverType, DriverInfoData);
  return TRUE;
}

BOOL SetupDiGetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData) {
  if (DriverInfoData == nullptr || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_A))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  std::lock_guard lock(set->mutex);
  Element* e = element_of(*set, DeviceInfoData);
  if (e == nullptr) return FALSE;
  if (e->selected_driver < 0) return fail(ERROR_NO_DRIVER_SELECTED, FALSE);
  // The index is used without a range check, so whatever sets selected_driver must keep it below
  // drivers.size(). The type is fixed because SetupDiBuildDriverInfoList builds no other kind of
  // list.
  describe(e->drivers[static_cast<std::size_t>(e->selected_driver)], SPDIT_COMPATDRIVER, DriverInfoData);
  return TRUE;
}

namespace {

// The class GUID the machine's class key of that name has; false when none.
bool class_guid_named(const std::string& name, GUID& out) {
  HKEY classes = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CLASS_KEY, 0, KEY_READ, &classes) != ERROR_SUCCESS) return false;
  char key[64];
  bool found = false;
  // The GUID is the subkey's own name, and the class name is its "Class" value. A subkey with the
  // right class but a name that is no GUID does not end the search.
  for (DWORD i = 0; !found && RegEnumKeyA(classes, i, key, sizeof key) == ERROR_SUCCESS; ++i)
    found = equal_nocase(read_string(std::string(CLASS_KEY) + "\\" + key, "Class"), name) && parse_guid(key, out);
  RegCloseKey(classes);
  return found;
}

}  // namespace

BOOL SetupDiGetINFClassA(PCSTR InfName, LPGUID ClassGuid, PSTR ClassName, DWORD ClassNameSize, PDWORD RequiredSize) {
  if (InfName == nullptr || ClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  inf::InfFile file;
  std::string why;
  if (DWORD e = file.load(InfName, why); e != ERROR_SUCCESS) return fail(e, FALSE);
  std::string name = file.value("Version", "Class");
  const std::string guid = file.value("Version", "ClassGuid");
  GUID parsed{};
  // A GUID in the INF takes precedence over a lookup by name, and a malformed one fails the call
  // even when the INF also names its class.
  if (!guid.empty()) {
    if (!parse_guid(guid, parsed)) return fail(RPC_S_INVALID_STRING_UUID, FALSE);
    // A class named by GUID alone takes its name from the machine's class key.
    if (name.empty()) name = read_string(std::string(CLASS_KEY) + "\\" + guid_text(parsed), "Class");
  } else if (!name.empty()) {
    // By name alone: the GUID of the machine's class of that name, else none.
    if (!class_guid_named(name, parsed)) parsed = GUID{};
  }
  if (name.empty()) return fail(ERROR_INVALID_CLASS, FALSE);
  // Set before the buffer is tested, so a call with a null ClassName learns the size from a
  // failure with ERROR_INSUFFICIENT_BUFFER: "Net" needs 4, the terminator included. ClassGuid is
  // written on success only.
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(name.size() + 1);
  if (ClassName == nullptr || ClassNameSize < name.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(ClassName, name.c_str(), name.size() + 1);
  *ClassGuid = parsed;
  return TRUE;
}
