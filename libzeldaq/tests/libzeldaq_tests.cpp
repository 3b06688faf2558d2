// libzeldaq's C API against a zeldaqd of the test's own with simulated
// modules: the configuration through zeldaqd (as root and as a member), opens
// and their refusals, ports and lines, watches, waits, threads, the changes
// descriptor, firmware and bad arguments.
#include <poll.h>
#include <zeldaq/zeldaq.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/events.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ids no account on a host has.
constexpr uid_t SERVICE = 64111, MEMBER = 64112, OUTSIDER = 64113;
// MEMBERS is the group zeldaqd is told to serve. OTHERS is the primary group of member and
// outsider alike and gives neither of them access.
constexpr gid_t MEMBERS = 64211, OTHERS = 64212;

// The list cut to the rows returned. A failed call also gives an empty list, so a test that must
// tell a failure from a machine without modules passes `status`. Sixteen rows leave ample room for
// the few modules plugged here.
std::vector<zeldaq_device_entry> entries(const std::string& root, zeldaq_status* status = nullptr) {
  std::vector<zeldaq_device_entry> list(16);
  size_t count = 0;
  const zeldaq_status s = zeldaq_list(root.c_str(), list.data(), list.size(), &count);
  if (status) *status = s;
  list.resize(s == ZELDAQ_OK ? count : 0);
  return list;
}

// Runs the zeldaq tool's sim command. The answer is empty on success and otherwise what the tool
// wrote as its error, so that a comparison with "" prints the reason when it fails.
std::string sim(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> command{"sim"};
  command.insert(command.end(), args.begin(), args.end());
  const e2e::Run run = e2e::zeldaq(root, command);
  return run.status == 0 ? "" : run.err;
}

// poll also answers 1 for a hang-up or an error on the descriptor, so true means that a read would
// not block, not that a change or an event is there.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Changes read until one of `kind` for `serial` comes, within `bound`.
bool change_seen(zeldaq_changes* changes, int kind, const char* serial, std::string* state = nullptr,
                 std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    zeldaq_change got[8];
    size_t count = 0;
    // Waits of 100 ms let the deadline be looked at often. A wait that ends without a change is
    // still ZELDAQ_OK, with a count of 0, and the loop goes round again.
    if (zeldaq_changes_wait(changes, 100, got, 8, &count) != ZELDAQ_OK) return false;
    // Changes that do not match are dropped, and so are those behind the match in the same batch.
    // A test must therefore ask for its changes in the order they come.
    for (size_t i = 0; i < count; ++i)
      if (got[i].kind == kind && std::strcmp(got[i].serial, serial) == 0) {
        if (state) *state = got[i].state;
        return true;
      }
  }
  return false;
}

// A device of this process, closed on destruction.
struct Device {
  // A null root stands for the machine root in ZELDAQ_ROOT. A refused open is not reported here;
  // the test looks at `status` itself.
  Device(uint32_t number, uint32_t flags) : status(zeldaq_open(nullptr, number, flags, &device)) {}
  // zeldaq_close takes null, so this also holds for a refused open and for a device the test has
  // closed and set to null.
  ~Device() { zeldaq_close(device); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Members are initialised in the order they are declared: the other way round, this null would
  // be written after the open and wipe out its handle.
  zeldaq_device* device = nullptr;  // before status, which the open sets
  zeldaq_status status;
};

// Closed on destruction. Tests declare it after their Device, so it is destroyed first and ends
// while the device is still open. A test that closes the watch itself sets the pointer to null, or
// it would be closed twice.
struct Watch {
  ~Watch() { zeldaq_watch_close(watch); }
  zeldaq_watch* watch = nullptr;
};

// Device 0 is ALPHA (MXR-7250: 4 ports each way), device 1 BETA (MXR-7230: 1 each way).
class Configured : public e2e::ConfiguredTest {
 protected:
  // Unlike Unconfigured below, the tests of this fixture start with both numbers already assigned.
  Configured() : e2e::ConfiguredTest({"MXR-7250@ALPHA", "MXR-7230@BETA"}) {}
  // ASSERT_EQ only leaves this helper: the test goes on after a failed set, with the failure
  // recorded.
  void set_input(const char* serial, unsigned port, unsigned value) {
    ASSERT_EQ(e2e::set_input(daemon.root(), serial, port, value), "");
  }
  // One event of `watch` within 10 s.
  zeldaq_event next_event(zeldaq_watch* watch) {
    // Zeroed, so that a wait that times out gives the caller an event of zeros. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    zeldaq_event event{};
    size_t count = 0;
    EXPECT_EQ(zeldaq_watch_wait(watch, 10000, &event, 1, &count), ZELDAQ_OK);
    EXPECT_EQ(count, 1u);
    return event;
  }
};

// Client programs have these numbers compiled in, so a changed value would break them without any
// compiler noticing. Each row holds the constant, its number and its text.
TEST(Codes, ValuesAndTextsArePinned) {
  // ZELDAQ_E_FRAMEWORK_BASE and ZELDAQ_E_NOT_CONFIGURED share one value and so one text. The last
  // rows, given as plain numbers, reach texts without a named constant and then both fallbacks:
  // one code with the two top bits set and one with neither.
  const struct {
    zeldaq_status code;
    uint32_t value;
    const char* text;
  } cases[] = {
      {ZELDAQ_OK, 0x00000000u, "success"},
      {ZELDAQ_W_RANGE_ADJUSTED, 0xA0000001u, "the port range was wrapped or cut to the model's ports"},
      {ZELDAQ_E_OUT_OF_RANGE, 0xE0000001u, "a port, line or value is out of the device's range"},
      {ZELDAQ_E_NULL_POINTER, 0xE0000005u, "a pointer the call needs is null"},
      {ZELDAQ_E_BUFFER_TOO_SMALL, 0xE0000006u, "the buffer is too small"},
      {ZELDAQ_E_NEEDS_CONTROL_HANDLE, 0xE000000Fu, "the operation needs the device's control handle"},
      {ZELDAQ_E_IN_USE, 0xE0000010u, "the device is in use: another program holds its control handle"},
      {ZELDAQ_E_DISCONNECTED, 0xE0000015u, "the device is no longer connected"},
      {ZELDAQ_E_FRAMEWORK_BASE, 0xE0000040u, "no device has that number or serial configured"},
      {ZELDAQ_E_NOT_CONFIGURED, 0xE0000040u, "no device has that number or serial configured"},
      {ZELDAQ_E_NO_DRIVER, 0xE0000041u, "the module has no driver, or its device library is not installed"},
      {ZELDAQ_E_NOT_RUNNING, 0xE0000042u, "no zeldaqd serves the machine root"},
      {ZELDAQ_E_PERMISSION_DENIED, 0xE0000043u, "zeldaqd refuses this user: not root nor a member of its group"},
      {ZELDAQ_E_BAD_ARGUMENT, 0xE0000044u, "a name, index, value or timeout the call cannot take"},
      {ZELDAQ_E_CLOSED, 0xE0000045u, "the object was closed"},
      {ZELDAQ_E_DISABLED, 0xE0000046u, "the device is disabled"},
      {ZELDAQ_E_NOT_NEWER, 0xE0000047u, "the firmware file is not newer than the device's firmware"},
      {ZELDAQ_E_WRONG_MODEL, 0xE0000048u, "not a firmware file for the device's model"},
      {ZELDAQ_E_CANCELLED, 0xE0000049u, "the firmware download was cancelled before its first erase"},
      {ZELDAQ_E_NO_CONTROL, 0xE000004Au, "the operation needs a device opened with ZELDAQ_OPEN_CONTROL"},
      {ZELDAQ_E_ROOT, 0xE000004Bu,
       "the machine root cannot be used (another root's devices are open in this process)"},
      {0xE0000017u, 0xE0000017u, "the configuration cannot be read or written"},
      {0xC0000022u, 0xC0000022u, "access denied"},
      {0xE000004Cu, 0xE000004Cu, "an error without a text of its own"},
      {0x12345678u, 0x12345678u, "an unknown status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.value);
    // The number is printed in hex on a failure, since the texts alone do not tell which row it
    // was.
    EXPECT_STREQ(zeldaq_strerror(c.code), c.text) << std::hex << c.value;
  }
  EXPECT_EQ(ZELDAQ_API_VERSION, 1);
  EXPECT_EQ(ZELDAQ_NO_NUMBER, 0xFFFFFFFFu);
  EXPECT_EQ(ZELDAQ_PORT_EVENT, 0x100u);
  EXPECT_EQ(ZELDAQ_OPEN_READ, 0u);
  EXPECT_EQ(ZELDAQ_OPEN_CONTROL, 1u);
  EXPECT_EQ(ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER, 1u);
  // Weights of 1, 10, 100 and 1000 give each constant its own decimal digit: 1 + 20 + 300 + 4000
  // is 4321, so two constants that changed places would show.
  EXPECT_EQ(ZELDAQ_CHANGE_ARRIVED + ZELDAQ_CHANGE_REMOVED * 10 + ZELDAQ_CHANGE_STATE * 100 + ZELDAQ_CHANGE_PENDING * 1000,
            4321);
}

// Modules are plugged but have no numbers yet; the test calls zeldaq_configure itself. The
// assertion in SetUp keeps the body from running against a daemon that did not start, and prints
// its log.
class Unconfigured : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.log(); }
  e2e::Daemon daemon{{"MXR-7250@ALPHA", "MXR-7230@BETA"}};
};

