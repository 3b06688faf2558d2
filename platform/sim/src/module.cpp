// Construction, descriptors and the test side of the simulated module.
#include "sim/module.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "bytes.h"
#include "firmware.h"

namespace sim {
namespace {

constexpr std::uint16_t BULK_MAX_PACKET = 512;
constexpr unsigned MAX_EXTRA_PIPES = 8;
constexpr std::uint8_t FIRST_EXTRA_PIPE = 0x08;

UsbEndpointInfo bulk(std::uint8_t address) { return {address, UsbEndpointType::Bulk, BULK_MAX_PACKET}; }

// The standard pipes are cut down before the extra ones are added, so the extra ones survive the
// cut and come last in their interface. A bad config throws here, before the constructor has built
// any firmware.
std::vector<UsbInterfaceInfo> make_interfaces(const SimConfig& config) {
  if (config.interface_count < 1 || config.interface_count > 3)
    throw std::invalid_argument("a simulated module has 1, 2 or 3 interfaces");
  if (config.extra_pipes[0] + config.extra_pipes[1] > MAX_EXTRA_PIPES)
    throw std::invalid_argument("a simulated module has at most 8 extra pipes");
  std::vector<UsbInterfaceInfo> interfaces{
      {{bulk(EP_MANAGEMENT_OUT), bulk(EP_MANAGEMENT_IN)}},
      {{bulk(EP_COMMAND_OUT), bulk(EP_REPLY_IN), bulk(0x03),
        {EP_INTERRUPT_IN, UsbEndpointType::Interrupt, INTERRUPT_PACKET_SIZE}, bulk(0x04), bulk(0x84),
        bulk(EP_BULK_OUT), bulk(EP_BULK_IN)}},
      {{bulk(0x06)}},
  };
  interfaces.resize(config.interface_count);
  // The config holds pipe counts for interfaces 0 and 1 only; the third interface keeps its single
  // pipe. A count above the standard number changes nothing.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, interfaces.size()); ++i)
    if (config.standard_pipes[i] < interfaces[i].endpoints.size()) interfaces[i].endpoints.resize(config.standard_pipes[i]);
  // Addresses run on across both interfaces: extra pipes {2, 1} become 0x08 and 0x09 on interface
  // 0 and 0x0A on interface 1. The limit of 8 ends them at 0x0F, the highest endpoint number USB
  // has.
  auto next = FIRST_EXTRA_PIPE;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, interfaces.size()); ++i)
    for (unsigned k = 0; k < config.extra_pipes[i]; ++k) interfaces[i].endpoints.push_back(bulk(next++));
  return interfaces;
}

USB_DEVICE_DESCRIPTOR make_descriptor(std::uint16_t id_product) {
  return USB_DEVICE_DESCRIPTOR{.bLength = sizeof(USB_DEVICE_DESCRIPTOR),
                               .bDescriptorType = 1,
                               .bcdUSB = 0x0200,
                               .bDeviceClass = 0,
                               .bDeviceSubClass = 0,
                               .bDeviceProtocol = 0,
                               .bMaxPacketSize0 = 64,
                               .idVendor = ZEL_USB_VENDOR_ID,
                               .idProduct = id_product,
                               .bcdDevice = 0x0100,
                               .iManufacturer = 1,
                               .iProduct = 2,
                               .iSerialNumber = 3,
                               .bNumConfigurations = 1};
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// The settled copy reads the firmware, and the interfaces and firmware read the config, so those
// declarations must keep their order.
SimModule::SimModule(const SimConfig& config)
    : config_(config),
      model_(model_for_id_product(config.id_product)),
      descriptor_(make_descriptor(config.id_product)),
      interfaces_(make_interfaces(config)),
      firmware_(std::make_unique<detail::Firmware>(detail::make_firmware(config, model_))),
      settled_(std::make_unique<detail::Firmware>(*firmware_)),
      log_(config.packet_log_limit) {
  // Built in place: an endpoint moved makes its queue anew.
  std::size_t count = 0;
  for (const auto& interface : interfaces_) count += interface.endpoints.size();
  endpoints_.reserve(count);
  for (const auto& interface : interfaces_)
    for (const auto& info : interface.endpoints) endpoints_.emplace_back().info = info;
}

SimModule::SimModule(std::uint16_t id_product, std::string serial)
    : SimModule(SimConfig{.id_product = id_product, .serial = std::move(serial)}) {}

// Defined here because destroying the two firmware pointers needs the complete type, which the
// public header only declares.
SimModule::~SimModule() = default;

USB_DEVICE_DESCRIPTOR SimModule::device_descriptor() { return descriptor_; }

std::vector<UsbInterfaceInfo> SimModule::interfaces() { return interfaces_; }

bool SimModule::connected() {
  std::lock_guard lock(mutex_);
  return !faults_[static_cast<std::size_t>(Fault::Unplugged)];
}

// The address includes the direction bit, so 0x04 and 0x84 are different endpoints. Takes no lock
// itself: the callers here already hold the mutex, which cannot be locked twice by one thread.
const SimModule::Endpoint* SimModule::find_endpoint(std::uint8_t address) const {
  auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const Endpoint& e) { return e.info.address == address; });
  return it == endpoints_.end() ? nullptr : &*it;
}

SimModule::Endpoint* SimModule::find_endpoint(std::uint8_t address) {
  return const_cast<Endpoint*>(std::as_const(*this).find_endpoint(address));
}

bool SimModule::set_input(unsigned port, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  ++changes_;
  // Must come before the firmware call, which indexes its input array by port without a check.
  if (port >= model_.input_ports) return false;
  auto packet = detail::change_input(*firmware_, port, value);
  const Endpoint* interrupt = find_endpoint(EP_INTERRUPT_IN);
  // The new level stays even when the packet is discarded because the interrupt pipe is absent or
  // not configured.
  if (packet && interrupt != nullptr && interrupt->configured) queue_reply(EP_INTERRUPT_IN, std::move(*packet));
  return true;
}

