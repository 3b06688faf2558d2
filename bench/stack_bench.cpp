// The cost of the stack against the bare mechanisms it is built on, measured
// in one run: a port read through zeldaqutil and zeldaqd beside a Unix-socket
// round trip of the same sizes, and the wake-up of an event registered
// through the stack beside an eventfd written by another process after a
// socket message. The medians are reported as ratios (goal: at most 1.1).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "host/wire.h"
#include "e2e_support.h"
#include "ratio.h"
#include "win32/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one port read puts on the wire: header, request record, PortRange; and
// what comes back: header, reply record, two port bytes.
constexpr std::size_t REQUEST_BYTES = sizeof(wire::Header) + sizeof(wire::IoctlRequest) + sizeof(PortRange);
constexpr std::size_t REPLY_BYTES = sizeof(wire::Header) + sizeof(wire::IoctlReply) + 2;

struct Stack {
  std::unique_ptr<e2e::Daemon> daemon;
  std::unique_ptr<e2e::Opened> control;
};
Stack g_stack;

// A process that answers each request datagram, after setting the event
// whose signal end is given: the bare form of what zeldaqd does for a request.
struct Echo {
  explicit Echo(int event_signal_fd) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::uint8_t in[REQUEST_BYTES], out[REPLY_BYTES] = {};
      const char one = 1;
      while (read(fds[1], in, sizeof in) > 0) {
        if (event_signal_fd >= 0 && send(event_signal_fd, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) _exit(1);
        if (write(fds[1], out, sizeof out) < 0) _exit(1);
      }
      _exit(0);
    }
    close(fds[1]);
    socket = fds[0];
  }
  ~Echo() {
    close(socket);
    waitpid(pid, nullptr, 0);
  }
  void round_trip() const {
    std::uint8_t in[REQUEST_BYTES] = {}, out[REPLY_BYTES];
    if (write(socket, in, sizeof in) < 0 || read(socket, out, sizeof out) < 0) std::abort();
  }
  pid_t pid;
  int socket;
};

template <class F>
void timed_rounds(benchmark::State& state, const char* name, F&& round) {
  auto& samples = bench::samples()[name];  // nanoseconds per round
  for (auto _ : state) {
    const auto start = Clock::now();
    round();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
}

void BM_ReadInputThroughTheStack(benchmark::State& state) {
  const PortRange range{0, 2, 0};
  std::uint8_t bytes[2];
  timed_rounds(state, "stack read", [&] {
    if (g_stack.control->ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes) != 0) std::abort();
  });
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  Echo echo(-1);
  timed_rounds(state, "bare read", [&] { echo.round_trip(); });
}

// A waiter thread acknowledges each wake-up on an eventfd of its own, so a
// round is: the signal's way out, the wake-up, and the acknowledgement.
template <class Signal>
void wake_rounds(benchmark::State& state, const char* name, HANDLE event, Signal&& signal) {
  const int ack = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    const std::uint64_t one = 1;
    while (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0 && !done)
      if (write(ack, &one, sizeof one) < 0) return;
  });
  timed_rounds(state, name, [&] {
    signal();
    std::uint64_t count;
    if (read(ack, &count, sizeof count) < 0) std::abort();
  });
  done = true;
  SetEvent(event);
  waiter.join();
  close(ack);
}

void BM_EventWakeThroughTheStack(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const EventRegistration registration{EVENT_ID_DEVICE_CHANGE, 0, reinterpret_cast<std::uintptr_t>(event)};
  if (g_stack.control->ioctl(IOCTL_DAQ_REGISTER_EVENTS, &registration, sizeof registration) != 0) std::abort();
  const std::uint32_t id = EVENT_ID_DEVICE_CHANGE;
  wake_rounds(state, "stack wake", event, [&] {
    if (g_stack.control->ioctl(IOCTL_DAQ_SIGNAL_EVENT, &id, sizeof id) != 0) std::abort();
  });
  g_stack.control->ioctl(IOCTL_DAQ_UNREGISTER_EVENTS);
  CloseHandle(event);
}

void BM_BareEventWake(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Echo signaller(win32_event_signal_fd(event));
  wake_rounds(state, "bare wake", event, [&] { signaller.round_trip(); });
  CloseHandle(event);
}

BENCHMARK(BM_ReadInputThroughTheStack);
BENCHMARK(BM_BareSocketRoundTrip);
BENCHMARK(BM_EventWakeThroughTheStack);
BENCHMARK(BM_BareEventWake);

void report(const char* what, const std::string& stack, const std::string& bare) {
  const double s = bench::median_of(stack), b = bench::median_of(bare);
  std::printf("%-32s stack %8.1f us  bare %8.1f us\n", what, s / 1000, b / 1000);
  bench::report_ratio(what, s, b, 1.1, true);
}

}  // namespace

int main(int argc, char** argv) {
  g_stack.daemon = std::make_unique<e2e::Daemon>(std::vector<std::string>{"MXR-7250@BENCH"});
  if (!g_stack.daemon->ready() || e2e::zeldaq(g_stack.daemon->root(), {"configure"}).status != 0) {
    std::fprintf(stderr, "stack_bench: zeldaqd did not start\n%s", g_stack.daemon->log().c_str());
    return 1;
  }
  g_stack.control = std::make_unique<e2e::Opened>(0, 1);
  if (g_stack.control->status != 0) {
    std::fprintf(stderr, "stack_bench: open failed: 0x%08X\n", g_stack.control->status);
    return 1;
  }
  bench::run_all(argc, argv);
  std::printf("\nMedians of the per-round times:\n");
  report("IOCTL_DIO_READ_INPUT round trip", "stack read", "bare read");
  report("event wake-up", "stack wake", "bare wake");
  g_stack.control.reset();
  g_stack.daemon.reset();
  return 0;
}