// One path from a machine without a database to a stopped daemon. Each step builds on the state
// the step before it left, so the order matters.
TEST_F(Unconfigured, ListResolveAndConfigureThroughZeldaqd) {
  const std::string root = daemon.root();
  auto list = entries(root);
  ASSERT_EQ(list.size(), 2u);
  // Modules are listed because they are plugged, so both are running before either has a number.
  for (const auto& e : list) {
    EXPECT_EQ(e.number, ZELDAQ_NO_NUMBER);
    EXPECT_STREQ(e.state, "running");
  }
  EXPECT_STREQ(list[0].model, "MXR-7250");
  EXPECT_STREQ(list[0].serial, "ALPHA");
  EXPECT_EQ(list[0].product_id, 0x828u);
  EXPECT_STREQ(list[1].serial, "BETA");

  zeldaq_device_entry one{};
  size_t count = 0;
  // A buffer that is too small is still filled as far as it goes, and count tells the size needed:
  // one row written, two reported.
  EXPECT_EQ(zeldaq_list(root.c_str(), &one, 1, &count), ZELDAQ_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(one.serial, "ALPHA");
  // 7 is a marker: a refused resolve must leave the caller's number as it was.
  uint32_t number = 7;
  EXPECT_EQ(zeldaq_resolve_serial(root.c_str(), "ALPHA", &number), ZELDAQ_E_NOT_CONFIGURED);  // no database yet
  EXPECT_EQ(number, 7u);
  zeldaq_device* device = nullptr;
  EXPECT_EQ(zeldaq_open(root.c_str(), 0, ZELDAQ_OPEN_READ, &device), ZELDAQ_E_NOT_CONFIGURED);
  // The device library's own open asks zeldaqd too: no database is its registry code.
  EXPECT_EQ(e2e::Opened(0, 0).status, 0xE0000017u);

  // 9 shows that the call writes its count. The first configure numbers both modules, the second
  // finds nothing new and must report 0.
  size_t assigned = 9;
  ASSERT_EQ(zeldaq_configure(root.c_str(), &assigned), ZELDAQ_OK);
  EXPECT_EQ(assigned, 2u);
  ASSERT_EQ(zeldaq_configure(root.c_str(), &assigned), ZELDAQ_OK);
  EXPECT_EQ(assigned, 0u);
  list = entries(root);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].number, 0u);
  EXPECT_EQ(list[1].number, 1u);
  EXPECT_STREQ(list[1].description, "MXR-7230");
  // Small letters find BETA: a serial is matched without regard to case.
  EXPECT_EQ(zeldaq_resolve_serial(root.c_str(), "beta", &number), ZELDAQ_OK);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(zeldaq_resolve_serial(root.c_str(), "NOBODY", &number), ZELDAQ_E_NOT_CONFIGURED);
  // The device library answers a number that is not configured with a code of its own, not with
  // ZELDAQ_E_NOT_CONFIGURED as zeldaq_open does.
  EXPECT_EQ(e2e::Opened(5, 0).status, 0xE0000015u);  // no such number: the device is not there
  EXPECT_EQ(zeldaq_resolve_serial(root.c_str(), "", &number), ZELDAQ_E_BAD_ARGUMENT);
  EXPECT_EQ(zeldaq_resolve_serial(root.c_str(), nullptr, &number), ZELDAQ_E_NULL_POINTER);
  EXPECT_EQ(zeldaq_list(root.c_str(), nullptr, 0, nullptr), ZELDAQ_E_NULL_POINTER);

  // A configured number keeps its place when its module leaves.
  ASSERT_EQ(sim(root, {"unplug", "BETA"}), "");
  // Two rows still: an unplugged module loses its state but not its number, so a module that comes
  // back is the same device to its clients.
  list = entries(root);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[1].serial, "BETA");
  EXPECT_STREQ(list[1].state, "not attached");
  // NULL is ZELDAQ_ROOT, which is this daemon's.
  ASSERT_EQ(setenv("ZELDAQ_ROOT", root.c_str(), 1), 0);
  // A null list with a capacity of 0 asks for the size alone. The 2 includes BETA, which is
  // unplugged but configured.
  EXPECT_EQ(zeldaq_list(nullptr, nullptr, 0, &count), ZELDAQ_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  // Removed again, so that no later call with a null root in this process picks up this daemon's
  // root by accident.
  unsetenv("ZELDAQ_ROOT");

  // With zeldaqd stopped, list, configure and open must each answer that it is not running, and
  // the open must leave the device pointer null.
  daemon.stop(SIGTERM, 5s);
  zeldaq_status status = ZELDAQ_OK;
  entries(root, &status);
  EXPECT_EQ(status, ZELDAQ_E_NOT_RUNNING);
  EXPECT_EQ(zeldaq_configure(root.c_str(), nullptr), ZELDAQ_E_NOT_RUNNING);
  EXPECT_EQ(zeldaq_open(root.c_str(), 0, ZELDAQ_OPEN_READ, &device), ZELDAQ_E_NOT_RUNNING);
  EXPECT_EQ(device, nullptr);
}

