#include "setwright/configuration.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/status.h"
#include "configuration.h"
#include "setwright/catalogue.h"
#include "setwright/store.h"
#include "text.h"
#include "win32/registry.h"

namespace {

constexpr DWORD OK = 0;
constexpr DWORD NO_STORE = static_cast<DWORD>(ZEL_E_REGISTRY);
constexpr DWORD UNSET = 0xFFFFFFFF;
constexpr DWORD NAME_BUFFER = 260;
constexpr DWORD KERNEL_KEY_BUFFER = 64;
constexpr std::size_t MAX_KEY = 259;
constexpr std::size_t MAX_ROW_HARDWARE_ID = 63;
constexpr DWORD ID_LIST_BUFFER = 4096;

bool OpenRoot(HKEY& root) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS;
}

// What an entry scan compares: the upper-cased kernel key, or a product id.
struct EntryKey {
  const char* value;  // "KernelKey" or "ProductID"
  std::string kernelKey;
  DWORD productId = 0;
};

bool EntryMatches(HKEY entry, const EntryKey& key) {
  if (key.value[0] == 'K') {
    char text[KERNEL_KEY_BUFFER + 1] = {};
    DWORD size = KERNEL_KEY_BUFFER;
    return RegQueryValueExA(entry, key.value, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
               ERROR_SUCCESS &&
           UpperCopy(text) == key.kernelKey;
  }
  DWORD productId = 0, size = sizeof productId;
  return RegQueryValueExA(entry, key.value, nullptr, nullptr, reinterpret_cast<BYTE*>(&productId), &size) ==
             ERROR_SUCCESS &&
         productId == key.productId;
}

EntryKey KernelKeyOf(LPCSTR kernelKey) {
  return {"KernelKey", UpperCopy(std::string_view(kernelKey == nullptr ? "" : kernelKey).substr(0, MAX_KEY))};
}

// Walks every subkey of the root and calls `act` (subkey name, its device
// number) for those whose value matches; `act` returns true when it deleted
// the subkey, which moves the next one into the same index. The scan ends at
// a subkey that cannot be opened.
DWORD ScanEntries(const EntryKey& key, const std::function<bool(HKEY, const char*)>& act) {
  HKEY root = nullptr;
  if (!OpenRoot(root)) return NO_STORE;
  char name[NAME_BUFFER];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS;) {
    HKEY entry = nullptr;
    if (RegOpenKeyExA(root, name, 0, KEY_ALL_ACCESS, &entry) != ERROR_SUCCESS) break;
    const bool matches = EntryMatches(entry, key);
    RegCloseKey(entry);
    if (!matches || !act(root, name)) ++i;
  }
  RegCloseKey(root);
  return OK;
}

// Deletes a matching subkey and, when it is a device entry, its MapEntry value.
bool RemoveEntry(HKEY root, const char* name) {
  if (RegDeleteKeyA(root, name) != ERROR_SUCCESS) return false;
  if (int number = 0; store_entry_number(name, number)) RemoveMapEntryValue(number);
  return true;
}

LONG ChangeDevices(LPCSTR kernelKey, DWORD enable) {
  return static_cast<LONG>(ScanEntries(KernelKeyOf(kernelKey), [&](HKEY, const char* name) {
    if (int number = 0; store_entry_number(name, number)) EnableOrDisableDevice(enable, number, nullptr);
    return false;
  }));
}

DWORD EntryDword(LONG deviceNumber, const char* name) {
  DWORD value = UNSET;
  GetConfigurationItem(static_cast<DWORD>(deviceNumber), name, sizeof value, reinterpret_cast<BYTE*>(&value));
  return value;
}

// The first two decimal numbers of a text, each after any non-digits
// ("PCI bus 3, device 5, function 0" gives 3 and 5).
bool FirstTwoNumbers(const std::string& text, DWORD& first, DWORD& second) {
  const char* at = text.c_str();
  DWORD* targets[] = {&first, &second};
  for (DWORD* target : targets) {
    while (*at != '\0' && !std::isdigit(static_cast<unsigned char>(*at))) ++at;
    if (*at == '\0') return false;
    char* end = nullptr;
    *target = static_cast<DWORD>(std::strtoul(at, &end, 10));
    at = end;
  }
  return true;
}

