// zeldaqd with a full bus: 127 simulated MXR-7250 modules against one, in one
// run. Idle processor time, the family's installation by setwright, a port
// read, many clients at once, a plug and an unplug among the others, memory
// per module, and what is left after every module is gone; each goal printed
// as a ratio.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_processes.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "host/control.h"
#include "process_use.h"
#include "ratio.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
constexpr int kFullBus = 127;
constexpr int kClients = 32;
constexpr auto kIdle = 10s;
constexpr auto kClientWindow = 1000ms;
constexpr int kClientRounds = 3;
constexpr int kReads = 20000;
constexpr int kPlugRounds = 20;
constexpr int kInstallRounds = 3;  // more installations, each on a zeldaqd of its own
constexpr char kMoving[] = "SCALE000";  // the module plugged and unplugged

std::string serial_of(int i) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SCALE%03d", i);
  return serial;
}

std::string node_of(const std::string& serial) { return "USB\\VID_2E7B&PID_7250&MI_00\\" + serial; }

bool sim(const e2e::Daemon& daemon, wire::SimOp op, const std::string& serial) {
  wire::SimRequest request{static_cast<std::uint32_t>(op), 0x7250, 0, 0, 0, {}};
  wire::put_text(request.serial, serial);
  wire::SimReply reply;
  std::string why;
  return control::sim(daemon.root(), request, reply, why) && reply.status == 0;
}

// What zeldaqd holds, counted the same way each time: a connection's slot
// is given back at the next accept once it has ended, so two lists a while
// apart leave the second one's alone.
void count_held(const e2e::Daemon& daemon, std::size_t& descriptors, std::size_t& threads) {
  for (int i = 0; i < 2; ++i) {
    std::vector<wire::ModuleEntry> modules;
    std::string why;
    control::list(daemon.root(), modules, why);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  descriptors = bench::descriptors_of(daemon.pid());
  threads = bench::threads_of(daemon.pid());
}

double seconds_since(bench::Clock::time_point start) {
  return std::chrono::duration<double>(bench::Clock::now() - start).count();
}

// What one zeldaqd gives with `modules` modules.
struct Figures {
  std::vector<double> install_s;  // setwright UpdateNewDriver for the family
  double idle_cpu_s = 0;  // over kIdle, no client
  long resident_kib = 0;
  std::vector<double> reads_ns;  // one port read each
  std::vector<double> plug_s, unplug_s;
  double one_client = 0, many_clients = 0;  // reads per second (medians)
  std::size_t descriptors_before = 0, threads_before = 0, descriptors_after = 0, threads_after = 0;
  // After the modules were plugged (each installed from the store on arrival) and unplugged again.
  std::size_t descriptors_again = 0, threads_again = 0;
};

bool install(const e2e::Daemon& daemon, Figures& f) {
  test_support::RunOptions options;
  options.env = {{"ZELDAQ_ROOT", daemon.root()}};
  options.limit = 300s;
  const auto start = bench::Clock::now();
  const auto run = test_support::run_program(SETWRIGHT_PATH, {"UpdateNewDriver", ZEL_PACKAGE_INF, "USB\\VID_2E7B&PID_7250&MI_00"}, options);
  f.install_s.push_back(seconds_since(start));
  return run.exit_code == 0 && e2e::zeldaq(daemon.root(), {"configure"}).status == 0;
}

// Another installation on a zeldaqd of its own with `modules` modules plugged.
bool install_again(int modules, Figures& f) {
  e2e::Daemon daemon({}, e2e::Driver::none);
  if (!daemon.ready()) return false;
  for (int i = 0; i < modules; ++i)
    if (!sim(daemon, wire::SimOp::Plug, serial_of(i))) return false;
  return install(daemon, f);
}

void idle(const e2e::Daemon& daemon, Figures& f) {
  std::this_thread::sleep_for(1s);  // what the installation set going settles
  const double before = bench::process_cpu_seconds(daemon.pid());
  std::this_thread::sleep_for(kIdle);
  f.idle_cpu_s = bench::process_cpu_seconds(daemon.pid()) - before;
  f.resident_kib = bench::resident_kib(daemon.pid());
}

bool reads(Figures& f) {
  e2e::Opened control(0, 1);
  if (control.status != 0) return false;
  const PortRange range{0, 2, 0};
  std::uint8_t bytes[2];
  for (int i = 0; i < kReads; ++i) {
    const auto start = bench::Clock::now();
    if (control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes) != 0) return false;
    f.reads_ns.push_back(seconds_since(start) * 1e9);
  }
  return true;
}

// Until the node shows `wanted` (its problem, -1 for absent); false after 10 s.
bool reaches(const std::string& node, int wanted) {
  for (const auto end = bench::Clock::now() + 10s; bench::Clock::now() < end;)
    if (e2e::node_problem(node) == wanted) return true;
  return false;
}

bool plugs(const e2e::Daemon& daemon, Figures& f) {
  for (int round = 0; round < kPlugRounds; ++round) {
    auto start = bench::Clock::now();
    if (!sim(daemon, wire::SimOp::Unplug, kMoving) || !reaches(node_of(kMoving), -1)) return false;
    f.unplug_s.push_back(seconds_since(start));
    start = bench::Clock::now();
    if (!sim(daemon, wire::SimOp::Plug, kMoving) || !reaches(node_of(kMoving), 0)) return false;
    f.plug_s.push_back(seconds_since(start));
  }
  return true;
}

