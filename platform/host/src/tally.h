// What one client process holds of zeldaqd's descriptors across its
// connections: its handles and the events its handles registered. Bounded, so
// that one process cannot take the descriptor table from the others.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

struct ClientTally {
  std::atomic<unsigned> handles{0};
  std::atomic<unsigned> events{0};  // events the host holds for it

  // Takes `count` of `what` when that stays within `bound`; false (nothing taken) otherwise.
  static bool take(std::atomic<unsigned>& what, unsigned count, unsigned bound) {
    if (what.fetch_add(count) + count <= bound) return true;
    what.fetch_sub(count);
    return false;
  }
};

// Handles one client process may hold at once, and events its handles may have registered.
inline constexpr unsigned MAX_HANDLES_PER_PROCESS = 64;
inline constexpr unsigned MAX_EVENTS_PER_PROCESS = 512;
// What the host holds of one event: its two ends (`posix/event.h`).
inline constexpr unsigned EVENT_DESCRIPTORS = 2;

// One event's share of its process's tally, given back when the event goes.
struct EventCharge {
  explicit EventCharge(std::shared_ptr<ClientTally> t) : tally(std::move(t)) {}
  ~EventCharge() { tally->events.fetch_sub(1); }
  EventCharge(const EventCharge&) = delete;
  EventCharge& operator=(const EventCharge&) = delete;
  std::shared_ptr<ClientTally> tally;
};

// The tallies by process id; one lives while a connection or an event of its process holds it.
class ClientTallies {
 public:
  std::shared_ptr<ClientTally> of(pid_t pid) {
    std::lock_guard lock(mutex_);
    for (auto it = tallies_.begin(); it != tallies_.end();)
      it = it->second.expired() ? tallies_.erase(it) : std::next(it);
    std::weak_ptr<ClientTally>& entry = tallies_[pid];
    auto tally = entry.lock();
    if (!tally) entry = tally = std::make_shared<ClientTally>();
    return tally;
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, std::weak_ptr<ClientTally>> tallies_;
};
