// Device interfaces in the hive, shared by cfgmgr32 (which publishes them for
// the manager) and setupapi (which lists them). Not part of the public
// interface.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"
#include <guiddef.h>

namespace win32_internal::devtree {

inline constexpr char DEVICE_CLASSES_KEY[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";

struct InterfaceRecord {
  std::string path;         // the symbolic link, "\\?\USB#...#{class}"
  std::string instance_id;  // the node it belongs to, as the tree spells it
  bool enabled;             // enabled by the node's running driver
};

// The interface classes that have interfaces ("{GUID}" key names), and the
// interfaces of one of them (by its key name) whose node exists.
std::vector<std::string> interface_classes();
std::vector<InterfaceRecord> interfaces_of_class(const std::string& class_key);
bool interface_class(std::string_view path, GUID& guid);

}  // namespace win32_internal::devtree