// The same calls are made by a member of zeldaqd's group, who must succeed, and by an outsider,
// who must be refused. Taking on another identity needs rights that not every host gives the test,
// hence the skip.
TEST(Members, ListConfigureAndOpenAsRootDoesAndOutsidersAreRefused) {
  if (const std::string why = e2e::identities_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Member and outsider have the same primary group. What tells them apart is the member's
  // supplementary group, MEMBERS, which --group names to the daemon. The daemon itself runs as the
  // service identity and not as the test's user.
  const e2e::Identity service{SERVICE, MEMBERS, {}}, member{MEMBER, OTHERS, {MEMBERS}}, outsider{OUTSIDER, OTHERS, {}};
  e2e::Daemon daemon({"MXR-7250@ALPHA"}, e2e::Driver::installed, {"--group", std::to_string(MEMBERS)}, service);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string root = daemon.root();
  auto as = [](const e2e::Identity& who, const std::function<int()>& body) {
    // Each body runs in a child process, so the test keeps its own identity. The exit status is
    // all that comes back: 0 for success, 99 when the identity could not be taken on, and
    // otherwise the number of the failed step.
    return e2e::wait_child(e2e::spawn([&] { return e2e::become(who) ? body() : 99; }), 60s);
  };
  EXPECT_EQ(as(member,
               [&] {
                 size_t assigned = 0;
                 uint32_t number = 9;
                 zeldaq_device* device = nullptr;
                 zeldaq_changes* changes = nullptr;
                 // 0xFF, so that a byte the read never wrote is not mistaken for inputs at 0.
                 uint8_t in = 0xFF;
                 // Read before the configure but judged as step 6, since a list must work for a
                 // member whether or not numbers exist.
                 const auto list = entries(root);
                 // The chain stops at the first failure, which its number from 1 to 7 names. The
                 // order is needed: the resolve and the open find ALPHA only after the configure,
                 // and the read needs the open device.
                 const int rc = zeldaq_configure(root.c_str(), &assigned) != ZELDAQ_OK ? 1
                                : assigned != 1                                          ? 2
                                : zeldaq_resolve_serial(root.c_str(), "ALPHA", &number) != ZELDAQ_OK || number != 0 ? 3
                                : zeldaq_open(root.c_str(), 0, ZELDAQ_OPEN_CONTROL, &device) != ZELDAQ_OK ? 4
                                : zeldaq_read_inputs(device, 0, 1, &in) != ZELDAQ_OK || in != 0            ? 5
                                : list.size() != 1 || std::strcmp(list[0].state, "running") != 0           ? 6
                                : zeldaq_changes_open(root.c_str(), &changes) != ZELDAQ_OK                  ? 7
                                                                                                           : 0;
                 // The chain may have ended before either was opened; both closes take null, so
                 // they need no check of their own.
                 zeldaq_changes_close(changes);
                 zeldaq_close(device);
                 return rc;
               }),
            0)
      << daemon.log();
  EXPECT_EQ(as(outsider,
               [&] {
                 // Nothing here may reach the modules: each call has to fail with the permission
                 // code, and the refused changes_open must leave its pointer null.
                 size_t count = 0;
                 zeldaq_changes* changes = nullptr;
                 return zeldaq_list(root.c_str(), nullptr, 0, &count) != ZELDAQ_E_PERMISSION_DENIED     ? 1
                        : zeldaq_configure(root.c_str(), nullptr) != ZELDAQ_E_PERMISSION_DENIED        ? 2
                        : zeldaq_changes_open(root.c_str(), &changes) != ZELDAQ_E_PERMISSION_DENIED    ? 3
                        : changes != nullptr                                                           ? 4
                                                                                                       : 0;
               }),
            0);
  // What the member configured is the configuration root sees.
  const auto list = entries(root);
  // Asked by the test's own user: the member's configure changed the machine's one configuration
  // and not a copy of the member's.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].number, 0u);
}

// The files a later hardening makes zeldaqd's own: a member still lists,
// configures, opens and reads, for the library asks zeldaqd, never the files.
TEST(Members, NeedNoAccessToTheHiveOrTheConfigurationDatabase) {
  if (const std::string why = e2e::identities_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const e2e::Identity service{SERVICE, MEMBERS, {}}, member{MEMBER, OTHERS, {MEMBERS}};
  e2e::Daemon daemon({"MXR-7250@ALPHA"}, e2e::Driver::installed, {"--group", std::to_string(MEMBERS)}, service);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string root = daemon.root();
  // ALPHA gets number 0 here, before the files are closed. BETA is plugged afterwards, so the
  // member's configure has exactly one module to number, and that one becomes device 1.
  ASSERT_EQ(zeldaq_configure(root.c_str(), nullptr), ZELDAQ_OK);
  std::vector<std::string> closed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // Any path that holds registry.db counts, which takes in files with something added to that
    // name. The configuration database is matched by its ending.
    if (entry.is_regular_file() && (path.find("registry.db") != std::string::npos || path.ends_with(".config.db"))) {
      // 0600 leaves reading and writing to the owner alone, so the member's group no longer helps
      // with these files.
      ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
      closed.push_back(path);
    }
  }
  // With fewer than two files found, the search would have missed what the test is about and its
  // success would mean nothing.
  ASSERT_GE(closed.size(), 2u);
  ASSERT_EQ(sim(root, {"plug", "MXR-7230@BETA"}), "");
  const int rc = e2e::wait_child(e2e::spawn([&] {
                                   if (!e2e::become(member)) return 99;
                                   // First make sure that the member really cannot read the files,
                                   // or the steps below would pass without proving anything. 98
                                   // keeps this apart from a failed step and from 99, an identity
                                   // not taken on.
                                   for (const std::string& path : closed)
                                     if (access(path.c_str(), R_OK) == 0) return 98;
                                   size_t assigned = 0;
                                   zeldaq_device* device = nullptr;
                                   zeldaq_info info{};
                                   uint8_t in = 0xFF;
                                   // Steps 1 to 5 as a chain that stops at the first failure. The
                                   // description in step 4 comes from the closed configuration,
                                   // yet the member must see it.
                                   const int failed =
                                       zeldaq_configure(root.c_str(), &assigned) != ZELDAQ_OK || assigned != 1 ? 1
                                       : entries(root).size() != 2                                            ? 2
                                       : zeldaq_open(root.c_str(), 1, ZELDAQ_OPEN_CONTROL, &device) != ZELDAQ_OK ? 3
                                       : zeldaq_get_info(device, &info) != ZELDAQ_OK ||
                                               std::strcmp(info.description, "MXR-7230") != 0                ? 4
                                       : zeldaq_read_inputs(device, 0, 1, &in) != ZELDAQ_OK || in != 0         ? 5
                                                                                                              : 0;
                                   zeldaq_close(device);
                                   return failed;
                                 }),
                                 60s);
  EXPECT_EQ(rc, 0) << daemon.log();
}

// Covers what each kind of handle may do, how they exclude one another, and the codes of refused
// opens.
TEST_F(Configured, OpenWithAndWithoutTheControlHandle) {
  Device reading(0, ZELDAQ_OPEN_READ);
  ASSERT_EQ(reading.status, ZELDAQ_OK);
  zeldaq_info info{};
  ASSERT_EQ(zeldaq_get_info(reading.device, &info), ZELDAQ_OK);
  EXPECT_EQ(info.number, 0u);
  EXPECT_EQ(info.product_id, 0x828u);
  EXPECT_STREQ(info.model, "MXR-7250");
  EXPECT_STREQ(info.serial, "ALPHA");
  EXPECT_STREQ(info.firmware_version, "1.0.3.0");
  EXPECT_STREQ(info.description, "MXR-7250");
  EXPECT_EQ(info.input_ports, 4u);
  EXPECT_EQ(info.output_ports, 4u);
  EXPECT_EQ(info.control, 0u);
  // Filled with 9, so that the zeros expected below must have been written by the call.
  uint8_t byte = 0, mask[4] = {9, 9, 9, 9};
  // Reading inputs needs the control handle although it changes nothing, while properties such as
  // the inversion can be read without it.
  EXPECT_EQ(zeldaq_read_inputs(reading.device, 0, 1, &byte), ZELDAQ_E_NO_CONTROL);
  EXPECT_EQ(zeldaq_get_inversion(reading.device, mask), ZELDAQ_OK);
  EXPECT_EQ(std::vector<int>(mask, mask + 4), std::vector<int>({0, 0, 0, 0}));
  uint32_t product = 0, size = sizeof product;
  // The general property call must give the same product id as zeldaq_get_info did.
  EXPECT_EQ(zeldaq_property(reading.device, 0, 8, &size, &product, 1), ZELDAQ_OK);
  EXPECT_EQ(product, 0x828u);

  // Opened while `reading` is still open: a reader does not keep another handle from taking
  // control.
  Device control(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(control.status, ZELDAQ_OK);
  ASSERT_EQ(zeldaq_get_info(control.device, &info), ZELDAQ_OK);
  EXPECT_EQ(info.control, 1u);
  // The first row is refused only because `control` is still open, so this table has to stay below
  // it.
  const struct {
    uint32_t number;
    uint32_t flags;
    zeldaq_status status;
  } refused[] = {
      {0, ZELDAQ_OPEN_CONTROL, ZELDAQ_E_IN_USE},
      {9, ZELDAQ_OPEN_READ, ZELDAQ_E_NOT_CONFIGURED},
      {0, 2, ZELDAQ_E_BAD_ARGUMENT},
      {ZELDAQ_NO_NUMBER, ZELDAQ_OPEN_READ, ZELDAQ_E_BAD_ARGUMENT},
  };
  for (const auto& r : refused) {
    // Some pointer that is not null, so that a refused open has to set it to null itself. It is
    // only compared here, never used as a device.
    zeldaq_device* device = reinterpret_cast<zeldaq_device*>(&info);
    EXPECT_EQ(zeldaq_open(nullptr, r.number, r.flags, &device), r.status) << r.number;
    EXPECT_EQ(device, nullptr);
  }
  zeldaq_device* other = nullptr;
  EXPECT_EQ(zeldaq_open_serial(nullptr, "NOBODY", ZELDAQ_OPEN_READ, &other), ZELDAQ_E_NOT_CONFIGURED);
  // Device 0's control handle is held at this point, yet BETA's can be taken: control is held per
  // device.
  EXPECT_EQ(zeldaq_open_serial(nullptr, "beta", ZELDAQ_OPEN_CONTROL, &other), ZELDAQ_OK);
  ASSERT_EQ(zeldaq_get_info(other, &info), ZELDAQ_OK);
  EXPECT_EQ(info.number, 1u);
  zeldaq_close(other);
  // Devices of one process share its machine root.
  test_support::TempDir elsewhere("libzeldaq-root");
  // Refused because devices of the daemon's root are still open in this process; the number 1
  // would be valid under that root.
  EXPECT_EQ(zeldaq_open(elsewhere.path().c_str(), 1, ZELDAQ_OPEN_READ, &other), ZELDAQ_E_ROOT);
  zeldaq_close(nullptr);
}

// Two causes of a failed open that an operator cures in different ways must not end in one common
// code.
TEST_F(Configured, NoDriverAndDisabledHaveTheirOwnCodes) {
  // The path ends in the serial BETA, which is device 1. It is disabled first, while its package
  // is still installed, since a driver gone missing would give the other code.
  ASSERT_TRUE(e2e::set_node_enabled("USB\\VID_2E7B&PID_7230&MI_00\\BETA", false));
  zeldaq_device* device = nullptr;
  EXPECT_EQ(zeldaq_open(nullptr, 1, ZELDAQ_OPEN_CONTROL, &device), ZELDAQ_E_DISABLED);
  // ALPHA was running until now, so the changed answer for device 0 comes from the missing package
  // alone.
  ASSERT_TRUE(e2e::uninstall_package());
  EXPECT_EQ(zeldaq_open(nullptr, 0, ZELDAQ_OPEN_CONTROL, &device), ZELDAQ_E_NO_DRIVER);
  EXPECT_EQ(device, nullptr);
  const auto list = entries(daemon.root());
  ASSERT_EQ(list.size(), 2u);
  // The uninstaller took the node away with the package.
  EXPECT_STREQ(list[0].state, "no node");
}

// Codes of the device object come through unchanged, the warning included, so a caller must not
// take every non-zero status for a failure.
TEST_F(Configured, PortsAndLinesPassTheDeviceObjectsAnswersThrough) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL), beta(1, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  ASSERT_EQ(beta.status, ZELDAQ_OK);
  const uint8_t written[2] = {0xA5, 0x5A};
  ASSERT_EQ(zeldaq_write_outputs(alpha.device, 0, 2, written), ZELDAQ_OK);
  ASSERT_EQ(zeldaq_write_output_line(alpha.device, 3 * 8 + 7, 1), ZELDAQ_OK);
  uint8_t back[4] = {};
  ASSERT_EQ(zeldaq_read_outputs(alpha.device, 0, 4, back), ZELDAQ_OK);
  EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>({0xA5, 0x5A, 0x00, 0x80}));
  int level = -1;
  EXPECT_EQ(zeldaq_read_output_line(alpha.device, 1, &level), ZELDAQ_OK);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(zeldaq_read_output_line(alpha.device, 8 + 1, &level), ZELDAQ_OK);
  EXPECT_EQ(level, 1);

  set_input("ALPHA", 2, 0x81);
  uint8_t in = 0;
  EXPECT_EQ(zeldaq_read_inputs(alpha.device, 2, 1, &in), ZELDAQ_OK);
  EXPECT_EQ(in, 0x81);
  EXPECT_EQ(zeldaq_read_input_line(alpha.device, 16, &level), ZELDAQ_OK);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(zeldaq_read_input_line(alpha.device, 17, &level), ZELDAQ_OK);
  EXPECT_EQ(level, 0);

  // BETA has one port each way: a range past it is cut, and says so.
  set_input("BETA", 0, 0x3C);
  uint8_t four[4] = {1, 1, 1, 1};
  // A warning still delivers data: four ports were asked for, BETA has one, and its value is in
  // the first byte.
  EXPECT_EQ(zeldaq_read_inputs(beta.device, 0, 4, four), ZELDAQ_W_RANGE_ADJUSTED);
  EXPECT_EQ(four[0], 0x3C);
  // A write past the ports is refused whole, as the device object refuses it.
  const uint8_t three[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(zeldaq_write_outputs(beta.device, 0, 3, three), ZELDAQ_E_OUT_OF_RANGE);
  // Port 0 lay within the range, yet it must not have taken the 0x11: a refused write has no
  // partial effect.
  EXPECT_EQ(zeldaq_read_outputs(beta.device, 0, 1, back), ZELDAQ_OK);
  EXPECT_EQ(back[0], 0x00);
  // A line of a port the model lacks wraps to its ports, and says so.
  EXPECT_EQ(zeldaq_read_input_line(beta.device, 8 + 2, &level), ZELDAQ_W_RANGE_ADJUSTED);
}

TEST_F(Configured, WritablePropertiesReadBackAsWritten) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  // The bytes of a mask differ from each other, and the two masks differ as well, so swapped ports
  // or a mask stored in the other's place would show.
  const uint8_t inversion[4] = {0x0F, 0x00, 0x81, 0xFF}, pattern[4] = {0x01, 0x80, 0x00, 0x3C};
  uint8_t triggers[32];
  // line % 4 uses each of the values 0 to 3 eight times. A value of 4 is already refused, as the
  // next test shows.
  for (unsigned line = 0; line < 32; ++line) triggers[line] = static_cast<uint8_t>(line % 4);
  ASSERT_EQ(zeldaq_set_inversion(alpha.device, inversion), ZELDAQ_OK);
  ASSERT_EQ(zeldaq_set_pattern_mask(alpha.device, pattern), ZELDAQ_OK);
  ASSERT_EQ(zeldaq_set_triggers(alpha.device, triggers), ZELDAQ_OK);
  uint8_t back[32] = {};
  ASSERT_EQ(zeldaq_get_inversion(alpha.device, back), ZELDAQ_OK);
  EXPECT_EQ(std::memcmp(back, inversion, 4), 0);
  ASSERT_EQ(zeldaq_get_pattern_mask(alpha.device, back), ZELDAQ_OK);
  EXPECT_EQ(std::memcmp(back, pattern, 4), 0);
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, back), ZELDAQ_OK);
  EXPECT_EQ(std::memcmp(back, triggers, 32), 0);
  // The inversion is the device's: an input at 0 reads inverted.
  uint8_t in = 0;
  ASSERT_EQ(zeldaq_read_inputs(alpha.device, 0, 1, &in), ZELDAQ_OK);
  // The input is at 0 and the mask of port 0 is 0x0F, so the four inverted lines read 1 and the
  // others 0.
  EXPECT_EQ(in, 0x0F);
}

