// Input changes at a steady rate from a thread of the module's own.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <thread>

#include "sim/module.h"

namespace sim {
namespace {

constexpr long NANOS = 1000000000L;
// The thread's name, for whoever counts its processor time apart.
constexpr char GENERATOR_NAME[] = "sim-generator";
constexpr auto DRAIN_BOUND = std::chrono::seconds(1);

timespec after(timespec t, long nanos) {
  t.tv_nsec += nanos;
  while (t.tv_nsec >= NANOS) {
    t.tv_nsec -= NANOS;
    ++t.tv_sec;
  }
  return t;
}

std::uint32_t micros_of(const timespec& t) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
}

std::chrono::microseconds thread_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::microseconds(static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
}

}  // namespace

GenerationCounts SimModule::generate(unsigned per_second, std::uint64_t steps) {
  const EndpointState before = endpoint_state(EP_INTERRUPT_IN);
  GenerationCounts counts{};
  std::thread generator([&] {
    pthread_setname_np(pthread_self(), GENERATOR_NAME);
    // The deadlines are a packet's spacing on the bus: the system's default
    // slack (50 us) would bunch them.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const long period = NANOS / static_cast<long>(per_second == 0 ? 1 : per_second);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    std::uint8_t line = snapshot().inputs[0] & 1;
    for (std::uint64_t step = 0; step < steps; ++step) {
      deadline = after(deadline, period);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint32_t stamp = micros_of(now);
      for (unsigned port = 1; port < 4; ++port) set_input(port, static_cast<std::uint8_t>(stamp >> (8 * (port - 1))));
      line ^= 1;
      set_input(0, line);
      ++counts.steps;
    }
    counts.thread_time = thread_time();
  });
  generator.join();
  const auto drained = [&](const EndpointState& s) { return s.delivered - before.delivered + s.dropped - before.dropped >= s.made - before.made; };
  EndpointState after_steps = endpoint_state(EP_INTERRUPT_IN);
  for (const auto end = std::chrono::steady_clock::now() + DRAIN_BOUND;
       !drained(after_steps) && std::chrono::steady_clock::now() < end;
       after_steps = endpoint_state(EP_INTERRUPT_IN))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  counts.made = after_steps.made - before.made;
  counts.delivered = after_steps.delivered - before.delivered;
  counts.dropped = after_steps.dropped - before.dropped;
  return counts;
}

}  // namespace sim
