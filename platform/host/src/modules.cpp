#include "modules.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/names.h"
#include "log.h"

static_assert(names::FAULT_KIND_COUNT == static_cast<unsigned>(sim::Fault::ShortVendorRead) + 1);

namespace {
// The location information the bus driver reports for a module on a port of the root hub.
std::u16string location_text(unsigned port) {
  char text[32];
  std::snprintf(text, sizeof text, "Port_#%04u.Hub_#0001", port);
  return std::u16string(text, text + std::strlen(text));
}
}  // namespace

const Modules::Module* Modules::find_serial(const std::string& serial) const {
  for (const Module& m : modules_)
    if (names::iequals(m.serial, serial)) return &m;
  return nullptr;
}

std::string Modules::next_serial() {
  for (;;) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%05u", next_serial_++);
    if (!find_serial(serial)) return serial;
  }
}

NTSTATUS Modules::plug(std::uint16_t id_product, std::string& serial, std::string& why) {
  std::lock_guard<std::mutex> pnp(pnp_);
  unsigned port;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (id_product == 0) {
      why = "no model has idProduct 0";
      return STATUS_INVALID_PARAMETER;
    }
    if (serial.empty()) {
      serial = next_serial();
    } else if (!names::valid_serial(serial)) {
      why = "a serial is 1 to 31 letters, digits, '-', '_' or '.'";
      return STATUS_INVALID_PARAMETER;
    } else if (find_serial(serial)) {
      why = "a module with this serial is attached";
      return STATUS_OBJECT_NAME_COLLISION;
    }
    port = next_port_++;
  }
  auto sim = std::make_shared<sim::SimModule>(id_product, serial);
  auto node = std::make_shared<kio::DeviceNode>(driver_, sim, location_text(port));
  if (NTSTATUS status = node->start(); !NT_SUCCESS(status)) {
    why = "the driver did not start the device";
    log_line("%s: arrival failed, device start 0x%08X", serial.c_str(), static_cast<unsigned>(status));
    return status;
  }
  // The path names the interface the driver registered on the node.
  const auto interfaces = node->interfaces();
  if (interfaces.empty()) {
    why = "the driver registered no device interface";
    return STATUS_NO_SUCH_DEVICE;
  }
  Module module{serial, names::device_interface_path(id_product, serial, interfaces.front()), sim, node};
  log_line("%s (%s): arrived, interface %s", serial.c_str(), sim->model().name, module.interface_path.c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  modules_.push_back(std::move(module));
  return STATUS_SUCCESS;
}

NTSTATUS Modules::unplug(const std::string& serial, std::string& why) {
  std::lock_guard<std::mutex> pnp(pnp_);
  Module module;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Module* found = find_serial(serial);
    if (!found) {
      why = "no module with this serial is attached";
      return STATUS_NO_SUCH_DEVICE;
    }
    module = *found;
    modules_.erase(modules_.begin() + (found - modules_.data()));
  }
  // The wire goes first, so transfers in flight end with the device gone.
  module.sim->set_fault(sim::Fault::Unplugged, true);
  module.node->remove();
  log_line("%s: removed, %d handle(s) still open", module.serial.c_str(), module.node->open_handles());
  return STATUS_SUCCESS;
}

void Modules::remove_all() {
  for (;;) {
    std::string serial;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (modules_.empty()) return;
      serial = modules_.back().serial;
    }
    std::string why;
    unplug(serial, why);
  }
}

std::shared_ptr<sim::SimModule> Modules::sim_of(const std::string& serial, std::string& why) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const Module* found = find_serial(serial);
  if (!found) why = "no module with this serial is attached";
  return found ? found->sim : nullptr;
}

NTSTATUS Modules::set_input(const std::string& serial, unsigned port, unsigned value, std::string& why) {
  auto sim = sim_of(serial, why);
  if (!sim) return STATUS_NO_SUCH_DEVICE;
  if (value > 0xFF || !sim->set_input(port, static_cast<std::uint8_t>(value))) {
    why = value > 0xFF ? "a port value is 0 to 255" : "the model has no such input port";
    return STATUS_INVALID_PARAMETER;
  }
  log_line("%s: input port %u = 0x%02X", sim->serial().c_str(), port, value);
  return STATUS_SUCCESS;
}

NTSTATUS Modules::set_fault(const std::string& serial, unsigned kind, std::string& why) {
  auto sim = sim_of(serial, why);
  if (!sim) return STATUS_NO_SUCH_DEVICE;
  if (kind >= names::FAULT_KIND_COUNT) {
    why = "unknown fault kind";
    return STATUS_INVALID_PARAMETER;
  }
  sim->set_fault(static_cast<sim::Fault>(kind), true);
  log_line("%s: fault %s on", sim->serial().c_str(), names::fault_kind_name(kind));
  return STATUS_SUCCESS;
}

NTSTATUS Modules::clear_faults(const std::string& serial, std::string& why) {
  auto sim = sim_of(serial, why);
  if (!sim) return STATUS_NO_SUCH_DEVICE;
  for (unsigned kind = 0; kind < names::FAULT_KIND_COUNT; ++kind) sim->set_fault(static_cast<sim::Fault>(kind), false);
  log_line("%s: faults cleared", sim->serial().c_str());
  return STATUS_SUCCESS;
}

std::shared_ptr<kio::DeviceNode> Modules::find(const std::string& interface_path, std::string& serial) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Module& m : modules_)
    if (names::iequals(m.interface_path, interface_path)) {
      serial = m.serial;
      return m.node;
    }
  return nullptr;
}

std::vector<wire::ModuleEntry> Modules::list() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<wire::ModuleEntry> entries;
  for (const Module& m : modules_) {
    wire::ModuleEntry e{};
    e.id_product = m.sim->device_descriptor().idProduct;
    e.open_handles = static_cast<std::uint16_t>(m.node->open_handles());
    wire::put_text(e.serial, m.serial);
    wire::put_text(e.interface_path, m.interface_path);
    entries.push_back(e);
  }
  return entries;
}
