// Real modules through libusb, measured in one run (under umockdev's preload:
// umockdev-wrapper build/default/bench/usb_bench): a port read of a module
// behind libusb and umockdev's emulated usbdevfs beside the same read of a
// module zeldaqd simulates itself, and the processor time zeldaqd spends over
// 10 idle seconds with the module attached over libusb (goal: under 1% of one
// core).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "ratio.h"
#include "usb_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  std::unique_ptr<usb_bridge::Testbed> testbed;
  std::unique_ptr<e2e::Daemon> daemon;
  std::unique_ptr<e2e::Opened> simulated;
  std::unique_ptr<e2e::Opened> over_usb;
};
Setup g;

// utime + stime of a process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoul(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void read_rounds(benchmark::State& state, const char* name, const e2e::Opened& device) {
  const PortRange range{0, 2, 0};
  std::uint8_t bytes[2];
  auto& samples = bench::samples()[name];
  for (auto _ : state) {
    const auto start = Clock::now();
    // A read past the 30 ms bound on a loaded machine fails; it counts all the same.
    device.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
}

void BM_ReadThroughLibusb(benchmark::State& state) { read_rounds(state, "usb read", *g.over_usb); }
void BM_ReadOfTheSimulator(benchmark::State& state) { read_rounds(state, "sim read", *g.simulated); }
BENCHMARK(BM_ReadThroughLibusb);
BENCHMARK(BM_ReadOfTheSimulator);

// Device numbers go by arrival: the simulated module is there at the start,
// the one over libusb is plugged afterwards.
bool set_up() {
  g.testbed = std::make_unique<usb_bridge::Testbed>();
  if (!g.testbed->mocking()) {
    std::fprintf(stderr, "usb_bench: run it under umockdev-wrapper\n");
    return false;
  }
  g.daemon = std::make_unique<e2e::Daemon>(std::vector<std::string>{"MXR-7250@SIMBENCH"}, e2e::Driver::none,
                                           std::vector<std::string>{"--usb"});
  if (!g.daemon->ready()) return false;
  g.testbed->plug(std::make_shared<sim::SimModule>(0x7250, "USBBENCH"));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (e2e::node_problem("USB\\VID_2E7B&PID_7250&MI_00\\USBBENCH") != 28 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!e2e::install_package() || e2e::zeldaq(g.daemon->root(), {"configure"}).status != 0) return false;
  g.simulated = std::make_unique<e2e::Opened>(0, 1);
  g.over_usb = std::make_unique<e2e::Opened>(1, 1);
  return g.simulated->status == 0 && g.over_usb->status == 0 &&
         e2e::zeldaq(g.daemon->root(), {"list"}).out.find("\n1 ") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (!set_up()) {
    std::fprintf(stderr, "usb_bench: the modules are not served\n%s", g.daemon ? g.daemon->log().c_str() : "");
    return 1;
  }
  // Idle: no request, the module attached over libusb (its event loop asleep).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = process_cpu_seconds(g.daemon->pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle = process_cpu_seconds(g.daemon->pid()) - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  bench::run_all(argc, argv);
  std::printf("\n%-48s %.3g s of processor time in %.3g s\n", "zeldaqd idle, one module over libusb", idle, wall);
  bench::report_ratio("zeldaqd idle processor time / wall time", idle, wall, 0.01, true);
  const double usb = bench::median_of("usb read"), simulated = bench::median_of("sim read");
  std::printf("%-48s %.1f us / %.1f us = %.3g (no goal: the emulation's own round trips)\n",
              "port read over libusb / on the simulator", usb / 1000, simulated / 1000, usb / simulated);
  g.over_usb.reset();
  g.simulated.reset();
  g.daemon.reset();
  g.testbed.reset();
  return 0;
}