// Sets up known outputs and triggers, makes a series of refused calls, and reads both back to see
// that nothing has moved.
TEST_F(Configured, BadArgumentsChangeNothingOnTheModule) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  const uint8_t outputs[4] = {1, 2, 3, 4};
  ASSERT_EQ(zeldaq_write_outputs(alpha.device, 0, 4, outputs), ZELDAQ_OK);
  uint8_t triggers[32], bad_triggers[32];
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, triggers), ZELDAQ_OK);
  std::memcpy(bad_triggers, triggers, sizeof triggers);
  // One wrong value among 32 good ones: the whole set has to be refused, not just this line.
  bad_triggers[5] = 4;
  int level = 0;
  zeldaq_watch* watch = nullptr;
  const uint32_t line_32[1] = {32}, line_0[1] = {0};
  zeldaq_event event{};
  size_t count = 0;
  zeldaq_changes* changes = nullptr;
  ASSERT_EQ(zeldaq_changes_open(nullptr, &changes), ZELDAQ_OK);
  // The calls are made while the table is being filled, in the order written, as braced
  // initialisers are evaluated from left to right. The loop below only compares the answers.
  const struct {
    const char* call;
    zeldaq_status got;
    zeldaq_status expected;
  } cases[] = {
      {"a line past 31", zeldaq_write_output_line(alpha.device, 32, 1), ZELDAQ_E_BAD_ARGUMENT},
      {"a level of 2", zeldaq_write_output_line(alpha.device, 0, 2), ZELDAQ_E_BAD_ARGUMENT},
      {"a null level", zeldaq_read_input_line(alpha.device, 0, nullptr), ZELDAQ_E_NULL_POINTER},
      {"null values", zeldaq_write_outputs(alpha.device, 0, 1, nullptr), ZELDAQ_E_NULL_POINTER},
      {"a null device", zeldaq_read_input_line(nullptr, 0, &level), ZELDAQ_E_NULL_POINTER},
      {"a trigger of 4", zeldaq_set_triggers(alpha.device, bad_triggers), ZELDAQ_E_BAD_ARGUMENT},
      {"a property module 2", zeldaq_property(alpha.device, 2, 8, nullptr, nullptr, 1), ZELDAQ_E_NULL_POINTER},
      {"a watched line past 31", zeldaq_watch_lines(alpha.device, line_32, 1, ZELDAQ_EDGE_BOTH, &watch),
       ZELDAQ_E_BAD_ARGUMENT},
      {"an edge of 0", zeldaq_watch_lines(alpha.device, line_0, 1, 0, &watch), ZELDAQ_E_BAD_ARGUMENT},
      {"no lines", zeldaq_watch_lines(alpha.device, line_0, 0, ZELDAQ_EDGE_BOTH, &watch), ZELDAQ_E_BAD_ARGUMENT},
      {"a pattern port past the model's", zeldaq_watch_pattern(alpha.device, 4, 0xFF, &watch), ZELDAQ_E_BAD_ARGUMENT},
      {"a firmware flag of 2", zeldaq_download_firmware(alpha.device, "/nonexistent", 2, nullptr, nullptr),
       ZELDAQ_E_BAD_ARGUMENT},
      {"an unreadable firmware file", zeldaq_download_firmware(alpha.device, "/nonexistent", 0, nullptr, nullptr),
       ZELDAQ_E_BAD_ARGUMENT},
      {"a negative changes timeout", zeldaq_changes_wait(changes, -1, nullptr, 0, &count), ZELDAQ_E_BAD_ARGUMENT},
      {"a null watch", zeldaq_watch_wait(nullptr, 0, &event, 1, &count), ZELDAQ_E_NULL_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.call;
  // None of the three refused watches, nor the refused pattern, may have left an object behind.
  EXPECT_EQ(watch, nullptr);
  uint32_t size = 4;
  // Module 2 again, now with a size and a buffer. In the table the null pointers were found first,
  // so the bad module number shows only here.
  EXPECT_EQ(zeldaq_property(alpha.device, 2, 8, &size, &level, 1), ZELDAQ_E_BAD_ARGUMENT);
  uint8_t back[4] = {}, triggers_now[32] = {};
  ASSERT_EQ(zeldaq_read_outputs(alpha.device, 0, 4, back), ZELDAQ_OK);
  EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>({1, 2, 3, 4}));
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, triggers_now), ZELDAQ_OK);
  EXPECT_EQ(std::memcmp(triggers, triggers_now, sizeof triggers), 0);
  zeldaq_changes_close(changes);
}

