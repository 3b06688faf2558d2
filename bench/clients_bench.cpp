// Many clients reading ports through zeldaqd at once: 1, 2, 4 and 8 client
// processes, each with the control handle of a module of its own, read two
// input ports as fast as they can for a fixed time. The aggregate requests per
// second must not fall as clients are added (the median of each count against
// one client's).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client_processes.h"
#include "e2e_support.h"
#include "ratio.h"

namespace {

using namespace std::chrono_literals;
constexpr int kMostClients = 8;
constexpr auto kWindow = 1s;  // each client's reading time per round

std::unique_ptr<e2e::Daemon> g_daemon;

// Each iteration runs every client count once, in an order that turns from
// one iteration to the next, so that what other processes of a shared
// machine take falls on all counts alike.
void BM_ClientsReadingPorts(benchmark::State& state) {
  constexpr int kCounts[] = {1, 2, 4, 8};
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      const int clients = kCounts[(k + turn) % 4];
      bench::samples()["clients " + std::to_string(clients)].push_back(bench::reads_per_second(clients, kWindow));
    }
    ++turn;
  }
  for (int clients : kCounts)
    state.counters["per_s_" + std::to_string(clients)] = bench::median_of("clients " + std::to_string(clients));
}
BENCHMARK(BM_ClientsReadingPorts)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modules;
  for (int i = 0; i < kMostClients; ++i) modules.push_back("MXR-7250@CLIENT" + std::to_string(i));
  g_daemon = std::make_unique<e2e::Daemon>(modules);
  if (!g_daemon->ready() || e2e::zeldaq(g_daemon->root(), {"configure"}).status != 0) {
    std::fprintf(stderr, "clients_bench: zeldaqd did not start\n%s", g_daemon->log().c_str());
    return 1;
  }
  bench::run_all(argc, argv);
  std::printf("\nAggregate port reads per second (medians) against one client's:\n");
  const double one = bench::median_of("clients 1");
  for (int n : {2, 4, 8}) {
    const std::string what = std::to_string(n) + " clients against 1";
    bench::report_ratio(what.c_str(), bench::median_of("clients " + std::to_string(n)), one, 1.0, false);
  }
  g_daemon.reset();
  return 0;
}
