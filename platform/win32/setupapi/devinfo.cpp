// Device information sets: building them from the tree, their elements,
// properties, creation, registration and removal of nodes.
//
// An element's SP_DEVINFO_DATA carries its index in the set (Reserved, from
// 1) and its DEVINST. A created element is a node in the tree at once, staged
// absent until it is registered; a set destroyed with unregistered elements
// removes their nodes again, so nothing half-made stays behind.
#include <cstring>

#include "devinst.h"
#include "devtree.h"
#include "interfaces.h"
#include "internal.h"
#include "properties.h"
#include "setup.h"
#include "win32/pnp.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using namespace win32_internal::setup;

namespace win32_internal::setup {

// Runs when the last shared_ptr goes, so a call still working on the set finishes first. Elements
// taken from the tree count as registered and are left alone; the lookup skips created nodes that
// are already gone.
DeviceInfoSet::~DeviceInfoSet() {
  for (const Element& e : elements)
    if (e.created && !e.registered && !find_node(e.id).empty()) remove_node(e.id);
}

std::shared_ptr<DeviceInfoSet> device_info_set(HDEVINFO set) {
  auto found = find_handle_as<DeviceInfoSet>(set);
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  return found;
}

bool devinfo_data_usable(PSP_DEVINFO_DATA data) {
  if (data == nullptr || data->cbSize == 0) return fail(ERROR_INVALID_PARAMETER, false);
  if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER, false);
  return true;
}

Element* element_of(DeviceInfoSet& set, PSP_DEVINFO_DATA data) {
  if (!devinfo_data_usable(data)) return nullptr;
  if (data->Reserved == 0 || data->Reserved > set.elements.size()) return fail(ERROR_INVALID_PARAMETER, nullptr);
  return &set.elements[data->Reserved - 1];
}

