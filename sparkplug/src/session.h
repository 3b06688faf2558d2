// The numbers of one edge node's MQTT sessions: bdSeq, which ties each NBIRTH
// to the NDEATH the broker holds as its Will, and seq, which orders every
// message of the births and data between them; and the back-off between
// connection attempts.
#pragma once
#include <chrono>
#include <cstdint>

namespace spark {

class Session {
 public:
  // The bdSeq of a new connection attempt (its Will and, once connected, its
  // NBIRTH): 0 for the first, then one more for each attempt, 0 after 255.
  std::uint64_t attempt() {
    bdseq_ = next_bdseq_;
    next_bdseq_ = (next_bdseq_ + 1) % 256;
    return bdseq_;
  }
  std::uint64_t bdseq() const { return bdseq_; }
  // seq of the next message: NBIRTH takes 0 (birth()), each one after it the
  // next, 0 after 255.
  std::uint64_t birth() {
    seq_ = 1;
    return 0;
  }
  std::uint64_t next() {
    const std::uint64_t seq = seq_;
    seq_ = (seq_ + 1) % 256;
    return seq;
  }

 private:
  std::uint64_t next_bdseq_ = 0;
  std::uint64_t bdseq_ = 0;
  std::uint64_t seq_ = 0;
};

// Reconnection delays: `low` after the first failure, doubled after each
// further one, never above `high`; back to `low` once connected.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds low, std::chrono::milliseconds high) : low_(low), high_(high), next_(low) {}
  std::chrono::milliseconds failed() {
    const auto delay = next_;
    next_ = std::min(high_, next_ * 2);
    return delay;
  }
  void connected() { next_ = low_; }

 private:
  std::chrono::milliseconds low_, high_, next_;
};

}  // namespace spark
