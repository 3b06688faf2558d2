// zeldaqd as the Plug and Play manager, driven the way installers drive it:
// a module is served only while its driver is installed and enabled and its
// node is in the tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/ioctl.h"
#include "e2e_support.h"
#include "test_support.h"
#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "USB\\VID_2E7B&PID_7250&MI_00\\PNP0001";

bool served() {
  e2e::Opened device(0, 0);
  char version[16] = {};
  return device.status == 0 && device.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version) == 0;
}

TEST(PlugAndPlay, AModuleIsServedWhileItsDriverIsInstalledEnabledAndInTheTree) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"}, e2e::Driver::none);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // Arrived without a driver: attached, not served, nothing to configure.
  EXPECT_EQ(e2e::node_problem(kNode), 28);
  EXPECT_EQ(e2e::zeldaq(daemon.root(), {"configure"}).out,
            "MXR-7250 PNP0001: no driver runs on it yet; install its driver package first\n");

  ASSERT_TRUE(e2e::install_package());
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"configure"}).status, 0);
  EXPECT_TRUE(served()) << daemon.log();

  // Disabled while a handle is open: vetoed, as Windows vetoes a removal with
  // outstanding opens. The device runs on until its next start and the
  // caller is told that a restart is needed.
  {
    e2e::Opened open(0, 0);
    ASSERT_EQ(open.status, 0u);
    bool restart = false;
    ASSERT_EQ(e2e::change_node_state(kNode, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC, restart), 0u);
    EXPECT_TRUE(restart);
    EXPECT_EQ(e2e::node_problem(kNode), 0);
    EXPECT_EQ(e2e::node_status(kNode) & (DN_NEED_RESTART | DN_STARTED), DN_NEED_RESTART | DN_STARTED);
    char version[16] = {};
    EXPECT_EQ(open.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
    // Enabled again, nothing waits any more.
    ASSERT_EQ(e2e::change_node_state(kNode, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC, restart), 0u);
    EXPECT_FALSE(restart);
    EXPECT_EQ(e2e::node_status(kNode) & DN_NEED_RESTART, 0u);
  }
  // With no handle open, a disable has stopped the device when it returns.
  ASSERT_TRUE(e2e::set_node_enabled(kNode, false));
  EXPECT_EQ(e2e::node_problem(kNode), 22);
  EXPECT_FALSE(served());
  ASSERT_TRUE(e2e::set_node_enabled(kNode, true));
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  EXPECT_TRUE(served()) << daemon.log();

  // Stopped and started in the current profile; restarted on a property change.
  bool restart = true;
  ASSERT_EQ(e2e::change_node_state(kNode, DICS_STOP, DICS_FLAG_CONFIGSPECIFIC, restart), 0u);
  EXPECT_FALSE(restart);
  EXPECT_FALSE(served());
  ASSERT_EQ(e2e::change_node_state(kNode, DICS_START, DICS_FLAG_CONFIGSPECIFIC, restart), 0u);
  EXPECT_TRUE(served()) << daemon.log();
  ASSERT_EQ(e2e::change_node_state(kNode, DICS_PROPCHANGE, DICS_FLAG_GLOBAL, restart), 0u);
  EXPECT_FALSE(restart);
  EXPECT_NE(daemon.log().find("PNP0001: stopped (a restart was asked for)"), std::string::npos) << daemon.log();
  EXPECT_TRUE(served()) << daemon.log();

  // Removed: gone until the tree is enumerated again, then installed from
  // the driver store as a new node.
  ASSERT_TRUE(e2e::remove_node(kNode, restart));
  EXPECT_FALSE(restart);
  EXPECT_EQ(e2e::node_problem(kNode), -1);
  EXPECT_FALSE(served());
  ASSERT_TRUE(e2e::reenumerate());
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  EXPECT_TRUE(served()) << daemon.log();

  // Uninstalled (the driver's image file goes too) and plugged again: no driver.
  ASSERT_TRUE(e2e::uninstall_package()) << daemon.log();
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "unplug", "PNP0001"}).status, 0);
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "plug", "MXR-7250@PNP0001"}).status, 0);
  EXPECT_EQ(e2e::node_problem(kNode), 28);
  EXPECT_FALSE(served());
}

