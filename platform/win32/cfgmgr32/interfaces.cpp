// Device interfaces as the Plug and Play manager publishes them: the key of
// each interface under its class in Control\DeviceClasses, named by its path
// with '\' as '#', with the node it belongs to and whether it is enabled.
#include <cstring>

#include "devtree.h"
#include "interfaces.h"
#include "win32/cfgmgr32.h"
#include "win32/pnp.h"

namespace win32_internal::devtree {

// A key name holds at most 255 characters.
constexpr std::size_t MAX_INTERFACE_PATH = 255;

std::string interface_key_name(std::string_view path) {
  std::string name(path);
  for (char& c : name)
    if (c == '\\') c = '#';
  return name;
}

// The class of an interface path: the GUID that ends it.
bool interface_class(std::string_view path, GUID& guid) {
  const std::size_t open = path.rfind('{');
  return open != std::string_view::npos && path.back() == '}' && parse_guid(path.substr(open), guid);
}

std::vector<InterfaceRecord> interfaces_of_class(const std::string& class_key) {
  std::vector<InterfaceRecord> found;
  Key classes;
  const std::string base = std::string(DEVICE_CLASSES_KEY) + "\\" + class_key;
  if (open_key(base, KEY_READ, classes) != ERROR_SUCCESS) return found;
  char name[MAX_INTERFACE_PATH + 1];
  for (DWORD i = 0; RegEnumKeyA(classes.get(), i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    const std::string key = base + "\\" + name;
    InterfaceRecord r{read_string(key, "SymbolicLink"), find_node(read_string(key, "DeviceInstance")),
                      read_dword(key, "Linked", 0) != 0};
    if (!r.path.empty() && !r.instance_id.empty()) found.push_back(std::move(r));
  }
  return found;
}

std::vector<std::string> interface_classes() {
  std::vector<std::string> names;
  Key classes;
  if (open_key(DEVICE_CLASSES_KEY, KEY_READ, classes) != ERROR_SUCCESS) return names;
  char name[64];
  for (DWORD i = 0; RegEnumKeyA(classes.get(), i, name, sizeof name) == ERROR_SUCCESS; ++i) names.emplace_back(name);
  return names;
}

}  // namespace win32_internal::devtree

using namespace win32_internal::devtree;

CONFIGRET win32_pnp_set_interface(const char* instance_id, const char* path, bool enabled) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  GUID guid{};
  if (path == nullptr || std::strlen(path) > MAX_INTERFACE_PATH || !interface_class(path, guid))
    return CR_INVALID_DATA;
  const std::string key = std::string(DEVICE_CLASSES_KEY) + "\\" + guid_text(guid) + "\\" + interface_key_name(path);
  const bool written = write_value(key, "DeviceInstance", REG_SZ, std::string_view(id.c_str(), id.size() + 1)) ==
                           ERROR_SUCCESS &&
                       write_value(key, "SymbolicLink", REG_SZ, std::string_view(path, std::strlen(path) + 1)) ==
                           ERROR_SUCCESS &&
                       write_dword(key, "Linked", enabled ? 1 : 0) == ERROR_SUCCESS;
  return written ? CR_SUCCESS : CR_REGISTRY_ERROR;
}
