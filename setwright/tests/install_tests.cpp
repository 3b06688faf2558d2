// Putting driver packages on the machine: the bus test of InstallDriver, the
// three paths of UpdateNewDriver, and demo devices.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>

#include "common/status.h"
#include "devices_fixture.h"
#include "setwright/install.h"
#include "setwright/queries.h"
#include "setwright/store.h"
#include "test_support.h"
#include "win32/regstr.h"
#include "win32/window.h"

namespace {

using namespace std::chrono_literals;

const std::string kRoot = STORE_ROOT_KEY;
const std::string kPre = PREINSTALLED_KEY;
const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";

// The tests call the setup functions in this process instead of starting the program, then read
// back the INF folder, the registry and the files of their own machine root.
class Install : public DeviceTest {
 protected:
  // The -1 survives if the query never writes its answer, so a comparison with 0 or 1 also catches
  // a query that gave none.
  static int Installed(const std::string& id) {
    int found = -1;
    IsDeviceExistInstalled(id.c_str(), &found);
    return found;
  }
  // Captures standard output around the call, so the state line can be compared whole. `out` is
  // overwritten, not appended to, which lets one string serve several runs.
  static LONG UpdateNew(const std::string& inf, const std::string& id, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const LONG result = UpdateNewDriver(inf.c_str(), id.c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return result;
  }
  // Gives the raw bytes of the pre-installation record, terminating NUL included, or nothing when
  // there is no record. Expected values must therefore spell out the NUL.
  static std::optional<std::string> Record() {
    const auto value = Value(kPre, "Zel7200dio");
    if (!value) return std::nullopt;
    return value->second;
  }
  // The location text of the demo node `instance`, as the setup service reads it.
  static std::string Location(const std::string& id) {
    const auto value = Value(std::string(kEnumKey) + "\\" + id, "LocationInformation");
    return value ? value->second : "<none>";
  }
};

TEST_F(Install, InstallDriverTakesOnlyPciAndUsbIds) {
  const std::string inf = WritePackage("PCI4410", "Zel4410s.inf", "Zel4410S", {"PCI\\VEN_1F5C&DEV_4410"},
                                       "Zel4410s.sys", {"Zel4410.dll"});
  // The ACPI node is present, so a missing device cannot explain the refusal that follows.
  Stage({"ACPI\\PNP0501\\1", {"ACPI\\PNP0501"}});
  // 7 is a marker: a refused id must leave the caller's flag untouched, while the successful
  // install below overwrites it with 0.
  int reboot = 7;
  EXPECT_FALSE(InstallDriver(inf.c_str(), "ACPI\\PNP0501", &reboot));
  EXPECT_EQ(reboot, 7);
  EXPECT_TRUE(PublishedInfs().empty());

  Stage({"PCI\\VEN_1F5C&DEV_4410\\3", {"PCI\\VEN_1F5C&DEV_4410"}});
  // The same lower-case id fails with a missing INF and succeeds with the real one on the next
  // line, so the failure comes from the INF and not from the spelling of the id.
  EXPECT_FALSE(InstallDriver("C:\\pkg\\PCI4410\\none.inf", "pci\\ven_1f5c&dev_4410", &reboot));
  EXPECT_TRUE(InstallDriver(inf.c_str(), "pci\\ven_1f5c&dev_4410", &reboot));
  EXPECT_EQ(reboot, 0);
  EXPECT_EQ(Installed("PCI\\VEN_1F5C&DEV_4410"), 1);
}

TEST_F(Install, UpdateNewDriverRefusesWhatTheCatalogueDoesNotHave) {
  const std::string inf = FamilyPackage();
  // Called directly because the UpdateNew helper takes std::string, which cannot be built from a
  // null pointer.
  EXPECT_EQ(UpdateNewDriver(nullptr, k7210.c_str(), nullptr), 2);
  EXPECT_EQ(UpdateNewDriver(inf.c_str(), nullptr, nullptr), 2);
  EXPECT_EQ(UpdateNewDriver(inf.c_str(), "", nullptr), 2);
  EXPECT_EQ(UpdateNewDriver(inf.c_str(), "USB\\VID_9999", nullptr), 2);
  EXPECT_TRUE(PublishedInfs().empty());
}

TEST_F(Install, APackageNoDeviceKnowsIsRecordedAsPreinstalled) {
  const std::string inf = FamilyPackage();
  std::string printed;
  EXPECT_EQ(UpdateNew(inf, k7210, &printed), 0);
  EXPECT_EQ(printed, "<==UpdateDriver, state=0x0\n");
  // "Zel7200dios.inf" is 15 characters and the stored NUL makes 16. The explicit length keeps
  // std::string from stopping at that NUL.
  EXPECT_EQ(Record(), std::string("Zel7200dios.inf\0", 16));
  EXPECT_EQ(PublishedInfs().size(), 1u);

  // A second run finds the package in the store and refreshes it in place
  // (a failed refresh would end the run at once, printing nothing).
  EXPECT_EQ(UpdateNew(inf, k7210, &printed), 0);
  EXPECT_EQ(printed, "<==UpdateDriver, state=0x0\n");
  EXPECT_EQ(PublishedInfs().size(), 1u);

  // Once a module is plugged, the update installs it and the record goes.
  Stage({k7210 + "\\1", {k7210}});
  EXPECT_EQ(UpdateNew(inf, k7210, &printed), 0);
  EXPECT_EQ(printed, "<==UpdateDriver, state=0x0\n");
  EXPECT_EQ(Installed(k7210), 1);
  EXPECT_EQ(Record(), std::nullopt);
  EXPECT_TRUE(FileExists("C:\\Windows\\system32\\drivers\\Zel7200dios.sys"));
  EXPECT_TRUE(FileExists("C:\\Windows\\system32\\Zel7200dio.dll"));
}

TEST_F(Install, AnInfThatCannotBeReadLeavesTheInstalledPackageAlone) {
  const std::string inf = FamilyPackage();
  Stage({k7210 + "\\1", {k7210}});
  ASSERT_EQ(UpdateNew(inf, k7210), 0);
  // Unplugs the module but keeps its node and its published package, so the runs below have
  // something to lose.
  ASSERT_EQ(win32_pnp_set_present((k7210 + "\\1").c_str(), false, false), CR_SUCCESS);
  const std::vector<std::string> published = PublishedInfs();
  ASSERT_EQ(published.size(), 1u);

  std::string printed;
  // The folder is UDX720, not UDX7200, so the INF does not exist. ERROR_FILE_NOT_FOUND is 2, the
  // same number an unknown id returns; the printed state line tells the two apart.
  EXPECT_EQ(UpdateNew("C:\\pkg\\UDX720\\Zel7200dios.inf", k7210, &printed), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(printed, "<==UpdateDriver, state=0x2\n");
  EXPECT_EQ(PublishedInfs(), published);
  EXPECT_EQ(Record(), std::nullopt);

  // A readable INF of a package that is not whole, or of a class that is not
  // well formed, takes nothing away either: the whole package is looked at
  // before anything is removed.
  const std::string whole = ReadFile(inf);
  // One way to damage the package, with the result and the state line it must lead to. `spoil`
  // runs on a freshly written package.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    LONG result;
    const char* state;
  };
  const Case cases[] = {
      {"a file missing", [] { ASSERT_TRUE(DeleteFileA("C:\\pkg\\UDX7200\\Zel7200dioCFG.dll")); },
       static_cast<LONG>(ERROR_FILE_NOT_FOUND), "<==UpdateDriver, state=0x2\n"},
      {"a malformed class",
       [&] {
         std::string text = whole;
         // "ClassGuid={" is 11 characters, so just the opening brace changes and the rest of the
         // INF stays readable. RPC_S_INVALID_STRING_UUID is 1705, printed as 0x6a9.
         text.replace(text.find("ClassGuid={"), 11, "ClassGuid=(");
         WriteFile(inf, text);
       },
       static_cast<LONG>(RPC_S_INVALID_STRING_UUID), "<==UpdateDriver, state=0x6a9\n"},
  };
  for (const Case& c : cases) {
    // Writes the package anew at the same path, so the DLL deleted by the first case is back
    // before the second one spoils the INF.
    FamilyPackage();
    c.spoil();
    EXPECT_EQ(UpdateNew(inf, k7210, &printed), c.result) << c.what;
    EXPECT_EQ(printed, c.state) << c.what;
    EXPECT_EQ(PublishedInfs(), published) << c.what;
  }
}

TEST_F(Install, AStagingFailureIsTheResultAndNothingIsRecorded) {
  const std::string inf = FamilyPackage();
  ASSERT_TRUE(DeleteFileA("C:\\pkg\\UDX7200\\Zel7200dioCFG.dll"));  // the INF reads, its package is short
  std::string printed;
  EXPECT_EQ(UpdateNew(inf, k7210, &printed), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(printed, "<==UpdateDriver, state=0x2\n");
  EXPECT_TRUE(PublishedInfs().empty());
  // No device is present, the situation in which a successful run would write the record, so its
  // absence shows that the failure stopped the run first.
  EXPECT_EQ(Record(), std::nullopt);
}

TEST_F(Install, APackageItsModulesUseIsNeverRecordedAsPreinstalled) {
  const std::string inf = FamilyPackage();
  Stage({k7210 + "\\1", {k7210}});
  // The first run installs the package; the later ones meet it already published and in use.
  // Neither situation may produce a record.
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(UpdateNew(inf, k7210), 0);
    EXPECT_EQ(Record(), std::nullopt) << "run " << run;
  }
}

// Thread timers are numbered in the order they are made: the timers made
// between two probes are counted by the probes' numbers.
UINT_PTR ProbeTimer() {
  // Without a window the system picks the timer's number itself. The minute-long interval keeps
  // the probe from firing before it is killed on the next line.
  const UINT_PTR id = SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) {});
  KillTimer(nullptr, id);
  return id;
}