// The low 32 bits of the base of the node's first allocated I/O range; a node
// without one counts as base 0. True also when the node has no allocated
// configuration at all.
bool IsaBaseMatches(DEVINST node, DWORD baseAddress) {
  LOG_CONF config = 0;
  const CONFIGRET rc = CM_Get_First_Log_Conf(&config, node, ALLOC_LOG_CONF);
  if (rc == CR_NO_MORE_LOG_CONF) return true;
  if (rc != CR_SUCCESS) return false;
  DWORD base = 0;
  RES_DES descriptor = 0;
  if (CM_Get_Next_Res_Des(&descriptor, config, ResType_IO, nullptr, 0) == CR_SUCCESS) {
    IO_DES io = {};
    if (CM_Get_Res_Des_Data(descriptor, &io, sizeof io, 0) == CR_SUCCESS)
      base = static_cast<DWORD>(io.IOD_Alloc_Base & 0xFFFFFFFF);
    CM_Free_Res_Des_Handle(descriptor);
  }
  CM_Free_Log_Conf_Handle(config);
  return base == baseAddress;
}

enum class Bus { Pci, Demo, Usb, Isa };

Bus BusOf(const CatalogueRow& row) {
  const std::string_view bus = row.bus;
  if (bus == "DEMO") return Bus::Demo;
  if (bus == "USB") return Bus::Usb;
  if (bus == "ISA") return Bus::Isa;
  return Bus::Pci;
}

// Where the entry says its device sits, and the test of a device against it.
struct Location {
  Bus bus;
  DWORD first = UNSET;   // BusNumber, BoardID or BaseAddress
  DWORD second = UNSET;  // SlotNumber

  bool Matches(HDEVINFO set, SP_DEVINFO_DATA& device) const {
    switch (bus) {
      case Bus::Isa:
        return IsaBaseMatches(device.DevInst, first);
      case Bus::Pci: {
        DWORD busNumber = 0, slot = 0;
        return FirstTwoNumbers(TextProperty(set, device, SPDRP_LOCATION_INFORMATION), busNumber, slot) &&
               busNumber == first && slot == second;
      }
      case Bus::Demo:
        return std::strtoul(TextProperty(set, device, SPDRP_LOCATION_INFORMATION).c_str(), nullptr, 10) == first;
      case Bus::Usb:
        return true;
    }
    return false;
  }
};

Location LocationOf(LONG deviceNumber, Bus bus) {
  Location location{bus};
  if (bus == Bus::Pci) {
    location.first = EntryDword(deviceNumber, "BusNumber");
    location.second = EntryDword(deviceNumber, "SlotNumber");
  } else if (bus == Bus::Demo) {
    location.first = EntryDword(deviceNumber, "BoardID");
  } else if (bus == Bus::Isa) {
    location.first = EntryDword(deviceNumber, "BaseAddress");
  }
  return location;
}

bool DeviceMatches(HDEVINFO set, SP_DEVINFO_DATA& device, const std::string& rowId, const Location& location) {
  char ids[ID_LIST_BUFFER + 2] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                         ID_LIST_BUFFER, nullptr))
    return false;
  for (const char* id = ids; *id != '\0'; id += std::strlen(id) + 1)
    if (UpperCopy(id).find(rowId) != std::string::npos && location.Matches(set, device)) return true;
  return false;
}

// The restart flag: whether the system asks for a restart or a reboot to
// apply the change.
void ReadRestartFlag(HDEVINFO set, SP_DEVINFO_DATA& device, int* restart) {
  SP_DEVINSTALL_PARAMS_A params = {};
  params.cbSize = sizeof params;
  const bool read = SetupDiGetDeviceInstallParamsA(set, &device, &params) != FALSE;
  if (restart != nullptr) *restart = read && (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0 ? 1 : 0;
}

bool RequestChange(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD state, DWORD scope) {
  SP_PROPCHANGE_PARAMS params = {};
  params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = state;
  params.Scope = scope;
  params.HwProfile = 0;
  return SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params) != FALSE;
}

}  // namespace

