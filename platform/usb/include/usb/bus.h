// The family's modules on the machine's USB buses, through libusb: each one
// found at start and each one plugged later is opened and handed to the host
// as a UsbBackend; each one unplugged is reported gone.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/usb_backend.h"

struct libusb_device;
struct libusb_context;

namespace usb {

class Context;
class Device;

struct BusEvents {
  // A module opened and claimed, with its serial and location information;
  // false when the host refuses it, which closes it.
  std::function<bool(std::shared_ptr<UsbBackend> module, const std::string& serial, const std::string& location)>
      arrived;
  // A module handed over before has left.
  std::function<void(const std::string& serial)> left;
  // One line for each module refused or left alone, and why.
  std::function<void(const std::string& line)> log;
};

class Bus {
 public:
  Bus() = default;
  ~Bus();  // stop()
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Starts watching: the modules present arrive now, others as they are
  // plugged. False with why when libusb cannot start.
  bool start(BusEvents events, std::string& why);
  // No arrival or departure is reported after it returns. The modules handed
  // over stay the host's until it lets them go.
  void stop();

 private:
  struct Change {
    libusb_device* device;  // referenced while queued
    bool arrived;
  };
  struct Attached {
    std::string serial;
    std::weak_ptr<Device> device;
  };
  friend struct Hotplug;
  void queue(libusb_device* device, bool arrived);
  void work();
  void arrive(libusb_device* device);
  void leave(libusb_device* device);

  BusEvents events_;
  std::shared_ptr<Context> context_;
  int hotplug_ = 0;
  bool watching_ = false;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Change> changes_;
  bool stopping_ = false;
  std::map<libusb_device*, Attached> attached_;  // worker only; each referenced
};

}  // namespace usb