// Without a device in sight the wizard killer runs around the second look at
// the tree and is stopped before the run ends; with the module present it is
// never started.
TEST_F(Install, TheWizardKillerRunsOnlyWhileTheDeviceIsNotSeen) {
  const std::string inf = FamilyPackage();
  UINT_PTR before = ProbeTimer();
  ASSERT_EQ(UpdateNew(inf, k7210), 0);
  // If the first probe got number n, the killer's timer took n+1 and this probe gets n+2. Without
  // a killer it would get n+1, as checked further down.
  EXPECT_EQ(ProbeTimer(), before + 2) << "one killer timer, made and stopped";
  // The count proves that a timer was made, not that it was stopped. The pause lets one left
  // running come due, and its WM_TIMER would then show up in the queue.
  std::this_thread::sleep_for(150ms);
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));

  Stage({k7210 + "\\1", {k7210}});
  before = ProbeTimer();
  ASSERT_EQ(UpdateNew(inf, k7210), 0);
  EXPECT_EQ(ProbeTimer(), before + 1) << "no killer timer";
}

TEST_F(Install, AbsentKnownDevicesAreMarkedForReinstallation) {
  const std::string inf = FamilyPackage();
  Stage({k7210 + "\\1", {k7210}, /*present=*/false});
  // Another module of the same package, also absent. It must stay unmarked, because the update
  // below names the 7210's id and not this one.
  Stage({"USB\\VID_2E7B&PID_7250&MI_00\\2", {"USB\\VID_2E7B&PID_7250&MI_00"}, false});
  EXPECT_EQ(UpdateNew(inf, k7210), 0);
  EXPECT_NE(ConfigFlags(k7210 + "\\1") & CONFIGFLAG_REINSTALL, 0u);
  EXPECT_EQ(ConfigFlags("USB\\VID_2E7B&PID_7250&MI_00\\2") & CONFIGFLAG_REINSTALL, 0u);
  EXPECT_EQ(Record(), std::nullopt);
}