// Triggers belong to the device and not to a watch. This shows that watches can live side by side,
// that a clash is refused, and that a watch that ends restores its own lines without disturbing
// the others.
TEST_F(Configured, WatchesShareTheDevicesTriggersAndRestartEachOther) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  uint8_t before[32];
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, before), ZELDAQ_OK);
  Watch rising, both;
  const uint32_t first[] = {0, 1, 1}, second[] = {8}, conflicting[] = {9, 1};
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, first, 3, ZELDAQ_EDGE_RISING, &rising.watch), ZELDAQ_OK);
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, second, 1, ZELDAQ_EDGE_BOTH, &both.watch), ZELDAQ_OK);
  zeldaq_watch* refused = nullptr;
  // A line has one trigger, so it cannot be watched for rising by one watch and for falling by
  // another.
  EXPECT_EQ(zeldaq_watch_lines(alpha.device, conflicting, 2, ZELDAQ_EDGE_FALLING, &refused), ZELDAQ_E_BAD_ARGUMENT);
  EXPECT_EQ(refused, nullptr);
  uint8_t triggers[32];
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, triggers), ZELDAQ_OK);
  EXPECT_EQ(triggers[0], ZELDAQ_EDGE_RISING);
  EXPECT_EQ(triggers[1], ZELDAQ_EDGE_RISING);
  EXPECT_EQ(triggers[8], ZELDAQ_EDGE_BOTH);
  EXPECT_EQ(triggers[9], before[9]);

  set_input("ALPHA", 0, 0x02);
  zeldaq_event e = next_event(rising.watch);
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.edge, ZELDAQ_EDGE_RISING);
  EXPECT_EQ(e.coalesced, 0);
  EXPECT_EQ(e.ports[0], 0x02);
  // Counted in seconds from the Unix epoch: a clock that starts at boot would stay far below
  // 1.7e9.
  EXPECT_GT(e.time, 1.7e9);
  // The end of one watch stops every event; the other's start again.
  zeldaq_watch_close(rising.watch);
  // Null, so that the destructor does not close the same watch again.
  rising.watch = nullptr;
  ASSERT_EQ(zeldaq_get_triggers(alpha.device, triggers), ZELDAQ_OK);
  EXPECT_EQ(std::memcmp(triggers, before, 8), 0);
  EXPECT_EQ(triggers[8], ZELDAQ_EDGE_BOTH);
  set_input("ALPHA", 1, 0x01);
  e = next_event(both.watch);
  EXPECT_EQ(e.line, 8u);
  EXPECT_EQ(e.edge, ZELDAQ_EDGE_RISING);
  EXPECT_EQ(e.ports[1], 0x01);
  // The second watch takes both edges, and the level it last knew is 1, so the fall to 0 is an
  // event of its own and not a coalesced one.
  set_input("ALPHA", 1, 0x00);
  e = next_event(both.watch);
  EXPECT_EQ(e.edge, ZELDAQ_EDGE_FALLING);
  EXPECT_EQ(e.coalesced, 0);
  // Now the falling edge of line 1 may be watched.
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, conflicting, 2, ZELDAQ_EDGE_FALLING, &refused), ZELDAQ_OK);
  // Closed directly, as this handle has no Watch object to do it.
  zeldaq_watch_close(refused);
}

