// The C API's cost over the device object it calls: a port read (two ports)
// through zeldaq_read_inputs beside the same operation of the same device
// object called directly, in interleaved rounds of one run. Goal: the C API's
// median at most 1 µs above the direct one.
#include <benchmark/benchmark.h>
#include <zeldaq/zeldaq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "e2e_support.h"
#include "handles.h"
#include "ratio.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Opened {
  std::unique_ptr<e2e::Daemon> daemon;
  zeldaq_device* device = nullptr;
};
Opened g_opened;

double nanoseconds_of(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Each round reads through both ways, the order taking turns, so that what
// the machine does meanwhile falls on both alike.
void BM_PortReadCApiAndDirect(benchmark::State& state) {
  DioModuleInterface& dio = g_opened.device->device->framework().dio();
  auto& api = bench::samples()["C API"];
  auto& direct = bench::samples()["direct"];
  std::uint8_t bytes[2];
  bool api_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if (turn == 0 ? api_first : !api_first) {
        if (zeldaq_read_inputs(g_opened.device, 0, 2, bytes) != ZELDAQ_OK) std::abort();
        api.push_back(nanoseconds_of(start));
      } else {
        if (dio.ReadInputPorts(0, 2, bytes) != 0) std::abort();
        direct.push_back(nanoseconds_of(start));
      }
    }
    api_first = !api_first;
  }
}
BENCHMARK(BM_PortReadCApiAndDirect);

}  // namespace

int main(int argc, char** argv) {
  g_opened.daemon = std::make_unique<e2e::Daemon>(std::vector<std::string>{"MXR-7250@BENCH001"});
  if (!g_opened.daemon->ready() || e2e::zeldaq(g_opened.daemon->root(), {"configure"}).status != 0 ||
      zeldaq_open(g_opened.daemon->root().c_str(), 0, ZELDAQ_OPEN_CONTROL, &g_opened.device) != ZELDAQ_OK) {
    std::fprintf(stderr, "libzeldaq_bench: no device to read\n");
    return 1;
  }
  bench::run_all(argc, argv);
  const double api = bench::median_of("C API"), direct = bench::median_of("direct");
  std::printf("%-48s %.2f us - %.2f us = %.3f us (goal <= 1 us): %s\n", "port read, C API over the device object",
              api / 1000, direct / 1000, (api - direct) / 1000, api - direct <= 1000 ? "met" : "MISSED");
  zeldaq_close(g_opened.device);
  g_opened.daemon.reset();
  return 0;
}