TEST(PlugAndPlay, ARemovalWhileAHandleIsOpenWaitsForTheNextRestart) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"configure"}).status, 0);
  {
    e2e::Opened open(0, 0);
    ASSERT_EQ(open.status, 0u);
    // Windows queries the removal first; the open handle vetoes it, and the
    // caller is told that the removal needs a restart.
    bool restart = false;
    ASSERT_TRUE(e2e::remove_node(kNode, restart));
    EXPECT_TRUE(restart);
    EXPECT_EQ(e2e::node_problem(kNode), 0);
    EXPECT_EQ(e2e::node_status(kNode) & (DN_NEED_RESTART | DN_STARTED), DN_NEED_RESTART | DN_STARTED);
    char version[16] = {};
    EXPECT_EQ(open.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
    EXPECT_NE(daemon.log().find("PNP0001: not stopped (its removal was asked for): 1 handle(s) open"), std::string::npos)
        << daemon.log();
  }
  // Closing the handle does not make the removal; the next start of the
  // system does: the module then arrives on a new node, which gets its
  // driver from the driver store again.
  EXPECT_EQ(e2e::node_status(kNode) & DN_NEED_RESTART, DN_NEED_RESTART);
  ASSERT_TRUE(daemon.restart(std::chrono::seconds(10))) << daemon.log();
  EXPECT_NE(daemon.log().find("PNP0001: driver installed from the driver store"), std::string::npos) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  EXPECT_EQ(e2e::node_status(kNode) & DN_NEED_RESTART, 0u);
  EXPECT_TRUE(served()) << daemon.log();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PlugAndPlay, AFailedStartKeepsProblem10UntilSomethingAsksAgain) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"}, e2e::Driver::none);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The family's package with a driver whose devices never start.
  test_support::TempDir package("zeldaq-failing-package");
  for (const auto& file : fs::directory_iterator(fs::path(PACKAGE_DIR) / "UDX7200"))
    fs::copy(file.path(), package.path() / file.path().filename());
  fs::copy_file(FAILING_DRIVER, fs::path(package.path()) / "Zel7200dios.sys", fs::copy_options::overwrite_existing);
  const auto starts = [&] { return count_of(daemon.log(), "PNP0001: the driver did not start the device"); };

  ASSERT_TRUE(e2e::install_package_from(package.path() + "/Zel7200dios.inf")) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 10);
  EXPECT_EQ(starts(), 1u) << daemon.log();
  // The manager's look at the tree each second starts nothing again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(starts(), 1u) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 10);

  // An enable, a re-enumeration and a replug each ask once more.
  ASSERT_TRUE(e2e::set_node_enabled(kNode, false));
  EXPECT_EQ(e2e::node_problem(kNode), 22);
  ASSERT_TRUE(e2e::set_node_enabled(kNode, true));
  EXPECT_EQ(starts(), 2u) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 10);
  ASSERT_TRUE(e2e::reenumerate());
  EXPECT_EQ(starts(), 3u) << daemon.log();
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "unplug", "PNP0001"}).status, 0);
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "plug", "MXR-7250@PNP0001"}).status, 0);
  EXPECT_EQ(starts(), 4u) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 10);
}

bool served_as(DWORD number) {
  e2e::Opened device(number, 0);
  char version[16] = {};
  return device.status == 0 && device.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version) == 0;
}

// Writers in several processes change their own nodes at once while another
// keeps asking for re-enumerations, so changes arrive while the manager is
// busy with others. Each disable must have stopped its device, and each
// enable started it, when the call returns, without a restart asked for.
class BusyManager : public e2e::ConfiguredTest {
 protected:
  BusyManager() : ConfiguredTest({"MXR-7250@BUSY0", "MXR-7250@BUSY1", "MXR-7250@BUSY2", "MXR-7250@BUSY3"}) {}
};

constexpr int kWriters = 4;
constexpr int kRounds = 5;
constexpr int kReenumerations = 10;

// 0, or which step of which round went wrong.
int toggle_own_node(int writer) {
  const std::string node = "USB\\VID_2E7B&PID_7250&MI_00\\BUSY" + std::to_string(writer);
  for (int round = 0; round < kRounds; ++round)
    for (const bool enabled : {false, true}) {
      bool restart = true;
      const int step = 10 * round + (enabled ? 5 : 1);
      if (e2e::change_node_state(node, enabled ? DICS_ENABLE : DICS_DISABLE, DICS_FLAG_GLOBAL, restart) != 0) return step;
      if (restart) return step + 1;
      if (served_as(static_cast<DWORD>(writer)) != enabled) return step + 2;
    }
  return 0;
}

TEST_F(BusyManager, EveryChangeMadeWhileTheManagerIsBusyIsActedOnBeforeItsCallReturns) {
  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) writers.push_back(e2e::spawn([writer] { return toggle_own_node(writer); }));
  const pid_t enumerator = e2e::spawn([] {
    for (int i = 0; i < kReenumerations; ++i)
      if (!e2e::reenumerate()) return 1;
    return 0;
  });
  for (int writer = 0; writer < kWriters; ++writer)
    EXPECT_EQ(e2e::wait_child(writers[writer], std::chrono::seconds(60)), 0) << "writer " << writer << "\n" << daemon.log();
  EXPECT_EQ(e2e::wait_child(enumerator, std::chrono::seconds(60)), 0);
  for (DWORD number = 0; number < kWriters; ++number) EXPECT_TRUE(served_as(number)) << number;
}