bool SimModule::inject(std::uint8_t endpoint, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  ++changes_;
  Endpoint* e = find_endpoint(endpoint);
  // Bit 7 of an endpoint address marks the in direction. Unlike an input change, an injected
  // packet is queued whether or not the host has configured the endpoint.
  if (e == nullptr || (endpoint & 0x80) == 0) return false;
  enqueue(*e, {packet.begin(), packet.end()});
  return true;
}

void SimModule::set_fault(Fault fault, bool on) {
  std::lock_guard lock(mutex_);
  ++changes_;
  // Read before the flag is overwritten, so only a real change from unplugged to plugged boots the
  // firmware. Clearing a fault that was not set boots nothing. The boot reloads the version and
  // model name; masks, settings and port levels stay.
  const bool replugged = fault == Fault::Unplugged && !on && faults_[static_cast<std::size_t>(fault)];
  faults_[static_cast<std::size_t>(fault)] = on;
  if (fault == Fault::Unplugged && on) {
    ++unplugs_;
    // Packets lost this way are not added to the endpoint's dropped count.
    for (auto& e : endpoints_) e.queue.clear();
  }
  // Power comes back with the cable: a cold reset.
  if (replugged) detail::cold_boot(*firmware_);
  in_changed_.notify_all();
}

void SimModule::hold_out_packet(std::uint8_t endpoint, std::size_t skip, Late fate) {
  std::lock_guard lock(mutex_);
  ++changes_;
  // An unknown or in endpoint is ignored without notice. A skip of 0 holds the very next packet.
  if (Endpoint* e = find_endpoint(endpoint); e != nullptr && (endpoint & 0x80) == 0) e->hold = Hold{skip, fate};
}

bool SimModule::fault(Fault fault) const {
  std::lock_guard lock(mutex_);
  return faults_[static_cast<std::size_t>(fault)];
}

std::vector<PacketRecord> SimModule::packets() const {
  std::lock_guard lock(mutex_);
  return log_.records();
}

void SimModule::reset() {
  std::lock_guard lock(mutex_);
  // The change count goes up rather than back to zero, so a count taken before the reset can never
  // match one taken after it.
  ++changes_;
  *firmware_ = *settled_;
  faults_ = {};
  for (auto& e : endpoints_) reset_state(e);
  log_.clear();
  in_changed_.notify_all();
}

// Field by field rather than a fresh Endpoint, whose queue would allocate anew.
// The abort count moves on, so that a transfer waiting meanwhile ends.
void SimModule::reset_state(Endpoint& e) {
  e.configured = e.settled.configured;
  e.transfer_size = e.settled.transfer_size;
  e.halted = false;
  ++e.aborts;
  e.dropped = 0;
  e.made = 0;
  e.delivered = 0;
  e.last_timeout = e.settled.last_timeout;
  e.queue.clear();
  e.hold.reset();
}

// Leaves the change count alone: the running module stays as it is, and only what a later reset
// puts back is replaced. The firmware is copied by value, flash included, so later programming
// does not reach the settled state.
void SimModule::settle() {
  std::lock_guard lock(mutex_);
  *settled_ = *firmware_;
  for (auto& e : endpoints_) e.settled = {e.configured, e.transfer_size, e.last_timeout};
}

std::uint64_t SimModule::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void SimModule::clear_packets() {
  std::lock_guard lock(mutex_);
  ++changes_;
  log_.clear();
}

std::vector<ManagementMessage> SimModule::management_messages() const {
  std::vector<ManagementMessage> messages;
  // Works on a copy of the log that packets() takes under the lock. Locking here as well would
  // deadlock.
  for (const auto& r : packets()) {
    // Only messages the module accepted are decoded, since the decoding below reads bytes 0 to 11
    // of the data.
    if (r.endpoint != EP_MANAGEMENT_OUT || r.status != USBD_STATUS_SUCCESS) continue;
    messages.push_back({detail::get_u32(r.data, 0), r.data[4], r.data[5], detail::get_u32(r.data, 8)});
  }
  return messages;
}

EndpointState SimModule::endpoint_state(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const Endpoint* e = find_endpoint(endpoint);
  if (e == nullptr) return {};
  return {e->configured, e->transfer_size, e->halted, e->queue.size(), e->dropped, e->last_timeout, e->made, e->delivered};
}

ModuleSnapshot SimModule::snapshot() const {
  std::lock_guard lock(mutex_);
  const auto& fw = *firmware_;
  // Values are matched to the snapshot's fields by position. The three masks share a type, so
  // swapping two of them would still compile. One lock covers the whole copy, so the fields belong
  // to the same moment.
  return {fw.inputs,           fw.outputs,          fw.enable_mask,    fw.polarity_mask,
          fw.both_edges_mask,  fw.identification,   fw.firmware_version, fw.firmware_model,
          fw.user_block,       fw.vendor_record};
}

std::vector<std::uint8_t> SimModule::read_flash(std::uint32_t address, std::size_t length) const {
  std::vector<std::uint8_t> bytes(length, 0xFF);
  std::lock_guard lock(mutex_);
  // Keeps the subtraction below from wrapping for an address past the end.
  if (address < FLASH_SIZE) {
    // A read of 32 bytes at 0x1FFFF0 takes 16 from flash; the other 16 keep the 0xFF they were
    // filled with.
    const std::size_t n = std::min<std::size_t>(length, FLASH_SIZE - address);
    firmware_->flash.read(address, std::span(bytes).first(n));
  }
  return bytes;
}

}  // namespace sim
