/*
 * Builds and parses the registry names of device entries and finds the configuration database
 * through the suite's registry value. One formatter, store_entry_name, serves both directions: the
 * parser accepts a name only if formatting its number gives back the same digits. The database
 * path is read anew from the registry on each call.
 */
#include "store/store.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "win32/registry.h"

namespace {

constexpr std::string_view ENTRY_PREFIX = "Device";

}  // namespace

std::string store_entry_name(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "Device%03d", number);
  return name;
}

std::string store_entry_path(int number) { return std::string(STORE_ROOT_KEY) + "\\" + store_entry_name(number); }

bool store_entry_number(std::string_view name, int& number) {
  // The length test comes first, so the comparison has six characters to read and a bare "Device"
  // is refused.
  if (name.size() <= ENTRY_PREFIX.size() || strncasecmp(name.data(), ENTRY_PREFIX.data(), ENTRY_PREFIX.size()) != 0)
    return false;
  const std::string_view digits = name.substr(ENTRY_PREFIX.size());
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits must be the ones "%03d" writes: no blank, sign or extra zero.
  if (error != std::errc() || end != digits.data() + digits.size() ||
      std::string_view(store_entry_name(value)).substr(ENTRY_PREFIX.size()) != digits)
    return false;
  // Written only on success, so a refused name leaves the caller's number as it was.
  number = value;
  return true;
}

bool config_read_root_path(std::string& root_path) {
  HKEY key = nullptr;
  // A 32-bit tool on Windows must ask for the 64-bit view to see where the suite was installed.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  char data[CONFIG_ROOT_PATH_BYTES + 1] = {};
  // A value over 260 bytes makes the query fail instead of being cut short.
  DWORD size = CONFIG_ROOT_PATH_BYTES;
  DWORD type = REG_NONE;
  const bool read = RegQueryValueExA(key, CONFIG_ROOT_PATH_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                     &size) == ERROR_SUCCESS &&
                    (type == REG_SZ || type == REG_EXPAND_SZ);
  RegCloseKey(key);
  if (!read) return false;
  // The registry may hold text without a terminator, so the returned size bounds the search for a
  // NUL.
  root_path.assign(data, strnlen(data, size));
  return !root_path.empty();
}

std::string config_database_path() {
  std::string root_path;
  return config_read_root_path(root_path) ? root_path + CONFIG_DATABASE_SUFFIX : std::string();
}

std::string device_map_driver_name(std::string_view kernel_key) {
  if (!kernel_key.empty() && (kernel_key.back() == 'S' || kernel_key.back() == 's')) kernel_key.remove_suffix(1);
  return std::string(kernel_key);
}
