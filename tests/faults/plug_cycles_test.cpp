// Modules pulled and plugged again while a client reads ports and waits for
// events: every request ends with a status within its bound, and zeldaqd holds
// the same descriptors, mappings and threads after the cycles as before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "campaign.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port read is two 30 ms transfers; a request that takes seconds has hung.
constexpr auto kRequestBound = 5s;
constexpr char kSerial[] = "CYCLE";

struct Tally {
  std::atomic<long> requests{0};
  std::atomic<long> slowest_us{0};
  std::atomic<long> late{0};
  std::atomic<long> unopened{0};
  std::atomic<long> unended{0};  // readers whose module went without an error reaching them

  void time(Clock::duration took) {
    const long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    long seen = slowest_us.load();
    while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
    }
    if (took > kRequestBound) ++late;
    ++requests;
  }
};

class PlugCycles : public e2e::ConfiguredTest {
 protected:
  PlugCycles() : ConfiguredTest({std::string("MXR-7250@") + kSerial}) {}

  // One plugged lifetime: a reader and an event waiter on the control handle,
  // input changes, and the module pulled at a random moment, then plugged again.
  void cycle(Tally& tally) {
    {
      e2e::Opened control(0, 1);
      if (control.status != 0) {
        ++tally.unopened;
      } else {
        traffic_until_unplugged(control, tally);
      }
    }
    ASSERT_EQ(campaign::sim(daemon.root(), wire::SimOp::Plug, kSerial, 0, 0, 0x7250), 0);
  }

  void traffic_until_unplugged(const e2e::Opened& control, Tally& tally) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const EventRegistration registration{EVENT_ID_FIRST_PORT, 0, reinterpret_cast<std::uintptr_t>(event)};
    const EventControl start{EVENT_CONTROL_START, EVENT_ID_FIRST_PORT, 0, 1};
    control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &registration, sizeof registration);
    control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start);
    std::atomic<bool> gone{false};
    std::thread reader([&] {
      const PortRange range{0, 2, 0};
      std::uint8_t bytes[2];
      for (DWORD status = 0; status == 0;) {
        const auto before = Clock::now();
        status = control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes);
        tally.time(Clock::now() - before);
      }
      gone = true;
    });
    std::thread waiter([&] {
      while (!gone) WaitForSingleObject(event, 20);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(campaign::uniform(0, 15)));
    campaign::sim(daemon.root(), wire::SimOp::SetInput, kSerial, 0, static_cast<std::uint32_t>(campaign::uniform(0, 255)));
    EXPECT_EQ(campaign::sim(daemon.root(), wire::SimOp::Unplug, kSerial), 0);
    const auto deadline = Clock::now() + kRequestBound * 2;
    while (!gone && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!gone) ++tally.unended;
    reader.join();
    waiter.join();
    CloseHandle(event);
  }
};

TEST_F(PlugCycles, EveryRequestEndsAndTheHostKeepsNothing) {
  Tally tally;
  cycle(tally);  // the first cycle warms what zeldaqd keeps for good (log, buffers)
  const pid_t pid = campaign::daemon_pid(daemon.root());
  ASSERT_GT(pid, 0);
  const campaign::Footprint baseline = campaign::resting_footprint(daemon.root(), 1s);
  const int cycles = campaign::rounds(200);
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) cycle(tally);

  EXPECT_EQ(tally.unopened.load(), 0);
  EXPECT_EQ(tally.unended.load(), 0);
  EXPECT_EQ(tally.late.load(), 0) << "slowest request " << tally.slowest_us << " us";
  const campaign::Footprint after = campaign::settled_footprint(daemon.root(), baseline, 10s);
  EXPECT_EQ(after, baseline) << "before: " << campaign::describe(baseline) << "; after: " << campaign::describe(after);
  std::printf("%d plug cycles, %ld requests, slowest %ld us; zeldaqd: %s\n", cycles, tally.requests.load(),
              tally.slowest_us.load(), campaign::describe(after).c_str());
}

}  // namespace
