// A real module behind the USB backend interface: opened through libusb, its
// interfaces claimed, every transfer an asynchronous libusb transfer waited
// for with the caller's bound, so aborts and a departure can end it early.
#pragma once
#include <libusb.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context.h"
#include "kernel/usb_backend.h"

namespace usb {

struct Pending;

class Device final : public UsbBackend {
 public:
  // The module opened, its descriptors checked and its interfaces claimed
  // (a kernel driver bound to one is detached first); null with why not.
  static std::shared_ptr<Device> open(std::shared_ptr<Context> context, libusb_device* device, std::string& serial,
                                      std::string& why);
  ~Device() override;  // the interfaces released, detached kernel drivers reattached
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  USB_DEVICE_DESCRIPTOR device_descriptor() override { return descriptor_; }
  std::vector<UsbInterfaceInfo> interfaces() override { return interfaces_; }
  bool connected() override;
  USBD_STATUS transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                       std::chrono::milliseconds timeout) override;
  USBD_STATUS control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer, std::size_t& transferred,
                               std::chrono::milliseconds timeout) override;
  void abort_endpoint(std::uint8_t endpoint) override;
  void reset_endpoint(std::uint8_t endpoint) override;

  // The module left: what is pending ends with USBD_STATUS_DEVICE_GONE, and
  // so does every transfer from now on.
  void disconnect();

 private:
  Device(std::shared_ptr<Context> context, libusb_device_handle* handle, const USB_DEVICE_DESCRIPTOR& descriptor,
         std::vector<UsbInterfaceInfo> interfaces);
  bool claim(std::string& why);
  // Submits `pending` and waits for it; its status, with its data in `pending`.
  USBD_STATUS run(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout);
  void cancel_where(bool (*match)(const Pending&, std::uint8_t), std::uint8_t endpoint);

  std::shared_ptr<Context> context_;
  libusb_device_handle* handle_;
  const USB_DEVICE_DESCRIPTOR descriptor_;
  const std::vector<UsbInterfaceInfo> interfaces_;
  std::vector<int> claimed_;
  std::vector<int> detached_;

  std::mutex mutex_;
  // Submitted and not yet landed, or given up on and left to their completion.
  std::list<std::shared_ptr<Pending>> pending_;
  bool gone_ = false;
};

}  // namespace usb
