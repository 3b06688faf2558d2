// The device nodes that store entries stand for: resolved per bus, enabled,
// disabled and unloaded; root nodes made and removed; drivers updated.
#include <string>

#include "common/status.h"
#include "devices_fixture.h"
#include "setwright/configuration.h"
#include "setwright/nodes.h"
#include "setwright/queries.h"
#include "setwright/store.h"
#include "setwright/uninstall.h"
#include "win32/regstr.h"
#include "win32/setupapi.h"

namespace {

// EnableOrDisableDevice and UnloadDevice return signed values, hence the cast to LONG.
constexpr LONG kNoDevice = static_cast<LONG>(ZEL_E_REGISTRY);
const std::string kRoot = STORE_ROOT_KEY;
const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";

class Devices : public DeviceTest {
 protected:
  // Makes a store entry from DWORD values only and adds no map value. The number is padded to
  // three digits, so 5 becomes "Device005".
  static void Entry(int number, const std::vector<std::pair<const char*, DWORD>>& values) {
    char name[32];
    std::snprintf(name, sizeof name, "Device%03d", number);
    CreateKey(kRoot + "\\" + name, values);
  }
  static int Installed(const std::string& id) {
    // Neither 0 nor 1, so a call that leaves the result unwritten fails either comparison.
    int found = -1;
    IsDeviceExistInstalled(id.c_str(), &found);
    return found;
  }
};

TEST_F(Devices, ADemoEntryStandsForTheNodeOfItsBoardId) {
  // The last field is the location text. For a demo node it carries the board number, "001" for
  // board 1.
  Stage({"ROOT\\ZELDAQ\\0000", {"DEMO"}, true, true, 0, "001"});
  Stage({"ROOT\\ZELDAQ\\0001", {"DEMO"}, true, true, 0, "002"});
  // BoardID 2 has to pick the node located at "002", even though the node of board 1 comes first
  // and has the same hardware id.
  Entry(5, {{"ProductID", 0}, {"BoardID", 2}});
  EXPECT_EQ(UnloadDevice(5), 0);
  EXPECT_TRUE(NodeExists("ROOT\\ZELDAQ\\0000"));
  EXPECT_FALSE(NodeExists("ROOT\\ZELDAQ\\0001"));
  EXPECT_TRUE(KeyExists(kRoot + "\\Device005"));  // the entry stays
  EXPECT_EQ(UnloadDevice(5), kNoDevice);          // no such node any more
}

TEST_F(Devices, APciEntryStandsForTheNodeAtItsBusAndSlot) {
  const std::string id = "PCI\\VEN_1F5C&DEV_4410";
  Stage({id + "&SUBSYS_0\\1", {id + "&SUBSYS_0"}, true, true, 0, "PCI bus 3, device 4, function 0"});
  Stage({id + "&SUBSYS_0\\2", {id + "&SUBSYS_0"}, true, true, 0, "PCI bus 3, device 5, function 0"});
  Entry(1, {{"ProductID", 0x710}, {"BusNumber", 3}, {"SlotNumber", 5}});
  // Bus 3 and slot 4 are where the first node sits, so only the hardware id keeps this entry from
  // taking it.
  Entry(2, {{"ProductID", 0x7A0}, {"BusNumber", 3}, {"SlotNumber", 4}});  // PCIE: located like PCI, other id
  EXPECT_EQ(UnloadDevice(1), 0);
  // Entry 1 asks for bus 3, slot 5. The node at device 4 shares the bus and the id and must
  // survive.
  EXPECT_TRUE(NodeExists(id + "&SUBSYS_0\\1"));
  EXPECT_FALSE(NodeExists(id + "&SUBSYS_0\\2"));
  EXPECT_EQ(UnloadDevice(2), kNoDevice);
}

TEST_F(Devices, AnIsaEntryStandsForTheNodeAtItsBaseAddress) {
  Stage({"ROOT\\ZELISA\\0000", {"ZELISA1710"}, true, true});
  Stage({"ROOT\\ZELISA\\0001", {"ZELISA1710"}, true, true});
  DEVINST node = 0;
  // A writable array, because CM_Locate_DevNodeA takes a non-const pointer.
  char id[] = "ROOT\\ZELISA\\0000";
  ASSERT_EQ(CM_Locate_DevNodeA(&node, id, 0), CR_SUCCESS);
  LOG_CONF config = 0;
  // An allocated configuration describes resources in use, as opposed to ones the device could
  // merely accept.
  ASSERT_EQ(CM_Add_Empty_Log_Conf(&config, node, LCPRI_NORMAL, ALLOC_LOG_CONF), CR_SUCCESS);
  IO_RESOURCE io = {};
  // One range of 16 ports, 0x300 to 0x30F. Its start is what entry 2's BaseAddress is compared
  // with.
  io.IO_Header = {1, IOType_Range, 0x300, 0x30F, fIOD_IO};
  RES_DES descriptor = 0;
  ASSERT_EQ(CM_Add_Res_Des(&descriptor, config, ResType_IO, &io, sizeof io, 0), CR_SUCCESS);
  // Freeing the handles releases only the handles; the descriptor and the configuration stay with
  // the node.
  CM_Free_Res_Des_Handle(descriptor);
  CM_Free_Log_Conf_Handle(config);
  Entry(1, {{"ProductID", 0x130}, {"BaseAddress", 0x220}});  // the node without resources matches any base
  Entry(2, {{"ProductID", 0x130}, {"BaseAddress", 0x300}});
  EXPECT_EQ(UnloadDevice(2), 0);
  EXPECT_FALSE(NodeExists("ROOT\\ZELISA\\0000"));
  // Base 0x220 is no node's address. The remaining node has no resources to contradict it, so it
  // is taken.
  EXPECT_EQ(UnloadDevice(1), 0);
  EXPECT_FALSE(NodeExists("ROOT\\ZELISA\\0001"));
}

TEST_F(Devices, AUsbEntryTakesTheFirstPresentModuleOrNone) {
  Entry(1, {{"ProductID", 0x823}});
  int restart = 9;
  // The store entry exists but no module does, and that gives the same status as a missing store.
  EXPECT_EQ(EnableOrDisableDevice(0, 1, &restart), kNoDevice);
  EXPECT_EQ(UnloadDevice(1), kNoDevice);
  Stage({k7210 + "\\1", {k7210}, /*present=*/false, true});
  Stage({k7210 + "\\2", {k7210}, true, true});
  Stage({k7210 + "\\3", {k7210}, true, true});
  // Module 1 is absent and is skipped, module 2 is the first present one and is removed, and
  // module 3 is never reached.
  EXPECT_EQ(UnloadDevice(1), 0);
  EXPECT_TRUE(NodeExists(k7210 + "\\1"));
  EXPECT_FALSE(NodeExists(k7210 + "\\2"));
  EXPECT_TRUE(NodeExists(k7210 + "\\3"));
}

TEST_F(Devices, DisablingAndEnablingChangeTheDevicesState) {
  Stage({k7210 + "\\1", {k7210}, true, true});
  Entry(4, {{"ProductID", 0x823}, {"KernelKey", 0}});
  // Entry can write only numbers, so the placeholder KernelKey is replaced with the string that
  // DisableDevices and EnableDevices look for.
  SetValue(kRoot + "\\Device004", "KernelKey", REG_SZ, "Zel7200dioS");
  int restart = 9;
  // The first argument is the wanted state: 0 disables, 1 enables.
  EXPECT_EQ(EnableOrDisableDevice(0, 4, &restart), 0);
  EXPECT_EQ(restart, 0);  // made at once: no restart is asked for
  EXPECT_EQ(Installed(k7210), 0);
  // The disabled state is also kept in the node's ConfigFlags in the registry, not just in the
  // running device.
  EXPECT_NE(ConfigFlags(k7210 + "\\1") & CONFIGFLAG_DISABLED, 0u);
  EXPECT_EQ(EnableOrDisableDevice(1, 4, &restart), 0);
  EXPECT_EQ(Installed(k7210), 1);
  // These two find the device through the entry's kernel key, whatever its case, and not through a
  // device number.
  EXPECT_EQ(DisableDevices("zel7200dios"), 0);
  EXPECT_EQ(Installed(k7210), 0);
  EXPECT_EQ(EnableDevices("ZEL7200DIOS"), 0);
  EXPECT_EQ(Installed(k7210), 1);
}

TEST_F(Devices, ANodeIsCreatedWithItsOneHardwareIdAndClosedOrDeleted) {
  const std::string inf = DemoPackage();
  const std::string id30(30, 'Z');
  ASSERT_EQ(CreateDeviceNode(inf.c_str(), id30.c_str()), 0u);
  EXPECT_TRUE(IsDeviceExist(id30.c_str()));
  std::vector<std::string> problems;
  GetProblemHWID(problems);
  // Creating a node installs no driver, so the new node is listed among those with a problem,
  // under exactly the 30-character id it was given.
  EXPECT_EQ(problems, std::vector<std::string>{id30});
  // The created node stays current between calls. Closing lets go of it without removing it, while
  // DeleteDeviceNode removes it and leaves nothing current.
  CloseDeviceNode();
  EXPECT_TRUE(IsDeviceExist(id30.c_str()));  // closing keeps the node
  EXPECT_EQ(DeleteDeviceNode(), 5u);          // nothing is current any more

  ASSERT_EQ(CreateDeviceNode(inf.c_str(), "DEMO"), 0u);
  EXPECT_EQ(DeleteDeviceNode(), 0u);
  EXPECT_FALSE(IsDeviceExist("DEMO"));
  EXPECT_EQ(DeleteDeviceNode(), 5u);
  // The INF is needed to create the node, so a missing file fails with the system's own error.
  EXPECT_EQ(CreateDeviceNode("C:\\pkg\\none.inf", "DEMO"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Devices, UpdatingTheDriverOfAnIdNoDeviceHasFailsWithTheSystemsError) {
  const std::string inf = FamilyPackage();
  testing::internal::CaptureStdout();
  // The package is valid; what is missing is a device with this id. The system error comes back as
  // the result and is also printed in hexadecimal.
  EXPECT_EQ(static_cast<DWORD>(UpdateDriver(inf.c_str(), k7210.c_str(), nullptr)), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<==UpdateDriver, state=0xe000020b\n");

  // Now a device is present but has no driver, so it does not count as installed yet.
  Stage({k7210 + "\\1", {k7210}});
  EXPECT_EQ(Installed(k7210), 0);
  testing::internal::CaptureStdout();
  // The trace line is that of UpdateDriver, so this call goes through the same update path and
  // only returns its result differently.
  EXPECT_EQ(InstallNonPnpDriver(inf.c_str(), k7210.c_str()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<==UpdateDriver, state=0x0\n");
  EXPECT_EQ(Installed(k7210), 1);
  EXPECT_TRUE(FileExists("C:\\Windows\\system32\\drivers\\Zel7200dios.sys"));
}

TEST_F(Devices, RemoveDeviceTakesEveryDeviceWhoseFirstIdContainsTheText) {
  Stage({k7210 + "\\1", {k7210}, /*present=*/false});
  Stage({k7210 + "\\2", {k7210}});
  Stage({"USB\\VID_2E7B&PID_7250&MI_00\\3", {"USB\\VID_2E7B&PID_7250&MI_00", k7210}});
  // Finding no device to remove is a success as well.
  EXPECT_TRUE(RemoveDevice("NOTHING"));
  // Lower-case text matches the upper-case ids. The third node has this id too, but only in second
  // place.
  EXPECT_TRUE(RemoveDevice("pid_7210"));
  EXPECT_FALSE(NodeExists(k7210 + "\\1"));  // absent ones too
  EXPECT_FALSE(NodeExists(k7210 + "\\2"));
  EXPECT_TRUE(NodeExists("USB\\VID_2E7B&PID_7250&MI_00\\3"));  // its first id is another
}

TEST_F(Devices, RemoveDeviceWithANumberUnloadsThatDeviceOnly) {
  Stage({"ROOT\\ZELDAQ\\0000", {"DEMO"}, true, true, 0, "001"});
  Stage({"ROOT\\ZELDAQ\\0001", {"DEMO"}, true, true, 0, "007"});
  Entry(5, {{"ProductID", 0}, {"BoardID", 7}});
  // With a number, the store entry decides: entry 5 has BoardID 7, which selects the node at
  // "007", although both nodes match "DEMO".
  const Outcome r = Setwright({"RemoveDevice", "DEMO", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(NodeExists("ROOT\\ZELDAQ\\0000"));
  EXPECT_FALSE(NodeExists("ROOT\\ZELDAQ\\0001"));
  EXPECT_EQ(Setwright({"RemoveDevice", "DEMO", "5"}).exit_code, 2);  // gone: 0xE0000017
  // Without a number the text alone decides, so the remaining demo node goes too.
  EXPECT_EQ(Setwright({"RemoveDevice", "demo"}).exit_code, 0);
  EXPECT_FALSE(NodeExists("ROOT\\ZELDAQ\\0000"));
}

}  // namespace
