// Client processes reading ports through zeldaqd at once, each with the
// control handle of a module of its own, for the benchmarks that count
// aggregate reads per second.
#pragma once
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "ratio.h"

namespace bench {

// A client process on device `number`: waits for the go, reads two input
// ports for `window` and reports how many reads succeeded.
struct Client {
  Client(int number, std::chrono::milliseconds window) {
    int report[2];
    if (pipe(report) != 0) std::abort();
    pid = e2e::spawn([&, number, window] {
      close(report[0]);
      e2e::Opened control(static_cast<DWORD>(number), 1);
      if (control.status != 0) return 1;
      go.get(std::chrono::seconds(30));
      const PortRange range{0, 2, 0};
      std::uint8_t bytes[2];
      long count = 0;
      for (const auto end = Clock::now() + window; Clock::now() < end;)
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
    e2e::wait_child(pid, std::chrono::seconds(30));
    return count;
  }
  e2e::Pipe go;
  pid_t pid;
  int result;
};

// One round of `clients` at once on devices 0 to clients - 1; their
// aggregate reads per second.
inline double reads_per_second(int clients, std::chrono::milliseconds window) {
  std::vector<std::unique_ptr<Client>> started;
  for (int i = 0; i < clients; ++i) started.push_back(std::make_unique<Client>(i, window));
  // Every client has opened its handle before any starts reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& c : started) c->go.put('g');
  long total = 0;
  for (auto& c : started) total += c->finish();
  return static_cast<double>(total) / std::chrono::duration<double>(window).count();
}

}  // namespace bench