TEST_F(Install, ALowerCaseIdFindsTheProductButNoDevice) {
  const std::string inf = FamilyPackage();
  Stage({k7210 + "\\1", {k7210}});
  EXPECT_EQ(UpdateNew(inf, "usb\\vid_2e7b&pid_7210&mi_00"), 0);
  // The module is present, yet it stays without a driver: the catalogue lookup ignores case, the
  // device lookup here does not. The run therefore ends like one with no module plugged.
  EXPECT_EQ(Installed(k7210), 0);
  EXPECT_EQ(Record(), std::string("Zel7200dios.inf\0", 16));  // no device known by that text
}

TEST_F(Install, OlderCopiesOfThePackageLeaveTheStore) {
  const std::string inf = FamilyPackage();
  // An older build of the package, published under another name.
  CreateDirectoryA("C:\\pkg\\old", nullptr);
  std::string old = test_support::slurp(root_ + "/machine/drive_c/pkg/UDX7200/Zel7200dios.inf");
  const std::size_t version = old.find(',', old.find("DriverVer")) + 1;
  old.replace(version, old.find_first_of("\r\n", version) - version, "0.9.0.0");
  WriteFile("C:\\pkg\\old\\Zel7200dios.inf", old);
  for (const char* file : {"Zel7200dios.sys", "Zel7200dio.dll", "Zel7200dioCFG.dll"})
    WriteFile(std::string("C:\\pkg\\old\\") + file, "old");
  char published[MAX_PATH] = {};
  ASSERT_TRUE(SetupCopyOEMInfA("C:\\pkg\\old\\Zel7200dios.inf", nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published,
                               MAX_PATH, nullptr, nullptr));
  EXPECT_EQ(UpdateNew(inf, k7210), 0);
  const std::vector<std::string> infs = PublishedInfs();
  ASSERT_EQ(infs.size(), 1u);
  // Looks into the surviving INF, since its published name does not tell which of the two builds
  // it is.
  EXPECT_EQ(test_support::slurp(root_ + "/machine/drive_c/Windows/INF/" + infs[0]).find("0.9.0.0"),
            std::string::npos);
}