DWORD ResolveDeviceNode(LONG deviceNumber, DeviceList& list, SP_DEVINFO_DATA& device) {
  const DWORD productId = EntryDword(deviceNumber, "ProductID");
  const CatalogueRow* row = CatalogueFindProductId(productId);
  if (productId == UNSET || row == nullptr) return OK;
  const Location location = LocationOf(deviceNumber, BusOf(*row));
  const std::string rowId = UpperCopy(std::string_view(row->hardwareId).substr(0, MAX_ROW_HARDWARE_ID));
  DeviceList devices = DeviceList::AllClasses(true);
  if (!devices.Valid()) return NO_STORE;
  for (DWORD i = 0; devices.Element(i, device); ++i) {
    if (DeviceMatches(devices.Get(), device, rowId, location)) {
      list = std::move(devices);
      return OK;
    }
  }
  return NO_STORE;
}

DWORD ScanKernelKeyEntries(LPCSTR kernelKey, const std::function<bool(HKEY, const char*)>& act) {
  return ScanEntries(KernelKeyOf(kernelKey), act);
}

DWORD RemoveConfigurationByKernelKey(LPCSTR kernelKey) { return ScanEntries(KernelKeyOf(kernelKey), RemoveEntry); }

DWORD RemoveConfigurationByProductID(DWORD productId) {
  return ScanEntries(EntryKey{"ProductID", {}, productId}, RemoveEntry);
}

DWORD RemoveConfigurationByDeviceNum(DWORD deviceNumber) {
  HKEY root = nullptr;
  if (!OpenRoot(root)) return NO_STORE;
  const std::string name = store_entry_name(static_cast<int>(deviceNumber));
  HKEY entry = nullptr;
  if (RegOpenKeyExA(root, name.c_str(), 0, KEY_ALL_ACCESS, &entry) == ERROR_SUCCESS) {
    RegCloseKey(entry);
    RegDeleteKeyA(root, name.c_str());
    RemoveMapEntryValue(static_cast<LONG>(deviceNumber));
  }
  RegCloseKey(root);
  return OK;
}

DWORD GetConfigurationItem(DWORD deviceNumber, LPCSTR name, DWORD size, BYTE* buffer) {
  HKEY root = nullptr;
  if (!OpenRoot(root)) return NO_STORE;
  HKEY entry = nullptr;
  if (RegOpenKeyExA(root, store_entry_name(static_cast<int>(deviceNumber)).c_str(), 0, KEY_ALL_ACCESS, &entry) ==
      ERROR_SUCCESS) {
    // A value larger than the buffer is not read at all, so the caller's
    // default stays.
    DWORD length = size;
    RegQueryValueExA(entry, name, nullptr, nullptr, buffer, &length);
    RegCloseKey(entry);
  }
  RegCloseKey(root);
  return OK;
}

LONG EnableOrDisableDevice(DWORD enable, LONG deviceNumber, int* restart) {
  DeviceList list(INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device = {};
  if (const DWORD status = ResolveDeviceNode(deviceNumber, list, device); status != OK)
    return static_cast<LONG>(status);
  if (!list.Valid()) return OK;
  bool accepted = false;
  if (enable != 0) {
    if (RequestChange(list.Get(), device, DICS_ENABLE, DICS_FLAG_GLOBAL)) SetupDiChangeState(list.Get(), &device);
    accepted = RequestChange(list.Get(), device, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC);
  } else {
    accepted = RequestChange(list.Get(), device, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC);
  }
  // A change the system could not make at once (the device had handles
  // open, or the Plug and Play manager did not act in time) waits for a
  // restart: the flag says so whether or not the device took the parameters.
  if (accepted) SetupDiChangeState(list.Get(), &device);
  ReadRestartFlag(list.Get(), device, restart);
  return OK;
}

LONG EnableDevices(LPCSTR kernelKey) { return ChangeDevices(kernelKey, 1); }

LONG DisableDevices(LPCSTR kernelKey) { return ChangeDevices(kernelKey, 0); }

LONG RemoveResolvedDevice(const DeviceList& list, SP_DEVINFO_DATA& device, bool& restart) {
  restart = false;
  if (!SetupDiRemoveDevice(list.Get(), &device)) return static_cast<LONG>(NO_STORE);
  int needed = 0;
  ReadRestartFlag(list.Get(), device, &needed);
  restart = needed != 0;
  return OK;
}

LONG UnloadDevice(LONG deviceNumber) {
  DeviceList list(INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device = {};
  if (const DWORD status = ResolveDeviceNode(deviceNumber, list, device); status != OK)
    return static_cast<LONG>(status);
  if (!list.Valid()) return OK;
  bool restart = false;
  return RemoveResolvedDevice(list, device, restart);
}
