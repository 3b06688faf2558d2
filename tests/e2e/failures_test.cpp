// Failures seen through zeldaqutil: a client killed mid-request, modules
// unplugged, the daemon stopping or dying, and malformed messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "common/ioctl.h"
#include "common/records.h"
#include "common/status.h"
#include "host/control.h"
#include "e2e_support.h"
#include "kernel/ntstatus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr DWORD code(NTSTATUS status) { return static_cast<DWORD>(status); }

class Failures : public e2e::ConfiguredTest {
 protected:
  Failures() : ConfiguredTest({"MXR-7250@ALPHA"}) {}
  int open_handles() {
    std::vector<wire::ModuleEntry> modules;
    std::string why;
    return control::list(daemon.root(), modules, why) && !modules.empty() ? modules[0].open_handles : -1;
  }
};

// The user block write waits half a second inside the driver: long enough to
// be caught in flight.
DWORD slow_request(const e2e::Opened& handle) {
  const std::uint8_t block[20] = {0x11, 0x22, 0x33, 0x44, 9};
  return handle.ioctl(IOCTL_DAQ_WRITE_USER_BLOCK, block, sizeof block);
}

TEST_F(Failures, AClientKilledMidRequestReleasesItsControlHandle) {
  e2e::Pipe to_parent;
  const pid_t child = e2e::spawn([&] {
    e2e::Opened control(0, 1);
    if (control.status != 0) return 1;
    to_parent.put('o');
    for (;;) slow_request(control);
  });
  ASSERT_EQ(to_parent.get(10s), 'o');
  std::this_thread::sleep_for(100ms);
  kill(child, SIGKILL);
  EXPECT_EQ(e2e::wait_child(child, 5s), -1);
  // The host finishes the request in flight, then runs the file close.
  DWORD status = 1;
  for (const auto deadline = Clock::now() + 5s; status != 0 && Clock::now() < deadline;) {
    e2e::Opened control(0, 1);
    status = control.status;
    if (status != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(open_handles(), 0);
}

TEST_F(Failures, AnUnpluggedModuleTurnsRequestsIntoErrorsAtOnce) {
  struct Case {
    const char* command;
    const char* argument;
    DWORD expected;  // of the port read afterwards
  } cases[] = {
      {"fault", "unplugged", code(ZEL_E_NOT_CONNECTED)},  // the wire only: the driver's transfer fails
      {"unplug", nullptr, code(STATUS_NO_SUCH_DEVICE)},   // removal: the I/O manager fails it
  };
  for (const Case& c : cases) {
    e2e::Opened control(0, 1);
    ASSERT_EQ(control.status, 0u) << c.command;
    // A reader in flight while the module goes ends with an error, not a hang.
    e2e::ReadsUntilFailure reader(control);
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> args{"sim", c.command, "ALPHA"};
    if (c.argument) args.push_back(c.argument);
    ASSERT_EQ(e2e::zeldaq(daemon.root(), args).status, 0);
    EXPECT_NE(reader.failure(5s), 0u) << c.command;
    const PortRange range{0, 1, 0};
    std::uint8_t byte;
    const auto before = Clock::now();
    EXPECT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &byte, 1), c.expected) << c.command;
    // One exchange is bounded by two 30 ms transfers; a request that waited for the
    // 5 s bound of a transfer sent without a timeout has hung. The margin is for a
    // loaded machine under a sanitizer.
    EXPECT_LT(Clock::now() - before, 2s) << c.command;
  }
  // A removed module cannot be opened; once its last handle closed it is gone.
  e2e::Opened again(0, 0);
  EXPECT_EQ(again.status, code(ZEL_E_NOT_CONNECTED));
  EXPECT_NE(daemon.log().find("the removed device is deleted"), std::string::npos) << daemon.log();
}

TEST_F(Failures, ADaemonStoppedUnderAWaitingClientGivesAnError) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  DWORD in_flight = 1;
  std::thread waiting([&] { in_flight = slow_request(control); });
  std::this_thread::sleep_for(100ms);
  // It finishes the request in flight (half a second) and stops its modules; the
  // bound only tells a hung stop from a slow one on a loaded machine.
  EXPECT_EQ(daemon.stop(SIGTERM, 10s), 0) << daemon.log();
  waiting.join();
  // The request in flight either completed before the stop or lost its host.
  EXPECT_TRUE(in_flight == 0 || in_flight == ZELDAQUTIL_HOST_GONE) << std::hex << in_flight;
  char version[11];
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), ZELDAQUTIL_HOST_GONE);
  e2e::Opened after(0, 0);
  EXPECT_EQ(after.status, ZELDAQUTIL_HOST_GONE);
  EXPECT_NE(daemon.log().find("stopped"), std::string::npos) << daemon.log();
}

TEST_F(Failures, ADaemonThatDiesLeavesErrorsNotHangs) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  EXPECT_EQ(daemon.stop(SIGKILL, 2s), -1);
  char version[11];
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), ZELDAQUTIL_HOST_GONE);
  const e2e::Run run = e2e::zeldaq(daemon.root(), {"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("zeldaq: list: zeldaqd is not running", 0), 0u) << run.err;
}

TEST_F(Failures, AMalformedMessageClosesOnlyItsConnection) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  auto datagram = [](wire::Header header, std::size_t payload) {
    std::vector<std::uint8_t> bytes(sizeof header + payload, 0);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  };
  const std::uint32_t request_length = sizeof(wire::IoctlRequest);
  const std::vector<std::vector<std::uint8_t>> messages = {
      {1, 2, 3},                                                                          // shorter than a header
      datagram({0xDEADBEEF, wire::VERSION, 5, 16, 0}, 16),                                // not this protocol
      datagram({wire::MAGIC, wire::VERSION + 1, 5, 16, 0}, 16),                           // another version
      datagram({wire::MAGIC, wire::VERSION, 5, 99, 0}, 16),                               // length disagrees
      datagram({wire::MAGIC, wire::VERSION, 5, 0, 0}, wire::MAX_PAYLOAD + 100),           // oversized
      datagram({wire::MAGIC, wire::VERSION, 5, request_length, 0}, request_length),       // a request before an open
      datagram({wire::MAGIC, wire::VERSION, 1, 8, 0}, 8),                                 // open of a path it lacks
      datagram({wire::MAGIC, wire::VERSION, 77, 0, 0}, 0),                                // unknown type
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    wire::Fd raw = wire::connect(wire::socket_path(daemon.root()));
    ASSERT_TRUE(raw);
    std::vector<std::uint8_t> bytes = messages[i];
    if (i == 6) bytes[sizeof(wire::Header) + 4] = 200;  // announces 200 path bytes
    ASSERT_EQ(send(raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << i;
    wire::Message answer;
    EXPECT_EQ(wire::receive(raw.get(), answer, 5000), wire::Received::Closed) << "message " << i;
  }
  char version[11];
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
  EXPECT_EQ(open_handles(), 1);
}

}  // namespace