void clients(int many, Figures& f) {
  std::vector<double> one, all;
  for (int round = 0; round < kClientRounds; ++round) {
    one.push_back(bench::reads_per_second(1, kClientWindow));
    all.push_back(bench::reads_per_second(many, kClientWindow));
  }
  f.one_client = bench::median(one);
  f.many_clients = bench::median(all);
}

// A zeldaqd that starts with none and gets `modules` plugged, installs the
// family's driver on them, and is measured; then every module is unplugged.
bool measure(int modules, Figures& f) {
  e2e::Daemon daemon({}, e2e::Driver::none);
  if (!daemon.ready()) return false;
  // One module plugged and unplugged first, so that what the first one
  // sets up for good (the hive's connections) is in the baseline.
  if (!sim(daemon, wire::SimOp::Plug, "WARMUP") || !sim(daemon, wire::SimOp::Unplug, "WARMUP")) return false;
  count_held(daemon, f.descriptors_before, f.threads_before);
  for (int i = 0; i < modules; ++i)
    if (!sim(daemon, wire::SimOp::Plug, serial_of(i))) return false;
  if (!install(daemon, f)) {
    std::fprintf(stderr, "scale_bench: the installation failed\n%s", daemon.log().c_str());
    return false;
  }
  idle(daemon, f);
  if (!reads(f) || !plugs(daemon, f)) {
    std::fprintf(stderr, "scale_bench: reads or plugs failed\n%s", daemon.log().c_str());
    return false;
  }
  if (modules >= kClients) clients(kClients, f);
  for (int i = 0; i < modules; ++i)
    if (!sim(daemon, wire::SimOp::Unplug, serial_of(i))) return false;
  count_held(daemon, f.descriptors_after, f.threads_after);
  for (int i = 0; i < modules; ++i)
    if (!sim(daemon, wire::SimOp::Plug, serial_of(i))) return false;
  for (int i = 0; i < modules; ++i)
    if (!sim(daemon, wire::SimOp::Unplug, serial_of(i))) return false;
  count_held(daemon, f.descriptors_again, f.threads_again);
  return true;
}

}  // namespace

int main() {
  Figures one, full;
  if (!measure(1, one) || !measure(kFullBus, full)) return 1;
  // The installation is short beside what else a shared machine runs: it is
  // taken more times, the counts taking turns.
  for (int round = 1; round < kInstallRounds; ++round)
    if (!install_again(1, one) || !install_again(kFullBus, full)) return 1;
  const double idle_s = std::chrono::duration<double>(kIdle).count();
  const double cores = std::min<double>(kClients, std::thread::hardware_concurrency());
  std::printf("127 modules against 1 (load before: see uptime)\n");
  std::printf("install (median of %d) %.3f s / %.3f s; idle %.3f / %.3f s of %.0f s; RSS %ld / %ld KiB\n",
              kInstallRounds, bench::median(full.install_s), bench::median(one.install_s), full.idle_cpu_s,
              one.idle_cpu_s, idle_s, full.resident_kib, one.resident_kib);
  std::printf("descriptors %zu -> %zu -> %zu, threads %zu -> %zu -> %zu (before plugging, after unplugging all, after "
              "plugging and unplugging all again)\n",
              full.descriptors_before, full.descriptors_after, full.descriptors_again, full.threads_before,
              full.threads_after, full.threads_again);
  // The system counts processor time in clock ticks: less than one is
  // reported as one, an upper bound.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  bench::report_ratio("idle 127: processor time / wall time", std::max(full.idle_cpu_s, tick), idle_s, 0.01, true);
  bench::report_ratio("idle 127 / (idle 1 + 0.5% of wall)", std::max(full.idle_cpu_s, tick),
                      one.idle_cpu_s + 0.005 * idle_s, 1.0, true);
  bench::report_ratio("UpdateNewDriver 127 / 1 (medians)", bench::median(full.install_s), bench::median(one.install_s),
                      10, true);
  bench::report_ratio("port read median 127 / 1", bench::median(full.reads_ns), bench::median(one.reads_ns), 1.1, true);
  bench::report_ratio("32 clients / (min(32, cores) x 1 client)", full.many_clients, cores * full.one_client, 0.8, false);
  bench::report_ratio("plug among 127 / alone (median)", bench::median(full.plug_s), bench::median(one.plug_s), 2, true);
  bench::report_ratio("unplug among 127 / alone (median)", bench::median(full.unplug_s), bench::median(one.unplug_s), 2,
                      true);
  const double per_module_kib = static_cast<double>(full.resident_kib - one.resident_kib) / (kFullBus - 1);
  bench::report_ratio("RSS per additional module / 64 KiB", std::max(per_module_kib, 1e-9), 64, 1.0, true);
  bench::report_ratio("descriptors after / before", static_cast<double>(full.descriptors_after),
                      static_cast<double>(full.descriptors_before), 1.0, true);
  bench::report_ratio("threads after / before", static_cast<double>(full.threads_after),
                      static_cast<double>(full.threads_before), 1.0, true);
  // The hive keeps the connections of ended registry transactions (at most
  // four, two descriptors each) for the process's life: the first
  // installation leaves them, none is per module.
  bench::report_ratio("descriptors after a second 127 / after the first", static_cast<double>(full.descriptors_again),
                      static_cast<double>(full.descriptors_after), 1.0, true);
  bench::report_ratio("threads after a second 127 / after the first", static_cast<double>(full.threads_again),
                      static_cast<double>(full.threads_after), 1.0, true);
  return 0;
}
