/*
 * Checks the questions asked about devices in the device tree: whether one is present, works or
 * has a problem, and which ids the problem devices have. Each test stages devices with their
 * hardware ids, presence, driver and problem code, then compares the answers. A present device
 * staged without a driver counts as a problem device.
 */
#include <dlfcn.h>

#include <string>
#include <vector>

#include "devices_fixture.h"
#include "setwright/lists.h"
#include "setwright/queries.h"
#include "test_support.h"

namespace {

const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string k7210Node = k7210 + "\\6&1A2B&0&0000";

class Queries : public DeviceTest {};

// The ids are upper-cased before the search but the text searched for is not, so a lower-case text
// finds nothing. Part of an id is enough.
TEST_F(Queries, APresentDeviceIsFoundByAnyOfItsIdsButNotInLowerCase) {
  Stage({k7210Node, {"USB\\Vid_2e7b&Pid_7210&Rev_0100&Mi_00", "USB\\VID_2E7B&PID_7210&MI_00", "USB\\CLASS_FF"}});
  Stage({"USB\\VID_2E7B&PID_7220&MI_00\\7", {"USB\\VID_2E7B&PID_7220&MI_00"}, /*present=*/false});
  EXPECT_TRUE(IsDeviceExist("PID_7210&REV"));  // the first id, upper-cased
  EXPECT_TRUE(IsDeviceExist("USB\\CLASS_FF"));  // the third
  EXPECT_FALSE(IsDeviceExist("usb\\class_ff"));
  EXPECT_FALSE(IsDeviceExist("PID_7220"));  // absent
}

TEST_F(Queries, ADeviceWithoutADriverIsExistingButNotInstalled) {
  Stage({k7210Node, {k7210}});
  Stage({"USB\\VID_2E7B&PID_7250&MI_00\\8", {"USB\\VID_2E7B&PID_7250&MI_00"}, true, /*driver=*/true});
  Stage({"USB\\VID_2E7B&PID_7260&MI_00\\9", {"USB\\VID_2E7B&PID_7260&MI_00"}, /*present=*/false, true});
  const struct {
    const char* id;
    int installed;
    int problem;
  } cases[] = {
      {"PID_7210", 0, 1},  // problem 28: no driver
      {"pid_7250", 1, 0},  // both sides upper-cased
      {"PID_7260", 0, 0},  // absent: not in the tree
  };
  // Both calls return true even for an absent device; the answer is in the out parameter, which
  // starts at -1 to show that it was written. Absent gives 0 in both, so one answer is not simply
  // the reverse of the other.
  for (const auto& c : cases) {
    int installed = -1, problem = -1;
    EXPECT_TRUE(IsDeviceExistInstalled(c.id, &installed));
    EXPECT_TRUE(IsDeviceExistNotInstall(c.id, &problem));
    EXPECT_EQ(installed, c.installed) << c.id;
    EXPECT_EQ(problem, c.problem) << c.id;
  }
}

TEST_F(Queries, ADeviceWithAProblemOfItsOwnIsNotInstalled) {
  // The driver is there, but a failed start alone makes the device a problem and not installed.
  Stage({k7210Node, {k7210}, true, true, CM_PROB_FAILED_START});
  int installed = -1, problem = -1;
  IsDeviceExistInstalled("PID_7210", &installed);
  IsDeviceExistNotInstall("PID_7210", &problem);
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(problem, 1);
}

TEST_F(Queries, AProblemDeviceWithoutHardwareIdsIsKnownAsUnknown) {
  Stage({"ROOT\\UNKNOWN\\0000", {}});
  int problem = -1;
  IsDeviceExistNotInstall("nown", &problem);
  EXPECT_EQ(problem, 1);
  // The old entry must be gone afterwards: the list is replaced, not added to.
  std::vector<std::string> ids{"stale"};
  EXPECT_TRUE(GetProblemHWID(ids));
  EXPECT_EQ(ids, std::vector<std::string>{"Unknown"});
}

// The second device has a driver and is left out. A device with several ids is listed by its first
// one only.
TEST_F(Queries, TheProblemListHoldsEveryProblemDeviceInTreeOrder) {
  Stage({"ROOT\\DEMO\\0001", {"DEMO"}});
  Stage({"ROOT\\DEMO\\0002", {"DEMO"}, true, true});
  Stage({k7210Node, {k7210, "USB\\CLASS_FF"}});
  std::vector<std::string> ids;
  EXPECT_TRUE(GetProblemHWID(ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"DEMO", k7210}));
}

// A row matches when the device's id begins with the row's id, so a revision suffix still matches
// and a leading "X" does not. Two devices of one model give two lines, with no check for repeats.
TEST_F(Queries, TheExistNotInstalledListHasOneLinePerProblemDevice) {
  Stage({k7210Node, {k7210 + "&REV_0100"}});                                   // prefix: listed
  Stage({k7210 + "\\2", {k7210}});                                              // listed again
  Stage({"USB\\VID_2E7B&PID_7250&MI_00\\3", {"USB\\VID_2E7B&PID_7250&MI_00"}, true, true});  // works
  Stage({"USB\\OTHER\\4", {"X" + k7210}});                                      // contains, later
  Stage({"ROOT\\NOIDS\\0000", {}});                                             // no ids: passed by
  const std::string path = root_ + "/problems.txt";
  EXPECT_EQ(GetDeviceExistNotInstalledList(path.c_str()), 0u);
  const std::string line =
      "2083,MXR-7210,UDX7200\\Zel7200dios.inf,USB\\VID_2E7B&PID_7210&MI_00,Zel7200dio.dll,Zel7200dios.sys\r\n";
  EXPECT_EQ(test_support::slurp(path), line + line);
}

// Only the acceptance of the request is checked, not a change in the tree.
TEST_F(Queries, RefreshingTheTreeIsAccepted) { EXPECT_TRUE(RefreshDevices()); }

}  // namespace
