// What each command exits with when it succeeds and when it fails, run as an
// installer script runs it, on a machine staged so that the case holds.
//
// Pinned elsewhere and not repeated here:
//   help, "?"                          0                    dispatcher_tests
//   every command's usage              3                    commands_tests (AMachineNameOrAMissingArgument...)
//   IsDeviceExist, IsDeviceExistInstalled, IsDeviceExistNotInstall, IsDeviceUsing, IsDemoDeviceInstalled
//                                      17 on an empty machine  commands_tests (OnAnEmptyMachine...)
//   RemoveConfigurationByProductID, RemoveConfigurationByDeviceNum
//                                      0 and 2              commands_tests (NumbersAreRead..., OnAnEmptyMachine...)
//   RemoveConfigurationByKernelKey     2 without a store    commands_tests (AFailedOperationExitsWithTwo...)
//   UninstallDriver                    2 for a foreign key  commands_tests
//   RemoveDevice                       0 by id and by number, 2 by number  devices_tests
//   KillSetwrightAPTimer, EliminateInstalldevIconinSystemTrayTimer
//                                      0 to start and stop  installer_tests
//   InstallCertificate                 0 and 2              installer_tests
// RefreshDevices and RemoveDevice by id fail only when the device tree
// cannot be read at all, which no machine state stages.
#include <optional>
#include <string>
#include <vector>

#include "devices_fixture.h"
#include "setwright/store.h"