// Two changes before anyone takes the event leave a single event. It shows the level the watch
// already knew, and that is how the watch can tell that something was missed.
TEST_F(Configured, AnEventThatFindsItsLevelUnchangedIsCoalesced) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  Watch watch;
  const uint32_t line[] = {0};
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, line, 1, ZELDAQ_EDGE_BOTH, &watch.watch), ZELDAQ_OK);
  // Nobody takes the event: the second change only rewrites its record, as a
  // reader of the block sees.
  e2e::Opened reader(0, 0);
  // A second handle, opened for reading, so that the record can be looked at without taking the
  // event away from the watch.
  ASSERT_EQ(reader.status, 0u);
  const unsigned index = line_event_index(0);
  // Loaded atomically, as the record is rewritten by the driver's side while this test looks at
  // it.
  auto captured = [&] { return __atomic_load_n(&event_record(*reader.block, index).data[0], __ATOMIC_SEQ_CST); };
  auto wait_until = [](auto done) {
    // The bound is generous because it is used up only when the test fails; a good run leaves the
    // loop within a few looks.
    const auto deadline = Clock::now() + 30s;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  set_input("ALPHA", 0, 1);
  // The input may fall only after the rise has been signalled and recorded. Set back too early,
  // the two changes could pass without either being noticed.
  ASSERT_TRUE(wait_until([&] { return load_latch(*reader.block, index) == 1 && captured() == 1; }));
  set_input("ALPHA", 0, 0);
  // Wait for the rewritten record as well, or the watch could still find level 1 and report a
  // plain rising edge.
  ASSERT_TRUE(wait_until([&] { return captured() == 0; }));
  // The watch last knew level 0 and finds 0 again, so coalesced is 1. The edge told is the one
  // that led to the present level: falling.
  zeldaq_event e = next_event(watch.watch);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(e.edge, ZELDAQ_EDGE_FALLING);
  EXPECT_EQ(e.coalesced, 1);
  EXPECT_EQ(e.ports[0], 0x00);
  // The known level is now 0, so a 1 is a real difference and the event counts as an ordinary one
  // again.
  set_input("ALPHA", 0, 1);
  e = next_event(watch.watch);
  EXPECT_EQ(e.edge, ZELDAQ_EDGE_RISING);
  EXPECT_EQ(e.coalesced, 0);
}

// A pattern event speaks for a whole port. The watch's descriptor must follow it: quiet before,
// readable while an event waits, and quiet once it is taken.
TEST_F(Configured, PatternEventsAndTheWatchDescriptor) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  Watch pattern;
  ASSERT_EQ(zeldaq_watch_pattern(alpha.device, 2, 0x0F, &pattern.watch), ZELDAQ_OK);
  uint8_t mask[4];
  ASSERT_EQ(zeldaq_get_pattern_mask(alpha.device, mask), ZELDAQ_OK);
  EXPECT_EQ(mask[2], 0x0F);
  zeldaq_watch* other = nullptr;
  // A port has one pattern mask, so a second watch of port 2 with another mask would change what
  // the first one sees.
  EXPECT_EQ(zeldaq_watch_pattern(alpha.device, 2, 0xF0, &other), ZELDAQ_E_BAD_ARGUMENT);
  const int fd = zeldaq_watch_fd(pattern.watch);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd, 0));
  // 0x04 is bit 2 and lies within the mask 0x0F.
  set_input("ALPHA", 2, 0x04);
  EXPECT_TRUE(readable(fd, 10000));
  const zeldaq_event e = next_event(pattern.watch);
  EXPECT_EQ(e.line, ZELDAQ_PORT_EVENT + 2);
  // Several lines of the port can be part of one pattern event, so there is no single edge to
  // tell; the levels are in e.ports.
  EXPECT_EQ(e.edge, 0);
  EXPECT_EQ(e.ports[2], 0x04);
  // A descriptor that stayed readable after the event was taken would make a client's poll loop
  // spin.
  EXPECT_FALSE(readable(fd, 0));
  EXPECT_EQ(zeldaq_watch_clear(pattern.watch), ZELDAQ_OK);
}

TEST_F(Configured, WaitsEndAtTheirTimeout) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  Watch watch;
  const uint32_t line[] = {31};
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, line, 1, ZELDAQ_EDGE_RISING, &watch.watch), ZELDAQ_OK);
  zeldaq_event events[2];
  // 5 is a marker: a wait that times out must write the 0 itself.
  size_t count = 5;
  const auto start = Clock::now();
  EXPECT_EQ(zeldaq_watch_wait(watch.watch, 120, events, 2, &count), ZELDAQ_OK);
  // Only a lower bound is checked; on a busy host the thread may wake a good deal later.
  EXPECT_GE(Clock::now() - start, 120ms);
  EXPECT_EQ(count, 0u);
  // A timeout of 0 looks once and returns, with the same answer as a wait that ran out.
  EXPECT_EQ(zeldaq_watch_wait(watch.watch, 0, events, 2, &count), ZELDAQ_OK);
  EXPECT_EQ(count, 0u);
  // -1 is the one negative timeout with a meaning, a wait without end, so -2 is refused. The next
  // line refuses room for no events.
  EXPECT_EQ(zeldaq_watch_wait(watch.watch, -2, events, 2, &count), ZELDAQ_E_BAD_ARGUMENT);
  EXPECT_EQ(zeldaq_watch_wait(watch.watch, 0, events, 0, &count), ZELDAQ_E_BAD_ARGUMENT);
  // A device closed first leaves its watches answering that it is closed.
  zeldaq_close(alpha.device);
  // Null, because the destructor would otherwise close the device a second time.
  alpha.device = nullptr;
  EXPECT_EQ(zeldaq_watch_wait(watch.watch, 0, events, 2, &count), ZELDAQ_E_CLOSED);
  EXPECT_EQ(zeldaq_watch_clear(watch.watch), ZELDAQ_E_CLOSED);
  // The control handle can be taken at once although the old watch object still exists: closing
  // the device gave it up.
  Device again(0, ZELDAQ_OPEN_CONTROL);
  EXPECT_EQ(again.status, ZELDAQ_OK);
}

