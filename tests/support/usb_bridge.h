// Simulated modules behind the kernel's USB interface, as umockdev emulates
// it: each one a usbdevfs node in a umockdev testbed whose ioctls (claims,
// URB submits, reaps and discards, descriptor requests) the simulator
// answers. A zeldaqd started from a test under umockdev-wrapper finds them
// through the real libusb, as it finds real modules.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/module.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usb_bridge {

// What an emulated module answers on its default pipe. sysfs, read by libusb
// when it enumerates, always holds the simulated module's own descriptors, so
// a module can lie over the wire only, as a faulty firmware would.
struct Description {
  std::vector<std::uint8_t> device;         // the device descriptor
  std::vector<std::uint8_t> configuration;  // the configuration descriptor, whole
  std::string serial;                       // string 3
  bool busy = false;                        // its interfaces are claimed by another program
  // The descriptors and serial the simulated module has.
  static Description of(sim::SimModule& module);
};

// A string descriptor of ASCII text, as a module sends it.
std::vector<std::uint8_t> string_descriptor(const std::string& text);

class EmulatedModule;

class Testbed {
 public:
  Testbed();
  ~Testbed();  // every module removed, the testbed's folder gone
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // False outside umockdev-wrapper, where nothing is emulated.
  bool mocking() const { return mocking_; }

  // Plugs the module in at the next device number of bus 1 (its "add"
  // uevent sent once its node answers); the key to unplug it by.
  unsigned plug(std::shared_ptr<sim::SimModule> module, const Description& description);
  unsigned plug(const std::shared_ptr<sim::SimModule>& module) { return plug(module, Description::of(*module)); }
  // Pulls its cable: the "remove" uevent, URBs in flight end with -ESHUTDOWN,
  // and every ioctl answers ENODEV from then on.
  void unplug(unsigned device_number);

 private:
  UMockdevTestbed* testbed_;
  bool mocking_;
  unsigned next_device_number_ = 2;
  std::map<unsigned, std::unique_ptr<EmulatedModule>> modules_;
};

}  // namespace usb_bridge
