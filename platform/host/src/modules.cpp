/*
 * Turns arrivals, removals and device tree changes into drivers started and stopped on modules.
 * plug and attach meet in admit and add; arrive, settle, start and run then carry a module to a
 * running device, and reconcile and look_again send it through settle again when the tree or an
 * image file changes. pnp_ is held across such a whole operation and taken before mutex_, which
 * guards what find, list, arrivals and sim_of read. Code under pnp_ can therefore keep references
 * into modules_ without mutex_, and lets go of mutex_ before it starts or removes a device.
 */
#include "modules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/models.h"
#include "host/names.h"
#include "log.h"

// set_fault and clear_faults cast numbers below this count straight to sim::Fault, so the count
// has to end exactly at ShortVendorRead.
static_assert(names::FAULT_KIND_COUNT == static_cast<unsigned>(sim::Fault::ShortVendorRead) + 1);

namespace {

// Moves the devices' generation as it goes out of scope, so that a
// subscription listing the devices after the move sees the change whole.
struct Touched {
  const Modules& modules;
  ~Touched() { modules.touch(); }
};
// The location information the bus driver reports for a module on a port of the root hub.
std::string location_text(unsigned port) {
  // Port 3 gives "Port_#0003.Hub_#0001". Even a ten-digit port takes 26 characters and the
  // terminator, so nothing is cut.
  char text[32];
  std::snprintf(text, sizeof text, "Port_#%04u.Hub_#0001", port);
  return text;
}
}  // namespace

// Letter case is ignored, so "sim00001" and "SIM00001" count as the same module. The pointer holds
// until modules_ next grows or shrinks.
const Modules::Module* Modules::find_serial(const std::string& serial) const {
  for (const Module& m : modules_)
    if (names::iequals(m.serial, serial)) return &m;
  return nullptr;
}

// Numbers already taken by an attached module are skipped: with SIM00001 attached by hand, the
// first serial chosen is SIM00002. The counter only moves forward, so an unplugged module's number
// is not handed out again at once.
std::string Modules::next_serial() {
  for (;;) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%05u", next_serial_++);
    if (!find_serial(serial)) return serial;
  }
}

// Takes mutex_ itself, so callers must not hold it. Its answer stays true after the lock is
// released because the caller's pnp_ keeps another arrival from taking the serial before add.
NTSTATUS Modules::admit(const std::string& serial, std::string& why) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!names::valid_serial(serial)) {
    why = "a serial is 1 to 31 letters, digits, '-', '_' or '.'";
    return STATUS_INVALID_PARAMETER;
  }
  if (find_serial(serial)) {
    why = "a module with this serial is attached";
    return STATUS_OBJECT_NAME_COLLISION;
  }
  return STATUS_SUCCESS;
}

void Modules::add(Module module) {
  const USB_DEVICE_DESCRIPTOR d = module.usb->device_descriptor();
  log_line("%s (%s): arrived, node %s", module.serial.c_str(), model_for_id_product(d.idProduct).name,
           module.instance_id.c_str());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    module.arrival = ++arrivals_;
    modules_.push_back(std::move(module));
  }
  // Outside mutex_, since run and stop lock it themselves and a std::mutex cannot be locked twice
  // by one thread. The reference stays good because pnp_ keeps modules_ from changing size.
  arrive(modules_.back());
}

NTSTATUS Modules::plug(std::uint16_t id_product, std::string& serial, std::string& why) {
  std::lock_guard<std::mutex> pnp(pnp_);
  if (id_product == 0) {
    why = "no model has idProduct 0";
    return STATUS_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The chosen serial is written into the caller's string, which is how the caller learns it.
    if (serial.empty()) serial = next_serial();
  }
  if (NTSTATUS status = admit(serial, why); !NT_SUCCESS(status)) return status;
  unsigned port;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Taken only once the serial is admitted, so a refused plug uses up no port number. Ports are
    // not reused after an unplug.
    port = next_port_++;
  }
  // Nothing in zeldaqd reads a module's packet log: keeping one would copy
  // every packet on the wire and hold thousands of them per module.
  auto sim = std::make_shared<sim::SimModule>(
      sim::SimConfig{.id_product = id_product, .serial = serial, .packet_log_limit = 0});
  // The same simulator goes in twice: as the wire the driver talks to, and as the handle that
  // set_input, set_fault and generate act on.
  add(Module{serial, pnp::instance_id(ZEL_USB_VENDOR_ID, id_product, serial), location_text(port), sim, sim, nullptr,
             {}, {}});
  return STATUS_SUCCESS;
}