// The device's lock must not be held during a wait. If it were, the first write below would hang,
// since the waiter has no timeout and its event comes only after the writes.
TEST_F(Configured, OneThreadWritesWhileAnotherWaits) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  Watch watch;
  const uint32_t line[] = {0};
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, line, 1, ZELDAQ_EDGE_RISING, &watch.watch), ZELDAQ_OK);
  // Atomic, as both threads use these two while the waiter runs. The other results are read only
  // after the join and need no such care.
  std::atomic<bool> waiting{false}, woke{false};
  zeldaq_event event{};
  size_t count = 0;
  zeldaq_status waited = 0;
  std::thread waiter([&] {
    // Set just before the wait, as the thread cannot tell from inside the call that it has begun
    // to wait.
    waiting = true;
    waited = zeldaq_watch_wait(watch.watch, -1, &event, 1, &count);
    woke = true;
  });
  while (!waiting) std::this_thread::yield();
  constexpr unsigned WRITES = 200;
  for (unsigned i = 0; i < WRITES; ++i) {
    // i stays below 200 and fits a byte, so successive writes differ and a stale read-back is
    // noticed.
    const uint8_t value = static_cast<uint8_t>(i);
    ASSERT_EQ(zeldaq_write_outputs(alpha.device, 1, 1, &value), ZELDAQ_OK);
    uint8_t back = 0;
    ASSERT_EQ(zeldaq_read_outputs(alpha.device, 1, 1, &back), ZELDAQ_OK);
    ASSERT_EQ(back, value);
  }
  // Every write went through while the waiter was still inside its wait.
  EXPECT_FALSE(woke.load());
  set_input("ALPHA", 0, 1);
  // The join puts the thread's writes to `waited`, `event` and `count` before the reads below.
  waiter.join();
  EXPECT_EQ(waited, ZELDAQ_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(event.line, 0u);
}

TEST_F(Configured, AnUnplugDuringAWaitIsDisconnected) {
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  Watch watch;
  const uint32_t line[] = {4};
  ASSERT_EQ(zeldaq_watch_lines(alpha.device, line, 1, ZELDAQ_EDGE_BOTH, &watch.watch), ZELDAQ_OK);
  zeldaq_status waited = 0;
  std::thread waiter([&] {
    zeldaq_event event{};
    size_t count = 0;
    // 30 s is far longer than the unplug takes. A wait that merely ran out would answer ZELDAQ_OK
    // and fail the test.
    waited = zeldaq_watch_wait(watch.watch, 30000, &event, 1, &count);
  });
  // Gives the waiter time to enter its wait, so that the unplug finds it there.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sim(daemon.root(), {"unplug", "ALPHA"}), "");
  waiter.join();
  EXPECT_EQ(waited, ZELDAQ_E_DISCONNECTED);
  uint8_t byte = 0;
  // The handle remains open after the module has left, and later calls on it must give the same
  // code as the wait did.
  EXPECT_EQ(zeldaq_read_inputs(alpha.device, 0, 1, &byte), ZELDAQ_E_DISCONNECTED);
}

// A module unplugged and plugged again faster than zeldaqd looks is told as
// both, so that a client that let its handle go takes the device again.
TEST_F(Configured, AnUnplugAndReplugBetweenTwoLooksIsToldAsBoth) {
  zeldaq_changes* changes = nullptr;
  ASSERT_EQ(zeldaq_changes_open(nullptr, &changes), ZELDAQ_OK);
  // GAMMA is a third module that the fixture does not know. Its first arrival is taken out of the
  // queue here, so that each round below starts with nothing of GAMMA's left unread.
  ASSERT_EQ(sim(daemon.root(), {"plug", "MXR-7210@GAMMA"}), "");
  ASSERT_TRUE(change_seen(changes, ZELDAQ_CHANGE_ARRIVED, "GAMMA"));
  // Where the pair falls between two looks of zeldaqd is a matter of chance, so it is tried more
  // than once.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(sim(daemon.root(), {"unplug", "GAMMA"}), "");
    ASSERT_EQ(sim(daemon.root(), {"plug", "MXR-7210@GAMMA"}), "");
    // GAMMA's changes in order, until it has come again.
    std::vector<int> kinds;
    const auto deadline = Clock::now() + 10s;
    // Ends at the arrival. If the removal had been swallowed, the list would hold the arrival
    // alone and the comparison below would fail.
    while (Clock::now() < deadline && (kinds.empty() || kinds.back() != ZELDAQ_CHANGE_ARRIVED)) {
      zeldaq_change got[8];
      size_t count = 0;
      ASSERT_EQ(zeldaq_changes_wait(changes, 100, got, 8, &count), ZELDAQ_OK);
      // State changes are left out: how many of them come in between depends on timing, while the
      // removal and the arrival must come once each and in that order.
      for (size_t i = 0; i < count; ++i)
        if (std::strcmp(got[i].serial, "GAMMA") == 0 && got[i].kind != ZELDAQ_CHANGE_STATE) kinds.push_back(got[i].kind);
    }
    EXPECT_EQ(kinds, (std::vector<int>{ZELDAQ_CHANGE_REMOVED, ZELDAQ_CHANGE_ARRIVED})) << round;
  }
  zeldaq_changes_close(changes);
}

