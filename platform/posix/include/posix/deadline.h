// A point in time on the monotonic clock, for waits made of several poll()s.
#pragma once
#include <chrono>

namespace zposix {

class Deadline {
 public:
  // `ms` from now; a negative `ms` is no deadline at all.
  explicit Deadline(long long ms);
  // Milliseconds left, as poll() takes them: -1 without a deadline, 0 once passed.
  int remaining_ms() const;

 private:
  bool bounded_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace zposix
