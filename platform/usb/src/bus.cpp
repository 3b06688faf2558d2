/*
 * Watches libusb for devices and turns their comings and goings into calls on BusEvents. Hot-plug
 * callbacks, or one listing where hot-plug is missing, put changes on a queue; one worker thread
 * takes them in order and runs arrive() or leave(). mutex_ guards the queue and the stop flag,
 * while attached_ belongs to the worker until stop() has joined it. Each queued change and each
 * attached entry holds its own device reference.
 */
#include "usb/bus.h"

#include <libusb.h>

#include <cstdio>

#include "common/models.h"
#include "context.h"
#include "descriptors.h"
#include "device.h"

namespace usb {
namespace {

// The location information a bus driver reports for a device on a hub's port.
std::string location_of(libusb_device* device) {
  char text[40];
  // Port 3 on bus 1 gives "Port_#0003.Hub_#0001": the bus number stands in the hub's place.
  std::snprintf(text, sizeof text, "Port_#%04u.Hub_#%04u", libusb_get_port_number(device),
                libusb_get_bus_number(device));
  return text;
}

std::string name_of(libusb_device* device, const libusb_device_descriptor& descriptor) {
  return bus_name(descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(device),
                  libusb_get_device_address(device));
}

}  // namespace

struct Hotplug {
  // On libusb's event thread, where nothing may wait for a transfer: the
  // change goes to the worker.
  static int LIBUSB_CALL changed(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* bus) {
    static_cast<Bus*>(bus)->queue(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    // A nonzero result would make libusb deregister the callback.
    return 0;
  }
};

Bus::~Bus() { stop(); }

bool Bus::start(BusEvents events, std::string& why) {
  // Set before the worker starts, since the worker calls these without a lock.
  events_ = std::move(events);
  context_ = Context::create(why);
  if (!context_) return false;
  worker_ = std::thread([this] { work(); });
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    events_.log("USB hot-plug is not available: only the modules present now are served");
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_->get(), &list);
    for (ssize_t i = 0; i < count; ++i) queue(list[i], true);
    // Drops the list's own references; the queued devices keep those queue() took.
    if (count >= 0) libusb_free_device_list(list, 1);
    return true;
  }
  const int error = libusb_hotplug_register_callback(
      context_->get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE,
      ZEL_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Hotplug::changed, this, &hotplug_);
  if (error != LIBUSB_SUCCESS) {
    why = "USB hot-plug cannot be watched: " + error_text(error);
    stop();
    return false;
  }
  watching_ = true;
  return true;
}

void Bus::stop() {
  // libusb runs hot-plug callbacks under the lock its deregistration takes,
  // so none is running once this returns.
  if (watching_) libusb_hotplug_deregister_callback(context_->get(), hotplug_);
  watching_ = false;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot test the flag, miss the notification and then
    // sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (const Change& change : changes_) libusb_unref_device(change.device);
  changes_.clear();
  for (const auto& [device, attached] : attached_) libusb_unref_device(device);
  attached_.clear();
  // Last, after the device references are dropped; a module the host still holds keeps the context
  // alive through its own share.
  context_.reset();
}

void Bus::queue(libusb_device* device, bool arrived) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    changes_.push_back({libusb_ref_device(device), arrived});
  }
  changed_.notify_one();
}

void Bus::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !changes_.empty(); });
    if (stopping_) return;
    const Change change = changes_.front();
    changes_.pop_front();
    // arrive() waits for transfers that libusb's event thread completes, and that thread may be in
    // queue() wanting this mutex.
    lock.unlock();
    change.arrived ? arrive(change.device) : leave(change.device);
    libusb_unref_device(change.device);
    lock.lock();
  }
}

void Bus::arrive(libusb_device* device) {
  // A device can be reported by the enumeration at registration and again by its own event.
  if (attached_.count(device)) return;
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  const std::string name = name_of(device, descriptor);
  // The hot-plug filter lets one vendor through, but the listing in start() queues devices of
  // every vendor.
  if (!is_family(descriptor.idVendor, descriptor.idProduct)) {
    events_.log(name + ": left alone, no model of the family has this idProduct");
    return;
  }
  std::string serial;
  std::string why;
  auto opened = Device::open(context_, device, serial, why);
  if (!opened) {
    events_.log(name + ": refused, " + why + "; tried again when it next arrives");
    return;
  }
  if (!events_.arrived(opened, serial, location_of(device))) return;
  // The entry's reference keeps this pointer from being reused as another device's key. The module
  // is held weakly, so its lifetime stays the host's.
  attached_[libusb_ref_device(device)] = {serial, opened};
}

void Bus::leave(libusb_device* device) {
  auto found = attached_.find(device);
  // A device left alone or refused was never recorded, so its departure goes unreported.
  if (found == attached_.end()) return;
  // The wire goes first, so transfers in flight end with the device gone.
  if (auto opened = found->second.device.lock()) opened->disconnect();
  events_.left(found->second.serial);
  libusb_unref_device(found->first);
  attached_.erase(found);
}

}  // namespace usb
