// The attached modules: plug and play of simulated modules (arrival, removal),
// their device interface paths, and the test side of the simulator.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/wire.h"
#include "kernel/iomgr.h"
#include "sim/module.h"

class Modules {
 public:
  explicit Modules(kio::LoadedDriver& driver) : driver_(driver) {}
  ~Modules() { remove_all(); }
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  // Each returns a status and, on failure, why; `serial` names the module
  // (for plug, empty lets the host choose one and the chosen one is returned).
  NTSTATUS plug(std::uint16_t id_product, std::string& serial, std::string& why);
  NTSTATUS unplug(const std::string& serial, std::string& why);
  NTSTATUS set_input(const std::string& serial, unsigned port, unsigned value, std::string& why);
  NTSTATUS set_fault(const std::string& serial, unsigned kind, std::string& why);
  NTSTATUS clear_faults(const std::string& serial, std::string& why);

  // The device behind an interface path (any case); null when no module has it.
  std::shared_ptr<kio::DeviceNode> find(const std::string& interface_path, std::string& serial) const;
  std::vector<wire::ModuleEntry> list() const;
  // Unplugs every module, newest first.
  void remove_all();

 private:
  struct Module {
    std::string serial;
    std::string interface_path;
    std::shared_ptr<sim::SimModule> sim;
    std::shared_ptr<kio::DeviceNode> node;
  };
  const Module* find_serial(const std::string& serial) const;  // under mutex_
  std::shared_ptr<sim::SimModule> sim_of(const std::string& serial, std::string& why) const;
  std::string next_serial();  // under mutex_

  kio::LoadedDriver& driver_;
  std::mutex pnp_;  // one arrival or removal at a time
  mutable std::mutex mutex_;
  std::vector<Module> modules_;  // in order of arrival
  unsigned next_port_ = 1;
  unsigned next_serial_ = 1;
};