// What the manager wrote is in registry.db after a clean stop: the log is
// folded back and empty.
TEST(PlugAndPlay, ACleanStopLeavesTheHiveWholeInItsFile) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string log = daemon.root() + "/registry.db-wal";
  EXPECT_GT(fs::file_size(log), 0u);
  ASSERT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(10)), 0);
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST(PlugAndPlay, AnImageBoundToALaterFrameworkIsRefusedWithProblem39) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"}, e2e::Driver::none);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  test_support::TempDir package("zeldaq-later-package");
  for (const auto& file : fs::directory_iterator(fs::path(PACKAGE_DIR) / "UDX7200"))
    fs::copy(file.path(), package.path() / file.path().filename());
  fs::copy_file(LATER_DRIVER, fs::path(package.path()) / "Zel7200dios.sys", fs::copy_options::overwrite_existing);

  ASSERT_TRUE(e2e::install_package_from(package.path() + "/Zel7200dios.inf")) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 39);
  EXPECT_NE(daemon.log().find("PNP0001: C:\\Windows\\System32\\drivers\\Zel7200dios.sys: the image is bound to "
                              "framework \"KmdfLibrary\" 1.9 (build 6000, 387 functions); this host provides "
                              "\"KmdfLibrary\" 1.5 (build 6000, 387 functions)"),
            std::string::npos)
      << daemon.log();
}

// The interfaces of the driver's class, as an application finds the device:
// each path, whether it is active, and its device's instance id.
struct FoundInterface {
  std::string path;
  bool active;
  std::string instance;
  bool operator==(const FoundInterface&) const = default;
};
std::vector<FoundInterface> interfaces(DWORD flags) {
  std::vector<FoundInterface> found;
  HDEVINFO set = SetupDiGetClassDevsA(&ZEL_DEVICE_INTERFACE_CLASS, nullptr, nullptr, DIGCF_DEVICEINTERFACE | flags);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVICE_INTERFACE_DATA data{sizeof data};
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &ZEL_DEVICE_INTERFACE_CLASS, i, &data); ++i) {
    DWORD needed = 0;
    SP_DEVINFO_DATA device{sizeof device};
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof *detail;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, &device));
    char id[MAX_DEVICE_ID_LEN] = {};
    SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr);
    found.push_back({detail->DevicePath, (data.Flags & SPINT_ACTIVE) != 0, id});
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

TEST(PlugAndPlay, AnApplicationFindsARunningDeviceByItsInterfaceClass) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"}, e2e::Driver::none);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_TRUE(interfaces(0).empty());  // no driver has run yet
  ASSERT_TRUE(e2e::install_package());
  const std::string path = "\\\\?\\USB#VID_2E7B&PID_7250&MI_00#PNP0001#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}";
  const FoundInterface running{path, true, kNode};
  EXPECT_EQ(interfaces(DIGCF_PRESENT), std::vector<FoundInterface>{running});
  // Disabled, the device no longer runs: its interface is known, not present.
  ASSERT_TRUE(e2e::set_node_enabled(kNode, false));
  EXPECT_TRUE(interfaces(DIGCF_PRESENT).empty());
  EXPECT_EQ(interfaces(0), (std::vector<FoundInterface>{{path, false, kNode}}));
  ASSERT_TRUE(e2e::set_node_enabled(kNode, true));
  EXPECT_EQ(interfaces(DIGCF_PRESENT), std::vector<FoundInterface>{running});
}

TEST(PlugAndPlay, NoModuleStaysPresentAfterItsHostDies) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  daemon.stop(SIGKILL, std::chrono::seconds(5));
  EXPECT_EQ(e2e::node_problem(kNode), -1);
}

}  // namespace

namespace {

// An arrival that meets a busy hive is not forgotten: a member held the
// hive's write lock while a module arrived, and the module had no node long
// after the lock was gone. It arrives at the first look at the tree after the
// hive is free. (The hive's busy bound, 10 s, is what this test waits out.)
TEST(PlugAndPlay, AnArrivalThatMetABusyHiveArrivesOnceTheHiveIsFree) {
  e2e::Daemon daemon({"MXR-7250@PNP0001"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const char* node = "USB\\VID_2E7B&PID_7250&MI_00\\BUSY0001";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2((daemon.root() + "/registry.db").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread plug([&] { e2e::zeldaq(daemon.root(), {"sim", "plug", "MXR-7250@BUSY0001"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (daemon.log().find("BUSY0001: the device tree cannot be written") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(daemon.log().find("BUSY0001: the device tree cannot be written; tried again at the next look at the tree"),
            std::string::npos)
      << daemon.log();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  plug.join();
  while (e2e::node_problem(node) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(e2e::node_problem(node), 0) << daemon.log();
  EXPECT_NE(daemon.log().find("BUSY0001: arrived on a later try"), std::string::npos) << daemon.log();
}

}  // namespace
