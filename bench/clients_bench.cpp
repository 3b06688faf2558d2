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

#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "ratio.h"

namespace {

using namespace std::chrono_literals;
constexpr int kMostClients = 8;
constexpr auto kWindow = 1s;  // each client's reading time per round

std::unique_ptr<e2e::Daemon> g_daemon;

// A client process on device `number`: waits for the go, reads for the window
// and reports how many reads succeeded.
struct Client {
  explicit Client(int number) {
    int report[2];
    if (pipe(report) != 0) std::abort();
    pid = e2e::spawn([&, number] {
      close(report[0]);
      e2e::Opened control(static_cast<DWORD>(number), 1);
      if (control.status != 0) return 1;
      go.get(30s);
      const PortRange range{0, 2, 0};
      std::uint8_t bytes[2];
      long count = 0;
      for (const auto end = bench::Clock::now() + kWindow; bench::Clock::now() < end;)
        if (control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes) == 0) ++count;
      return write(report[1], &count, sizeof count) == sizeof count ? 0 : 1;
    });
    close(report[1]);
    result = report[0];
  }
  long finish() {
    long count = 0;
    if (read(result, &count, sizeof count) != sizeof count) count = 0;
    close(result);
    e2e::wait_child(pid, 30s);
    return count;
  }
  e2e::Pipe go;
  pid_t pid;
  int result;
};

// One round of `clients` at once; their aggregate reads per second.
double round_of(int clients) {
  std::vector<std::unique_ptr<Client>> started;
  for (int i = 0; i < clients; ++i) started.push_back(std::make_unique<Client>(i));
  // Every client has opened its handle before any starts reading.
  std::this_thread::sleep_for(300ms);
  for (auto& c : started) c->go.put('g');
  long total = 0;
  for (auto& c : started) total += c->finish();
  return static_cast<double>(total) / std::chrono::duration<double>(kWindow).count();
}

// Each iteration runs every client count once, in an order that turns from
// one iteration to the next, so that what other processes of a shared
// machine take falls on all counts alike.
void BM_ClientsReadingPorts(benchmark::State& state) {
  constexpr int kCounts[] = {1, 2, 4, 8};
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      const int clients = kCounts[(k + turn) % 4];
      bench::samples()["clients " + std::to_string(clients)].push_back(round_of(clients));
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