NTSTATUS Modules::attach(std::shared_ptr<UsbBackend> usb, const std::string& serial, const std::string& location,
                         std::string& why) {
  std::lock_guard<std::mutex> pnp(pnp_);
  const USB_DEVICE_DESCRIPTOR d = usb->device_descriptor();
  if (NTSTATUS status = admit(serial, why); !NT_SUCCESS(status)) {
    log_line("%s with serial \"%s\": refused, %s", model_for_id_product(d.idProduct).name, serial.c_str(),
             why.c_str());
    return status;
  }
  // The null simulator is what marks a module as real: unplug and the simulator commands refuse it
  // for that.
  add(Module{serial, pnp::instance_id(d.idVendor, d.idProduct, serial), location, std::move(usb), nullptr, nullptr, {},
             {}});
  return STATUS_SUCCESS;
}

// The result is kept in the module as well as returned. A failure here, even when putting back a
// removed node, makes the next look treat the module as a late arrival.
bool Modules::announce(Module& module) {
  const USB_DEVICE_DESCRIPTOR d = module.usb->device_descriptor();
  module.announced = pnp::announce(module.instance_id, d.idVendor, d.idProduct, d.bcdDevice, module.location);
  return module.announced;
}

void Modules::arrive(Module& module) {
  const Touched touched{*this};
  // With a built-in driver the device tree is left out altogether: no node, no store, no image
  // file, just the start.
  if (built_in_) {
    std::u16string location(module.location.begin(), module.location.end());
    run(module, std::make_shared<kio::DeviceNode>(*built_in_, module.usb, location), nullptr, {});
    return;
  }
  if (!announce(module)) {
    log_line("%s: the device tree cannot be written; tried again at the next look at the tree", module.serial.c_str());
    return;
  }
  if (pnp::install_from_store(module.instance_id)) log_line("%s: driver installed from the driver store", module.serial.c_str());
  // Asking again matters here: a failed start recorded for this instance id would otherwise keep
  // the newly arrived module from being started.
  settle(module, false, true);
}

void Modules::start(Module& module, const std::string& image_path) {
  std::string why;
  auto image = images_.load(image_path, why);
  if (!image) {
    log_line("%s: %s", module.serial.c_str(), why.c_str());
    // The module stays attached without a device. The recorded failure is what makes settle hold
    // back until a start is asked for again.
    pnp::report(module.instance_id, pnp::Outcome::load_failed);
    return;
  }
  std::u16string location(module.location.begin(), module.location.end());
  // The device keeps its image loaded for as long as anything holds it.
  run(module,
      std::shared_ptr<kio::DeviceNode>(new kio::DeviceNode(image->driver(), module.usb, location),
                                       [image](kio::DeviceNode* n) { delete n; }),
      image, image_path);
}

void Modules::run(Module& module, std::shared_ptr<kio::DeviceNode> node, std::shared_ptr<DriverImage> image,
                  const std::string& image_path) {
  // Started before mutex_ is taken, so a slow driver does not hold up clients that list or open
  // other modules.
  const NTSTATUS status = node->start();
  const auto interfaces = node->interfaces();
  // A driver that starts but registers no interface counts as failed, since no client could open
  // it; the log then shows a success status such as 0x00000000. The test also makes
  // interfaces.front() valid below.
  const bool started = NT_SUCCESS(status) && !interfaces.empty();
  if (!built_in_) pnp::report(module.instance_id, started ? pnp::Outcome::started : pnp::Outcome::start_failed);
  if (!started) {
    log_line("%s: the driver did not start the device (0x%08X)", module.serial.c_str(), static_cast<unsigned>(status));
    node->remove();
    return;
  }
  const auto id_product = module.usb->device_descriptor().idProduct;
  std::lock_guard<std::mutex> guard(mutex_);
  // Node, image and paths change under one lock, so find cannot meet a path whose device is not
  // there yet. A failed start returns before this and leaves the module without a device.
  module.node = std::move(node);
  module.image = std::move(image);
  module.image_path = image_path;
  module.interface_path = names::device_interface_path(id_product, module.serial, interfaces.front());
  if (!built_in_) pnp::publish_interface(module.instance_id, module.interface_path, true);
  log_line("%s: started, interface %s", module.serial.c_str(), module.interface_path.c_str());
  // Moved while mutex_ is still held: whoever sees the new generation and calls list waits for the
  // lock and then finds the started device.
  touch();
}

