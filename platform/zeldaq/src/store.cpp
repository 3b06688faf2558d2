/*
 * Lists, creates and deletes the store's device entries, which are registry keys under
 * HKEY_LOCAL_MACHINE. The helpers of the store library translate between a device number and its
 * key, so the functions here share no state and each opens what it needs.
 */
#include "store.h"

#include "store/store.h"
#include "win32/registry.h"

std::set<std::int64_t> store_entry_numbers() {
  std::set<std::int64_t> numbers;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_READ, &root) != ERROR_SUCCESS) return numbers;
  char name[260];
  // Goes on until the enumeration reports no further key; names that are not entry numbers are
  // skipped.
  for (DWORD index = 0; RegEnumKeyA(root, index, name, sizeof name) == ERROR_SUCCESS; ++index)
    if (int number = 0; store_entry_number(name, number)) numbers.insert(number);
  RegCloseKey(root);
  return numbers;
}

bool create_store_entry(std::int64_t number, std::uint32_t product_id, std::string& why) {
  HKEY entry = nullptr;
  const std::string path = store_entry_path(static_cast<int>(number));
  // An existing key is opened rather than refused, and its two values are then overwritten.
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &entry, nullptr);
  if (rc == ERROR_SUCCESS) {
    const DWORD id = product_id;
    rc = RegSetValueExA(entry, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
    // Written only when ProductID went in. The size includes the closing zero, which a REG_SZ
    // value needs.
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(entry, "KernelKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(FAMILY_KERNEL_KEY),
                          sizeof FAMILY_KERNEL_KEY);
    RegCloseKey(entry);
  }
  if (rc != ERROR_SUCCESS) why = "HKLM\\" + path + ": registry error " + std::to_string(rc);
  return rc == ERROR_SUCCESS;
}

void delete_store_entry(std::int64_t number) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, store_entry_path(static_cast<int>(number)).c_str());
}
