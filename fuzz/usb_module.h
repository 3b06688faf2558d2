// A module that says whatever a device may say, for the usb_module target and
// the program that makes its seeds from the simulated module's real answers.
//
// The input, in this order (lengths little-endian):
//   u8 n, n bytes     the device descriptor as the module sends it
//   u16 n, n bytes    the configuration descriptor (each read gets its front)
//   u8 n, n bytes     string descriptor 0, the languages
//   u8 n, n bytes     the serial number's string descriptor
//   u16 n, n bytes    answers to transfers on the default, command and bulk
//                     pipes, one after another as they are asked for
//   u16 n, n bytes    answers to reads of the interrupt pipe
//   the program       the rest (below)
// An answer is u8 kind, u8 length, that many bytes: kind 0 to 6 is libusb's
// transfer status, 7 the module vanishing while the transfer is under way.
// With the answers used up a transfer times out at once; with the interrupt
// answers used up a read waits until it is aborted, as a quiet module's does.
// Program steps (u8 step % 4): 0 a request (u8 handle, u8 code index or u32
// code, u16 input length, u16 output length, the input bytes); 1 the module
// leaves and the device is removed; 2 a pause for the interrupt reader to take
// what the module sends; 3 the control handle closed and opened again.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/usb_backend.h"

namespace fuzz {

struct ModuleInput {
  std::vector<std::uint8_t> device, configuration, languages, serial, answers, packets;
  std::span<const std::uint8_t> program;

  static ModuleInput read(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> write(std::span<const std::uint8_t> program_bytes) const;
};

// Answers taken one by one from a stream.
class Answers {
 public:
  explicit Answers(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  struct Answer {
    std::uint8_t kind;
    std::span<const std::uint8_t> bytes;
  };
  std::optional<Answer> next();
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

// The module behind the USB backend: descriptors as parsed by the libusb
// backend's own code, transfers answered from the input.
class HostileModule final : public UsbBackend {
 public:
  HostileModule(const USB_DEVICE_DESCRIPTOR& descriptor, std::vector<UsbInterfaceInfo> interfaces,
                std::span<const std::uint8_t> answers, std::span<const std::uint8_t> packets);
  USB_DEVICE_DESCRIPTOR device_descriptor() override { return descriptor_; }
  std::vector<UsbInterfaceInfo> interfaces() override { return interfaces_; }
  bool connected() override;
  USBD_STATUS transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                       std::chrono::milliseconds timeout) override;
  USBD_STATUS control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer, std::size_t& transferred,
                               std::chrono::milliseconds timeout) override;
  void abort_endpoint(std::uint8_t endpoint) override;
  void reset_endpoint(std::uint8_t) override {}
  void vanish();
  // Waits a little for the interrupt reader to take the packets left.
  void drain_packets();

 private:
  USBD_STATUS answer(Answers& from, bool in, std::span<std::uint8_t> buffer, std::size_t& transferred);
  bool is_interrupt_in(std::uint8_t endpoint) const;

  const USB_DEVICE_DESCRIPTOR descriptor_;
  const std::vector<UsbInterfaceInfo> interfaces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answers answers_;
  Answers packets_;
  bool gone_ = false;
  unsigned aborts_ = 0;
};

// Handles the program's registration records may name: a notification event,
// a synchronization event, and an object of another type.
inline constexpr std::uint64_t EVENT_HANDLES[] = {4, 8, 12};

// What the program's steps do to the module behind the device.
struct ModuleSteps {
  std::function<void()> pause;   // let the module's interrupt packets be read
  std::function<void()> vanish;  // the module leaves
};

// Starts a device on `module` (add, prepare, D0), runs the program on a
// control handle and a plain one, then closes them and removes the device.
// Traps when a request reports more output than its buffer, or when a pool
// block or memory object outlives the device.
void run_device(const std::shared_ptr<UsbBackend>& module, std::span<const std::uint8_t> program,
                const ModuleSteps& steps);

}  // namespace fuzz