TEST_F(Configured, TheChangesDescriptorIsReadableOnPlugUnplugDisableAndPending) {
  zeldaq_changes* changes = nullptr;
  ASSERT_EQ(zeldaq_changes_open(nullptr, &changes), ZELDAQ_OK);
  const int fd = zeldaq_changes_fd(changes);
  ASSERT_GE(fd, 0);
  // Opening the descriptor must not tell of the modules already there; 300 ms of quiet show that
  // only later changes count.
  EXPECT_FALSE(readable(fd, 300));
  ASSERT_EQ(sim(daemon.root(), {"plug", "MXR-7210@GAMMA"}), "");
  // This only looks; change_seen on the next line does the reading and takes the change out.
  EXPECT_TRUE(readable(fd, 10000));
  EXPECT_TRUE(change_seen(changes, ZELDAQ_CHANGE_ARRIVED, "GAMMA"));
  ASSERT_EQ(sim(daemon.root(), {"unplug", "GAMMA"}), "");
  EXPECT_TRUE(change_seen(changes, ZELDAQ_CHANGE_REMOVED, "GAMMA"));
  ASSERT_TRUE(e2e::set_node_enabled("USB\\VID_2E7B&PID_7230&MI_00\\BETA", false));
  std::string state;
  // A disabled module is still plugged, so this is a change of state and not a removal.
  EXPECT_TRUE(change_seen(changes, ZELDAQ_CHANGE_STATE, "BETA", &state));
  EXPECT_EQ(state, "disabled");
  {
    // A disable that waits for an open handle is told, so that the handle is closed.
    Device alpha(0, ZELDAQ_OPEN_READ);
    ASSERT_EQ(alpha.status, ZELDAQ_OK);
    ASSERT_TRUE(e2e::set_node_enabled("USB\\VID_2E7B&PID_7250&MI_00\\ALPHA", false));
    EXPECT_TRUE(change_seen(changes, ZELDAQ_CHANGE_PENDING, "ALPHA", &state));
    // Still running: the disable cannot be carried out while `alpha` is open, and PENDING tells of
    // the wish, not of the result.
    EXPECT_EQ(state, "running");
  }
  size_t count = 0;
  zeldaq_change got[4];
  // Takes what has come so far without waiting, which leaves less in the queue to be confused with
  // the daemon's end below.
  EXPECT_EQ(zeldaq_changes_read(changes, got, 4, &count), ZELDAQ_OK);
  daemon.stop(SIGTERM, 5s);
  // The end of zeldaqd makes the descriptor readable too, so a client that sleeps in poll wakes up
  // and learns of it from its next call.
  EXPECT_TRUE(readable(fd, 5000));
  EXPECT_EQ(zeldaq_changes_wait(changes, 1000, got, 4, &count), ZELDAQ_E_NOT_RUNNING);
  // A failed wait must report no changes, even though the buffer may still hold older ones.
  EXPECT_EQ(count, 0u);
  zeldaq_changes_close(changes);
  zeldaq_changes_close(nullptr);
}

// What the progress function was told, one string per call, such as "write 2/3", and the call at
// which it asks for a cancel.
struct Told {
  std::vector<std::string> calls;
  // Calls are counted from 0, so the -1 matches none of them and nothing is cancelled.
  int cancel_at = -1;  // the call that answers non-zero
};

int record_progress(void* context, const char* phase, uint32_t done, uint32_t total) {
  auto* told = static_cast<Told*>(context);
  told->calls.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
  // The call just recorded has index size - 1: after the first call the size is 1, so a cancel_at
  // of 0 cancels there.
  return static_cast<int>(told->calls.size()) - 1 == told->cancel_at ? 1 : 0;
}

TEST_F(Configured, FirmwareWithProgressCancelNotNewerAndWrongModel) {
  test_support::TempDir files("libzeldaq-fw");
  const std::string newer = e2e::firmware_file(files.path(), "MXR-7250", "1.0.4.0", 600);
  const std::string same = e2e::firmware_file(files.path(), "MXR-7250", "1.0.3.0", 600);
  const std::string other = e2e::firmware_file(files.path(), "MXR-7230", "2.0.0.0", 600);
  Device reading(0, ZELDAQ_OPEN_READ);
  ASSERT_EQ(reading.status, ZELDAQ_OK);
  // The file itself would be accepted; the handle without control is the reason for the refusal.
  EXPECT_EQ(zeldaq_download_firmware(reading.device, newer.c_str(), 0, nullptr, nullptr), ZELDAQ_E_NO_CONTROL);
  Device alpha(0, ZELDAQ_OPEN_CONTROL);
  ASSERT_EQ(alpha.status, ZELDAQ_OK);
  // The first two rows are refused before any progress is told. The first also shows that the flag
  // for older files does not let another model's file through. The third is cancelled at its
  // opening call, so that call is the only one told.
  const struct {
    const std::string& file;
    uint32_t flags;
    int cancel_at;
    zeldaq_status status;
    std::vector<std::string> calls;
  } refused[] = {
      {other, ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER, -1, ZELDAQ_E_WRONG_MODEL, {}},
      {same, 0, -1, ZELDAQ_E_NOT_NEWER, {}},
      {newer, 0, 0, ZELDAQ_E_CANCELLED, {"erase 0/0"}},
  };
  // All refusals run on the same handle, and the download after them must still find the device
  // working.
  for (const auto& r : refused) {
    Told told{{}, r.cancel_at};
    EXPECT_EQ(zeldaq_download_firmware(alpha.device, r.file.c_str(), r.flags, record_progress, &told), r.status)
        << r.file;
    EXPECT_EQ(told.calls, r.calls);
  }
  // A cancel asked for once the flash is being erased is not honoured.
  Told told{{}, 1};
  ASSERT_EQ(zeldaq_download_firmware(alpha.device, same.c_str(), ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER, record_progress,
                                     &told),
            ZELDAQ_OK);
  // How many blocks get erased is left open, so only the first two calls and the last five are
  // pinned; together they make the 7 asked for here.
  ASSERT_GE(told.calls.size(), 7u);
  EXPECT_EQ(told.calls[0], "erase 0/0");
  EXPECT_EQ(told.calls[1], "erase 1/0");
  // The file gives three blocks to write. verify 1/1 comes last and is told only after a
  // successful finish.
  const std::vector<std::string> tail(told.calls.end() - 5, told.calls.end());
  EXPECT_EQ(tail, std::vector<std::string>({"write 1/3", "write 2/3", "write 3/3", "verify 0/1", "verify 1/1"}));
}

// The example programs run as separate processes and find the daemon by ZELDAQ_ROOT in their
// environment. Their output is compared to the letter, so a changed format has to be changed here
// too.
TEST_F(Configured, TheExamplesRunAgainstTheDevice) {
  const std::vector<std::pair<std::string, std::string>> env{{"ZELDAQ_ROOT", daemon.root()}};
  test_support::RunOptions options;
  options.env = env;
  // One value is given in hex and one in decimal: 90 is 0x5A.
  const auto write = test_support::run_program(EXAMPLES "/write_outputs", {"0", "0xA5", "90"}, options);
  EXPECT_EQ(write.exit_code, 0) << write.err;
  EXPECT_EQ(write.out, "device 0: out0=0xA5 out1=0x5A\n");
  // Port 1 alone is set, so in1 also shows that the example prints the ports in order.
  set_input("ALPHA", 1, 0x42);
  const auto read = test_support::run_program(EXAMPLES "/read_inputs", {"0"}, options);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "device 0 (MXR-7250 ALPHA): in0=0x00 in1=0x42 in2=0x00 in3=0x00\n");
  // Device 9 is not configured. The message carries the text of zeldaq_strerror and the code, and
  // goes to the error output.
  const auto missing = test_support::run_program(EXAMPLES "/read_inputs", {"9"}, options);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "device 9: no device has that number or serial configured (0xE0000040)\n");

  test_support::TempDir capture("libzeldaq-run");
  // Started without waiting for it, with its output in files, because the input has to change
  // while the program runs.
  const pid_t waiter = test_support::spawn_program(EXAMPLES "/wait_events", {"0", "3", "-n", "1", "-t", "20"},
                                                   capture.path() + "/out", capture.path() + "/err", options);
  ASSERT_GT(waiter, 0);
  const auto deadline = Clock::now() + 20s;
  // The first output tells that the lines are being watched. An input raised before that would be
  // no edge to the watch, and the program would wait in vain.
  while (test_support::slurp(capture.path() + "/out").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  set_input("ALPHA", 0, 0x08);
  EXPECT_EQ(test_support::wait_child(waiter, 30s), 0) << test_support::slurp(capture.path() + "/err");
  EXPECT_EQ(test_support::slurp(capture.path() + "/out"), "watching 1 line(s)\nline 0.3 rising in0=0x08\n1 event(s)\n");
}

}  // namespace
