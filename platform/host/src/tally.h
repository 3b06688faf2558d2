// What one client process, or one user, holds of zeldaqd's descriptors
// across its connections: its connections, its handles and the events its
// handles registered. Bounded, so that one process, or one member with many
// processes, cannot take the descriptor table or the slots from the others.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

struct ClientTally {
  std::atomic<unsigned> connections{0};  // counted for users only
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
// Handles and connections one user but root and zeldaqd's own may hold at
// once, whatever its processes: a handle is a connection, and a few more are
// left for lists and the like. Four members at the bound still leave slots.
inline constexpr unsigned MAX_HANDLES_PER_USER = 64;
inline constexpr unsigned MAX_CONNECTIONS_PER_USER = 72;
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

// The tallies by process id or by user id; one lives while a connection or an
// event of its process or user holds it.
template <class Key>
class Tallies {
 public:
  std::shared_ptr<ClientTally> of(Key key) {
    std::lock_guard lock(mutex_);
    for (auto it = tallies_.begin(); it != tallies_.end();)
      it = it->second.expired() ? tallies_.erase(it) : std::next(it);
    std::weak_ptr<ClientTally>& entry = tallies_[key];
    auto tally = entry.lock();
    if (!tally) entry = tally = std::make_shared<ClientTally>();
    return tally;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<ClientTally>> tallies_;
};
using ClientTallies = Tallies<pid_t>;
using UserTallies = Tallies<uid_t>;
