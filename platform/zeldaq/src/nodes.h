// A module's device node as the Plug and Play manager keeps it: whether its
// driver runs, and why not.
#pragma once
#include <cstdint>
#include <string>

#include "win32/types.h"

enum class NodeState {
  Absent,    // no present node: the module is not attached
  Running,   // the driver is started
  NoDriver,  // no driver is installed for it
  Disabled,
  Problem,   // another problem code
};

struct NodeStatus {
  NodeState state = NodeState::Absent;
  ULONG problem = 0;
};

// "\\?\USB#VID_2E7B&PID_7250&MI_00#ALPHA#{...}" -> "USB\VID_2E7B&PID_7250&MI_00\ALPHA";
// empty when the path is not of that form.
std::string instance_id_of(const std::string& interface_path);
// The instance's last part, the module's serial; empty when there is none.
std::string serial_of(const std::string& interface_path);

// The instance id of an attached module, as the Plug and Play manager names its node.
std::string module_instance_id(std::uint16_t id_product, const std::string& serial);

NodeStatus node_status(const std::string& instance_id);
// "running", "no driver", "disabled", "problem 10", "not attached".
std::string state_text(const NodeStatus& status);
