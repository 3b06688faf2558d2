// Event objects of client processes registered through zeldaqd and signalled
// by the driver: from another process's request and from the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <vector>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/status.h"
#include "e2e_support.h"
#include "host/control.h"
#include "host/wire.h"
#include "kernel/ntstatus.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

// Registers Win32 events under event ids and checks that a wait on them ends when the driver
// signals, once through a second process's request and once through a changed input line. A third
// test offers a handle that names no event and expects a refusal. The tests build their records
// with registration and send them through an opened device; in both wake tests the registration
// must precede the signal.
class Events : public e2e::ConfiguredTest {
 protected:
  Events() : ConfiguredTest({"MXR-7250@ALPHA"}) {}
  void set_input(unsigned port, unsigned value) { ASSERT_EQ(e2e::set_input(daemon.root(), "ALPHA", port, value), ""); }
};

EventRegistration registration(std::uint32_t id, HANDLE event) {
  return {id, 0, reinterpret_cast<std::uintptr_t>(event)};
}

TEST_F(Events, AnotherProcessesSignalWakesTheRegisteredEvent) {
  e2e::Pipe to_parent;
  const pid_t child = e2e::spawn([&] {
    e2e::Opened reader(0, 0);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const EventRegistration r = registration(EVENT_ID_DEVICE_CHANGE, event);
    if (reader.status != 0 || reader.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r) != 0) return 1;
    // Sent only after the registration succeeded, so the parent cannot signal too early.
    to_parent.put('r');
    const DWORD waited = WaitForSingleObject(event, 10000);
    CloseHandle(event);
    return waited == WAIT_OBJECT_0 ? 0 : 2;
  });
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  ASSERT_EQ(to_parent.get(10s), 'r');
  const std::uint32_t id = EVENT_ID_DEVICE_CHANGE;
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_SIGNAL_EVENT, &id, sizeof id), 0u);
  // Outlasts the child's 10 s wait, so a missed signal shows as exit code 2.
  EXPECT_EQ(e2e::wait_child(child, 15s), 0);
}

TEST_F(Events, ALineChangeOfTheModuleWakesTheEventAndLatches) {
  // Starts from a known level, so that the later 0x01 is a change.
  set_input(1, 0x00);
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const std::uint32_t line8 = EVENT_ID_FIRST_LINE + 8;
  const EventRegistration r = registration(line8, event);
  ASSERT_EQ(control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r), 0u);
  const EventControl start{EVENT_CONTROL_START, line8, 0, 2};
  ASSERT_EQ(control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start), 0u);
  // A zero timeout only polls: starting detection must not itself signal the event.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  set_input(1, 0x01);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  const unsigned index = *event_id_to_index(line8);
  EXPECT_EQ(control.block->latches[index], 1u);
  EXPECT_EQ(event_record(*control.block, index).data[1], 0x01);
  CloseHandle(event);
}

TEST_F(Events, ARecordsHandleMustBeAnEventOfTheCaller) {
  e2e::Opened reader(0, 0);
  ASSERT_EQ(reader.status, 0u);
  const EventRegistration r = registration(EVENT_ID_DEVICE_CHANGE, reinterpret_cast<HANDLE>(std::uintptr_t{0x7FF0}));
  EXPECT_EQ(reader.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r), static_cast<DWORD>(STATUS_INVALID_HANDLE));
}

// The simulator's own input changes: at most 8,000 steps a second for less
// than 10 s, so that the answer comes within the control bound; a run
// answers with what it made (nothing here: no event is started, so no line
// reports an edge).
TEST(Simulator, GeneratesInputChangesWithinItsBounds) {
  e2e::Daemon daemon({"MXR-7250@GEN00001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  struct Case {
    std::uint32_t per_second, steps;
    std::int32_t status;
    const char* text;  // the start of the answer's text
  } const cases[] = {
      {0, 10, static_cast<std::int32_t>(STATUS_INVALID_PARAMETER), "1 to 8000 steps a second, for less than 10000 ms"},
      {8001, 10, static_cast<std::int32_t>(STATUS_INVALID_PARAMETER), "1 to 8000 steps a second"},
      {8000, 80000, static_cast<std::int32_t>(STATUS_INVALID_PARAMETER), "1 to 8000 steps a second"},
      {8000, 80, 0, "steps 80 made 0 delivered 0 dropped 0 thread_us "},
  };
  for (const Case& c : cases) {
    wire::SimRequest request{static_cast<std::uint32_t>(wire::SimOp::Generate), 0, 0, c.per_second, c.steps, {}};
    wire::put_text(request.serial, "GEN00001");
    wire::SimReply reply{};
    std::string why;
    ASSERT_TRUE(control::sim(daemon.root(), request, reply, why)) << why;
    EXPECT_EQ(reply.status, c.status) << c.per_second << " " << c.steps;
    EXPECT_EQ(wire::get_text(reply.text).rfind(c.text, 0), 0u) << wire::get_text(reply.text);
  }
}

}  // namespace

namespace {

// A client shares its event's descriptions with zeldaqd: clearing O_NONBLOCK on
// both ends and filling the signal end's buffer must leave every host thread
// free. The set (in the signal request, under the driver's device lock) and the
// reset (in event start) answer at once; another client is served meanwhile,
// and zeldaqd stops in order afterwards.
TEST_F(Events, AClientsEventNeverBlocksTheHostWhateverItDoesToItsDescriptors) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const int ends[] = {win32_event_fd(event), win32_event_signal_fd(event)};
  const std::uint32_t line0 = EVENT_ID_FIRST_LINE;
  const EventRegistration r = registration(line0, event);
  ASSERT_EQ(control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r), 0u);
  for (int fd : ends) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  std::vector<char> filler(1 << 16, 1);
  while (send(ends[1], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_SIGNAL_EVENT, &line0, sizeof line0), 0u) << daemon.log();
  const EventControl start{EVENT_CONTROL_START, line0, 0, 1};
  EXPECT_EQ(control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start), 0u) << daemon.log();
  EXPECT_EQ(control.ioctl(IOCTL_DAQ_SIGNAL_EVENT, &line0, sizeof line0), 0u) << daemon.log();
  e2e::Opened other(0, 0);
  char version[16] = {};
  EXPECT_EQ(other.status, 0u);
  EXPECT_EQ(other.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u) << daemon.log();
  EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(20)), 0) << daemon.log();
  CloseHandle(event);
}

}  // namespace
