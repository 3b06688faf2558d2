// zeldaqd as a service others can trust: who may do what, by the peer's
// credentials and by the modes under the root, tried with throwaway users the
// way an attacker would; and the bounds that keep one client from stopping
// the others. Runs as root to switch users (CI does); skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "host/control.h"
#include "host/wire.h"
#include "e2e_support.h"
#include "test_support.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ids no account on a host has; each test's users are its own.
constexpr uid_t SERVICE = 64101, MEMBER = 64102, OUTSIDER = 64103;
constexpr gid_t MEMBERS = 64201, OTHERS = 64202;

const e2e::Identity service{SERVICE, MEMBERS, {}};
const e2e::Identity member{MEMBER, OTHERS, {MEMBERS}};
const e2e::Identity outsider{OUTSIDER, OTHERS, {}};

// `body` in a forked child under `who`; its exit code (0: every check held,
// else the number of the first that failed).
int as(const e2e::Identity& who, const std::function<int()>& body) {
  return e2e::wait_child(e2e::spawn([&] { return e2e::become(who) ? body() : 99; }), 60s);
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The number of the first check that failed, 0 when all held.
int first_failed(std::initializer_list<bool> checks) {
  int n = 1;
  for (bool ok : checks) {
    if (!ok) return n;
    ++n;
  }
  return 0;
}

bool denied(int rc) { return rc < 0 && errno == EACCES; }

std::string sim_refusal(const std::string& root) {
  wire::SimRequest request{static_cast<std::uint32_t>(wire::SimOp::SetInput), 0, 0, 0, 1, {}};
  wire::put_text(request.serial, "TRUST001");
  wire::SimReply reply{};
  std::string why;
  if (!control::sim(root, request, reply, why)) return why;
  return std::to_string(static_cast<std::uint32_t>(reply.status)) + " " + wire::get_text(reply.text);
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::identities_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// As the unit runs it: the service user, the members' group, umask 0027.
TEST_F(Trust, UnderTheServiceModelMembersUseAndConfigureAndNobodyReplacesWhatAdministratorsInstalled) {
  e2e::Daemon daemon({"MXR-7250@TRUST001"}, e2e::Driver::installed, {"--group", std::to_string(MEMBERS)}, service);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string root = daemon.root();
  const std::string drivers = root + "/drive_c/Windows/system32/drivers";
  const std::string socket = wire::socket_path(root);

  // Who writes what, as the modes say.
  EXPECT_EQ(mode_of(root + "/registry.db"), PRIVATE_FILE_MODE);
  EXPECT_EQ(mode_of(root + "/registry.db-wal"), PRIVATE_FILE_MODE);
  EXPECT_EQ(mode_of(root + "/run"), 0750u);
  EXPECT_EQ(mode_of(socket) & 0777, 0660u);
  EXPECT_EQ(mode_of(root + "/drive_c/ProgramData"), PRIVATE_FOLDER_MODE);
  for (const std::string& system : {root + "/drive_c", root + "/drive_c/Windows", drivers})
    EXPECT_EQ(mode_of(system) & 0022, 0u) << system;

  // A member configures and opens devices through zeldaqd, reads no file of
  // the configuration and can replace nothing.
  EXPECT_EQ(as(member,
               [&] {
                 std::vector<wire::ModuleEntry> modules;
                 std::string why;
                 const bool listed = control::list(root, modules, why) && modules.size() == 1;
                 const bool configured = e2e::zeldaq(root, {"configure"}).status == 0;
                 e2e::Opened control(0, 1);
                 char version[16] = {};
                 const bool served = control.status == 0 &&
                                     control.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version) == 0;
                 return first_failed({
                     listed, configured, served,
                     sim_refusal(root).find("simulator commands are for root and zeldaqd's own user") != std::string::npos,
                     denied(open((drivers + "/Zel7200dios.sys").c_str(), O_WRONLY)),
                     denied(open((drivers + "/Other.sys").c_str(), O_WRONLY | O_CREAT, 0755)),
                     denied(rename((drivers + "/Zel7200dios.sys").c_str(), (drivers + "/Moved.sys").c_str())),
                     denied(unlink(socket.c_str())),
                     denied(open((root + "/run/fake.sock").c_str(), O_WRONLY | O_CREAT, 0600)),
                     denied(open((root + "/placed").c_str(), O_WRONLY | O_CREAT, 0600)),
                     // No file of the configuration: the hive, its log's index (whose locks
                     // stall writers), the configuration database. All goes through zeldaqd.
                     denied(open((root + "/registry.db").c_str(), O_RDONLY)),
                     denied(open((root + "/registry.db-shm").c_str(), O_RDONLY)),
                     denied(open((root + "/drive_c/ProgramData/corvina/db/corvina.config.db").c_str(), O_RDONLY)),
                     // The locks zeldaqd and the installer wait on: nobody else may hold them.
                     denied(open((root + "/run/pnp-manager").c_str(), O_RDONLY)),
                     denied(open((root + "/run/driver-store.lock").c_str(), O_RDONLY)),
                 });
               }),
            0)
      << daemon.log();
  // Anyone else is kept from the socket and the hive.
  EXPECT_EQ(as(outsider,
               [&] {
                 std::vector<wire::ModuleEntry> modules;
                 std::string why;
                 return first_failed({!control::list(root, modules, why), denied(open((root + "/registry.db").c_str(), O_RDONLY))});
               }),
            0);
  // The administrator (root) and the service's own user drive the simulator.
  EXPECT_EQ(e2e::set_input(root, "TRUST001", 0, 1), "");
  EXPECT_EQ(as(service, [&] { return e2e::set_input(root, "TRUST001", 0, 2).empty() ? 0 : 1; }), 0) << daemon.log();
}

// Processor time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = test_support::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return ticks;
}

