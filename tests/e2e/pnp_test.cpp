// zeldaqd as the Plug and Play manager, driven the way installers drive it:
// a module is served only while its driver is installed and enabled and its
// node is in the tree.
#include <gtest/gtest.h>
#include <signal.h>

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
