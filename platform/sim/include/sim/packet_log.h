// What went over the wire between host and module, in the order the module saw
// it, so tests can assert on exact bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "kernel/usb_backend.h"

namespace sim {

enum class PacketDirection : std::uint8_t { Out, In };

struct PacketRecord {
  PacketDirection direction;
  std::uint8_t endpoint;                 // 0 for a control transfer on the default pipe
  std::optional<UsbSetupPacket> setup;   // control transfers only
  std::vector<std::uint8_t> data;        // the bytes moved: sent by the host, or delivered to it
  USBD_STATUS status;                    // what the module answered the transfer with
};

// Keeps the newest `limit` records; `count()` goes on counting past the limit,
// so a waiter for the Nth packet is not fooled by the oldest being dropped.
class PacketLog {
 public:
  explicit PacketLog(std::size_t limit);

  void add(PacketRecord record);
  void clear();
  std::vector<PacketRecord> records() const;
  std::size_t count() const { return count_; }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  std::deque<PacketRecord> records_;
};

}  // namespace sim