// Hides the device first and removes it second: once the fields are cleared under mutex_, find no
// longer returns it, and the removal then runs without the lock. Handles already open keep their
// own reference to the node. Open handles do not prevent this stop; that question belongs to
// keeps_running.
void Modules::stop(Module& module, const char* why) {
  const Touched touched{*this};
  std::shared_ptr<kio::DeviceNode> node;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    node = std::move(module.node);
    module.node.reset();
    module.image.reset();
    module.vetoed = false;
    module.image_path.clear();
    if (!built_in_ && !module.interface_path.empty()) pnp::publish_interface(module.instance_id, module.interface_path, false);
    module.interface_path.clear();
  }
  // A module that ran no device is a normal case, for instance when settle has already stopped it
  // before removing its node.
  if (!node) return;
  node->remove();
  log_line("%s: stopped (%s), %d handle(s) still open", module.serial.c_str(), why, node->open_handles());
}

// Brings one module in line with the tree, in a fixed order: late arrival, requested removal,
// missing node, driver installation, then the running device, and last a new start. Each step
// relies on the earlier ones, so the code that reads the wanted image knows that the node exists.
// It neither adds nor erases modules, which lets callers loop over modules_ while calling it.
void Modules::settle(Module& module, bool reenumerate, bool ask_again) {
  const Touched touched{*this};
  if (!module.announced) {
    // Its arrival met a busy hive: it arrives now, or at the next try.
    if (!announce(module)) return;
    log_line("%s: arrived on a later try", module.serial.c_str());
    if (pnp::install_from_store(module.instance_id))
      log_line("%s: driver installed from the driver store", module.serial.c_str());
    // A late arrival is still an arrival, so an old failed start does not hold it back.
    ask_again = true;
  }
  // With removal requested, change_of cannot return null, so keeps_running returns true here only
  // for a veto. Otherwise the device is stopped, the node goes, and the next test finds it
  // missing.
  if (pnp::removal_requested(module.instance_id)) {
    // Queried first, as Windows does: open handles veto the removal, and the
    // node then waits for the device's next start.
    if (module.node && keeps_running(module, {}, module.restart_requests)) return;
    pnp::remove_node(module.instance_id);
  }
  // A node already gone stops the device even with handles open; there is no veto on this path.
  // Only a re-enumeration goes on to put the node back.
  if (!pnp::in_tree(module.instance_id)) {
    stop(module, "its node was removed");
    if (!reenumerate) return;
    log_line("%s: found again", module.serial.c_str());
    if (!announce(module)) return;
  }
  // As on arrival, a re-enumeration retries the installation of nodes without a driver.
  if (reenumerate && pnp::install_from_store(module.instance_id))
    log_line("%s: driver installed from the driver store", module.serial.c_str());
  const std::string wanted = pnp::wanted_image(module.instance_id);
  // Read once and used for both the comparison and the record, so a request made after this line
  // still differs at the next look.
  const std::uint32_t requests = pnp::restart_requests(module.instance_id);
  if (module.node && keeps_running(module, wanted, requests)) return;
  // A restart asked for is a start asked for again.
  ask_again = ask_again || requests != module.restart_requests;
  // Recorded after the comparison above, or the request would look already seen. With 2 recorded
  // and 3 in the tree, a failed start is tried once more; at the next look 3 equals 3 and it
  // waits.
  module.restart_requests = requests;
  // Nothing to run, so the old failure is dropped: a driver installed or enabled later starts
  // without having to be asked for.
  if (wanted.empty()) {
    pnp::forget_failed_start(module.instance_id);
    return;
  }
  // As Windows does, a device that failed to start keeps its problem until
  // asked again, rather than running its driver's start once a second.
  if (!ask_again && !reenumerate && pnp::start_failed(module.instance_id)) return;
  start(module, wanted);
}

