// Clients killed with SIGKILL in the middle of requests, event waits and
// firmware transfers: zeldaqd closes their handles, the control handle is free
// again, and nothing of them stays in zeldaqd.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "campaign.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/usb_protocol.h"
#include "e2e_support.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSerial[] = "VICTIM";

enum class Work { Requests, EventWait, Firmware };

// What the child does until it is killed, on the control handle it opened.
int victim(const e2e::Opened& control, Work work) {
  switch (work) {
    case Work::Requests:
      for (;;) {
        // The user block write stalls half a second inside the driver.
        const std::uint8_t block[8] = {0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4};
        control.ioctl(IOCTL_DAQ_WRITE_USER_BLOCK, block, sizeof block);
        const PortRange range{0, 2, 0};
        std::uint8_t bytes[2];
        control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes);
      }
    case Work::EventWait: {
      HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      const EventRegistration r{EVENT_ID_FIRST_PORT, 0, reinterpret_cast<std::uintptr_t>(event)};
      const EventControl start{EVENT_CONTROL_START, EVENT_ID_FIRST_PORT, 0, 1};
      if (control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r) != 0) return 2;
      control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start);
      for (;;) WaitForSingleObject(event, 1000);
    }
    case Work::Firmware: {
      FwTransferRecord record{BULK_CMD_ERASE, 0, 256, 0, {}};
      control.ioctl(IOCTL_DAQ_FIRMWARE_TRANSFER, &record, sizeof record);
      record.command = BULK_CMD_PROGRAM;
      for (std::uint32_t address = 0;; address += 256) {
        record.address = address;
        for (std::size_t i = 0; i < sizeof record.data; ++i) record.data[i] = static_cast<std::uint8_t>(address + i);
        control.ioctl(IOCTL_DAQ_FIRMWARE_TRANSFER, &record, sizeof record);
      }
    }
  }
  return 3;
}

class KilledClients : public e2e::ConfiguredTest {
 protected:
  KilledClients() : ConfiguredTest({std::string("MXR-7250@") + kSerial}) {}

  // Starts a child on `work` and kills it at a random moment once it holds the control handle.
  void kill_one(Work work) {
    e2e::Pipe to_parent;
    const pid_t child = e2e::spawn([&] {
      e2e::Opened control(0, 1);
      if (control.status != 0) return 1;
      to_parent.put('o');
      return victim(control, work);
    });
    ASSERT_EQ(to_parent.get(10s), 'o');
    std::this_thread::sleep_for(std::chrono::milliseconds(campaign::uniform(0, 300)));
    kill(child, SIGKILL);
    EXPECT_EQ(e2e::wait_child(child, 5s), -1);
  }

  // True once the control handle can be opened again within `bound`.
  bool control_handle_free(std::chrono::milliseconds bound) {
    for (const auto deadline = Clock::now() + bound; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      e2e::Opened control(0, 1);
      if (control.status == 0) return true;
    }
    return false;
  }
};

TEST_F(KilledClients, TheirHandlesCloseAndNothingStays) {
  kill_one(Work::Requests);  // warms what zeldaqd keeps for good
  ASSERT_TRUE(control_handle_free(5s));
  const campaign::Footprint baseline = campaign::resting_footprint(daemon.root(), 1s);
  const int kills = campaign::rounds(6, 100);
  for (int i = 0; i < kills && !HasFatalFailure(); ++i) {
    const Work work = static_cast<Work>(i % 3);
    kill_one(work);
    // The host finishes the request in flight (at most the driver's stall),
    // then runs the file close.
    EXPECT_TRUE(control_handle_free(5s)) << "kill " << i << ", work " << static_cast<int>(work);
  }
  EXPECT_EQ(campaign::open_handles(daemon.root(), kSerial), 0);
  const campaign::Footprint after = campaign::settled_footprint(daemon.root(), baseline, 10s);
  EXPECT_EQ(after, baseline) << "before: " << campaign::describe(baseline) << "; after: " << campaign::describe(after);
  // The module still serves.
  e2e::Opened control(0, 1);
  const PortRange range{0, 1, 0};
  std::uint8_t byte;
  EXPECT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &byte, 1), 0u);
  std::printf("%d clients killed; zeldaqd: %s\n", kills, campaign::describe(after).c_str());
}

}  // namespace
