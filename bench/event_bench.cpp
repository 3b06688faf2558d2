// Events at the bus's rate: a simulated MXR-7250 in zeldaqd makes 8,000 input
// changes a second on its own thread, one interrupt packet each; the driver's
// continuous reader decodes them, sets the latch and the record of line 0
// and signals the event a client in another process waits on; the client
// reads the record's stamp (when the packet was made), clears the latch and
// waits again. Beside it, in the same run, the bare chain of the same hops: a
// thread paced alike queues stamps, another takes them from the queue and
// signals an eventfd that another process waits on. Reported: the packets
// made, taken by the reader and lost, zeldaqd's processor time without the
// generating thread's, the delay from a packet to the client's wake against
// the bare chain's (median and 99th percentile), and how many changes the
// latch swallowed for a client that keeps up and for one that is slower.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "e2e_support.h"
#include "host/control.h"
#include "process_use.h"
#include "ratio.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
constexpr unsigned kRate = 8000;      // packets a second: one per microframe
constexpr unsigned kSteps = 40000;    // 5 s at the bus's rate
constexpr unsigned kSlowSteps = 16000;
constexpr auto kSlowClear = 1ms;      // how long the slower client takes per event
constexpr std::size_t kMaxSamples = kSteps + 1000;
constexpr char kSerial[] = "EVENTS";
constexpr std::uint32_t kLineEvent = EVENT_ID_FIRST_LINE;  // line 0
constexpr unsigned kLineIndex = 1;                         // its event index
constexpr std::uint8_t kBothEdges = 3;

// What a waiting process hands back, in memory shared across the fork.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> stamp{0};  // the bare chain's latest
  std::atomic<std::uint64_t> wakes{0};
  float delays_us[kMaxSamples];
};

Shared* shared_memory() {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return new (p) Shared;
}

std::uint32_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
}

void record_wake(Shared& s, std::uint32_t stamp) {
  const std::uint64_t n = s.wakes.fetch_add(1);
  if (n < kMaxSamples) s.delays_us[n] = static_cast<float>((now_us() - stamp) & 0xFFFFFF);
}

// The stack's client: line 0 on both edges, its event registered and
// started; each wake reads the stamp from the record and clears the latch.
int stack_client(Shared& s, e2e::Pipe& ready, std::chrono::microseconds clear_after) {
  e2e::Opened control(0, 1);
  if (control.status != 0) return 1;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const EventRegistration registration{kLineEvent, 0, reinterpret_cast<std::uintptr_t>(event)};
  struct {
    ArrayWriteHeader header;
    std::uint8_t trigger;
  } __attribute__((packed)) trigger{{LINE_CONFIG_TRIGGER, 0, 1}, kBothEdges};
  const EventControl start{EVENT_CONTROL_START, kLineEvent, 0, 4};
  if (control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &registration, sizeof registration) != 0 ||
      control.ioctl(IOCTL_DIO_SET_LINE_CONFIG, &trigger, sizeof trigger) != 0 ||
      control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start) != 0)
    return 2;
  ready.put('r');
  EventRecord& record = event_record(*control.block, kLineIndex);
  while (!s.stop) {
    if (WaitForSingleObject(event, 200) != WAIT_OBJECT_0) continue;
    const std::uint32_t stamp = record.data[1] | (record.data[2] << 8) | (record.data[3] << 16);
    record_wake(s, stamp);
    if (clear_after.count() > 0) std::this_thread::sleep_for(clear_after);
    exchange_latch(*control.block, kLineIndex, 0);
  }
  const EventControl stop{EVENT_CONTROL_STOP, kLineEvent, 0, 4};
  control.ioctl(IOCTL_DIO_EVENT_CONTROL, &stop, sizeof stop);
  CloseHandle(event);
  return 0;
}

struct Generation {
  unsigned long long steps = 0, made = 0, delivered = 0, dropped = 0;
  long long thread_us = 0;
  double zeldaqd_cpu_s = 0, wall_s = 0;
  std::uint64_t wakes = 0;
  std::vector<double> delays_us;
};

bool generate(const e2e::Daemon& daemon, unsigned steps, Generation& g) {
  wire::SimRequest request{static_cast<std::uint32_t>(wire::SimOp::Generate), 0, 0, kRate, steps, {}};
  wire::put_text(request.serial, kSerial);
  wire::SimReply reply;
  std::string why;
  const double cpu_before = bench::process_cpu_seconds(daemon.pid());
  const auto start = bench::Clock::now();
  if (!control::sim(daemon.root(), request, reply, why) || reply.status != 0) {
    std::fprintf(stderr, "event_bench: generate: %s %s\n", why.c_str(), reply.text);
    return false;
  }
  g.wall_s = std::chrono::duration<double>(bench::Clock::now() - start).count();
  g.zeldaqd_cpu_s = bench::process_cpu_seconds(daemon.pid()) - cpu_before;
  return std::sscanf(reply.text, "steps %llu made %llu delivered %llu dropped %llu thread_us %lld", &g.steps, &g.made,
                     &g.delivered, &g.dropped, &g.thread_us) == 5;
}

