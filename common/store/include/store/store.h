// The package's configuration store and configuration database: where they
// are and how they are named, for every tool that reads or writes them.
//
// Registry store, under HKEY_LOCAL_MACHINE:
//
//   SYSTEM\CurrentControlSet\Services\ZELDAQ       the store root
//     Device000, Device007, Device1000, ...        one entry per configured
//                                                  device: "Device%03d" of its number
//     MapEntry                                     one value per device, named
//                                                  by its number in plain decimal
//   SYSTEM\CurrentControlSet\Services\ZELDAQPRE    the pre-installed driver packages
//
// Configuration database: the file "RootPath" (under HKLM
// SOFTWARE\Torvelle\Public) + "\corvina\db\corvina.config.db", with one row of
// table `device_map` per device number.
#pragma once
#include <string>
#include <string_view>

// ---- Registry store -------------------------------------------------------

inline constexpr char STORE_ROOT_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ";
inline constexpr char STORE_MAP_ENTRY_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\MapEntry";
inline constexpr char PREINSTALLED_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQPRE";

// The entry name of a device number: "Device%03d" (Device007, Device1000).
std::string store_entry_name(int number);
// STORE_ROOT_KEY\<entry name>, for opening an entry from HKEY_LOCAL_MACHINE.
std::string store_entry_path(int number);

// The one rule for the number of an entry: a subkey of the root is the entry
// of device n only when its name is store_entry_name(n), its letters in any
// case (as the registry compares names). "Device7", "DeviceX", "Device0007",
// "Device 7" and "MapEntry" are no entry of any number: taking them for one
// would let a tool act on another device's entry.
bool store_entry_number(std::string_view name, int& number);

// ---- Configuration database -----------------------------------------------

inline constexpr char CONFIG_SUITE_KEY[] = "SOFTWARE\\Torvelle\\Public";
inline constexpr char CONFIG_ROOT_PATH_VALUE[] = "RootPath";
inline constexpr char CONFIG_DATABASE_SUFFIX[] = "\\corvina\\db\\corvina.config.db";
// The longest RootPath read, in bytes.
inline constexpr unsigned CONFIG_ROOT_PATH_BYTES = 260;

// RootPath as text (REG_SZ or REG_EXPAND_SZ, at most CONFIG_ROOT_PATH_BYTES,
// up to its first NUL), read in the 64-bit view; false when the key or value
// is missing, of another type, too long or empty.
bool config_read_root_path(std::string& root_path);
// RootPath + CONFIG_DATABASE_SUFFIX (a Windows path); empty without RootPath.
std::string config_database_path();

// How long a user of the database waits for another process's lock before
// the statement fails with SQLITE_BUSY.
inline constexpr int CONFIG_DB_BUSY_TIMEOUT_MS = 10000;

// Table `device_map` as the framework creates it. DeviceNumber is the unique
// key and the first column; DriverName is the kernel key without its final
// "S".
inline constexpr char DEVICE_MAP_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS device_map ("
    "DeviceNumber INTEGER PRIMARY KEY NOT NULL, "
    "Description TEXT DEFAULT '', "
    "DriverName TEXT DEFAULT '', "
    "ProductID INTEGER DEFAULT 0, "
    "DevicePath TEXT DEFAULT '', "
    "Active INTEGER DEFAULT 0);";
inline constexpr char DEVICE_MAP_NUMBER[] = "DeviceNumber";
inline constexpr char DEVICE_MAP_DESCRIPTION[] = "Description";
inline constexpr char DEVICE_MAP_DRIVER_NAME[] = "DriverName";
inline constexpr char DEVICE_MAP_PRODUCT_ID[] = "ProductID";
inline constexpr char DEVICE_MAP_DEVICE_PATH[] = "DevicePath";
inline constexpr char DEVICE_MAP_ACTIVE[] = "Active";

// The DriverName of a kernel key: the key without its last character when
// that is "S" or "s" ("Zel7200dioS" -> "Zel7200dio").
std::string device_map_driver_name(std::string_view kernel_key);