// Needs a running device, which both callers check first. True means leave it alone, either
// because nothing changed or because a change is vetoed; false means it has been stopped here and
// may be started anew. Once vetoed, closing the handles does not bring the stop about: the flag is
// tested before the handles are counted.
bool Modules::keeps_running(Module& module, const std::string& wanted, std::uint32_t requests) {
  const char* change = change_of(module, wanted, requests);
  if (change == nullptr) {
    // The tree came back to what runs: nothing waits for a restart.
    if (module.vetoed) pnp::set_restart_pending(module.instance_id, false);
    module.vetoed = false;
    return true;
  }
  if (module.vetoed) return true;  // the change waits for the device's next start
  // As Windows vetoes the removal of a device with outstanding opens.
  if (const int open = module.node->open_handles(); open > 0) {
    module.vetoed = true;
    pnp::set_restart_pending(module.instance_id, true);
    log_line("%s: not stopped (%s): %d handle(s) open, the change waits for its next start", module.serial.c_str(),
             change, open);
    return true;
  }
  stop(module, change);
  return false;
}

// The first reason that applies is the one logged. Removal comes first because settle passes an
// empty wanted image for it, which would otherwise read as disabled or uninstalled.
const char* Modules::change_of(const Module& module, const std::string& wanted, std::uint32_t requests) const {
  if (pnp::removal_requested(module.instance_id)) return "its removal was asked for";
  if (wanted.empty()) return "disabled, stopped or uninstalled";
  if (!names::iequals(wanted, module.image_path)) return "its driver changed";
  // A replaced image file restarts the devices that run it, as a driver
  // update restarts a device that can be stopped.
  if (module.image && module.image->replaced()) return "its driver image was replaced";
  if (requests != module.restart_requests) return "a restart was asked for";
  return nullptr;
}

// A null list names every module, while an empty one names none; late arrivals and replaced images
// are still dealt with then.
void Modules::reconcile(const std::vector<std::string>* ids, bool reenumerate) {
  std::lock_guard<std::mutex> pnp(pnp_);
  if (built_in_) return;
  for (Module& module : modules_) {
    const bool named = ids == nullptr || std::any_of(ids->begin(), ids->end(), [&](const std::string& id) {
                         return names::iequals(id, module.instance_id);
                       });
    // An arrival that met a busy hive has no node to be named by: it is tried at every look.
    if (named || !module.announced) settle(module, reenumerate, false);
  }
  settle_replaced();
}

void Modules::look_again() {
  std::lock_guard<std::mutex> pnp(pnp_);
  if (built_in_) return;
  for (Module& module : modules_)
    if (!module.announced) settle(module, false, false);
  settle_replaced();
}

// Works in two passes because settling a module can drop its image. The first asks each distinct
// image once; the second only compares addresses, so two modules sharing a replaced image are both
// settled. Modules without an image are skipped, so null never counts as replaced.
void Modules::settle_replaced() {
  std::vector<DriverImage*> looked, replaced;
  for (Module& module : modules_) {
    DriverImage* image = module.image.get();
    if (image == nullptr || std::find(looked.begin(), looked.end(), image) != looked.end()) continue;
    looked.push_back(image);
    if (image->replaced()) replaced.push_back(image);
  }
  for (Module& module : modules_)
    if (std::find(replaced.begin(), replaced.end(), module.image.get()) != replaced.end()) settle(module, false, false);
}

NTSTATUS Modules::unplug(const std::string& serial, std::string& why) { return take_away(serial, true, why); }

void Modules::detach(const std::string& serial) {
  std::string why;
  take_away(serial, false, why);
}

NTSTATUS Modules::take_away(const std::string& serial, bool simulated_only, std::string& why) {
  std::lock_guard<std::mutex> pnp(pnp_);
  // Declared before the later mutex_ guard, so it is destroyed after it: the generation moves once
  // the module is erased and the lock is free.
  const Touched touched{*this};
  Module* found;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The pointer is used after mutex_ is released; pnp_ keeps the vector from moving its elements
    // until the erase.
    found = const_cast<Module*>(find_serial(serial));
    if (!found) {
      why = "no module with this serial is attached";
      return STATUS_NO_SUCH_DEVICE;
    }
    if (simulated_only && !found->sim) {
      why = "a real module leaves when its cable is pulled";
      return STATUS_INVALID_PARAMETER;
    }
  }
  // The wire goes first, so transfers in flight end with the device gone.
  if (found->sim) found->sim->set_fault(sim::Fault::Unplugged, true);
  // A real module that is still connected is being taken away because the host is shutting down,
  // hence the other reason in the log.
  stop(*found, found->sim || !found->usb->connected() ? "unplugged" : "zeldaqd stops");
  if (!built_in_) pnp::withdraw(found->instance_id);
  log_line("%s: removed", serial.c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  // The erase shifts the modules behind it, so found must not be used after this.
  modules_.erase(modules_.begin() + (found - modules_.data()));
  return STATUS_SUCCESS;
}

