// zeldaqd as the Plug and Play manager: the modules' nodes in the machine's
// device tree, installation from the driver store on arrival, and the driver
// image files that installed packages put in system32\drivers. Plain types
// only: the Win32 layer behind it and the kernel layer of the callers do not
// meet in one source.
#pragma once
#include <cstdint>
#include <string>

namespace pnp {

// The manager's session on the machine root (false when another process
// holds one), and the tree changes other processes announced.
bool begin_session();
void end_session();
std::uint32_t changes();
std::uint32_t reenumerations();
void acknowledge(std::uint32_t changes);

// "USB\VID_2E7B&PID_7250&MI_00\<serial>": a module's node, named as its
// interface path is.
std::string instance_id(std::uint16_t id_vendor, std::uint16_t id_product, const std::string& serial);

// Puts the module's node into the tree (created on its first arrival) and
// marks it present for this session; false when the tree cannot be written.
bool announce(const std::string& id, std::uint16_t id_vendor, std::uint16_t id_product, std::uint16_t revision,
              const std::string& location);
// Marks the node absent: the module left. A node whose removal waited for
// the device's next start goes instead.
void withdraw(const std::string& id);
bool in_tree(const std::string& id);

// Installs the best driver of the driver store on a node that has none or is
// marked for reinstallation; true when one was installed.
bool install_from_store(const std::string& id);
// The Windows path of the driver image the node is to run: empty when it is
// absent, disabled or stopped, or has no driver or no service with an image.
std::string wanted_image(const std::string& id);
// Whether an installer asked for the node's removal: the node goes once its
// device stops (remove_node), or at the device's next start while handles open
// on it veto the removal.
bool removal_requested(const std::string& id);
void remove_node(const std::string& id);
// How many times the node's device was asked to restart (a property change).
std::uint32_t restart_requests(const std::string& id);
// Marks that stopping the node's device for a change was vetoed (handles are
// open on it): it runs on as it was until it next starts.
void set_restart_pending(const std::string& id, bool pending);

enum class Outcome { started, start_failed, load_failed };
// Records how a start went as the node's problem (0, 10 or 39).
void report(const std::string& id, Outcome outcome);
// Publishes the device interface (its path) of the node, enabled while its
// device runs, so that the setup interface lists it.
void publish_interface(const std::string& id, const std::string& path, bool enabled);
// Whether the node's last start failed (problem 10 or 39 recorded): it is not
// started again until something asks again (an enable, a re-enumeration, a
// replug, a new driver).
bool start_failed(const std::string& id);
// Forgets a failed start, for a node that no longer wants to run (disabled):
// its enable asks again.
void forget_failed_start(const std::string& id);

// The host path of a driver image (Windows path); empty unless it names a
// file in system32\\drivers or in the driver store.
std::string host_path(const std::string& path);
// Loads an image file as the system loads a driver; its "DriverEntry", or
// null (and nothing loaded) with why.
void* load_image(const std::string& path, void** driver_entry, std::string& why);
void unload_image(void* image);

}  // namespace pnp
