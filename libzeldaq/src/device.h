// An opened device as the C API hands it out: the framework's device object,
// the lock that serialises the calls on it, and the watches of its events.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework.h"
#include "host/wire.h"
#include "zeldaq/zeldaq.h"

class Watch;

// The pattern mask as one bit per line (4 bytes); the device object holds
// it as one byte per line.
DWORD read_pattern_mask(DioModuleInterface& dio, std::uint8_t mask[4]);
DWORD write_pattern_mask(DioModuleInterface& dio, const std::uint8_t mask[4]);
// What the driver host answers for a module that left is the device gone.
zeldaq_status device_status(DWORD code);

class Device {
 public:
  // The device under the process's machine root.
  static std::unique_ptr<Device> open(std::uint32_t number, std::uint32_t flags, Failure& failure);
  // Ends every watch still open (they answer ZELDAQ_E_CLOSED from then on).
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  FrameworkDevice& framework() { return *framework_; }
  bool control() const { return framework_->access_mode() == ACCESS_CONTROL; }
  unsigned input_ports() const;
  // Held for every call on the device object, never while waiting.
  std::mutex& lock() { return mutex_; }

  // A watch of `lines` (each once) or of one port's pattern event; the
  // device's triggers and pattern mask are set, its events (re)started.
  zeldaq_status watch_lines(const std::vector<unsigned>& lines, int edge, Watch*& watch);
  zeldaq_status watch_pattern(unsigned port, std::uint8_t mask, Watch*& watch);
  // Stops `watch`'s events and restarts the others'; the settings its lines
  // alone used are put back.
  void unwatch(Watch& watch);

  // The descriptor that becomes readable when zeldaqd tells of a change
  // (the watches' waits look at it); -1 before the first watch.
  int changes_fd() const { return changes_.get(); }
  // Reads what zeldaqd told; true once the module is gone (removed, not
  // running any more, or zeldaqd itself gone).
  bool disconnected();

 private:
  struct LineUse {
    unsigned users = 0;
    int edge = 0;
    std::uint8_t saved_trigger = 0;
  };
  struct PortUse {
    unsigned users = 0;
    std::uint8_t mask = 0;
    std::uint8_t saved_mask = 0;
  };
  explicit Device(std::unique_ptr<FrameworkDevice> framework) : framework_(std::move(framework)) {}
  // Under mutex_: the subscription that tells of the module's removal.
  zeldaq_status follow_changes();
  zeldaq_status start(Watch& watch);
  // Under mutex_: every event of the union started again (stopping one stops all).
  zeldaq_status restart_all();
  zeldaq_status set_triggers(const std::vector<unsigned>& lines, bool restore, int edge);
  zeldaq_status set_pattern(unsigned port, std::uint8_t mask);

  std::unique_ptr<FrameworkDevice> framework_;
  std::mutex mutex_;
  std::array<LineUse, 32> lines_{};
  std::array<PortUse, 4> ports_{};
  std::vector<Watch*> watches_;
  std::mutex changes_mutex_;
  wire::Fd changes_;
  bool gone_ = false;  // under changes_mutex_
};

// Lines or one port's pattern event, with the device's records of them.
class Watch {
 public:
  struct Member {
    std::uint32_t line;  // 0 to 31, or ZELDAQ_PORT_EVENT + port
    DWORD id;            // the event id
    HANDLE event = nullptr;
    const BYTE* captured = nullptr;  // the driver's record of the ports at the event
    unsigned level = 0;              // the line's last known level
  };
  Watch(Device& device, std::vector<Member> members, int edge);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  int fd() const { return poll_.get(); }
  std::vector<Member>& members() { return members_; }
  int edge() const { return edge_; }
  zeldaq_status wait(int timeout_ms, zeldaq_event* events, std::size_t capacity, std::size_t& count);
  zeldaq_status clear();
  // The device closed first: the watch answers ZELDAQ_E_CLOSED from then on.
  void orphan() { device_ = nullptr; }
  Device* device() const { return device_; }
  // The descriptor the poll set watches for each member's event, and the device's changes.
  zeldaq_status arm();

 private:
  // Under the device's lock: the events signalled now, up to `capacity`.
  std::size_t harvest(zeldaq_event* events, std::size_t capacity);
  zeldaq_event report(Member& member);

  Device* device_;
  std::vector<Member> members_;
  int edge_;
  wire::Fd poll_;
};
