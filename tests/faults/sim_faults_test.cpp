// The simulated module's faults (no reply, invalid replies, stalled transfers,
// short vendor reads, a cut wire) switched at random while clients load it:
// every call ends with a status within its bound, zeldaqd stays up, and the
// module serves again once the faults are cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "campaign.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/usb_protocol.h"
#include "e2e_support.h"
#include "host/names.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSerial[] = "FAULTY";
// A request is a few 30 ms transfers (the user block write adds its 500 ms
// stall); seconds mean a hang.
constexpr auto kRequestBound = 5s;
// The vendor record patch sends its two control transfers without a timeout
// of its own: each waits for the framework's default bound (5 s here) when
// the module does not answer.
constexpr int kVendorPatch = 6;
constexpr auto kVendorPatchBound = 12s;

// One request of the mix on the control handle; its status.
DWORD one_request(const e2e::Opened& control, int which) {
  const PortRange range{0, 2, 0};
  std::uint8_t bytes[128];
  switch (which % 8) {
    case 0: return control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, 2);
    case 1: {
      const std::uint8_t write[10] = {0, 0, 0, 0, 2, 0, 0, 0, 0x5A, 0xA5};
      return control.ioctl(IOCTL_DIO_WRITE_OUTPUT, write, sizeof write);
    }
    case 2: return control.ioctl(IOCTL_DIO_READ_OUTPUT, &range, sizeof range, bytes, 2);
    case 3: {
      const PortBitWrite bit{1, 3, 1};
      return control.ioctl(IOCTL_DIO_WRITE_OUTPUT_BIT, &bit, sizeof bit);
    }
    case 4: {
      const std::uint32_t tag = 0x44332211;
      return control.ioctl(IOCTL_DAQ_READ_USER_BLOCK, &tag, sizeof tag, bytes, sizeof bytes);
    }
    case 5: {
      const EventControl start{EVENT_CONTROL_START, EVENT_ID_FIRST_PORT, 0, 1};
      return control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start);
    }
    case kVendorPatch: {
      const VendorRecordPatch patch{0x1234, 0x5678};
      return control.ioctl(IOCTL_DAQ_PATCH_VENDOR_RECORD, &patch, sizeof patch);
    }
    default: {
      FwTransferRecord record{BULK_CMD_PROGRAM, 0x100, 256, 0, {}};
      return control.ioctl(IOCTL_DAQ_FIRMWARE_TRANSFER, &record, sizeof record);
    }
  }
}

class SimFaults : public e2e::ConfiguredTest {
 protected:
  SimFaults() : ConfiguredTest({std::string("MXR-7250@") + kSerial}) {}
};

TEST_F(SimFaults, EveryFailureIsAnErrorCodeNeverACrashOrAHang) {
  e2e::Opened control(0, 1);
  e2e::Opened reader(0, 0);
  ASSERT_EQ(control.status, 0u);
  ASSERT_EQ(reader.status, 0u);
  std::atomic<bool> stop{false};
  std::atomic<long> late{0}, calls{0};
  std::mutex mutex;
  std::map<DWORD, long> statuses;
  std::string late_ones;
  auto timed = [&](auto call, int which) {
    const auto before = Clock::now();
    const DWORD status = call();
    if (Clock::now() - before > (which == kVendorPatch ? kVendorPatchBound : kRequestBound)) {
      ++late;
      std::lock_guard<std::mutex> guard(mutex);
      late_ones += " request " + std::to_string(which) + " status " + std::to_string(status) + " after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count()) + " ms;";
    }
    ++calls;
    std::lock_guard<std::mutex> guard(mutex);
    ++statuses[status];
  };
  std::vector<std::thread> load;
  load.emplace_back([&] {
    for (int i = 0; !stop; ++i) timed([&] { return one_request(control, i); }, i % 8);
  });
  load.emplace_back([&] {
    char location[256];
    while (!stop) timed([&] { return reader.ioctl(IOCTL_DAQ_GET_LOCATION, nullptr, 0, location, sizeof location); }, -1);
  });
  const int rounds = campaign::rounds(150, 50);
  for (int i = 0; i < rounds; ++i) {
    const unsigned kind = static_cast<unsigned>(campaign::uniform(0, static_cast<int>(names::FAULT_KIND_COUNT) - 1));
    EXPECT_EQ(campaign::sim(daemon.root(), wire::SimOp::Fault, kSerial, kind), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(campaign::uniform(0, 30)));
    if (campaign::uniform(0, 2) != 0) {
      EXPECT_EQ(campaign::sim(daemon.root(), wire::SimOp::ClearFault, kSerial), 0);
    }
  }
  EXPECT_EQ(campaign::sim(daemon.root(), wire::SimOp::ClearFault, kSerial), 0);
  stop = true;
  for (auto& t : load) t.join();

  EXPECT_EQ(late.load(), 0) << late_ones;
  EXPECT_GT(campaign::daemon_pid(daemon.root()), 0) << daemon.log();
  // Cleared, the module serves again.
  DWORD status = 1;
  for (int i = 0; i < 5 && status != 0; ++i) status = one_request(control, 0);
  EXPECT_EQ(status, 0u) << std::hex << status;
  std::string seen;
  for (const auto& [s, n] : statuses) {
    char item[32];
    std::snprintf(item, sizeof item, " 0x%08X:%ld", static_cast<unsigned>(s), n);
    seen += item;
  }
  std::printf("%d fault switches, %ld calls; statuses:%s\n", rounds, calls.load(), seen.c_str());
}

}  // namespace