void collect(Shared& s, Generation& g) {
  g.wakes = s.wakes;
  g.delays_us.assign(s.delays_us, s.delays_us + std::min<std::uint64_t>(g.wakes, kMaxSamples));
}

bool stack_run(const e2e::Daemon& daemon, unsigned steps, std::chrono::microseconds clear_after, Generation& g) {
  Shared* s = shared_memory();
  e2e::Pipe ready;
  const pid_t client = e2e::spawn([&] { return stack_client(*s, ready, clear_after); });
  const bool ok = ready.get(10s) == 'r' && generate(daemon, steps, g);
  s->stop = true;
  const int exit = e2e::wait_child(client, 10s);
  collect(*s, g);
  munmap(s, sizeof(Shared));
  return ok && exit == 0;
}

// The bare chain, paced as the module's generator is.
void bare_run(Generation& g) {
  Shared* s = shared_memory();
  const int signal = eventfd(0, EFD_CLOEXEC);
  const pid_t waiter = e2e::spawn([&] {
    pollfd p{signal, POLLIN, 0};
    std::uint64_t count;
    while (!s->stop)
      if (poll(&p, 1, 200) == 1 && read(signal, &count, sizeof count) == sizeof count) record_wake(*s, s->stamp);
    return 0;
  });
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::uint32_t> queue;
  bool done = false;
  std::thread taker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      queued.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      s->stamp = queue.front();
      queue.pop_front();
      lock.unlock();
      const std::uint64_t one = 1;
      if (write(signal, &one, sizeof one) != sizeof one) std::abort();
      lock.lock();
    }
  });
  std::thread maker([&] {
    prctl(PR_SET_TIMERSLACK, 1UL);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (unsigned step = 0; step < kSteps; ++step) {
      deadline.tv_nsec += 1000000000L / kRate;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      std::lock_guard lock(mutex);
      queue.push_back(now_us());
      queued.notify_one();
    }
  });
  maker.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  queued.notify_one();
  taker.join();
  std::this_thread::sleep_for(100ms);
  s->stop = true;
  e2e::wait_child(waiter, 10s);
  collect(*s, g);
  close(signal);
  munmap(s, sizeof(Shared));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void print_generation(const char* what, const Generation& g) {
  std::printf("%s: steps %llu, packets made %llu, taken by the driver's reader %llu, lost %llu; client wakes %llu, "
              "changes the latch swallowed %lld\n",
              what, g.steps, g.made, g.delivered, g.dropped, static_cast<unsigned long long>(g.wakes),
              static_cast<long long>(g.made) - static_cast<long long>(g.wakes));
}

}  // namespace

int main() {
  e2e::Daemon daemon({std::string("MXR-7250@") + kSerial});
  if (!daemon.ready() || e2e::zeldaq(daemon.root(), {"configure"}).status != 0) {
    std::fprintf(stderr, "event_bench: zeldaqd did not start\n%s", daemon.log().c_str());
    return 1;
  }
  Generation stack, bare, slow;
  if (!stack_run(daemon, kSteps, 0us, stack)) {
    std::fprintf(stderr, "event_bench: the stack's run failed\n%s", daemon.log().c_str());
    return 1;
  }
  bare_run(bare);
  if (!stack_run(daemon, kSlowSteps, kSlowClear, slow)) {
    std::fprintf(stderr, "event_bench: the slower client's run failed\n%s", daemon.log().c_str());
    return 1;
  }
  print_generation("keeping up", stack);
  print_generation("clearing 1 ms after each wake", slow);
  const double own_cpu = stack.zeldaqd_cpu_s - static_cast<double>(stack.thread_us) * 1e-6;
  std::printf("zeldaqd: %.3f s of processor time over %.2f s, of which the generating thread %.3f s\n",
              stack.zeldaqd_cpu_s, stack.wall_s, static_cast<double>(stack.thread_us) * 1e-6);
  std::printf("delay packet -> wake: stack median %.1f us p99 %.1f us; bare median %.1f us p99 %.1f us (%zu, %zu samples)\n",
              percentile(stack.delays_us, 0.5), percentile(stack.delays_us, 0.99), percentile(bare.delays_us, 0.5),
              percentile(bare.delays_us, 0.99), stack.delays_us.size(), bare.delays_us.size());
  bench::report_ratio("packets taken by the reader / made", static_cast<double>(stack.delivered),
                      static_cast<double>(stack.made), 1.0, false);
  bench::report_ratio("packets made / steps", static_cast<double>(stack.made), static_cast<double>(stack.steps), 1.0,
                      false);
  bench::report_ratio("zeldaqd processor time (no generator) / wall", std::max(own_cpu, 1e-9), stack.wall_s, 0.15, true);
  bench::report_ratio("delay median stack / bare", percentile(stack.delays_us, 0.5), percentile(bare.delays_us, 0.5),
                      1.3, true);
  bench::report_ratio("delay p99 stack / bare", percentile(stack.delays_us, 0.99), percentile(bare.delays_us, 0.99), 2,
                      true);
  return 0;
}