// The store's record of a published package names the folder its removal
// deletes; a record that points elsewhere removes nothing, the run says why.
TEST_F(Install, APackageRecordNamingAFolderOutsideTheStoreRemovesNothing) {
  const std::string inf = FamilyPackage();
  const std::string outside = root_ + "/precious";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "data";
  CreateDirectoryA("C:\\precious", nullptr);
  WriteFile("C:\\precious\\keep", "data");
  const std::string repository = "C:\\Windows\\System32\\DriverStore\\FileRepository";
  // Publishing a package first puts the repository folder in place, which the symbolic link below
  // needs as its parent.
  ASSERT_EQ(UpdateNew(inf, k7210), 0);
  std::string repositoryHost;
  ASSERT_TRUE(win32_to_host_path(repository.c_str(), repositoryHost));
  std::filesystem::create_symlink(outside, repositoryHost + "/linked");
  // The cases are a host path, a path that climbs out, a link that leads out, the repository
  // itself and another drive. The four ".." go from FileRepository through DriverStore, System32
  // and Windows to C:\, ending in C:\precious.
  for (const std::string& folder : {outside, repository + "\\..\\..\\..\\..\\precious", repository + "\\linked",
                                    repository, std::string("D:\\elsewhere")}) {
    SCOPED_TRACE(folder);
    std::string printed;
    // Publishes the package again after the previous round removed it, so that there is a record
    // to falsify.
    ASSERT_EQ(UpdateNew(inf, k7210, &printed), 0);
    const std::vector<std::string> published = PublishedInfs();
    ASSERT_EQ(published.size(), 1u);
    const std::string record = "SYSTEM\\ZelMachine\\DriverStore\\" + published[0];
    const auto before = Value(record, "Folder");
    SetValue(record, "Folder", REG_SZ, folder + '\0');

    // ERROR_BAD_PATHNAME is 161, printed as 0xa1.
    EXPECT_EQ(UpdateNew(inf, k7210, &printed), static_cast<LONG>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(printed, published[0] + " stays in the driver store: its record names a folder outside the store\n"
                                      "<==UpdateDriver, state=0xa1\n");
    EXPECT_EQ(test_support::slurp(outside + "/keep"), "data");
    EXPECT_TRUE(FileExists("C:\\precious\\keep"));
    EXPECT_TRUE(FileExists(repository));
    EXPECT_EQ(PublishedInfs(), published);
    EXPECT_FALSE(SetupUninstallOEMInfA(published[0].c_str(), SUOI_FORCEDELETE, nullptr));
    // Read straight after the failed call, because the file search in PublishedInfs may set the
    // last error itself.
    EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
    EXPECT_EQ(PublishedInfs(), published);

    ASSERT_TRUE(before.has_value());
    // With the true folder restored the same removal succeeds, so the false record was what
    // blocked it. The saved bytes already end in their NUL, hence none is added here.
    SetValue(record, "Folder", REG_SZ, before->second);
    ASSERT_TRUE(SetupUninstallOEMInfA(published[0].c_str(), SUOI_FORCEDELETE, nullptr));
  }
}

TEST_F(Install, APartOfAnIdTakesTheFirstProductThatHasIt) {
  const std::string inf = FamilyPackage();
  Stage({k7210 + "\\1", {k7210}});
  // The family's path: the module is present, but the system matches whole ids.
  EXPECT_EQ(static_cast<DWORD>(UpdateNew(inf, "PID_7210")), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(UpdateNew(inf, "PID_9999"), 2);
}

TEST_F(Install, DemoDevicesTakeTheLowestFreeBoardId) {
  const std::string inf = DemoPackage();
  EXPECT_EQ(InstallDemoDevice(inf.c_str()), 0u);
  int demo = -1;
  EXPECT_TRUE(IsDemoDeviceInstalled(&demo));
  EXPECT_EQ(demo, 1);
  EXPECT_EQ(Installed("DEMO"), 1);
  // Three digits and two NULs make five bytes.
  EXPECT_EQ(Location("ROOT\\ZELDAQ\\0000"), std::string("000\0\0", 5));

  // Boards 0, 1 and 3 are taken, so the next demo device must get 2. Its node is nevertheless
  // ROOT\ZELDAQ\0001, as nodes are numbered apart from boards.
  for (const auto& [name, board] : {std::pair{"Device000", 0u}, {"Device001", 1u}, {"Device003", 3u}})
    CreateKey(kRoot + "\\" + name, {{"ProductID", 0}, {"BoardID", board}});
  CreateKey(kRoot + "\\Device009", {{"ProductID", 0}, {"BoardID", 9}, {"Alias", 1}});  // purged first
  EXPECT_EQ(InstallDemoDevice(inf.c_str()), 0u);
  EXPECT_EQ(Location("ROOT\\ZELDAQ\\0001"), std::string("002\0\0", 5));
  EXPECT_FALSE(KeyExists(kRoot + "\\Device009"));
}

TEST_F(Install, ADemoNodeThatCannotBeMadeLeavesNothing) {
  EXPECT_EQ(InstallDemoDevice("C:\\pkg\\none.inf"), ERROR_FILE_NOT_FOUND);
  int demo = -1;
  IsDemoDeviceInstalled(&demo);
  // 0 instead of the initial -1 shows that the query did answer, and that no half-made node counts
  // as a demo device.
  EXPECT_EQ(demo, 0);
}

TEST_F(Install, OnlyTheExactIdDemoIsADemoDevice) {
  Stage({"ROOT\\OTHER\\0000", {"demo"}});
  int demo = -1;
  // The query succeeds even though it finds nothing: its return value reports that it ran, `demo`
  // holds the answer.
  EXPECT_TRUE(IsDemoDeviceInstalled(&demo));
  EXPECT_EQ(demo, 0);
}

TEST_F(Install, TheDemoPathMakesTheFirstDemoDeviceThenUpdatesThemAll) {
  const std::string inf = DemoPackage();
  EXPECT_EQ(UpdateNew(inf, "demo"), 0);
  EXPECT_EQ(Installed("DEMO"), 1);
  EXPECT_EQ(UpdateNew(inf, "DEMO"), 0);
  std::vector<std::string> problems;
  GetProblemHWID(problems);
  // An empty list means that no node was left with a problem, such as one lacking its driver.
  EXPECT_TRUE(problems.empty());
  EXPECT_FALSE(NodeExists("ROOT\\ZELDAQ\\0001"));  // no second node
}

TEST_F(Install, TheLegacyPathMakesANodeForTheBoardAndInstallsOnIt) {
  EXPECT_EQ(UpdateNew(IsaPackage(), "zelisa1710"), 0);  // the catalogue finds it in any case; the node takes it as given
  EXPECT_EQ(Installed("ZELISA1710"), 1);
  EXPECT_EQ(Record(), std::nullopt);
}

TEST_F(Install, PreinstallingStagesWithoutARecord) {
  const std::string inf = FamilyPackage();
  EXPECT_TRUE(PreInstallDriver(inf.c_str()));
  // Unlike UpdateNewDriver, which refreshes a package already in the store and returns 0, this
  // reports a repeated staging as failure and adds no second copy.
  EXPECT_FALSE(PreInstallDriver(inf.c_str()));  // already there
  EXPECT_EQ(PublishedInfs().size(), 1u);
  EXPECT_EQ(Record(), std::nullopt);
}

}  // namespace