bool wait_for_log(const e2e::Daemon& daemon, const std::string& line) {
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (daemon.log().find(line) != std::string::npos) return true;
  return false;
}

TEST(Bounds, AFullDescriptorTableMakesNewClientsWaitInsteadOfTheDaemonSpinning) {
  e2e::Daemon daemon({"MXR-7250@TRUST001"}, e2e::Driver::none);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The daemon's table now holds 64 descriptors, as if it had filled up.
  const rlimit small{64, 64};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &small, nullptr), 0);

  // More silent connections than its table takes; the rest wait in the queue.
  std::vector<wire::Fd> silent;
  for (int i = 0; i < 80; ++i) silent.push_back(wire::connect(wire::socket_path(daemon.root())));
  ASSERT_TRUE(wait_for_log(daemon, "no descriptor left to accept a connection with")) << daemon.log();
  const long before = cpu_ticks(daemon.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(daemon.pid()) - before, sysconf(_SC_CLK_TCK) / 4) << "the daemon spins on its listener";

  // Once descriptors come back, connections are served again, and the last
  // rest is said to have ended. Under load the table may fill and drain more
  // than once while the silent connections come: each rest is its own.
  silent.clear();
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  EXPECT_TRUE(control::list(daemon.root(), modules, why)) << why << daemon.log();
  EXPECT_TRUE(wait_for_log(daemon, "accepting connections again")) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_GT(log.rfind("accepting connections again"), log.rfind("no descriptor left")) << log;
}