namespace {

// A property that can't be read or isn't a string list gives an empty list, so a node without ids
// is no error.
std::vector<std::string> id_list(const std::string& id, DWORD property) {
  DWORD type = 0;
  std::string data;
  if (read_property(id, property, type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  return split_multi(data);
}

}  // namespace

DeviceIds node_ids(const std::string& id) { return {id_list(id, SPDRP_HARDWAREID), id_list(id, SPDRP_COMPATIBLEIDS)}; }

// Hardware ids come first, then the compatible ones, each group in its stored order.
std::vector<std::string> device_ids(const std::string& id) {
  DeviceIds ids = node_ids(id);
  for (std::string& c : ids.compatible) ids.hardware.push_back(std::move(c));
  // The explicit move is needed: a member of a local is not moved implicitly on return.
  return std::move(ids.hardware);
}

}  // namespace win32_internal::setup

namespace {

SP_DEVINSTALL_PARAMS_A fresh_install_params() {
  SP_DEVINSTALL_PARAMS_A p{};
  p.cbSize = sizeof p;
  return p;
}

// The parse result is not checked; guid starts zeroed so that it never holds indeterminate bytes.
GUID class_of(const std::string& id) {
  GUID guid{};
  parse_guid(read_string(node_path(id), "ClassGUID"), guid);
  return guid;
}

}  // namespace

namespace win32_internal::setup {

// Writes what element_of later reads: index 0 becomes Reserved 1. It leaves cbSize alone, so
// callers check that first.
void describe(const DeviceInfoSet& set, std::size_t index, PSP_DEVINFO_DATA data) {
  data->ClassGuid = set.elements[index].class_guid;
  data->DevInst = devinst_of(set.elements[index].id);
  data->Reserved = index + 1;
}

std::size_t add_element(DeviceInfoSet& set, const std::string& id, bool created) {
  Element e;
  e.id = id;
  e.class_guid = class_of(id);
  e.created = created;
  // Marks nodes found in the tree as registered, which keeps the set's destructor from removing
  // them. Only created ones start out unregistered.
  e.registered = !created;
  e.install_params = fresh_install_params();
  set.elements.push_back(std::move(e));
  // An index, not a pointer, as the next push_back can move the elements.
  return set.elements.size() - 1;
}

}  // namespace win32_internal::setup

namespace {

// The element and its set, locked, for the calls that work on one element.
struct Locked {
  std::shared_ptr<DeviceInfoSet> set;
  // Declared after set so that it is destroyed first: the mutex is unlocked before the set holding
  // it can be freed.
  std::unique_lock<std::mutex> lock;
  Element* element = nullptr;
};

// Fills out step by step; on failure the caller just returns, and the destructor of out releases
// whatever was taken. The last error is already set by the lookup that failed.
bool lock_element(HDEVINFO handle, PSP_DEVINFO_DATA data, Locked& out) {
  out.set = device_info_set(handle);
  if (!out.set) return false;
  out.lock = std::unique_lock(out.set->mutex);
  out.element = element_of(*out.set, data);
  return out.element != nullptr;
}

// The element's node as it stands in the tree; ERROR_NO_SUCH_DEVINST when
// the node is gone.
bool live_node(const Element& e) {
  if (find_node(e.id).empty()) return fail(ERROR_NO_SUCH_DEVINST, false);
  return true;
}

// Tries instance numbers from 0000 to 9999 and returns the first free id: for device foo with 0000
// taken, that is ROOT\FOO\0001. The result is empty when all 10000 are in use. Nothing is reserved
// here; the id is taken only when create_node runs.
std::string generated_id(const std::string& device) {
  const std::string base = "ROOT\\" + upper_copy(device) + "\\";
  for (unsigned n = 0; n < 10000; ++n) {
    char instance[8];
    std::snprintf(instance, sizeof instance, "%04u", n);
    if (find_node(base + instance).empty()) return base + instance;
  }
  return {};
}

// A set of the devices that have interfaces of the class (every class for
// none), with the interfaces; DIGCF_PRESENT keeps the enabled interfaces of
// present devices.
std::shared_ptr<DeviceInfoSet> interface_set(const GUID* interface_class, PCSTR enumerator, DWORD flags) {
  auto set = std::make_shared<DeviceInfoSet>();
  const std::string session = manager_session();
  const std::vector<std::string> classes =
      interface_class != nullptr ? std::vector<std::string>{guid_text(*interface_class)} : interface_classes();
  for (const std::string& class_key : classes) {
    GUID guid{};
    if (!parse_guid(class_key, guid)) continue;
    for (InterfaceRecord& r : interfaces_of_class(class_key)) {
      if (enumerator != nullptr && *enumerator != '\0' && !equal_nocase(enumerator_of(r.instance_id), enumerator)) continue;
      const bool active = r.enabled && node_state(r.instance_id, session).present;
      if ((flags & DIGCF_PRESENT) && !active) continue;
      std::size_t element = 0;
      while (element < set->elements.size() && set->elements[element].id != r.instance_id) ++element;
      if (element == set->elements.size()) element = add_element(*set, r.instance_id, false);
      set->interfaces.push_back({guid, std::move(r.path), element, active});
    }
  }
  return set;
}

}  // namespace

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND) {
  auto set = std::make_shared<DeviceInfoSet>();
  if (ClassGuid != nullptr) {
    // Binds the set to one class; SetupDiCreateDeviceInfoA then refuses elements of another.
    set->has_class = true;
    set->class_guid = *ClassGuid;
  }
  return insert_handle(std::move(set));
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
  if (Flags & ~(DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE))
    return fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
  const bool all_classes = (Flags & DIGCF_ALLCLASSES) != 0;
  if (!all_classes && ClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (Flags & DIGCF_DEVICEINTERFACE) return insert_handle(interface_set(all_classes ? nullptr : ClassGuid, Enumerator, Flags));
  auto set = std::make_shared<DeviceInfoSet>();
  if (!all_classes) {
    set->has_class = true;
    set->class_guid = *ClassGuid;
  }
  const std::string session = manager_session();
  for (const std::string& id : all_nodes()) {
    if (Enumerator != nullptr && *Enumerator != '\0' && !equal_nocase(enumerator_of(id), Enumerator)) continue;
    if (!all_classes && !same_guid(class_of(id), *ClassGuid)) continue;
    if ((Flags & DIGCF_PRESENT) && !node_state(id, session).present) continue;
    add_element(*set, id, false);
  }
  return insert_handle(std::move(set));
}

// Takes the handle out of the table; unregistered nodes are cleaned up by the set's destructor.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  return remove_handle_as<setup::DeviceInfoSet>(DeviceInfoSet) ? TRUE : fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  auto set = device_info_set(DeviceInfoSet);
  if (!set || !devinfo_data_usable(DeviceInfoData)) return FALSE;
  std::lock_guard lock(set->mutex);
  if (MemberIndex >= set->elements.size()) return fail(ERROR_NO_MORE_ITEMS, FALSE);
  describe(*set, MemberIndex, DeviceInfoData);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l)) return FALSE;
  // Comes from the element, not the tree, so it can be read even after the node is gone.
  const std::string& id = l.element->id;
  // Counts the terminator and is written before the buffer check, so a first call can ask for the
  // size: ROOT\FOO\0000 has 13 characters and needs 14 bytes.
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(id.size() + 1);
  if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < id.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(DeviceInstanceId, id.c_str(), id.size() + 1);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l) || !live_node(*l.element)) return FALSE;
  // A null buffer is allowed with size 0 only, which is how a caller asks for the size.
  if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  DWORD type = 0;
  std::string data;
  if (DWORD e = read_property(l.element->id, Property, type, data); e != ERROR_SUCCESS) return fail(e, FALSE);
  // Type and size are set before the size check, so they are filled in even when the call ends
  // with ERROR_INSUFFICIENT_BUFFER.
  if (PropertyRegDataType != nullptr) *PropertyRegDataType = type;
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(data.size());
  if (PropertyBufferSize < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // Empty data passes the size check with a null buffer, and memcpy must not be given a null
  // pointer.
  if (!data.empty()) std::memcpy(PropertyBuffer, data.data(), data.size());
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       const BYTE* PropertyBuffer, DWORD PropertyBufferSize) {
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l) || !live_node(*l.element)) return FALSE;
  if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  const DWORD e = write_property(l.element->id, Property, PropertyBuffer, PropertyBufferSize);
  return e == ERROR_SUCCESS ? TRUE : fail(e, FALSE);
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceName, const GUID* ClassGuid, PCSTR DeviceDescription,
                              HWND, DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData) {
  // The name and an element that already exists are checked first, the
  // handle and the caller's structure after them.
  if (DeviceName == nullptr || *DeviceName == '\0') return fail(ERROR_INVALID_PARAMETER, FALSE);
  const bool generate = (CreationFlags & DICD_GENERATE_ID) != 0;
  if (generate && (std::strchr(DeviceName, '\\') != nullptr ||
                   !valid_instance_id(std::string("ROOT\\") + DeviceName + "\\0000")))
    return fail(ERROR_INVALID_DEVINST_NAME, FALSE);
  // A whole instance id is kept upper-cased, as the system keeps every id.
  const std::string given = generate ? std::string() : upper_copy(DeviceName);
  if (!generate && !valid_instance_id(given)) return fail(ERROR_INVALID_DEVINST_NAME, FALSE);
  if (!generate && !find_node(given).empty()) return fail(ERROR_DEVINST_ALREADY_EXISTS, FALSE);
  auto set = device_info_set(DeviceInfoSet);
  if (!set) return FALSE;
  if (CreationFlags & ~(DICD_GENERATE_ID | DICD_INHERIT_CLASSDRVS)) return fail(ERROR_INVALID_FLAGS, FALSE);
  if (ClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  std::lock_guard lock(set->mutex);
  if (set->has_class && !same_guid(set->class_guid, *ClassGuid)) return fail(ERROR_CLASS_MISMATCH, FALSE);
  const std::string id = generate ? generated_id(DeviceName) : given;
  if (!valid_instance_id(id)) return fail(ERROR_INVALID_DEVINST_NAME, FALSE);
  std::string class_name = read_string(std::string(CLASS_KEY) + "\\" + guid_text(*ClassGuid), "Class");
  if (DWORD e = create_node(id, *ClassGuid, class_name); e != ERROR_SUCCESS) return fail(e, FALSE);
  // Absent until registered.
  if (win32_pnp_set_present(id.c_str(), false, false) != CR_SUCCESS) {
    remove_node(id);
    return fail(ERROR_PNP_REGISTRY_ERROR, FALSE);
  }
  if (DeviceDescription != nullptr)
    write_property(id, SPDRP_DEVICEDESC, reinterpret_cast<const BYTE*>(DeviceDescription),
                   static_cast<DWORD>(std::strlen(DeviceDescription) + 1));
  const std::size_t index = add_element(*set, id, true);
  if (DeviceInfoData != nullptr) describe(*set, index, DeviceInfoData);
  return TRUE;
}

BOOL SetupDiRegisterDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Flags,
                               PSP_DETSIG_CMPPROC, PVOID, PSP_DEVINFO_DATA) {
  if (Flags & ~SPRDI_FIND_DUPS) return fail(ERROR_INVALID_FLAGS, FALSE);
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l) || !live_node(*l.element)) return FALSE;
  // Elements from the tree, and ones registered before, have nothing left to do.
  if (l.element->registered) return TRUE;
  // Lifts the absence staged at creation. The element is marked registered only after this
  // succeeds; otherwise the set still removes the node when it is destroyed. The manager is told
  // last, when the tree already shows the change.
  if (delete_value(control_path(l.element->id), "Present") != ERROR_SUCCESS) return fail(ERROR_PNP_REGISTRY_ERROR, FALSE);
  l.element->registered = true;
  notify_manager();
  return TRUE;
}

