/*
 * Tests the command line from option scan to exit code, in two ways. The Program tests run the
 * whole program and compare its output and exit code with texts built here. The Dispatcher tests
 * call the dispatcher in this process over a small table whose handler records its arguments and
 * returns a result chosen by the test. Restarts are never carried out: they are counted from the
 * requests that RebootSystem writes to the hive.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "fixture.h"
#include "setwright/reboot.h"
#include "setwright_messages.h"
#include "win32/module.h"
#include "win32/security.h"

namespace {

// The name at the start and in the last line is the base name of argv[0], so this text fits only a
// program called "setwright". Inner lines end in "\r\n", the last one in "\n" alone.
const std::string kUsage =
    "setwright Usage: setwright [-r] [-m:\\\\<machine>] <command> [<arg>...]\r\n"
    "For more information, type: setwright help\n";

// Goes to standard output, unlike the usage text, and is followed by the command listing. The
// program name in it is fixed.
const std::string kGeneralHelp =
    "Device Console Help:\r\n"
    "setwright [-r] [-m:\\\\<machine>] <command> [<arg>...]\r\n"
    "-r           Reboots the system only when a restart or reboot is required.\r\n"
    "<machine>    Specifies a remote computer. \r\n"
    "<command>    Specifies a Setwright command (see command list below).\r\n"
    "<arg>...     One or more arguments that modify a command.\r\n"
    "For help with a specific command, type: setwright help <command>\n";

// The listing: every listed command in table order, its line padded to 20
// characters, then an empty line.
std::string ListingOf() {
  // Kept apart from the program's own table on purpose of comparison: a command that is added,
  // renamed or moved there has to be changed here as well.
  const std::pair<const char*, const char*> rows[] = {
    {"help", "Display Setwright help."},
    {"InstallDemoDevice", "Install Demo device."},
    {"UninstallDriver", "Uninstall Driver."},
    {"IsDeviceExistInstalled", "Is there any Device Exist Installed."},
    {"RemoveDevice", "Remove device."},
    {"RefreshDevices", "Refresh Devices."},
    {"InstallIsaDevicePnp", "Install Isa device."},
    {"InstallDriver", "Install driver."},
    {"UpdateDriver", "UpdateDriver."},
    {"IsDemoDeviceInstalled", "Is DemoDevice Installed."},
    {"GetDeviceInstalledList", "Get Device Installed List."},
    {"GetDevicePreinstalledList", "Get Device Preinstalled List."},
    {"GetDeviceExistNotInstalledList", "Get Device Exist Not Installed List."},
    {"IsDeviceExist", "Is Device Exist."},
    {"UpdateNewDriver", "Update New Driver."},
    {"UpdateIsaDriver", "Update Isa driver."},
    {"IsDeviceUsing", "Is Device Using."},
    {"RemoveConfigurationByKernelKey", "Remove the device configuration by kernel key."},
    {"RemoveConfigurationByProductID", "Remove the device Configuration by productID."},
    {"RemoveConfigurationByDeviceNum", "Remove the device configuration by device number."},
    {"IsDeviceExistNotInstall", "Is Device Exist Not Install."},
    {"KillSetwrightAPTimer", "Kill SetwrightAPTimer."},
    {"UninstallNonePnpDriver", "Uninstall NonePnp Driver."},
    {"EliminateInstalldevIconinSystemTrayTimer", "Eliminate Install devIcon in SystemTray Timer."},
    {"UnloadDevice", "Unload Device."},
    {"EnableOrDisableDevice", "Enable Or Disable Device."},
  };
  std::string listing;
  for (const auto& [name, text] : rows) {
    char line[160];
    // The width is a minimum. "help" is filled up with 16 blanks, while a longer name such as
    // "RemoveConfigurationByKernelKey" is not cut and gets just the one space.
    std::snprintf(line, sizeof line, "%-20s %s\n\n", name, text);
    listing += line;
  }
  return listing;
}

const std::string kListing = ListingOf();

// The program prints its arguments before anything else, so this text starts the expected output
// of a run, argv[0] included.
std::string Trace(const std::vector<std::string>& argv) {
  std::string trace;
  for (std::size_t i = 0; i < argv.size(); ++i) trace += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  return trace;
}

// Restart requests recorded in the hive so far.
DWORD RestartRequests() {
  HKEY key = nullptr;
  // Before the first request the key does not exist, which counts as zero requests.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, WIN32_SHUTDOWN_REQUEST_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  // The size goes in as the room in count. If the value is missing, count keeps its 0.
  DWORD count = 0, size = sizeof count;
  RegQueryValueExA(key, "Requests", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size);
  RegCloseKey(key);
  return count;
}

using Program = SetwrightTest;

TEST_F(Program, WithoutArgumentsTracesItselfAndPrintsTheUsage) {
  const Outcome r = Setwright({});
  EXPECT_EQ(r.exit_code, 3);
  // No "cmd =" line follows, because there is no command word to trace.
  EXPECT_EQ(r.out, "argv[0]=/opt/zeldaq/bin/setwright\n");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(Program, HelpIsFoundWithADashOrSlashInAnyCase) {
  for (const std::string word : {"help", "/HELP", "-help", "HeLp", "?", "/?"}) {
    const Outcome r = Setwright({word});
    // One leading dash or slash is dropped from the traced word, so "/?" is shown as "?", but the
    // case stays as typed.
    const std::string shown = word[0] == '/' || word[0] == '-' ? word.substr(1) : word;
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, Trace({"/opt/zeldaq/bin/setwright", word}) + "cmd = " + shown + "\n" + kGeneralHelp + kListing)
        << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST_F(Program, HelpAboutAnUnknownCommandSaysSoAndListsTheCommands) {
  const Outcome r = Setwright({"help", "NoSuchCommand"});
  // An unknown topic is still answered with the listing, so it is no error and the exit code is 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Trace({"/opt/zeldaq/bin/setwright", "help", "NoSuchCommand"}) + "cmd = help\n" +
                       "Unknown command.\n" + kListing);
}

TEST_F(Program, HelpAboutACommandWithoutItsOwnTextShowsTheGeneralHelp) {
  // The topic is looked up without regard to case, and both names lead to the same general text as
  // plain help.
  for (const std::string topic : {"?", "HELP"}) {
    const Outcome r = Setwright({"-m:\\\\server", "help", topic});
    EXPECT_EQ(r.exit_code, 0) << topic;
    EXPECT_TRUE(r.out.ends_with("cmd = help\n" + kGeneralHelp + kListing)) << r.out;
  }
}

TEST_F(Program, TheBaseNameIsWhatFollowsTheLastSeparator) {
  // The second argument replaces argv[0]. The backslash separates here as the slash does in the
  // default path, and the extension stays part of the name.
  const Outcome r = Setwright({}, "C:\\Program Files\\Zel\\setwright.exe");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "argv[0]=C:\\Program Files\\Zel\\setwright.exe\n");
  EXPECT_EQ(r.err, "setwright.exe Usage: setwright.exe [-r] [-m:\\\\<machine>] <command> [<arg>...]\r\n"
                   "For more information, type: setwright.exe help\n");
}

// Where the option scan ends, and what it takes for the command word.
TEST_F(Program, AnArgumentThatIsNoOptionEndsTheScanAsTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    const char* word;  // the traced command word; NULL: none is left
    int exitCode;
  };
  // The first two rows show options accepted with a dash or a slash and in either case. In the
  // others the first argument that is no valid option becomes the command, and the "help" after it
  // is just its argument.
  const Case cases[] = {
      {{"-r", "-f", "-m:\\\\server", "/M:\\\\other", "help"}, "help", 0},
      {{"/R", "/F", "help"}, "help", 0},
      {{"-m:", "help"}, "m:", 3},          // a machine option needs a name
      {{"-rf", "help"}, "rf", 3},          // the reboot option stands alone
      {{"-x", "help"}, "x", 3},            // no such option
      {{"-", "help"}, "", 3},              // a lone dash
      {{"frobnicate", "-r", "help"}, "frobnicate", 3},
      {{"-r", "-f"}, nullptr, 3},          // options only: no command
  };
  for (const Case& c : cases) {
    const Outcome r = Setwright(c.args);
    std::vector<std::string> argv{"/opt/zeldaq/bin/setwright"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With options only, the trace ends after the arguments and the usage text follows on standard
    // error.
    const std::string expected = Trace(argv) + (c.word ? "cmd = " + std::string(c.word) + "\n" : "");
    EXPECT_EQ(r.exit_code, c.exitCode) << c.args[0];
    if (c.exitCode == 0) {
      // The help text comes after the trace, so only the beginning is compared. A failed run
      // prints nothing more to standard output and is compared whole.
      EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, kUsage);
    }
  }
}

// The dispatcher over a table of commands that report what they were given.
struct Call {
  // What the handler received, held as copies: the argument strings belong to the Dispatch helper
  // and are gone by the time a test looks at them.
  std::string base;
  // Empty when no machine option was given, which differs from an option with an empty name.
  std::optional<std::string> machine;
  DWORD flags = 0;
  std::vector<std::string> args;
};
// Handlers are plain functions without a context pointer, so the record and the result to return
// have to be globals.
Call g_call;
DWORD g_result = 0;

DWORD Record(const char* baseName, const char* machine, DWORD flags, int argc, char** argv) {
  // argc and argv cover only what follows the command word. A null machine becomes an empty
  // optional, since a string cannot be built from a null pointer.
  g_call = {baseName, machine ? std::optional<std::string>(machine) : std::nullopt, flags, {argv, argv + argc}};
  return g_result;
}

// "Probe" explains itself with a message that names the program and the
// command as the table spells it.
const CommandEntry kTestTable[] = {
    {"Probe", Record, MSG_HELP_SHORT, MSG_INVALID_USE},
    {"Hidden", Record, 0, 0},
    {"Ghost", Record, 60999, 60998},  // messages the table does not have
    {"Second", Record, MSG_HELP_SHORT, 0},
    {nullptr, nullptr, 0, 0},
};

class Dispatcher : public SetwrightTest {
 protected:
  // The dispatcher runs inside the test program here, so the message table has to be registered
  // before it can print a message. The globals outlive a test and are reset for the next.
  void SetUp() override {
    SetwrightTest::SetUp();
    win32_set_image_messages(&setwright_messages);
    g_call = {};
    g_result = 0;
  }

  // Takes the arguments by value, so there is a writable copy for the char pointers to refer to.
  // Output is captured only around the call and left in out_ and err_.
  DWORD Dispatch(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    // The loop variable must be a reference: pointers into a per-turn copy would dangle.
    for (std::string& a : argv) pointers.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The leading "::" selects the dispatcher itself; without it the name would mean this method.
    const DWORD result = ::Dispatch(kTestTable, static_cast<int>(pointers.size()), pointers.data());
    // Writes out what the C streams still hold before the captured text is taken.
    std::fflush(nullptr);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  std::string out_, err_;
};

TEST_F(Dispatcher, HandlersGetTheBaseNameMachineFlagsAndTheirArguments) {
  // The scan stops at "probe", so the later "-r" is an argument for the handler and sets no flag.
  // The base name follows the backslash, giving "setwright".
  EXPECT_EQ(Dispatch({"x\\setwright", "-m:\\\\first", "-f", "-m:\\\\second", "probe", "a", "-r", "b"}), 0u);
  EXPECT_EQ(g_call.base, "setwright");
  EXPECT_EQ(g_call.machine, "\\\\second");  // a later machine option wins
  EXPECT_EQ(g_call.flags, OPTION_FORCE);
  EXPECT_EQ(g_call.args, (std::vector<std::string>{"a", "-r", "b"}));

  // A second call without options shows that neither the machine nor the flags carry over from the
  // first.
  EXPECT_EQ(Dispatch({"setwright", "/PROBE"}), 0u);
  EXPECT_EQ(g_call.machine, std::nullopt);
  EXPECT_EQ(g_call.flags, 0u);
  EXPECT_TRUE(g_call.args.empty());
}

TEST_F(Dispatcher, ResultsBecomeExitCodesWithTheirMessages) {
  struct Case {
    DWORD result;
    std::string err;
  };
  // Results 0, 1, 16 and 17 are silent, 3 prints the command's own help message, and 2 and 0x102
  // get the general failure line. 0x102 must come back whole, not cut to its low byte.
  const Case cases[] = {
      {0, ""},
      {1, ""},
      {16, ""},
      {17, ""},
      {3, "setwright: Invalid use of Probe.\r\nFor more information, type: setwright help Probe\n"},
      {2, "setwright failed.\n"},
      {0x102, "setwright failed.\n"},
  };
  for (const Case& c : cases) {
    g_result = c.result;
    // Typed as "pRoBe", yet the message says "Probe": the name comes from the table row and not
    // from the command line.
    EXPECT_EQ(Dispatch({"setwright", "pRoBe"}), c.result);
    EXPECT_EQ(err_, c.err) << c.result;
  }
  EXPECT_EQ(RestartRequests(), 0u);  // no "-r"
}

// Through a command that does return 1: without it, a "-r" that restarted
// nothing at all would pass as well.
TEST_F(Dispatcher, OnlyARebootResultWithTheRebootOptionRestarts) {
  // With "-r" given, neither success nor these other results may cause a restart.
  for (const DWORD result : {0u, 2u, 3u, 16u}) {
    g_result = result;
    Dispatch({"setwright", "-r", "probe"});
  }
  EXPECT_EQ(RestartRequests(), 0u);
  // The same command line now returns the reboot result, so the result is the only difference that
  // can cause the one request.
  g_result = EXIT_RET_REBOOT;
  EXPECT_EQ(Dispatch({"setwright", "-r", "probe"}), EXIT_RET_REBOOT);
  EXPECT_EQ(RestartRequests(), 1u);
  EXPECT_EQ(err_, "");
}

TEST_F(Dispatcher, HelpShowsACommandsOwnTextOrTheListingInTableOrder) {
  ::testing::internal::CaptureStdout();
  // Three lookups in turn: Probe has a text and prints it, Ghost's message is not in the table and
  // prints nothing, and an unknown name prints a notice and the listing.
  EXPECT_EQ(ShowHelp(kTestTable, "setwright", "PROBE"), EXIT_RET_OK);
  EXPECT_EQ(ShowHelp(kTestTable, "setwright", "ghost"), EXIT_RET_OK);
  EXPECT_EQ(ShowHelp(kTestTable, "setwright", "Nothing"), EXIT_RET_OK);
  std::fflush(nullptr);
  // In the listing Hidden is left out because its short message is 0. Ghost has a number but no
  // text for it, so only the empty line remains of its row. Second has no long help but is listed
  // all the same.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "setwright: Invalid use of Probe.\r\nFor more information, type: setwright help Probe\n"
            "Unknown command.\n"
            "Probe                Display Setwright help.\n\n"
            "\n"
            "Second               Display Setwright help.\n\n");
}

class Reboot : public SetwrightTest {};

TEST_F(Reboot, RecordsAPlannedRestartAndRestartsNothing) {
  // Called directly, without the dispatcher, to look at the details of the request rather than at
  // when it is made.
  RebootSystem();
  EXPECT_EQ(RestartRequests(), 1u);
  const auto value = [](const char* name) { return Value(WIN32_SHUTDOWN_REQUEST_KEY, name); };
  // Builds the pair that Value returns for a number: the type and its four bytes in memory order.
  // v is a parameter and lives until the string has copied it.
  const auto dword = [](DWORD v) { return std::make_pair(REG_DWORD, std::string(reinterpret_cast<char*>(&v), 4)); };
  EXPECT_EQ(value("Reboot"), dword(1));
  // Applications are not forced to close, and a timeout of 0 asks for no waiting time.
  EXPECT_EQ(value("ForceAppsClosed"), dword(0));
  EXPECT_EQ(value("Timeout"), dword(0));
  EXPECT_EQ(value("Reason"), dword(0x80010002));
  // A missing value, which is not the same as an empty message.
  EXPECT_EQ(value("Message"), std::nullopt);
}

}  // namespace
