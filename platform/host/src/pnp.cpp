/*
 * Keeps a USB module's node in the registry's Enum tree and turns what is recorded there into
 * decisions about its driver. No state is held here: each call takes the instance id and reads or
 * writes the registry or the Win32 layer afresh. A node has to be announced before a driver can be
 * installed on it, since installation searches the present USB nodes. From then on wanted_image
 * follows the node's Service value to an ImagePath, host_path filters and translates that path,
 * and report records how the start went, which start_failed reads back.
 */
#include "pnp.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/pnp.h"
#include "win32/regstr.h"
#include "win32/registry.h"
#include "win32/setupapi.h"
#include "win32/text.h"

namespace pnp {

namespace {

constexpr char ENUM_KEY[] = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char SERVICES_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\";

std::string upper(std::string s) {
  CharUpperA(s.data());
  return s;
}

// Reads into a zeroed buffer with its last byte held back, so the text is terminated even if the
// stored value is not. A value longer than MAX_PATH - 1 bytes fails the query and reads as empty,
// just like a missing one. Of a multi-string the first entry comes back.
std::string registry_text(const std::string& key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {};
  char buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer - 1;
  const LONG e = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(k);
  return e == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

// A DWORD value, 0 when it is missing.
DWORD registry_number(const std::string& key, const char* name) {
  HKEY k = nullptr;
  DWORD number = 0, size = sizeof number;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return 0;
  // A failed query, such as one on a value wider than four bytes, must not leave a partial number
  // behind.
  if (RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS) number = 0;
  RegCloseKey(k);
  return number;
}

DWORD config_flags(const std::string& id) { return registry_number(ENUM_KEY + id, "ConfigFlags"); }

// The problem the manager recorded, whatever the node's state says now.
DWORD recorded_problem(const std::string& id) { return registry_number(ENUM_KEY + id + "\\Control", "Problem"); }

// "\SystemRoot\System32\drivers\x.sys" -> "C:\Windows\System32\drivers\x.sys".
std::string windows_path(const std::string& image_path) {
  constexpr char SYSTEM_ROOT[] = "\\SystemRoot\\";
  // Compared without regard to case. A path in any other form passes through unchanged and is left
  // for image_in_place to judge.
  if (upper(image_path.substr(0, std::strlen(SYSTEM_ROOT))) == upper(SYSTEM_ROOT))
    return "C:\\Windows\\" + image_path.substr(std::strlen(SYSTEM_ROOT));
  return image_path;
}

// Stores exactly data.size() bytes, so the caller supplies the terminating nulls: one for REG_SZ,
// the output of multi for REG_MULTI_SZ. The key is created when it is missing.
bool write_text(const std::string& key, const char* name, DWORD type, const std::string& data) {
  HKEY k = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &k) != ERROR_SUCCESS) return false;
  const LONG e = RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  return e == ERROR_SUCCESS;
}

// Builds a REG_MULTI_SZ value: {"A", "B"} becomes A, null, B, null, null, five bytes. An empty
// entry would read as the end of the list, so entries must not be empty.
std::string multi(const std::vector<std::string>& entries) {
  std::string s;
  for (const std::string& e : entries) s += e + '\0';
  return s + '\0';
}

// The node's element in a set of the present USB nodes; false when absent.
bool find_element(HDEVINFO set, const std::string& id, SP_DEVINFO_DATA& data) {
  // The setup interface rejects a structure whose cbSize is not set. On success data still
  // describes the matching node, ready for the installer calls.
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    char found[MAX_DEVICE_ID_LEN];
    if (SetupDiGetDeviceInstanceIdA(set, &data, found, sizeof found, nullptr) && upper(found) == upper(id)) return true;
  }
  return false;
}

// Whether an image path names a file in the folders installation puts
// drivers in: the drivers folder and the driver store's repository. Any other
// path in the hive (a host path, another drive) is never loaded.
bool image_in_place(const std::string& path) {
  for (const char* folder : {"C:\\Windows\\System32\\drivers\\", "C:\\Windows\\System32\\DriverStore\\FileRepository\\"}) {
    const std::size_t n = std::strlen(folder);
    if (path.size() <= n || upper(path.substr(0, n)) != upper(folder)) continue;
    // The added backslashes let one search catch a ".." at either end: "..\x.sys" becomes
    // "\..\x.sys\" and is refused, while "a..b.sys" passes. A colon or forward slash is refused as
    // well.
    const std::string rest = "\\" + path.substr(n) + "\\";
    return rest.find_first_of("/:") == std::string::npos && rest.find("\\..\\") == std::string::npos;
  }
  return false;
}

}  // namespace

bool begin_session() { return win32_pnp_begin_session(); }
void end_session() { win32_pnp_end_session(); }
std::uint32_t changes() { return win32_pnp_changes(); }
std::uint32_t reenumerations() { return win32_pnp_reenumerations(); }
void acknowledge(std::uint32_t seen) { win32_pnp_acknowledge(seen); }

void* load_image(const std::string& path, void** driver_entry, std::string& why) {
  const HMODULE image = LoadLibraryA(path.c_str());
  if (image == nullptr) {
    why = "the image does not load";
    return nullptr;
  }
  const FARPROC entry = GetProcAddress(image, "DriverEntry");
  if (entry == nullptr) {
    FreeLibrary(image);
    why = "the image has no DriverEntry";
    return nullptr;
  }
  *driver_entry = reinterpret_cast<void*>(entry);
  return image;
}

