// Driver updates under zeldaqd: a package whose driver is a better match is
// installed over the running one and its devices restart on the new image
// before the call returns, unless a handle is open on them; a package that is
// no better is refused unless forced.
#include <gtest/gtest.h>

#include <string>

#include "common/ioctl.h"
#include "e2e_support.h"
#include "win32/cfgmgr32.h"
#include "win32/newdev.h"

namespace {

constexpr char kNode[] = "USB\\VID_2E7B&PID_7250&MI_00\\UPD0001";
constexpr char kHardwareId[] = "USB\\VID_2E7B&PID_7250&MI_00";
constexpr char kShipped[] = "4, 0, 2, 0";
constexpr char kNext[] = "4, 0, 3, 0";

std::string version_of(const e2e::Opened& device) {
  char text[16] = {};
  if (device.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, text, sizeof text) != 0) return "(failed)";
  return text;
}

std::string served_version() {
  e2e::Opened device(0, 0);
  return device.status == 0 ? version_of(device) : "(not served)";
}

// The error of an update by the family's hardware id (0 when it succeeded)
// and whether it asked for a restart.
struct Update {
  Update(const char* inf, DWORD flags) {
    reboot = 2;  // neither answer
    error = UpdateDriverForPlugAndPlayDevicesA(nullptr, kHardwareId, inf, flags, &reboot) ? 0 : GetLastError();
  }
  DWORD error;
  BOOL reboot;
};

class DriverUpdate : public e2e::ConfiguredTest {
 protected:
  DriverUpdate() : ConfiguredTest({"MXR-7250@UPD0001"}) {}
};

TEST_F(DriverUpdate, ABetterDriverIsServedAtOnceWithoutRestartingTheHost) {
  ASSERT_EQ(served_version(), kShipped) << daemon.log();
  // What the device runs is no better than itself.
  EXPECT_EQ(Update(PACKAGE_INF, 0).error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

  const Update next(NEXT_PACKAGE_INF, 0);
  ASSERT_EQ(next.error, 0u) << daemon.log();
  EXPECT_EQ(next.reboot, FALSE);  // the device restarted before the call returned
  EXPECT_EQ(served_version(), kNext) << daemon.log();
  EXPECT_EQ(e2e::node_problem(kNode), 0);

  // The older package is no better match than the newer one, unless forced.
  EXPECT_EQ(Update(PACKAGE_INF, 0).error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(served_version(), kNext);
  const Update back(PACKAGE_INF, INSTALLFLAG_FORCE);
  ASSERT_EQ(back.error, 0u) << daemon.log();
  EXPECT_EQ(back.reboot, FALSE);
  EXPECT_EQ(served_version(), kShipped) << daemon.log();
}

TEST_F(DriverUpdate, ADeviceWithAnOpenHandleRunsItsDriverUntilItsNextStart) {
  e2e::Opened open(0, 0);
  ASSERT_EQ(open.status, 0u) << daemon.log();
  const Update next(NEXT_PACKAGE_INF, 0);
  ASSERT_EQ(next.error, 0u) << daemon.log();
  EXPECT_EQ(next.reboot, TRUE);
  EXPECT_EQ(version_of(open), kShipped);
  EXPECT_EQ(served_version(), kShipped);
  EXPECT_EQ(e2e::node_problem(kNode), 0);
  EXPECT_EQ(e2e::node_status(kNode) & DN_NEED_RESTART, DN_NEED_RESTART);
  open.close();

  // Plugged again, it starts on the new image.
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "unplug", "UPD0001"}).status, 0);
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "plug", "MXR-7250@UPD0001"}).status, 0);
  EXPECT_EQ(served_version(), kNext) << daemon.log();
  EXPECT_EQ(e2e::node_status(kNode) & DN_NEED_RESTART, 0u);
}

}  // namespace
