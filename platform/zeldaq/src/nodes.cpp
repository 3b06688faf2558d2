/*
 * Turns a device interface path into the instance id and serial of its node, and asks the
 * Configuration Manager how that node is doing. An id, cut from a path or built from product id
 * and serial, goes to node_status, and state_text puts the answer into words. A path of the wrong
 * form gives an empty id, which node_status reports as Absent.
 */
#include "nodes.h"

#include <cstdio>
#include <vector>

#include "common/models.h"
#include "win32/cfgmgr32.h"

namespace {

// Keeps empty parts, so "a##b" gives three, and returns at least one part even for empty text.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

}  // namespace

std::string instance_id_of(const std::string& interface_path) {
  constexpr std::string_view prefix = "\\\\?\\";
  if (!interface_path.starts_with(prefix)) return {};
  const auto parts = split(interface_path.substr(prefix.size()), '#');
  // The fourth part, the interface class, must be there but is dropped.
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return {};
  return parts[0] + "\\" + parts[1] + "\\" + parts[2];
}

std::string serial_of(const std::string& interface_path) {
  const std::string instance = instance_id_of(interface_path);
  return instance.empty() ? std::string() : instance.substr(instance.find_last_of('\\') + 1);
}

std::string module_instance_id(std::uint16_t id_product, const std::string& serial) {
  char device[48];
  std::snprintf(device, sizeof device, "USB\\VID_%04X&PID_%04X&MI_00\\", ZEL_USB_VENDOR_ID, id_product);
  return device + serial;
}

NodeStatus node_status(const std::string& instance_id) {
  std::string instance = instance_id;
  DEVINST node = 0;
  ULONG status = 0, problem = 0;
  // An empty id is stopped first, because CM_Locate_DevNode takes one for the root of the device
  // tree.
  if (instance.empty() || CM_Locate_DevNodeA(&node, instance.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS ||
      CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS)
    return {};
  // The problem number means something only while this flag is set.
  if (!(status & DN_HAS_PROBLEM)) return {NodeState::Running, 0};
  if (problem == CM_PROB_FAILED_INSTALL) return {NodeState::NoDriver, problem};
  if (problem == CM_PROB_DISABLED) return {NodeState::Disabled, problem};
  return {NodeState::Problem, problem};
}

std::string state_text(const NodeStatus& status) {
  switch (status.state) {
    case NodeState::Running: return "running";
    case NodeState::NoDriver: return "no driver";
    case NodeState::Disabled: return "disabled";
    case NodeState::Problem: return "problem " + std::to_string(status.problem);
    case NodeState::Absent: break;
  }
  return "not attached";
}
