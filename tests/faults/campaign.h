// What the fault campaigns share: how many rounds to run, the resources a
// process holds as /proc shows them, zeldaqd's pid behind a root, and the
// simulator commands.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "host/wire.h"

namespace campaign {

// Rounds of a campaign: FAULT_CYCLES when set (scripts/faults), else `fallback`.
int rounds(int fallback);
// Campaigns with fewer rounds than the plug cycles take this share of FAULT_CYCLES.
int rounds(int fallback, int divisor);
// A generator seeded from FAULT_SEED when set, else from the clock; the seed
// is printed so a failing run can be repeated.
std::mt19937& random();
int uniform(int low, int high);

// Open descriptors, named mappings (see campaign.cpp) and threads of a process.
struct Footprint {
  std::size_t fds = 0;
  std::size_t maps = 0;
  std::size_t threads = 0;
  bool operator==(const Footprint&) const = default;
};
Footprint footprint(pid_t pid);
std::string describe(const Footprint& f);

// The pid of the zeldaqd serving `root`, from its socket's peer credentials; -1 when none answers.
pid_t daemon_pid(const std::string& root);
// zeldaqd's footprint once it is back to `baseline`, or the last one seen when
// `bound` passes first. Each look makes a control connection, which has the
// host join the threads of connections that ended.
Footprint settled_footprint(const std::string& root, const Footprint& baseline, std::chrono::milliseconds bound);
// zeldaqd's footprint at rest, to compare later looks with: the one seen most
// often over `span`. A connection that just ended keeps its descriptor, and its
// thread may still run, until the host reaps it at a later connection, so on a
// loaded machine a look can catch one more; a module that was just plugged in
// may not have arrived yet, so a look can catch one less.
Footprint resting_footprint(const std::string& root, std::chrono::milliseconds span);

// Simulator commands; the reply's status (0 on success), or -1 when zeldaqd did not answer.
std::int32_t sim(const std::string& root, wire::SimOp op, const std::string& serial, std::uint32_t a = 0,
                 std::uint32_t b = 0, std::uint16_t id_product = 0);
// The open handles of the module, or -1 when it is not attached.
int open_handles(const std::string& root, const std::string& serial);

}  // namespace campaign
