/*
 * Reads and writes a device node's registry properties through one constant table, which maps a
 * property number to a value name, a type and whether callers may change it. Reading and writing
 * both look the number up first, then turn the node's id into a key path and go to the registry.
 * Results are Win32 error codes in the return value. Once new config flags are stored, the manager
 * is told as well.
 */
#include "properties.h"

#include <string_view>

#include "devtree.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace win32_internal::devtree {

namespace {

struct Property {
  DWORD number;
  const char* value;  // in the node's key; null when computed
  DWORD type;
  // Must stay false where value is null, because write_property passes value on without checking
  // it.
  bool writable;
};

constexpr Property PROPERTIES[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc", REG_SZ, true},
    {SPDRP_HARDWAREID, "HardwareID", REG_MULTI_SZ, true},
    {SPDRP_COMPATIBLEIDS, "CompatibleIDs", REG_MULTI_SZ, true},
    {SPDRP_SERVICE, "Service", REG_SZ, false},
    {SPDRP_CLASS, "Class", REG_SZ, false},
    {SPDRP_CLASSGUID, "ClassGUID", REG_SZ, false},
    {SPDRP_DRIVER, "Driver", REG_SZ, false},
    {SPDRP_CONFIGFLAGS, "ConfigFlags", REG_DWORD, true},
    {SPDRP_MFG, "Mfg", REG_SZ, false},
    {SPDRP_FRIENDLYNAME, "FriendlyName", REG_SZ, true},
    {SPDRP_LOCATION_INFORMATION, "LocationInformation", REG_SZ, true},
    {SPDRP_CAPABILITIES, "Capabilities", REG_DWORD, false},
    {SPDRP_ENUMERATOR_NAME, nullptr, REG_SZ, false},
};

const Property* find(DWORD number) {
  for (const Property& p : PROPERTIES)
    if (p.number == number) return &p;
  return nullptr;
}

bool well_formed(const Property& p, std::string_view data) {
  // A list must end in two nulls: "a\0\0" passes, "a\0" does not. Testing the size first keeps
  // size() - 2 from wrapping.
  if (p.type == REG_DWORD) return data.size() == 4;
  if (p.type == REG_MULTI_SZ) return data.size() >= 2 && data[data.size() - 1] == '\0' && data[data.size() - 2] == '\0';
  return true;
}

}  // namespace

DWORD read_property(const std::string& id, DWORD property, DWORD& type, std::string& data) {
  const Property* p = find(property);
  // A number below the maximum but not in the table reads as a property without data; from the
  // maximum up, the number itself is invalid.
  if (p == nullptr) return property < SPDRP_MAXIMUM_PROPERTY ? ERROR_INVALID_DATA : ERROR_INVALID_REG_PROPERTY;
  if (p->value == nullptr) {
    type = REG_SZ;
    // The added null makes the terminator count in the data's size.
    data = enumerator_of(id) + '\0';
    return ERROR_SUCCESS;
  }
  if (read_value(node_path(id), p->value, type, data) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

DWORD write_property(const std::string& id, DWORD property, const BYTE* data, DWORD size) {
  const Property* p = find(property);
  if (p == nullptr || !p->writable) return ERROR_INVALID_REG_PROPERTY;
  // An empty write deletes the value, and deleting one that is already absent succeeds.
  if (size == 0) {
    const LONG e = delete_value(node_path(id), p->value);
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(e);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!well_formed(*p, bytes)) return ERROR_INVALID_DATA;
  const LONG e = write_value(node_path(id), p->value, p->type, bytes);
  // Disabling or reinstalling through the flags is the manager's business.
  if (e == ERROR_SUCCESS && property == SPDRP_CONFIGFLAGS) notify_manager(id);
  return static_cast<DWORD>(e);
}

}  // namespace win32_internal::devtree
