// The device, installation and configuration commands as an installer runs
// them: their command lines, exit codes and help.
#include <string>
#include <vector>

#include "fixture.h"
#include "setwright/store.h"

namespace {

const std::string kRoot = STORE_ROOT_KEY;
const std::string kProgram = "/opt/zeldaq/bin/setwright";

class Commands : public SetwrightTest {
 protected:
  Outcome Setwright(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(SETWRIGHT_PATH, argv);
  }
  // What the program prints after its trace lines.
  static std::string AfterTrace(const std::string& out) {
    const std::size_t cmd = out.find("cmd = ");
    return cmd == std::string::npos ? out : out.substr(out.find('\n', cmd) + 1);
  }
  static std::string InvalidUse(const std::string& command) {
    return "setwright: Invalid use of " + command + ".\r\nFor more information, type: setwright help " + command +
           "\n";
  }
};

// Every command refuses a machine name and a missing argument before it runs
// anything.
TEST_F(Commands, AMachineNameOrAMissingArgumentIsAnInvalidUse) {
  const struct {
    const char* command;
    std::vector<std::string> enough;
  } commands[] = {
      {"InstallDemoDevice", {"C:\\pkg\\Demo\\ZelDemos.inf"}},
      {"UninstallDriver", {"Zel7200dioS"}},
      {"IsDeviceExistInstalled", {"USB\\VID_2E7B"}},
      {"RemoveDevice", {"USB\\VID_2E7B"}},
      {"InstallDriver", {"C:\\x.inf", "USB\\VID_2E7B"}},
      {"UpdateDriver", {"C:\\x.inf", "USB\\VID_2E7B"}},
      {"GetDeviceInstalledList", {"C:\\list.txt"}},
      {"GetDevicePreinstalledList", {"C:\\list.txt"}},
      {"GetDeviceExistNotInstalledList", {"C:\\list.txt"}},
      {"IsDeviceExist", {"USB\\VID_2E7B"}},
      {"UpdateNewDriver", {"C:\\x.inf", "USB\\VID_2E7B"}},
      {"IsDeviceUsing", {"USB\\VID_2E7B"}},
      {"RemoveConfigurationByKernelKey", {"Zel7200dioS"}},
      {"RemoveConfigurationByProductID", {"823"}},
      {"RemoveConfigurationByDeviceNum", {"1"}},
      {"IsDeviceExistNotInstall", {"USB\\VID_2E7B"}},
      {"UninstallNonePnpDriver", {"C:\\x.inf", "USB\\VID_2E7B"}},
      {"UnloadDevice", {"1"}},
      {"EnableOrDisableDevice", {"1", "1"}},
      {"RefreshDevices", {}},
      {"IsDemoDeviceInstalled", {}},
  };
  for (const auto& c : commands) {
    std::vector<std::string> args{"-m:\\\\host", c.command};
    args.insert(args.end(), c.enough.begin(), c.enough.end());
    Outcome r = Setwright(args);
    EXPECT_EQ(r.exit_code, 3) << c.command;
    EXPECT_EQ(r.err, InvalidUse(c.command)) << c.command;
    if (c.enough.empty()) continue;
    std::vector<std::string> few{c.command};
    few.insert(few.end(), c.enough.begin(), c.enough.end() - 1);
    r = Setwright(few);
    EXPECT_EQ(r.exit_code, 3) << c.command;
    EXPECT_EQ(r.err, InvalidUse(c.command)) << c.command;
  }
}

TEST_F(Commands, CommandsWithoutArgumentsRefuseAny) {
  for (const char* command : {"RefreshDevices", "IsDemoDeviceInstalled"}) {
    const Outcome r = Setwright({command, "extra"});
    EXPECT_EQ(r.exit_code, 3) << command;
    EXPECT_EQ(r.err, InvalidUse(command)) << command;
  }
}

TEST_F(Commands, NumbersAreReadInTheBaseOfTheirCommand) {
  CreateKey(kRoot + "\\Device001", {{"ProductID", 0x823}});
  CreateKey(kRoot + "\\Device002", {{"ProductID", 823}});
  CreateKey(kRoot + "\\Device008", {{"ProductID", 1}});
  CreateKey(kRoot + "\\Device010", {{"ProductID", 1}});
  EXPECT_EQ(Setwright({"RemoveConfigurationByProductID", "823"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device001"));
  EXPECT_TRUE(KeyExists(kRoot + "\\Device002"));
  EXPECT_EQ(Setwright({"RemoveConfigurationByDeviceNum", "010"}).exit_code, 0);  // ten, not eight
  EXPECT_FALSE(KeyExists(kRoot + "\\Device010"));
  EXPECT_TRUE(KeyExists(kRoot + "\\Device008"));
  EXPECT_EQ(Setwright({"RemoveConfigurationByDeviceNum", "  +8xyz"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device008"));
}

TEST_F(Commands, AFailedOperationExitsWithTwoAfterTheFailureMessage) {
  // No store root: the removal cannot open it.
  const Outcome r = Setwright({"RemoveConfigurationByKernelKey", "Zel7200dioS"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "setwright failed.\n");
}

TEST_F(Commands, AKernelKeyOutsideTheCatalogueCannotBeUninstalled) {
  const Outcome r = Setwright({"UninstallDriver", "NoSuchKey"});
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(Commands, EachCommandHasItsOwnHelp) {
  const struct {
    const char* topic;
    std::string text;
  } cases[] = {
      {"removedevice",
       "Setwright RemoveDevice Command\r\nRemove device. \r\nsetwright RemoveDevice <hardwareID> <DeviceNum>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "<DeviceNum>  Type: DWORD. Specifies the device number of the device, optional.\n"},
      {"InstallDriver",
       "Setwright InstallDriver Command\r\nInstall driver. \r\nsetwright InstallDriver <infFile> <hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device, eg PCI\\VEN_1F5C\"&\"DEV_4410.\n"},
      {"UPDATEDRIVER",
       "Setwright UpdateDriver Command\r\nDisable the specified device. \r\nsetwright UpdateDriver "
       "<infFile><hardwareID>\r\n<infFile>    Type: CHAR*. Specify the inf file with full path.\r\n"
       "<hardwareID>  Type: CHAR*. Specifies the hardwareID of the device.\n"},
      {"RefreshDevices", "Setwright RefreshDevices Command\r\nRefresh Devices. \r\nsetwright RefreshDevices \n"},
      {"UnloadDevice",
       "Setwright UnloadDevice Command\r\nUnload Device. \r\nsetwright UnloadDevice <deviceNum> \r\n"
       "<deviceNum> Type: LONG. Specifies the device number of the device.\n"},
      {"EnableOrDisableDevice",
       "Setwright EnableOrDisableDevice Command\r\nEnable or Disable the specified device. \r\n"
       "setwright EnableOrDisableDevice <enable> <deviceNum>\r\n"
       "<enable>     Type: DWORD. Specifies whether is enable or not. Enable:1, disable:0.\r\n"
       "<deviceNum>  Type: DWORD. Specifies the device number of the device.\n"},
      {"IsDeviceExist",
       "Setwright IsDeviceExist Command\r\nIs Device Exist. \r\nsetwright IsDeviceExist <hardwareID>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "The function returns if the specified device is exist.\r\n"
       "The return value can be the follows:\r\n"
       "EXIT_RET_PARAM_TRUE  (0x10)  //Return success and with a return parameter (value is TRUE)\r\n"
       "EXIT_RET_PARAM_FALSE (0x11)  //Return success and with a return parameter (value is FALSE)\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = Setwright({"help", c.topic});
    EXPECT_EQ(r.exit_code, 0) << c.topic;
    EXPECT_EQ(AfterTrace(r.out), c.text) << c.topic;
  }
}

TEST_F(Commands, HelpStillAnswersWithAMachineName) {
  const Outcome r = Setwright({"-m:\\\\host", "help", "IsDeviceExist"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(AfterTrace(r.out).starts_with("Setwright IsDeviceExist Command\r\n")) << r.out;
}

}  // namespace