// A client that holds the page's descriptor (every open gets it) cannot take
// the daemon down by truncating the page under it.
TEST(SharedPage, AClientCannotTruncateIt) {
  e2e::Daemon daemon({"MXR-7250@TRUST001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"configure"}).status, 0);
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  ASSERT_TRUE(control::list(daemon.root(), modules, why)) << why;
  const std::string path = wire::get_text(modules[0].interface_path);
  // An open spoken by hand, to get the page's descriptor.
  wire::Fd raw = wire::connect(wire::socket_path(daemon.root()));
  std::vector<std::uint8_t> open;
  wire::append(open, wire::OpenRequest{0, static_cast<std::uint32_t>(path.size())});
  open.insert(open.end(), path.begin(), path.end());
  ASSERT_TRUE(wire::send(raw.get(), wire::Type::Open, open));
  wire::Message map;
  ASSERT_EQ(wire::receive(raw.get(), map, 10000), wire::Received::Message);
  ASSERT_EQ(map.type, wire::Type::Map);
  ASSERT_EQ(map.fds.size(), 1u);
  EXPECT_EQ(ftruncate(map.fds[0].get(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ftruncate(map.fds[0].get(), 1 << 20), -1);
  ASSERT_TRUE(wire::send(raw.get(), wire::Type::Mapped, wire::bytes_of(wire::MappedReply{0x10000})));
  wire::Message opened;
  ASSERT_EQ(wire::receive(raw.get(), opened, 10000), wire::Received::Message);
  raw.reset();
  // The daemon and its other clients go on.
  e2e::Opened device(0, 0);
  char version[16] = {};
  EXPECT_EQ(device.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u) << daemon.log();
}

// What a client sends reaches the log escaped: a path with a line break, a
// carriage return and a terminal escape makes one line, with every byte
// outside printable ASCII as \xNN.
TEST(Log, AClientsPathCannotForgeALine) {
  e2e::Daemon daemon({"MXR-7250@TRUST001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string path = "\\\\?\\X\nzeldaqd: SIM9: removed\r\x1b[2K\x7f\xc3";
  wire::Fd raw = wire::connect(wire::socket_path(daemon.root()));
  std::vector<std::uint8_t> open;
  wire::append(open, wire::OpenRequest{0, static_cast<std::uint32_t>(path.size())});
  open.insert(open.end(), path.begin(), path.end());
  ASSERT_TRUE(wire::send(raw.get(), wire::Type::Open, open));
  wire::Message opened;
  ASSERT_EQ(wire::receive(raw.get(), opened, 10000), wire::Received::Message);
  raw.reset();
  const std::string shown = "open of \\\\?\\X\\x0Azeldaqd: SIM9: removed\\x0D\\x1B[2K\\x7F\\xC3, access 0x00000000: 0xC000000E";
  ASSERT_TRUE(wait_for_log(daemon, shown)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(log.find("\nzeldaqd: SIM9: removed"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// The modes aside: a peer that reaches the socket without being a member.
class Peers : public Trust {
 protected:
  void SetUp() override {
    Trust::SetUp();
    if (IsSkipped()) return;
    daemon.emplace(std::vector<std::string>{"MXR-7250@TRUST001"}, e2e::Driver::installed,
                   std::vector<std::string>{"--group", std::to_string(MEMBERS)});
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    // The socket's group (root's) passes: the modes let these peers in.
    ASSERT_EQ(chmod(daemon->root().c_str(), 0750), 0);
    ASSERT_EQ(e2e::zeldaq(daemon->root(), {"configure"}).status, 0);
  }
  std::optional<e2e::Daemon> daemon;
  const e2e::Identity reaching{OUTSIDER, OTHERS, {0}};
  const e2e::Identity reaching_member{MEMBER, OTHERS, {0, MEMBERS}};
};

TEST_F(Peers, OnlyMembersListAndOpenAndOnlyAdministratorsSimulate) {
  const std::string root = daemon->root();
  EXPECT_EQ(as(reaching,
               [&] {
                 std::vector<wire::ModuleEntry> modules;
                 std::string why;
                 e2e::Opened device(0, 0);
                 return first_failed({!control::list(root, modules, why), device.status == 0xC0000022,
                                      sim_refusal(root).rfind("3221225506 ", 0) == 0});
               }),
            0)
      << daemon->log();
  // The open's resolution of the number is the first request refused.
  EXPECT_NE(daemon->log().find("uid " + std::to_string(OUTSIDER) + "): closed, its user is not a member of zeldaqd's group"),
            std::string::npos)
      << daemon->log();
  EXPECT_EQ(as(reaching_member,
               [&] {
                 std::vector<wire::ModuleEntry> modules;
                 std::string why;
                 e2e::Opened device(0, 0);
                 return first_failed({control::list(root, modules, why), device.status == 0,
                                      sim_refusal(root).rfind("3221225506 ", 0) == 0});
               }),
            0)
      << daemon->log();
}

TEST_F(Peers, OneProcessHoldsAtMost64HandlesAnd512Events) {
  EXPECT_EQ(as(reaching_member,
               [&] {
                 std::vector<std::unique_ptr<e2e::Opened>> handles;
                 for (int i = 0; i < 64; ++i) {
                   handles.push_back(std::make_unique<e2e::Opened>(0, 0));
                   if (handles.back()->status != 0) return 1;
                 }
                 if (e2e::Opened(0, 0).status != 0xC000011F) return 2;
                 // Twelve handles register every event: 492 descriptors; 41 more would pass 512.
                 std::vector<EventRegistration> all;
                 for (unsigned index = 0; index < EVENT_INDEX_COUNT; ++index)
                   all.push_back({*event_index_to_id(index), 0,
                                  reinterpret_cast<std::uintptr_t>(CreateEventA(nullptr, FALSE, FALSE, nullptr))});
                 const DWORD bytes = static_cast<DWORD>(all.size() * sizeof all[0]);
                 for (int i = 0; i < 12; ++i)
                   if (handles[i]->ioctl(IOCTL_DAQ_REGISTER_EVENTS, all.data(), bytes) != 0) return 3;
                 if (handles[12]->ioctl(IOCTL_DAQ_REGISTER_EVENTS, all.data(), bytes) != 0xC000011F) return 4;
                 // Up to the bound is fine, and what a closed handle held is given back.
                 if (handles[12]->ioctl(IOCTL_DAQ_REGISTER_EVENTS, all.data(), 20 * sizeof all[0]) != 0) return 5;
                 handles[0].reset();
                 const auto deadline = Clock::now() + 10s;
                 while (handles[13]->ioctl(IOCTL_DAQ_REGISTER_EVENTS, all.data(), bytes) != 0) {
                   if (Clock::now() > deadline) return 6;
                   std::this_thread::sleep_for(10ms);
                 }
                 for (handles[0] = std::make_unique<e2e::Opened>(0, 0); handles[0]->status != 0;
                      handles[0] = std::make_unique<e2e::Opened>(0, 0)) {
                   if (Clock::now() > deadline) return 7;
                   std::this_thread::sleep_for(10ms);
                 }
                 return 0;
               }),
            0)
      << daemon->log();
}

TEST_F(Peers, SilentConnectionsGiveTheirSlotsBackAndTheLastIsAnAdministrators) {
  const std::string root = daemon->root();
  const std::string socket = wire::socket_path(root);
  // A silent connection is closed after the bound, not before.
  const auto before = Clock::now();
  wire::Fd silent = wire::connect(socket);
  ASSERT_TRUE(silent);
  wire::Message message;
  EXPECT_EQ(wire::receive(silent.get(), message, 30000), wire::Received::Closed);
  EXPECT_GE(Clock::now() - before, 4900ms);

  // 255 silent connections of four members (72, the most one user may hold,
  // from each of the first three): the next is refused, the administrator's
  // is served.
  std::vector<pid_t> children;
  e2e::Pipe to_parent, to_child;
  const int counts[] = {72, 72, 72, 39};
  const auto started = Clock::now();
  for (int k = 0; k < 4; ++k) {
    const e2e::Identity who{MEMBER + 10 + static_cast<uid_t>(k), OTHERS, {0, MEMBERS}};
    children.push_back(e2e::spawn([&, k, who] {
      if (!e2e::become(who)) return 99;
      std::vector<wire::Fd> held;
      for (int i = 0; i < counts[k]; ++i) held.push_back(wire::connect(socket));
      char reply = 'h';
      if (k == 3) {
        // Refused at once, and told why: the list goes nowhere.
        std::vector<wire::ModuleEntry> modules;
        std::string why;
        const bool listed = control::list(root, modules, why);
        reply = Clock::now() - started > 4s                                                      ? 's'
                : !listed && why == "zeldaqd refused the connection: the last slot is kept for an administrator" ? 'r'
                                                                                                  : 'a';
      }
      to_parent.put(reply);
      to_child.get(30s);
      return 0;
    }));
    if (to_parent.get(30s) != 'h') break;
  }
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  EXPECT_TRUE(control::list(root, modules, why)) << why;
  for (std::size_t i = 0; i < children.size(); ++i) to_child.put('x');
  for (pid_t child : children) EXPECT_EQ(e2e::wait_child(child, 30s), 0);
  const std::string log = daemon->log();
  if (Clock::now() - started > 4s && log.find("nothing came within the bound") != std::string::npos)
    GTEST_SKIP() << "the machine took longer than the silence bound to open 256 connections";
  EXPECT_NE(log.find("refused: the last slot is kept for an administrator"), std::string::npos) << log;
}

// A member's handles and connections are bounded across its processes: 64
// handles, 72 connections. Another member is not held back, and a client
// turned away is told why.
TEST_F(Peers, OneUserHoldsAtMost64HandlesAnd72Connections) {
  const std::string root = daemon->root();
  e2e::Pipe to_parent, to_child;
  auto holder = [&](int handles) {
    return e2e::spawn([&, handles] {
      if (!e2e::become(reaching_member)) return 99;
      std::vector<std::unique_ptr<e2e::Opened>> held;
      for (int i = 0; i < handles; ++i) {
        held.push_back(std::make_unique<e2e::Opened>(0, 0));
        if (held.back()->status != 0) return 1;
      }
      to_parent.put('h');
      to_child.get(30s);
      return 0;
    });
  };
  const pid_t first = holder(32);
  ASSERT_EQ(to_parent.get(30s), 'h');
  const pid_t second = holder(32);
  ASSERT_EQ(to_parent.get(30s), 'h');
  const e2e::Identity other_member{MEMBER + 1, OTHERS, {0, MEMBERS}};
  EXPECT_EQ(as(reaching_member, [] { return e2e::Opened(0, 0).status == 0xC000011F ? 0 : 1; }), 0) << daemon->log();
  EXPECT_NE(daemon->log().find("open refused, its user holds the most handles one user may"), std::string::npos);
  EXPECT_EQ(as(other_member, [] { return e2e::Opened(0, 0).status == 0 ? 0 : 1; }), 0) << daemon->log();
  to_child.put('x');
  to_child.put('x');
  EXPECT_EQ(e2e::wait_child(first, 30s), 0);
  EXPECT_EQ(e2e::wait_child(second, 30s), 0);
  EXPECT_EQ(as(reaching_member,
               [&] {
                 std::vector<wire::Fd> held;
                 for (int i = 0; i < 72; ++i) held.push_back(wire::connect(wire::socket_path(root)));
                 std::vector<wire::ModuleEntry> modules;
                 std::string why;
                 if (control::list(root, modules, why)) return 1;
                 if (why != "zeldaqd refused the connection: its user holds the most connections one user may") {
                   std::fprintf(stderr, "listed: %s\n", why.c_str());
                   return 2;
                 }
                 held.pop_back();
                 held.pop_back();
                 const auto deadline = Clock::now() + 10s;
                 while (!control::list(root, modules, why))
                   if (Clock::now() > deadline) return 3;
                 return 0;
               }),
            0)
      << daemon->log();
}

}  // namespace