// The element stays in the set after its node is gone; later calls that check live_node then fail
// with ERROR_NO_SUCH_DEVINST.
BOOL SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l) || !live_node(*l.element)) return FALSE;
  bool pending = false;
  if (remove_device(l.element->id, pending) != ERROR_SUCCESS) return fail(ERROR_CANT_REMOVE_DEVINST, FALSE);
  l.element->registered = true;  // nothing left for the set to undo
  // The device runs on: the next restart of the system removes it.
  if (pending) l.element->install_params.Flags |= DI_NEEDREBOOT;
  return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired) {
  const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  if (!device_info_set(DeviceInfoSet)) return invalid;
  if ((Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC) || (KeyType != DIREG_DEV && KeyType != DIREG_DRV))
    return fail(ERROR_INVALID_FLAGS, invalid);
  if (Scope == DICS_FLAG_CONFIGSPECIFIC && HwProfile > 1) return fail(ERROR_INVALID_HWPROFILE, invalid);
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l)) return invalid;
  if (!l.element->registered) return fail(ERROR_DEVINFO_NOT_REGISTERED, invalid);
  if (!live_node(*l.element)) return invalid;
  std::string path;
  if (KeyType == DIREG_DEV) {
    path = node_path(l.element->id) + "\\Device Parameters";
  } else {
    const std::string driver = read_string(node_path(l.element->id), "Driver");
    if (driver.empty()) return fail(ERROR_KEY_DOES_NOT_EXIST, invalid);
    path = std::string(CLASS_KEY) + "\\" + driver;
  }
  HKEY key = nullptr;
  const LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
  if (e == ERROR_FILE_NOT_FOUND) return fail(ERROR_KEY_DOES_NOT_EXIST, invalid);
  return e == ERROR_SUCCESS ? key : fail(static_cast<DWORD>(e), invalid);
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  // Without an element the caller gets default parameters, but the set's handle is still checked.
  if (DeviceInfoData == nullptr) {
    if (!device_info_set(DeviceInfoSet)) return FALSE;
    *DeviceInstallParams = fresh_install_params();
    return TRUE;
  }
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l)) return FALSE;
  *DeviceInstallParams = l.element->install_params;
  return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  // The path must end within its array, or later string reads would run past it.
  if (std::memchr(DeviceInstallParams->DriverPath, '\0', MAX_PATH) == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l)) return FALSE;
  // Replaces the whole structure, including restart flags set by earlier calls. To change one
  // field, get the parameters first, edit them and set them back.
  l.element->install_params = *DeviceInstallParams;
  return TRUE;
}

BOOL SetupDiSetSelectedDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  Locked l;
  if (!lock_element(DeviceInfoSet, DeviceInfoData, l)) return FALSE;
  // lock_element has already checked Reserved, so the index is in range. InstallSelectedDriver
  // reads it later.
  l.set->selected = static_cast<int>(DeviceInfoData->Reserved - 1);
  return TRUE;
}
