// The device, installation and configuration commands as an installer runs
// them: their command lines, exit codes and help.
#include <cctype>
#include <string>
#include <vector>

#include "fixture.h"
#include "setwright/store.h"

namespace {

// A std::string, so that the tests can append a subkey such as "\\Device001" with +.
const std::string kRoot = STORE_ROOT_KEY;

// Adds to the common fixture the one message that the refusal tests share. The program is run as a
// whole through Setwright(), so the tests see what an installer sees: exit code, output and error
// text.
class Commands : public SetwrightTest {
 protected:
  // The message mixes its line ends: "\r\n" between the two sentences and a bare "\n" at the
  // close. The command appears twice, spelled as in the table.
  static std::string InvalidUse(const std::string& command) {
    return "setwright: Invalid use of " + command + ".\r\nFor more information, type: setwright help " + command +
           "\n";
  }
};

// Every command refuses a machine name and a missing argument before it runs
// anything.
TEST_F(Commands, AMachineNameOrAMissingArgumentIsAnInvalidUse) {
  // `enough` is the shortest argument list that does not count as missing something. The test
  // derives both bad command lines from it, so an entry with one argument too many would make the
  // second check run the command instead of seeing it refused.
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
      {"InstallIsaDevicePnp", {"C:\\x.inf", "ISA\\ZEL7200"}},
      {"UpdateIsaDriver", {"C:\\x.inf", "ISA\\ZEL7200"}},
      {"KillSetwrightAPTimer", {"0"}},
      {"EliminateInstalldevIconinSystemTrayTimer", {"0"}},
      {"RefreshDevices", {}},
      {"IsDemoDeviceInstalled", {}},
  };
  for (const auto& c : commands) {
    // The arguments are complete here, so the machine name alone must cause the refusal.
    std::vector<std::string> args{"-m:\\\\host", c.command};
    args.insert(args.end(), c.enough.begin(), c.enough.end());
    Outcome r = Setwright(args);
    EXPECT_EQ(r.exit_code, 3) << c.command;
    EXPECT_EQ(r.err, InvalidUse(c.command)) << c.command;
    // Without arguments there is none to take away, and end() - 1 on an empty vector would be
    // undefined.
    if (c.enough.empty()) continue;
    std::vector<std::string> few{c.command};
    // Drops the last argument: InstallDriver is run with "C:\x.inf" and no hardware id.
    few.insert(few.end(), c.enough.begin(), c.enough.end() - 1);
    r = Setwright(few);
    EXPECT_EQ(r.exit_code, 3) << c.command;
    EXPECT_EQ(r.err, InvalidUse(c.command)) << c.command;
  }
}

TEST_F(Commands, CommandsWithoutArgumentsRefuseAny) {
  // These two have an empty `enough` in the test above, so their limit is checked from the other
  // side: one argument is already too many and gives the same exit code 3 and message.
  for (const char* command : {"RefreshDevices", "IsDemoDeviceInstalled"}) {
    const Outcome r = Setwright({command, "extra"});
    EXPECT_EQ(r.exit_code, 3) << command;
    EXPECT_EQ(r.err, InvalidUse(command)) << command;
  }
}

// On a machine with no devices and no configuration every query answers
// "no", and what can only fail fails.
TEST_F(Commands, OnAnEmptyMachineTheQueriesAnswerNo) {
  // 17 is 0x11, which the help texts below call EXIT_RET_PARAM_FALSE: the query succeeded and its
  // answer is no. 2 means that the operation failed, here because there is no configuration to
  // remove. An installer must keep the two apart.
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"IsDeviceExist", "USB\\VID_2E7B"}, 17},
      {{"IsDeviceExistInstalled", "USB\\VID_2E7B"}, 17},
      {{"IsDeviceExistNotInstall", "USB\\VID_2E7B"}, 17},
      {{"IsDeviceUsing", "USB\\VID_2E7B"}, 17},
      {{"IsDemoDeviceInstalled"}, 17},
      {{"RemoveConfigurationByDeviceNum", "1"}, 2},
      {{"RemoveConfigurationByProductID", "823"}, 2},
      {{"KillSetwrightAPTimer", "0"}, 0},  // both timers: 0, started or stopped
      {{"EliminateInstalldevIconinSystemTrayTimer", "0"}, 0},
  };
  for (const auto& c : cases) {
    const Outcome r = Setwright(c.args);
    EXPECT_EQ(r.exit_code, c.exitCode) << c.args[0];
    // Only a failed operation writes to the error stream; the answer "no" leaves it empty.
    EXPECT_EQ(r.err, c.exitCode == 2 ? "setwright failed.\n" : "") << c.args[0];
  }
}

