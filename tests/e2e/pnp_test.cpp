// zeldaqd as the Plug and Play manager, driven the way installers drive it:
// a module is served only while its driver is installed and enabled and its
// node is in the tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
  // The manager goes over every module each second; none of its rounds starts it again.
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