void Modules::remove_all() {
  for (;;) {
    std::string serial;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (modules_.empty()) return;
      // Copied, because the lock ends before take_away, which takes both locks itself.
      serial = modules_.back().serial;
    }
    std::string why;
    take_away(serial, false, why);
  }
}

// Null both for an unknown serial and for a real module; only why tells them apart. The shared
// pointer keeps the simulator alive if the module is unplugged while a command is using it.
std::shared_ptr<sim::SimModule> Modules::sim_of(const std::string& serial, std::string& why) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const Module* found = find_serial(serial);
  if (!found) why = "no module with this serial is attached";
  else if (!found->sim) why = "a real module: the simulator commands act on simulated ones";
  return found ? found->sim : nullptr;
}

NTSTATUS Modules::set_input(const std::string& serial, unsigned port, unsigned value, std::string& why) {
  auto sim = sim_of(serial, why);
  if (!sim) return STATUS_NO_SUCH_DEVICE;
  // The range is tested before the cast, which would turn 256 into 0 and set the port to a value
  // nobody asked for.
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

NTSTATUS Modules::generate(const std::string& serial, unsigned per_second, unsigned steps, std::string& why) {
  auto sim = sim_of(serial, why);
  if (!sim) return STATUS_NO_SUCH_DEVICE;
  // Zero is ruled out before the division, and the product is 64-bit because steps times 1000 can
  // pass 32 bits. At 8000 a second with the default 10000 ms, 80000 steps come to exactly 10000
  // and are refused; 79999 come to 9999 and pass.
  if (per_second == 0 || per_second > MAX_STEPS_PER_SECOND ||
      static_cast<std::uint64_t>(steps) * 1000 / per_second >= static_cast<std::uint64_t>(generation_limit_.count())) {
    // The 8000 is written out in the text, so a change of MAX_STEPS_PER_SECOND has to be made here
    // too.
    why = "1 to 8000 steps a second, for less than " + std::to_string(generation_limit_.count()) + " ms";
    return STATUS_INVALID_PARAMETER;
  }
  // Runs with neither lock held, so arrivals and other clients' commands go on during a long
  // generation.
  const sim::GenerationCounts c = sim->generate(per_second, steps);
  char text[120];
  std::snprintf(text, sizeof text, "steps %llu made %llu delivered %llu dropped %llu thread_us %lld",
                static_cast<unsigned long long>(c.steps), static_cast<unsigned long long>(c.made),
                static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.dropped),
                static_cast<long long>(c.thread_time.count()));
  why = text;
  log_line("%s: generated input changes: %s", sim->serial().c_str(), text);
  return STATUS_SUCCESS;
}

// The returned pointer keeps the device, and through it the driver image, alive even if the module
// is stopped right afterwards. serial is written only on a match.
std::shared_ptr<kio::DeviceNode> Modules::find(const std::string& interface_path, std::string& serial) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Module& m : modules_)
    if (names::iequals(m.interface_path, interface_path)) {
      serial = m.serial;
      return m.node;
    }
  return nullptr;
}

std::map<std::string, std::uint64_t> Modules::arrivals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::map<std::string, std::uint64_t> arrivals;
  for (const Module& m : modules_) arrivals[m.serial] = m.arrival;
  return arrivals;
}

// Modules without a running driver are listed too, with an empty interface path and no open
// handles.
std::vector<wire::ModuleEntry> Modules::list() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<wire::ModuleEntry> entries;
  for (const Module& m : modules_) {
    wire::ModuleEntry e{};
    e.id_product = m.usb->device_descriptor().idProduct;
    e.open_handles = static_cast<std::uint16_t>(m.node ? m.node->open_handles() : 0);
    wire::put_text(e.serial, m.serial);
    wire::put_text(e.interface_path, m.interface_path);
    entries.push_back(e);
  }
  return entries;
}