TEST_F(Commands, NumbersAreReadInTheBaseOfTheirCommand) {
  // The two ids share their digits but not their value: 0x823 is 2083, and decimal 823 is 0x337.
  // Whichever key the command removes tells the base it read "823" in.
  CreateKey(kRoot + "\\Device001", {{"ProductID", 0x823}});
  CreateKey(kRoot + "\\Device002", {{"ProductID", 823}});
  // Both entries have product id 1, so the removal by product id leaves them for the device number
  // checks that follow.
  CreateKey(kRoot + "\\Device008", {{"ProductID", 1}});
  CreateKey(kRoot + "\\Device010", {{"ProductID", 1}});
  // The product id is read as hexadecimal: Device001 goes and Device002 stays.
  EXPECT_EQ(Setwright({"RemoveConfigurationByProductID", "823"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device001"));
  EXPECT_TRUE(KeyExists(kRoot + "\\Device002"));
  // Read as octal, "010" would be 8 and would remove Device008, which is why that entry must exist
  // and still be there afterwards.
  EXPECT_EQ(Setwright({"RemoveConfigurationByDeviceNum", "010"}).exit_code, 0);  // ten, not eight
  EXPECT_FALSE(KeyExists(kRoot + "\\Device010"));
  EXPECT_TRUE(KeyExists(kRoot + "\\Device008"));
  // Leading blanks and a plus sign are skipped and reading stops at the first character that is no
  // digit, so this is device 8. Trailing text is not an error.
  EXPECT_EQ(Setwright({"RemoveConfigurationByDeviceNum", "  +8xyz"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device008"));
}

TEST_F(Commands, AFailedOperationExitsWithTwoAfterTheFailureMessage) {
  // No store root: the removal cannot open it.
  const Outcome r = Setwright({"RemoveConfigurationByKernelKey", "Zel7200dioS"});
  // The command line itself is valid, so the code is 2 and not the 3 of an invalid use.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "setwright failed.\n");
}

// UninstallDriver looks the key up in the catalogue before it touches entries, packages or files.
// A key that no row's kernel key contains therefore ends the command at once, with nothing
// removed.
TEST_F(Commands, AKernelKeyOutsideTheCatalogueCannotBeUninstalled) {
  const Outcome r = Setwright({"UninstallDriver", "NoSuchKey"});
  EXPECT_EQ(r.exit_code, 2);
}

// Each command's own help, as the installer documentation gives it: %1 is the
// program's base name, %2 the command as the table spells it, and the line
// ends that close the text are printed as one bare newline.
TEST_F(Commands, EachCommandHasItsOwnHelp) {
  // `text` is the template before the program fills it in. The result is compared character by
  // character, so wording, double spaces and blanks before a line end all count, and a change to a
  // command's help has to be made here too.
  const struct {
    const char* command;
    std::string text;
  } cases[] = {
      {"InstallDemoDevice",
       "Setwright InstallDemoDevice Command\r\nInstall Demo device. \r\n%1 %2 <infFile>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"},
      {"UninstallDriver",
       "Setwright UninstallDriver Command\r\nUninstall Driver. \r\n%1 %2 <kernelKey> \r\n"
       "<kernelKey>    Type: CHAR*. Specifies the kernelKey.\r\n"},
      {"IsDeviceExistInstalled",
       "Setwright IsDeviceExistInstalled Command\r\nIs there any Device Exist Installed. \r\n%1 %2 <hardwareID>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"},
      {"RemoveDevice",
       "Setwright RemoveDevice Command\r\nRemove device. \r\n%1 %2 <hardwareID> <DeviceNum>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "<DeviceNum>  Type: DWORD. Specifies the device number of the device, optional.\r\n"},
      {"RefreshDevices", "Setwright RefreshDevices Command\r\nRefresh Devices. \r\n%1 %2 \r\n"},
      {"InstallIsaDevicePnp",
       "Setwright InstallIsaDevicePnp Command\r\nInstall Isa device. \r\n%1 %2 <infFile> <hardwareID> \r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n\r\n"},
      {"InstallDriver",
       "Setwright InstallDriver Command\r\nInstall driver. \r\n%1 %2 <infFile> <hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device, eg PCI\\VEN_1F5C\"&\"DEV_4410.\r\n"},
      {"UpdateDriver",
       "Setwright UpdateDriver Command\r\nDisable the specified device. \r\n%1 %2 <infFile><hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specify the inf file with full path.\r\n"
       "<hardwareID>  Type: CHAR*. Specifies the hardwareID of the device.\r\n"},
      {"IsDemoDeviceInstalled", "Setwright IsDemoDeviceInstalled Command\r\nDisable the specified device. \r\n%1 %2 \r\n"},
      {"GetDeviceInstalledList",
       "Setwright GetDeviceInstalledList Command\r\nGet Device Installed List. \r\n%1 %2 <file>\r\n"
       "<file>       Type: CHAR*. Specifies the list file with full path.\r\n"
       "The function writes the installed and pre-installed devices to the file.\r\n"},
      {"GetDevicePreinstalledList",
       "Setwright GetDevicePreinstalledList Command\r\nGet Device Preinstalled List. \r\n%1 %2 <file>\r\n"
       "<file>       Type: CHAR*. Specifies the list file with full path.\r\n"
       "The function writes the devices whose driver is pre-installed to the file.\r\n"},
      {"GetDeviceExistNotInstalledList",
       "Setwright GetDeviceExistNotInstalledList Command\r\nGet Device Exist Not Installed List. \r\n%1 %2 <file>\r\n"
       "<file>       Type: CHAR*. Specifies the list file with full path.\r\n"
       "The function writes the devices that exist without a working driver to the file.\r\n"},
      {"IsDeviceExist",
       "Setwright IsDeviceExist Command\r\nIs Device Exist. \r\n%1 %2 <hardwareID>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "The function returns if the specified device is exist.\r\n"
       "The return value can be the follows:\r\n"
       "EXIT_RET_PARAM_TRUE  (0x10)  //Return success and with a return parameter (value is TRUE)\r\n"
       "EXIT_RET_PARAM_FALSE (0x11)  //Return success and with a return parameter (value is FALSE)\r\n"},
      {"UpdateNewDriver",
       "Setwright UpdateNewDriver Command\r\nUpdate New Driver. \r\n%1 %2 <infFile> <hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device, or a part of it.\r\n"},
      {"UpdateIsaDriver",
       "Setwright UpdateIsaDriver Command\r\nUpdate Isa driver. \r\n%1 %2 <infFile> <hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the boards, or a part of it, in upper case.\r\n"},
      {"IsDeviceUsing",
       "Setwright IsDeviceUsing Command\r\nIs Device Using. \r\n%1 %2 <hardwareID>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "The function returns if the library of the specified device is in use.\r\n"
       "The return value can be the follows:\r\n"
       "EXIT_RET_PARAM_TRUE  (0x10)  //Return success and with a return parameter (value is TRUE)\r\n"
       "EXIT_RET_PARAM_FALSE (0x11)  //Return success and with a return parameter (value is FALSE)\r\n"},
      {"RemoveConfigurationByKernelKey",
       "Setwright RemoveConfigurationByKernelKey Command\r\nRemove the device configuration by kernel key. \r\n"
       "%1 %2 <kernelKey> \r\n<kernelKey>    Type: CHAR*. Specifies the kernel key value(eg. ZEL4410S).\r\n"},
      {"RemoveConfigurationByProductID",
       "Setwright RemoveConfigurationByProductID Command\r\nRemove the device Configuration by productID. \r\n"
       "%1 %2 <productID>\r\n<productID> Type: CHAR*. Specifies the product ID of the device.\r\n"},
      {"RemoveConfigurationByDeviceNum",
       "Setwright RemoveConfigurationByDeviceNum Command\r\nRemove the device configuration by device number. \r\n"
       "%1 %2 <deviceNum> \r\n<deviceNum>    Type: DWORD. Specifies the device number.\r\n"},
      {"IsDeviceExistNotInstall",
       "Setwright IsDeviceExistNotInstall Command\r\nIs Device Exist Not Install. \r\n%1 %2 <hardwareID>\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"
       "The function returns if the specified device is exist without install driver.\r\n"
       "The return value can be the follows:\r\n"
       "EXIT_RET_PARAM_TRUE  (0x10)  //Return success and with a return parameter (value is TRUE)\r\n"
       "EXIT_RET_PARAM_FALSE (0x11)  //Return success and with a return parameter (value is FALSE)\r\n"},
      {"KillSetwrightAPTimer",
       "Setwright KillSetwrightAPTimer Command\r\nKill SetwrightAPTimer. \r\n%1 %2 <start> \r\n"
       "<start>    Type: DWORD. Specifies wether is start or stop. Start: 1, stop: 0.\r\n"},
      {"UninstallNonePnpDriver",
       "Setwright UninstallNonePnpDriver Command\r\nUninstall NonePnp Driver. \r\n%1 %2 <infFile> <hardwareID>\r\n"
       "<infFile>    Type: CHAR*. Specifies the inf file with full path.\r\n"
       "<hardwareID> Type: CHAR*. Specifies the hardware ID of the device.\r\n"},
      {"EliminateInstalldevIconinSystemTrayTimer",
       "Setwright EliminateInstalldevIconinSystemTrayTimer Command\r\n"
       "Eliminate Install devIcon in SystemTray Timer. \r\n%1 %2 <start>\r\n"
       "<start> Type: DWORD. Specifies whether is start or not. Start : 1, stop : 0.\r\n"},
      {"UnloadDevice",
       "Setwright UnloadDevice Command\r\nUnload Device. \r\n%1 %2 <deviceNum> \r\n"
       "<deviceNum> Type: LONG. Specifies the device number of the device.\r\n"},
      {"EnableOrDisableDevice",
       "Setwright EnableOrDisableDevice Command\r\nEnable or Disable the specified device. \r\n"
       "%1 %2 <enable> <deviceNum>\r\n"
       "<enable>     Type: DWORD. Specifies whether is enable or not. Enable:1, disable:0.\r\n"
       "<deviceNum>  Type: DWORD. Specifies the device number of the device.\r\n"},
  };
  for (const auto& c : cases) {
    // Builds the expected output from the template in two steps. For RefreshDevices, "%1 %2 \r\n"
    // becomes "setwright RefreshDevices \r\n" and then "setwright RefreshDevices \n".
    std::string expected = c.text;
    // 5 is the length of "%1 %2". Each template must hold that text: otherwise find gives npos and
    // replace throws std::out_of_range.
    expected.replace(expected.find("%1 %2"), 5, "setwright " + std::string(c.command));
    // Cuts everything after the last character that is neither "\r" nor "\n", then adds a single
    // newline. InstallIsaDevicePnp closes with two line ends and still gets one. The blank in "%1
    // %2 \r\n" is kept, and so are the "\r\n" pairs inside the text.
    expected.erase(expected.find_last_not_of("\r\n") + 1).push_back('\n');
    std::string topic = c.command;  // the topic is found in any case
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& ch : topic) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Outcome r = Setwright({"help", topic});
    // Asking for help is a success, so installers get 0 and an empty error stream. The topic goes
    // in as upper case while the expected text has the table's spelling, so echoing the argument
    // back would fail the comparison.
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_EQ(AfterTrace(r.out), expected) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
  }
}

// "help", "?" and InstallCertificate have no text of their own: asking about
// them shows the general help and the listing, as "help" alone does.
TEST_F(Commands, CommandsWithoutTheirOwnTextShowTheGeneralHelp) {
  // The general help is taken from the program and not written out here, so a change to the
  // listing needs no change in this test.
  const std::string general = AfterTrace(Setwright({"help"}).out);
  // Checks the opening before it serves as the yardstick. Without this, an empty or wrong output
  // would equal itself in the loop and the test would pass.
  ASSERT_TRUE(general.starts_with("Device Console Help:\r\n")) << general;
  for (const char* topic : {"help", "?", "InstallCertificate"}) {
    // The topics are known commands without a text, so the answer is a success with the general
    // help and not an invalid use.
    const Outcome r = Setwright({"help", topic});
    EXPECT_EQ(r.exit_code, 0) << topic;
    EXPECT_EQ(AfterTrace(r.out), general) << topic;
  }
}

// Help is the exception to the rule that a machine name makes a command line invalid: the same
// "-m:" option that gives exit code 3 with the other commands is accepted in front of it.
TEST_F(Commands, HelpStillAnswersWithAMachineName) {
  const Outcome r = Setwright({"-m:\\\\host", "help", "IsDeviceExist"});
  EXPECT_EQ(r.exit_code, 0);
  // The first line is enough to tell this command's own help from the general one; its full text
  // is compared in the test of each command's help.
  EXPECT_TRUE(AfterTrace(r.out).starts_with("Setwright IsDeviceExist Command\r\n")) << r.out;
}

}  // namespace
