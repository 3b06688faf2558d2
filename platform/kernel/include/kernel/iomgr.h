// The operating system's side of a driver: loading it, presenting a plugged
// device to it (add, prepare, power, removal) and carrying handles and
// I/O-control requests from processes to it, the way the I/O manager does.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/process.h"
#include "kernel/usb_backend.h"
#include "kernel/wdf.h"

namespace kio {

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PCUNICODE_STRING);

class LoadedDriver {
 public:
  explicit LoadedDriver(DriverEntryFn entry);
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  NTSTATUS status() const { return status_; }
  WDFDRIVER driver() const;

 private:
  DRIVER_OBJECT* object_;
  NTSTATUS status_;
};

struct IoResult {
  NTSTATUS status;
  ULONG_PTR information;
};

struct IoOptions {
  KIRQL irql = PASSIVE_LEVEL;  // the level at which the request is presented to the driver
};

class File;

class DeviceNode {
 public:
  DeviceNode(LoadedDriver& driver, std::shared_ptr<UsbBackend> usb, std::u16string location);
  ~DeviceNode();
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  // Plug and play, one callback at a time as the framework would run them.
  NTSTATUS add();
  NTSTATUS prepare_hardware();
  NTSTATUS release_hardware();
  NTSTATUS d0_entry();
  NTSTATUS d0_exit();
  void surprise_removal();
  // add (when not added yet), prepare hardware, D0 entry.
  NTSTATUS start();
  // Unplug: surprise removal, D0 exit, release. Opens and requests fail from here on;
  // the device is deleted when its last handle closes.
  void remove();

  bool removed() const;
  WDFDEVICE device() const;
  std::vector<GUID> interfaces() const;
  UsbBackend& usb() const { return *usb_; }
  std::shared_ptr<UsbBackend> usb_ptr() const { return usb_; }
  const std::u16string& location() const { return location_; }

  // Handles and requests, as processes make them.
  NTSTATUS open(KProcess& process, ACCESS_MASK desired, File** file);
  IoResult ioctl(File* file, ULONG code, const void* input, std::size_t input_length, void* output,
                 std::size_t output_length, IoOptions options = {});
  void close(File* file);
  int open_handles() const;

 private:
  void delete_device_if_unused(std::unique_lock<std::mutex>& lock);
  void stop_queue(ULONG action);

  LoadedDriver& driver_;
  std::shared_ptr<UsbBackend> usb_;
  std::u16string location_;
  mutable std::mutex mutex_;
  WDFDEVICE device_ = nullptr;
  bool removed_ = false;
  // While remove() runs its callbacks: the last close must not delete the
  // device under them.
  bool removing_ = false;
  std::vector<std::unique_ptr<File>> files_;
};

// The bound on how long the I/O manager waits for a driver to complete a request.
inline constexpr int REQUEST_COMPLETION_BOUND_MS = 10000;

}  // namespace kio