// The place is checked before the translation, so a path outside the driver folders gives an empty
// string without being looked up.
std::string host_path(const std::string& path) {
  std::string host;
  return image_in_place(path) && win32_to_host_path(path.c_str(), host) ? host : std::string();
}

void unload_image(void* image) { FreeLibrary(static_cast<HMODULE>(image)); }

// The fixed part takes 28 characters, as 16-bit ids print as four digits each. The serial is
// appended outside the buffer, so its length is not limited by it.
std::string instance_id(std::uint16_t id_vendor, std::uint16_t id_product, const std::string& serial) {
  char device[40];
  std::snprintf(device, sizeof device, "USB\\VID_%04X&PID_%04X&MI_00\\", id_vendor, id_product);
  return device + serial;
}

bool announce(const std::string& id, std::uint16_t id_vendor, std::uint16_t id_product, std::uint16_t revision_number,
              const std::string& location) {
  char device[32], revision[48];
  std::snprintf(device, sizeof device, "USB\\VID_%04X&PID_%04X", id_vendor, id_product);
  std::snprintf(revision, sizeof revision, "%s&REV_%04X&MI_00", device, revision_number);
  // The catalogue's form first; the device's own id among the compatible
  // ids, so that an installation by the device id finds the module too.
  const std::string hardware = multi({std::string(device) + "&MI_00", revision});
  // Compatible ids run from the most specific to the most general, the order in which Windows
  // ranks them.
  const std::string compatible = multi({device, "USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00", "USB\\Class_FF"});
  // A removal that waited for the device's next start is made now: the device
  // arrives as a new one.
  if (removal_requested(id)) remove_node(id);
  // A module seen before already has its node; that result is as good as a new one, and the values
  // below are written again.
  const CONFIGRET created = win32_pnp_create_node(id.c_str(), hardware.data(), static_cast<ULONG>(hardware.size()));
  if (created != CR_SUCCESS && created != CR_ALREADY_SUCH_DEVNODE) return false;
  const std::string key = ENUM_KEY + id;
  // A device that arrives starts afresh: what waited for its restart applies now.
  return write_text(key, "CompatibleIDs", REG_MULTI_SZ, compatible) &&
         write_text(key, "LocationInformation", REG_SZ, location + '\0') &&
         win32_pnp_set_restart_pending(id.c_str(), false) == CR_SUCCESS &&
         win32_pnp_set_present(id.c_str(), true, true) == CR_SUCCESS;
}

// The removal request is looked at first, because a node marked absent would stay in the tree as a
// phantom.
void withdraw(const std::string& id) {
  if (removal_requested(id))
    remove_node(id);
  else
    win32_pnp_set_present(id.c_str(), false, false);
}

bool removal_requested(const std::string& id) { return win32_pnp_removal_requested(id.c_str()); }

void remove_node(const std::string& id) { win32_pnp_remove_node(id.c_str()); }

bool in_tree(const std::string& id) {
  DEVINST node = 0;
  // The phantom flag also finds nodes whose device is absent; wanted_image passes 0 and so finds
  // present ones alone.
  return CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), CM_LOCATE_DEVNODE_PHANTOM) == CR_SUCCESS;
}

bool install_from_store(const std::string& id) {
  // False covers both a node that needs nothing and, further down, an installation that failed.
  if (!registry_text(ENUM_KEY + id, "Driver").empty() && !(config_flags(id) & CONFIGFLAG_REINSTALL)) return false;
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA data{};
  // Each step relies on the one before: the node is found, its compatible drivers listed, the best
  // selected, then installed. The first failure skips the rest, and the set is destroyed either
  // way.
  const bool installed = find_element(set, id, data) && SetupDiBuildDriverInfoList(set, &data, SPDIT_COMPATDRIVER) &&
                         SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &data) &&
                         SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &data);
  SetupDiDestroyDeviceInfoList(set);
  return installed;
}

std::string wanted_image(const std::string& id) {
  DEVINST node = 0;
  if (CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), 0) != CR_SUCCESS) return {};
  const std::string key = ENUM_KEY + id;
  if (!win32_pnp_may_start(id.c_str()) || registry_text(key, "Driver").empty()) return {};
  const std::string service = registry_text(key, "Service");
  if (service.empty()) return {};
  return windows_path(registry_text(SERVICES_KEY + service, "ImagePath"));
}

std::uint32_t restart_requests(const std::string& id) { return win32_pnp_restart_requests(id.c_str()); }

void set_restart_pending(const std::string& id, bool pending) { win32_pnp_set_restart_pending(id.c_str(), pending); }

void report(const std::string& id, Outcome outcome) {
  const ULONG problem = outcome == Outcome::started         ? 0
                        : outcome == Outcome::start_failed ? CM_PROB_FAILED_START
                                                           : CM_PROB_DRIVER_FAILED_LOAD;
  win32_pnp_set_problem(id.c_str(), problem);
}

void publish_interface(const std::string& id, const std::string& path, bool enabled) {
  win32_pnp_set_interface(id.c_str(), path.c_str(), enabled);
}

bool start_failed(const std::string& id) {
  const DWORD problem = recorded_problem(id);
  return problem == CM_PROB_FAILED_START || problem == CM_PROB_DRIVER_FAILED_LOAD;
}

// Clears nothing but a failed start or load; any other recorded problem stays as it is.
void forget_failed_start(const std::string& id) {
  if (start_failed(id)) win32_pnp_set_problem(id.c_str(), 0);
}

}  // namespace pnp
