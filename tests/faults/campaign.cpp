/*
 * Counts a process's descriptors, mappings and threads from /proc, and polls zeldaqd until those
 * counts match a baseline or one of them proves the usual. Both pollers take the pid from the
 * control socket once, then make a control request before every count, so what ended connections
 * left is reaped first. The rest turns environment variables into round counts and a random seed,
 * and wraps single control requests.
 */
#include "campaign.h"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "host/control.h"

namespace campaign {

namespace {
int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // An empty variable counts as unset; text that does not start with a number reads as 0, not as
  // the fallback.
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// A folder that cannot be opened counts as 0, so a process that is gone yields zeros, not an
// error.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Mappings of something: files, shared memory (the pool's pages), the heap,
// the stack. Anonymous mappings are left out: the allocator's arenas and the
// thread library's cache of stacks come and stay by design.
std::size_t named_mappings(const std::string& maps) {
  std::ifstream in(maps);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    int name_at = 0;
    char path[2] = {};
    // The five skipped fields assign nothing, so success returns 0 and only a positive name_at
    // shows that all five were there. The second scan then needs a non-blank after them: a line
    // ending in "[heap]" counts, one ending at the inode does not.
    if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %*s%n", &name_at) >= 0 && name_at > 0 &&
        std::sscanf(line.c_str() + name_at, " %1s", path) == 1)
      ++n;
  }
  return n;
}
}  // namespace

int rounds(int fallback) { return env_number("FAULT_CYCLES", fallback); }

int rounds(int fallback, int divisor) {
  const int cycles = env_number("FAULT_CYCLES", 0);
  // With divisor 100, 1000 cycles give 10 rounds and 50 give 1, not 0; the fallback is used
  // undivided.
  return cycles > 0 ? std::max(1, cycles / divisor) : fallback;
}

std::mt19937& random() {
  // Seeded and printed once, at the first draw; a seed repeats a run only if the draws come in the
  // same order.
  static std::mt19937 generator = [] {
    const unsigned seed = static_cast<unsigned>(
        env_number("FAULT_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7FFFFFFF)));
    std::printf("fault campaign seed %u (FAULT_SEED repeats it)\n", seed);
    return std::mt19937(seed);
  }();
  return generator;
}

int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random()); }

Footprint footprint(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/fd"), named_mappings(proc + "/maps"), entries(proc + "/task")};
}

std::string describe(const Footprint& f) {
  return std::to_string(f.fds) + " descriptors, " + std::to_string(f.maps) + " mappings, " +
         std::to_string(f.threads) + " threads";
}

pid_t daemon_pid(const std::string& root) {
  wire::Fd socket = wire::connect(wire::socket_path(root));
  ucred peer{};
  socklen_t length = sizeof peer;
  if (!socket || getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return -1;
  return peer.pid;
}

namespace {
// zeldaqd's footprint after a control connection of this look's own.
Footprint look(const std::string& root, pid_t pid) {
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  // The answer and any failure are ignored: the connection itself is what matters.
  control::list(root, modules, why);
  return footprint(pid);
}
}  // namespace

Footprint settled_footprint(const std::string& root, const Footprint& baseline, std::chrono::milliseconds bound) {
  const pid_t pid = daemon_pid(root);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const Footprint now = look(root, pid);
    // Checked after a look, so even a zero bound gives one; the caller must compare the result
    // with the baseline.
    if (now == baseline || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Footprint resting_footprint(const std::string& root, std::chrono::milliseconds span) {
  const pid_t pid = daemon_pid(root);
  const auto until = std::chrono::steady_clock::now() + span;
  std::vector<std::pair<Footprint, int>> seen;
  do {
    const Footprint now = look(root, pid);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == now; });
    if (it == seen.end()) it = seen.insert(seen.end(), {now, 0});
    ++it->second;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  // The loop ran at least once, so there is an element to dereference; on a tie the footprint seen
  // first wins.
  return std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

std::int32_t sim(const std::string& root, wire::SimOp op, const std::string& serial, std::uint32_t a, std::uint32_t b,
                 std::uint16_t id_product) {
  wire::SimRequest request{static_cast<std::uint32_t>(op), id_product, 0, a, b, {}};
  wire::put_text(request.serial, serial);
  wire::SimReply reply;
  std::string why;
  return control::sim(root, request, reply, why) ? reply.status : -1;
}

int open_handles(const std::string& root, const std::string& serial) {
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  // A failed list and an absent serial both give -1, distinct from 0 for a module nobody has open.
  if (!control::list(root, modules, why)) return -1;
  for (const auto& m : modules)
    if (wire::get_text(m.serial) == serial) return m.open_handles;
  return -1;
}

}  // namespace campaign