namespace {

const std::string kRoot = STORE_ROOT_KEY;
const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string kFamilyInf = "C:\\pkg\\UDX7200\\Zel7200dios.inf";
const std::string kIsaInf = "C:\\pkg\\ISA1710\\Zel1710s.inf";
const std::string kNoInf = "C:\\pkg\\none.inf";
const std::string kUnwritable = "C:\\missing\\list.txt";  // its folder does not exist

// What the machine holds before the command runs.
enum class Machine {
  kEmpty,
  kStoreEntry,          // Device001: an MXR-7210 of kernel key Zel7200dioS, no module present
  kPreinstalled,        // the family's package recorded as pre-installed
  kDemoPackage,         // the demo package in C:\pkg\Demo
  kDemoDevice,          // a demo device of board 007 and its entry Device005
  kFamilyPackage,       // the family's package, no module
  kModuleWithoutDriver, // an MXR-7210 present without a driver, and the family's package
  kModuleWithDriver,    // an MXR-7210 working with its driver, and its entry Device004
  kModuleInUse,         // as above, its library loaded by a running program
  kIsaPackage,          // the ISA-1710 package
  kIsaBoard,            // an ISA-1710 board's node without a driver, and the ISA-1710 package
};

struct CodeCase {
  const char* name;  // the test's name
  Machine machine;
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // what the command prints after the trace lines
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class ExitCodes : public DeviceTest, public ::testing::WithParamInterface<CodeCase> {
 protected:
  void Prepare(Machine machine) {
    switch (machine) {
      case Machine::kEmpty:
        return;
      case Machine::kStoreEntry:
        return Entry("Device001", {{"ProductID", 0x823}});
      case Machine::kPreinstalled:
        return SetValue(PREINSTALLED_KEY, "zel7200dio", REG_SZ, "zel7200dios.inf");
      case Machine::kDemoPackage:
        DemoPackage();
        return;
      case Machine::kDemoDevice:
        Stage({"ROOT\\ZELDAQ\\0000", {"DEMO"}, true, true, 0, "007"});
        return Entry("Device005", {{"ProductID", 0}, {"BoardID", 7}});
      case Machine::kFamilyPackage:
        FamilyPackage();
        return;
      case Machine::kModuleWithoutDriver:
        FamilyPackage();
        return Stage({k7210 + "\\1", {k7210}});
      case Machine::kModuleWithDriver:
        Stage({k7210 + "\\1", {k7210}, true, true});
        return Entry("Device004", {{"ProductID", 0x823}});
      case Machine::kModuleInUse:
        return ModuleInUse();
      case Machine::kIsaPackage:
        IsaPackage();
        return;
      case Machine::kIsaBoard:
        IsaPackage();
        return Stage({"ROOT\\ZELISA\\0000", {"ZELISA1710"}});
    }
  }

 private:
  // An entry of the family's kernel key, with its MapEntry value.
  static void Entry(const std::string& name, const std::vector<std::pair<const char*, DWORD>>& values) {
    CreateKey(kRoot + "\\" + name, values);
    SetValue(kRoot + "\\" + name, "KernelKey", REG_SZ, "Zel7200dioS");
    SetValue(STORE_MAP_ENTRY_KEY, std::to_string(std::stoi(name.substr(6))).c_str(), REG_SZ, "map");
  }
  void ModuleInUse() {
    Prepare(Machine::kModuleWithDriver);
    const std::string library = "C:\\Windows\\system32\\Zel7200dio.dll";
    WriteFile(library, test_support::slurp(TEST_LIBRARY_PATH));
    std::string host;
    ASSERT_TRUE(win32_to_host_path(library.c_str(), host));
    holder_.emplace(host, root_);
    ASSERT_TRUE(holder_->Loaded());
  }

  std::optional<Holder> holder_;
};

TEST_P(ExitCodes, OfTheCommandOnItsMachine) {
  const CodeCase& c = GetParam();
  Prepare(c.machine);
  if (HasFatalFailure()) return;
  const Outcome r = Setwright(c.args);
  EXPECT_EQ(r.exit_code, c.exitCode);
  EXPECT_EQ(AfterTrace(r.out), c.out);
  EXPECT_EQ(r.err, c.exitCode == 2 ? "setwright failed.\n" : "");
}

const std::string kUpdated = "<==UpdateDriver, state=0x0\n";
const std::string kFamilyFiles = "isTorvelleDeivce 1\n";  // none of the family's files is installed

const CodeCase kCases[] = {
    {"InstallDemoDevice_Installs", Machine::kDemoPackage, {"InstallDemoDevice", "C:\\pkg\\Demo\\ZelDemos.inf"}, 0,
     kUpdated},
    {"InstallDemoDevice_WithoutItsInfFails", Machine::kEmpty, {"InstallDemoDevice", kNoInf}, 2, ""},
    {"UninstallDriver_Uninstalls", Machine::kStoreEntry, {"UninstallDriver", "zel7200dios"}, 0, kFamilyFiles},
    {"UninstallDriver_WithoutAStoreFails", Machine::kEmpty, {"UninstallDriver", "Zel7200dioS"}, 2, ""},
    {"IsDeviceExistInstalled_Working", Machine::kModuleWithDriver, {"IsDeviceExistInstalled", "PID_7210"}, 16, ""},
    {"IsDeviceExistInstalled_WithoutDriver", Machine::kModuleWithoutDriver, {"IsDeviceExistInstalled", "PID_7210"},
     17, ""},
    {"RefreshDevices_Refreshes", Machine::kEmpty, {"RefreshDevices"}, 0, ""},
    {"InstallIsaDevicePnp_Installs", Machine::kIsaPackage, {"InstallIsaDevicePnp", kIsaInf, "ZELISA1710"}, 0,
     kUpdated},
    {"InstallIsaDevicePnp_WithoutItsInfFails", Machine::kEmpty, {"InstallIsaDevicePnp", kNoInf, "ZELISA1710"}, 2,
     ""},
    {"InstallDriver_Installs", Machine::kModuleWithoutDriver, {"InstallDriver", kFamilyInf, k7210}, 0, ""},
    {"InstallDriver_ForAnAcpiIdFails", Machine::kModuleWithoutDriver, {"InstallDriver", kFamilyInf, "ACPI\\PNP0501"},
     2, ""},
    {"UpdateDriver_Updates", Machine::kModuleWithoutDriver, {"UpdateDriver", kFamilyInf, k7210}, 0, kUpdated},
    {"UpdateDriver_WithoutADeviceFails", Machine::kFamilyPackage, {"UpdateDriver", kFamilyInf, k7210}, 2,
     "<==UpdateDriver, state=0xe000020b\n"},
    {"IsDemoDeviceInstalled_Installed", Machine::kDemoDevice, {"IsDemoDeviceInstalled"}, 16, ""},
    // The list commands: 16 when the file was written, an empty list too; 17 when none was.
    {"GetDeviceInstalledList_Written", Machine::kStoreEntry, {"GetDeviceInstalledList", "C:\\list.txt"}, 16,
     "\nC:\\list.txt"},
    {"GetDeviceInstalledList_NotWritten", Machine::kStoreEntry, {"GetDeviceInstalledList", kUnwritable}, 17,
     "\n" + kUnwritable},
    {"GetDeviceInstalledList_WithoutAStoreNotWritten", Machine::kEmpty, {"GetDeviceInstalledList", "C:\\list.txt"},
     17, "\nC:\\list.txt"},
    {"GetDevicePreinstalledList_Written", Machine::kPreinstalled, {"GetDevicePreinstalledList", "C:\\list.txt"}, 16,
     ""},
    {"GetDevicePreinstalledList_EmptyWritten", Machine::kEmpty, {"GetDevicePreinstalledList", "C:\\list.txt"}, 16,
     ""},
    {"GetDevicePreinstalledList_NotWritten", Machine::kPreinstalled, {"GetDevicePreinstalledList", kUnwritable}, 17,
     ""},
    {"GetDeviceExistNotInstalledList_Written", Machine::kModuleWithoutDriver,
     {"GetDeviceExistNotInstalledList", "C:\\list.txt"}, 16, ""},
    {"GetDeviceExistNotInstalledList_NotWritten", Machine::kModuleWithoutDriver,
     {"GetDeviceExistNotInstalledList", kUnwritable}, 17, ""},
    {"IsDeviceExist_Present", Machine::kModuleWithoutDriver, {"IsDeviceExist", "PID_7210"}, 16, ""},
    {"UpdateNewDriver_Installs", Machine::kModuleWithoutDriver, {"UpdateNewDriver", kFamilyInf, k7210}, 0, kUpdated},
    {"UpdateNewDriver_OutsideTheCatalogueFails", Machine::kFamilyPackage,
     {"UpdateNewDriver", kFamilyInf, "USB\\VID_9999"}, 2, ""},
    {"UpdateIsaDriver_Updates", Machine::kIsaBoard, {"UpdateIsaDriver", kIsaInf, "ZELISA"}, 0, kUpdated},
    {"UpdateIsaDriver_WithoutItsInfFails", Machine::kIsaBoard, {"UpdateIsaDriver", kNoInf, "ZELISA"}, 2,
     "<==UpdateDriver, state=0x2\n"},
    {"IsDeviceUsing_InUse", Machine::kModuleInUse, {"IsDeviceUsing", k7210}, 16, ""},
    {"RemoveConfigurationByKernelKey_Removes", Machine::kStoreEntry, {"RemoveConfigurationByKernelKey", "ZEL7200DIOS"},
     0, ""},
    {"IsDeviceExistNotInstall_WithoutDriver", Machine::kModuleWithoutDriver, {"IsDeviceExistNotInstall", "PID_7210"},
     16, ""},
    {"IsDeviceExistNotInstall_Working", Machine::kModuleWithDriver, {"IsDeviceExistNotInstall", "PID_7210"}, 17, ""},
    {"UninstallNonePnpDriver_Uninstalls", Machine::kModuleWithoutDriver,
     {"UninstallNonePnpDriver", kFamilyInf, "USB\\VID_2E7B"}, 0, "DeleteDriverFile entry\n" + kFamilyFiles},
    {"UninstallNonePnpDriver_WithoutDeviceOrStoreFails", Machine::kEmpty,
     {"UninstallNonePnpDriver", kFamilyInf, "USB\\VID_2E7B"}, 2, "DeleteDriverFile entry\n" + kFamilyFiles},
    {"UnloadDevice_Unloads", Machine::kDemoDevice, {"UnloadDevice", "5"}, 0, ""},
    {"UnloadDevice_WithoutItsModuleFails", Machine::kStoreEntry, {"UnloadDevice", "1"}, 2, ""},
    {"EnableOrDisableDevice_Disables", Machine::kModuleWithDriver, {"EnableOrDisableDevice", "0", "4"}, 0, ""},
    {"EnableOrDisableDevice_Enables", Machine::kModuleWithDriver, {"EnableOrDisableDevice", "1", "4"}, 0, ""},
    {"EnableOrDisableDevice_WithoutItsModuleFails", Machine::kStoreEntry, {"EnableOrDisableDevice", "1", "1"}, 2,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Commands, ExitCodes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodeCase>& row) { return std::string(row.param.name); });

}  // namespace
