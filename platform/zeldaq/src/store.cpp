#include "store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/names.h"
#include "win32/registry.h"

namespace {
std::string entry_name(std::int64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "Device%03lld", static_cast<long long>(number));
  return name;
}

std::string entry_path(std::int64_t number) { return std::string(STORE_ROOT) + "\\" + entry_name(number); }
}  // namespace

std::set<std::int64_t> store_entry_numbers() {
  std::set<std::int64_t> numbers;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT, 0, KEY_READ, &root) != ERROR_SUCCESS) return numbers;
  char name[260];
  // An entry's number is the decimal number from its seventh character on.
  for (DWORD index = 0; RegEnumKeyA(root, index, name, sizeof name) == ERROR_SUCCESS; ++index)
    if (std::strlen(name) > 6 && names::iequals(std::string_view(name, 6), "Device"))
      numbers.insert(std::atoll(name + 6));
  RegCloseKey(root);
  return numbers;
}

bool create_store_entry(std::int64_t number, std::uint32_t product_id, std::string& why) {
  HKEY entry = nullptr;
  const std::string path = entry_path(number);
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &entry, nullptr);
  if (rc == ERROR_SUCCESS) {
    const DWORD id = product_id;
    rc = RegSetValueExA(entry, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(entry, "KernelKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(FAMILY_KERNEL_KEY),
                          sizeof FAMILY_KERNEL_KEY);
    RegCloseKey(entry);
  }
  if (rc != ERROR_SUCCESS) why = "HKLM\\" + path + ": registry error " + std::to_string(rc);
  return rc == ERROR_SUCCESS;
}

void delete_store_entry(std::int64_t number) { RegDeleteKeyA(HKEY_LOCAL_MACHINE, entry_path(number).c_str()); }
