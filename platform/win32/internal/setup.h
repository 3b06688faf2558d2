// What the setup library shares with newdev: device information sets, the
// driver store and driver installation. Not part of the public interface.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handles.h"
#include "win32/setupapi.h"

namespace win32_internal::setup {

// Where published packages' INF files are.
inline constexpr char INF_FOLDER[] = "C:\\Windows\\INF";

// Where a driver's id met the device's, as Windows ranks drivers: the
// device's hardware id with the model's hardware id, the device's hardware id
// with one of the model's compatible ids, the device's compatible id with the
// model's hardware id, compatible with compatible. Within a range, earlier
// ids of either list rank better.
inline constexpr DWORD RANK_HARDWARE_HARDWARE = 0x0000;
inline constexpr DWORD RANK_HARDWARE_COMPATIBLE = 0x1000;
inline constexpr DWORD RANK_COMPATIBLE_HARDWARE = 0x2000;
inline constexpr DWORD RANK_COMPATIBLE_COMPATIBLE = 0x3000;

// A driver that fits a device: a model of one INF.
struct DriverInfo {
  std::string inf_path;  // the INF the list was built from (Windows path)
  std::string section;   // the model's install section, undecorated
  std::string description;
  std::string manufacturer;
  std::string provider;
  std::string matching_id;
  DWORD rank = 0;        // lower is better (RANK_*)
  DWORDLONG date = 0;    // DriverVer's date as a FILETIME; 0 when it has none
  DWORDLONG version = 0; // DriverVer's a.b.c.d, 16 bits each
};

// Whether `a` is a better driver for its device than `b`: a lower rank, then
// a later date, then a higher version. Neither is better when all three are
// equal.
bool better_driver(const DriverInfo& a, const DriverInfo& b);

// The driver a node has installed, as its software key records it (rank,
// date, version, INF, section); false when it has none.
bool installed_driver(const std::string& id, DriverInfo& out);

// A node's ids: its hardware ids, then its compatible ids.
struct DeviceIds {
  std::vector<std::string> hardware;
  std::vector<std::string> compatible;
};
DeviceIds node_ids(const std::string& id);

struct Element {
  std::string id;
  GUID class_guid{};
  bool created = false;     // made by SetupDiCreateDeviceInfoA
  bool registered = true;   // in the tree (false: created, not yet registered)
  SP_DEVINSTALL_PARAMS_A install_params{};
  std::vector<BYTE> class_install_params;
  std::vector<DriverInfo> drivers;  // the compatible driver list
  bool drivers_built = false;
  int selected_driver = -1;
};

// A device interface of a set made with DIGCF_DEVICEINTERFACE.
struct InterfaceEntry {
  GUID class_guid;
  std::string path;
  std::size_t element;  // the index of its device's element
  bool active;          // enabled, and its device present
};

struct DeviceInfoSet : HandleObject {
  ~DeviceInfoSet() override;
  std::mutex mutex;
  bool has_class = false;
  GUID class_guid{};
  std::vector<Element> elements;
  std::vector<InterfaceEntry> interfaces;
  int selected = -1;
};

// The set behind a handle, or null with the last error set.
std::shared_ptr<DeviceInfoSet> device_info_set(HDEVINFO set);
// The element a SP_DEVINFO_DATA names, under the set's mutex; null with the
// last error set.
Element* element_of(DeviceInfoSet& set, PSP_DEVINFO_DATA data);
// Whether a caller's SP_DEVINFO_DATA may be used; false with the last error
// set (ERROR_INVALID_PARAMETER for none or a size of 0).
bool devinfo_data_usable(PSP_DEVINFO_DATA data);
// Fills a caller's SP_DEVINFO_DATA for element `index`.
void describe(const DeviceInfoSet& set, std::size_t index, PSP_DEVINFO_DATA data);
// Adds an element for a node of the tree; its index.
std::size_t add_element(DeviceInfoSet& set, const std::string& id, bool created);

// Publishes a package in the driver store (as SetupCopyOEMInfA with the given
// style); `published` receives the name ("oem3.inf") also when the result is
// ERROR_FILE_EXISTS.
DWORD stage_package(const std::string& inf_path, DWORD style, std::string& published);
// Creates a folder (Windows path) with every missing folder on its way.
bool make_folders(const std::string& windows_path);
// The store folder (Windows path) of a published package; empty when none is
// recorded. ERROR_BAD_PATHNAME (and no folder) when the recorded one lies
// outside the repository: the hive never names a folder to copy from, copy
// into or delete outside the store.
DWORD store_folder(const std::string& published, std::string& folder);
// Whether a published package may fit a device with these ids, from the ids
// its record lists (HardwareIds), without reading the INF; true for a record
// without them.
bool may_fit(const std::string& published, const DeviceIds& ids);

// The drivers of the INFs (Windows paths) that fit a device with these ids,
// best first (better_driver).
std::vector<DriverInfo> fitting_drivers(const std::vector<std::string>& inf_paths, const DeviceIds& ids);
// The hardware ids then compatible ids of a node, as one list.
std::vector<std::string> device_ids(const std::string& id);

// Stages the driver's package if it is not published yet, copies its files
// to where the INF says, adds its services and writes the node's driver key.
// `restart` says that the device runs on until it is next started: the Plug
// and Play manager did not restart it within its bound, or vetoed the restart.
DWORD install_driver(const std::string& id, const DriverInfo& driver, bool& restart);

}  // namespace win32_internal::setup
