// The attached modules, simulated or real: plug and play (arrival, removal)
// through the machine's device tree, the driver each one runs, their device
// interface paths, and the test side of the simulator.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/wire.h"
#include "images.h"
#include "kernel/iomgr.h"
#include "pnp.h"
#include "sim/module.h"

class Modules {
 public:
  static constexpr unsigned MAX_STEPS_PER_SECOND = 8000;
  static constexpr unsigned MAX_GENERATION_SECONDS = 10;
  // The Plug and Play manager's modules: each runs the driver its node has installed.
  Modules() = default;
  // Every module runs this driver, whatever the device tree says (a host in
  // one process with the driver linked in, as the fuzzer builds it).
  explicit Modules(kio::LoadedDriver& built_in) : built_in_(&built_in) {}
  ~Modules() { remove_all(); }
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  // Each returns a status and, on failure, why; `serial` names the module
  // (for plug, empty lets the host choose one and the chosen one is returned).
  // A plugged module is attached whether or not a driver runs on it.
  NTSTATUS plug(std::uint16_t id_product, std::string& serial, std::string& why);
  NTSTATUS unplug(const std::string& serial, std::string& why);
  // A real module arrived on the bus, or left it (its wire already gone).
  NTSTATUS attach(std::shared_ptr<UsbBackend> usb, const std::string& serial, const std::string& location,
                  std::string& why);
  void detach(const std::string& serial);
  NTSTATUS set_input(const std::string& serial, unsigned port, unsigned value, std::string& why);
  NTSTATUS set_fault(const std::string& serial, unsigned kind, std::string& why);
  NTSTATUS clear_faults(const std::string& serial, std::string& why);
  // Input changes made by the simulated module itself (SimModule::generate);
  // on success `why` holds what was made: "steps S made M delivered D dropped
  // X thread_us T". At most MAX_STEPS_PER_SECOND a second (the most an
  // interrupt endpoint delivers) and MAX_GENERATION long, so that the answer
  // comes within the control bound.
  NTSTATUS generate(const std::string& serial, unsigned per_second, unsigned steps, std::string& why);
  // The most time one generation may take; a harness that feeds zeldaqd
  // arbitrary commands keeps it short.
  void limit_generation(std::chrono::milliseconds most) { generation_limit_ = most; }

  // Brings the devices of the nodes `ids` names (every module's when null) in
  // line with the tree: stops what was disabled, removed or uninstalled,
  // installs from the driver store what lacks a driver, starts what can run;
  // then restarts the devices whose image file was replaced. `reenumerate`
  // puts removed modules' nodes back.
  void reconcile(const std::vector<std::string>* ids, bool reenumerate);
  // The periodic look: arrivals that met a busy hive tried again, and the
  // devices whose image file holds other bytes now restarted (one look at each
  // loaded image, whatever the number of modules that run it).
  void look_again();

  // Moves whenever the devices may look different: a module came, went,
  // started or stopped, the manager settled a change, or numbers were given.
  // A device-change subscription lists the devices again only when it moved.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void touch() const { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // The running device behind an interface path (any case); null when none.
  std::shared_ptr<kio::DeviceNode> find(const std::string& interface_path, std::string& serial) const;
  std::vector<wire::ModuleEntry> list() const;
  // The arrival number of each attached module, by serial.
  std::map<std::string, std::uint64_t> arrivals() const;
  // Unplugs every module, newest first.
  void remove_all();

 private:
  struct Module {
    std::string serial;
    std::string instance_id;
    std::string location;
    std::shared_ptr<UsbBackend> usb;
    std::shared_ptr<sim::SimModule> sim;  // null for a real module
    // While the driver runs on it: the device (holding its image), the image
    // and the interface path the driver registered.
    std::shared_ptr<kio::DeviceNode> node;
    std::shared_ptr<DriverImage> image;
    std::string image_path;
    std::string interface_path;
    // The node's restart requests this device has seen; whether stopping it
    // for a change was vetoed (it then runs on until it next starts).
    std::uint32_t restart_requests = 0;
    bool vetoed = false;
    // Whether its node is in the tree: an arrival that met a busy hive is
    // announced again at every reconciliation until it is.
    bool announced = false;
    // Which arrival of the machine it is: a module unplugged and plugged again
    // between two looks of a subscription is another arrival all the same.
    std::uint64_t arrival = 0;
  };
  const Module* find_serial(const std::string& serial) const;  // under mutex_
  std::shared_ptr<sim::SimModule> sim_of(const std::string& serial, std::string& why) const;
  std::string next_serial();  // under mutex_
  // Under pnp_: whether a module of this serial may join; then its arrival.
  NTSTATUS admit(const std::string& serial, std::string& why);
  void add(Module module);
  // Under pnp_: the module's driver stopped, its node withdrawn, the module gone.
  NTSTATUS take_away(const std::string& serial, bool simulated_only, std::string& why);
  // Under pnp_: the module's node into the tree, a driver from the store, the start.
  bool announce(Module& module);
  void arrive(Module& module);
  void start(Module& module, const std::string& image_path);
  void run(Module& module, std::shared_ptr<kio::DeviceNode> node, std::shared_ptr<DriverImage> image,
           const std::string& image_path);
  void stop(Module& module, const char* why);
  // `ask_again`: a start that failed before is tried again (an arrival).
  void settle(Module& module, bool reenumerate, bool ask_again);
  // Whether the running device stays as it is (it runs as the tree wants, or
  // stopping it was vetoed); otherwise it is stopped.
  bool keeps_running(Module& module, const std::string& wanted, std::uint32_t requests);
  // Under pnp_: settles the modules whose image file was replaced.
  void settle_replaced();
  // Why the running device must stop for the tree, or null when it runs as the tree wants.
  const char* change_of(const Module& module, const std::string& wanted, std::uint32_t requests) const;

  DriverImages images_;
  kio::LoadedDriver* built_in_ = nullptr;
  std::mutex pnp_;  // one arrival or removal at a time
  mutable std::mutex mutex_;
  mutable std::atomic<std::uint64_t> generation_{0};
  std::vector<Module> modules_;  // in order of arrival
  std::uint64_t arrivals_ = 0;   // under mutex_
  std::chrono::milliseconds generation_limit_{std::chrono::seconds(MAX_GENERATION_SECONDS)};
  unsigned next_port_ = 1;
  unsigned next_serial_ = 1;
};
