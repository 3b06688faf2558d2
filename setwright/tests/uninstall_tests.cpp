// Taking drivers off the machine: entries, devices, published packages,
// files and records.
#include <string>

#include "common/status.h"
#include "devices_fixture.h"
#include "setwright/configuration.h"
#include "setwright/install.h"
#include "setwright/legacy.h"
#include "setwright/queries.h"
#include "setwright/store.h"
#include "setwright/uninstall.h"
#include "test_support.h"

namespace {

const std::string kRoot = STORE_ROOT_KEY;
const std::string kMap = STORE_MAP_ENTRY_KEY;
const std::string kPre = PREINSTALLED_KEY;
// A hardware id. The tests add a backslash and a number to it to name one device node.
const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string kSystem = "C:\\Windows\\system32\\";
// Listed in the order in which the files are deleted. The tests for files in use depend on it:
// index 0 is the kernel file, 1 the library and 2 the dialog.
const std::vector<std::string> kFamilyFiles = {kSystem + "drivers\\Zel7200dios.sys", kSystem + "Zel7200dio.dll",
                                                kSystem + "Zel7200dioCFG.dll"};

// Seeds entries together with their map values and installs the family package, so that each test
// can check which of entries, nodes, published packages, files and list values an operation took
// away.
class Uninstalling : public DeviceTest {
 protected:
  static void Entry(const std::string& name, const char* kernelKey, DWORD productId,
                    std::vector<std::pair<const char*, DWORD>> more = {}) {
    // The list is taken by value so that the product id can be added to the caller's other values.
    more.emplace_back("ProductID", productId);
    CreateKey(kRoot + "\\" + name, more);
    if (kernelKey != nullptr) SetValue(kRoot + "\\" + name, "KernelKey", REG_SZ, kernelKey);
    // Skips the six letters of Device and drops the padding: Device007 gives 007, then 7, and the
    // map value is "7". The rest of the name must start with digits, or stoi throws.
    SetValue(kMap, std::to_string(std::stoi(name.substr(6))).c_str(), REG_SZ, "map");
  }
  static bool Has(const std::string& name) { return KeyExists(kRoot + "\\" + name); }
  // Installs the family package on a present module: files, published copy.
  void InstallFamily() {
    const std::string inf = FamilyPackage();
    // Staged only when absent, so a test can install again after a removal that left the node in
    // place.
    if (!NodeExists(k7210 + "\\1")) Stage({k7210 + "\\1", {k7210}});
    // Only one capture can be open at a time, so no caller may be capturing when it calls this.
    testing::internal::CaptureStdout();
    ASSERT_EQ(UpdateNewDriver(inf.c_str(), k7210.c_str(), nullptr), 0);
    testing::internal::GetCapturedStdout();
  }
  // The printed text is the return value, so the status comes back through the reference.
  static std::string Captured(LONG& result, const char* kernelKey) {
    testing::internal::CaptureStdout();
    result = UninstallDriver(kernelKey);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Uninstalling, TheDriverGoesWithItsEntriesDevicesPackagesFilesAndRecord) {
  InstallFamily();
  SetValue(kPre, "zel7200dio", REG_SZ, "zel7200dios.inf");
  Entry("Device001", "Zel7200dioS", 0x823);
  // Spelled in another case and placed right behind the first match, so it would be missed if
  // removing one entry made the scan skip the next.
  Entry("Device002", "ZEL7200DIOS", 0x823);  // follows the first: both go
  Entry("Device003", "Zel4410S", 0x710);
  Entry("Device004", "Zel4410S", 0x710, {{"Alias", 1}});  // every uninstall purges aliases
  ASSERT_EQ(PublishedInfs().size(), 1u);

  LONG result = -1;
  const std::string printed = Captured(result, "zel7200dios");
  EXPECT_EQ(result, 0);
  // The output is compared as a whole, spelling included, and the files must appear in the order
  // of kFamilyFiles.
  EXPECT_EQ(printed, "isTorvelleDeivce 1\ndelete file " + kFamilyFiles[0] + "\ndelete file " + kFamilyFiles[1] +
                         "\ndelete file " + kFamilyFiles[2] + "\n");
  EXPECT_FALSE(Has("Device001"));
  EXPECT_FALSE(Has("Device002"));
  EXPECT_TRUE(Has("Device003"));
  EXPECT_FALSE(Has("Device004"));
  EXPECT_FALSE(Value(kMap, "1").has_value());
  EXPECT_FALSE(Value(kMap, "2").has_value());
  EXPECT_TRUE(Value(kMap, "3").has_value());
  EXPECT_FALSE(NodeExists(k7210 + "\\1"));  // unloaded with its entry
  EXPECT_TRUE(PublishedInfs().empty());
  for (const std::string& file : kFamilyFiles) EXPECT_FALSE(FileExists(file)) << file;
  EXPECT_FALSE(Value(kPre, "zel7200dio").has_value());
}

TEST_F(Uninstalling, APartOfTheKeyFindsTheProductButNoEntry) {
  InstallFamily();
  Entry("Device001", "Zel7200dioS", 0x823);
  LONG result = -1;
  // This is the key without its last letter. The catalogue lookup accepts a part, so package and
  // files go, while Device001 holds the longer key and stays.
  Captured(result, "Zel7200dio");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Has("Device001"));  // entries are matched whole
  EXPECT_TRUE(PublishedInfs().empty());
  for (const std::string& file : kFamilyFiles) EXPECT_FALSE(FileExists(file)) << file;
}

TEST_F(Uninstalling, AKeyOutsideTheCatalogueOrAMissingStoreRemovesNothing) {
  InstallFamily();
  LONG result = -1;
  EXPECT_EQ(Captured(result, "NoSuchKey"), "");
  EXPECT_EQ(result, 2);
  // The key is known this time, but no entry was ever made, so there is no store root. The call
  // fails on that before it touches packages or files.
  EXPECT_EQ(Captured(result, "Zel7200dioS"), "");
  EXPECT_EQ(static_cast<DWORD>(result), static_cast<DWORD>(ZEL_E_REGISTRY));
  EXPECT_EQ(PublishedInfs().size(), 1u);
  for (const std::string& file : kFamilyFiles) EXPECT_TRUE(FileExists(file)) << file;
}

TEST_F(Uninstalling, DeletingDriverFilesStopsAtOneInUse) {
  WriteFile(kFamilyFiles[0], "kernel");
  // A real shared library, because the holder has to load it. The other two files are never loaded
  // and can be plain text.
  WriteFile(kFamilyFiles[1], test_support::slurp(TEST_LIBRARY_PATH));
  WriteFile(kFamilyFiles[2], "dialog");
  std::string host;
  ASSERT_TRUE(win32_to_host_path(kFamilyFiles[1].c_str(), host));
  Holder holder(host, root_);
  ASSERT_TRUE(holder.Loaded());
  testing::internal::CaptureStdout();
  // The kernel file is deleted first, the library is refused, and that error ends the run before
  // the dialog file is tried.
  EXPECT_EQ(DeleteDriverFile("zel7200dios"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_FALSE(FileExists(kFamilyFiles[0]));
  EXPECT_TRUE(FileExists(kFamilyFiles[1]));
  EXPECT_TRUE(FileExists(kFamilyFiles[2]));  // after the one in use: stays
  testing::internal::CaptureStdout();
  EXPECT_EQ(DeleteDriverFile("NoSuchKey"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Uninstalling, AKernelFileInUseIsNotAnnouncedAsDeleted) {
  WriteFile(kFamilyFiles[0], test_support::slurp(TEST_LIBRARY_PATH));
  WriteFile(kFamilyFiles[1], "library");
  std::string host;
  ASSERT_TRUE(win32_to_host_path(kFamilyFiles[0].c_str(), host));
  Holder holder(host, root_);
  ASSERT_TRUE(holder.Loaded());
  testing::internal::CaptureStdout();
  EXPECT_EQ(DeleteDriverFile("Zel7200dioS"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  // The product line is printed before the deletion is tried and the "delete file" line only once
  // it has succeeded, so a refused first file leaves just the former.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "isTorvelleDeivce 1\n");
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(FileExists(kFamilyFiles[0]));
  EXPECT_TRUE(FileExists(kFamilyFiles[1]));
}

// Every id contains the empty one: an installer script with an unset
// variable must not take the machine's devices, packages or files with it.
TEST_F(Uninstalling, AnEmptyIdMatchesNothing) {
  InstallFamily();
  // A device that has nothing to do with the family, as a witness that an empty id does not reach
  // the rest of the machine.
  Stage({"ROOT\\SYSTEM\\0000", {"ROOT\\SYSTEM"}});
  // The kernel file of another product, which an empty key would also match if it were compared by
  // containment.
  WriteFile(kSystem + "drivers\\ZelDemos.sys", "demo kernel");

  EXPECT_FALSE(RemoveDevice(""));
  testing::internal::CaptureStdout();
  EXPECT_EQ(UninstallNonePnpDriver("C:\\pkg\\UDX7200\\Zel7200dios.inf", ""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DeleteDriverFile(""), 2);
  EXPECT_EQ(UpdateIsaDriver("C:\\pkg\\UDX7200\\Zel7200dios.inf", "", nullptr), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(IsDeviceExist(""));
  // Starts at neither 0 nor 1, so the first check proves that the query wrote an answer.
  int answer = -1;
  IsDeviceExistInstalled("", &answer);
  EXPECT_EQ(answer, 0);
  IsDeviceExistNotInstall("", &answer);
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(IsDeviceUsing(""));

  EXPECT_TRUE(NodeExists(k7210 + "\\1"));
  EXPECT_TRUE(NodeExists("ROOT\\SYSTEM\\0000"));
  EXPECT_EQ(PublishedInfs().size(), 1u);
  for (const std::string& file : kFamilyFiles) EXPECT_TRUE(FileExists(file)) << file;
  EXPECT_TRUE(FileExists(kSystem + "drivers\\ZelDemos.sys"));

  // The same rule through the command line program, where an empty argument is what an unset
  // script variable turns into.
  const Outcome run = Setwright({"RemoveDevice", ""});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(NodeExists(k7210 + "\\1"));
  EXPECT_TRUE(NodeExists("ROOT\\SYSTEM\\0000"));
}

TEST_F(Uninstalling, RemovingAPackageThatIsNotPublishedSucceeds) {
  EXPECT_EQ(DeleteOemInfFile("oem42.inf"), 0);
  const std::string inf = FamilyPackage();
  EXPECT_FALSE(DeletePreInstallDriverFiles("C:\\pkg\\none.inf"));
  // The package is not published at this point, and after the call it must not be left published
  // either.
  EXPECT_TRUE(DeletePreInstallDriverFiles(inf.c_str()));  // staged to learn its name, then removed
  EXPECT_TRUE(PublishedInfs().empty());
  ASSERT_TRUE(PreInstallDriver(inf.c_str()));
  EXPECT_TRUE(DeletePreInstallDriverFiles(inf.c_str()));  // already staged: named by the refusal
  EXPECT_TRUE(PublishedInfs().empty());
}

TEST_F(Uninstalling, NonPnpRemovalMatchesAPrefixInItsOwnCase) {
  InstallFamily();
  // A second device that shares only the maker's part of the id, so one prefix has to match both.
  Stage({"USB\\VID_2E7B&PID_7250&MI_00\\2", {"USB\\VID_2E7B&PID_7250&MI_00"}});
  Entry("Device001", "Zel7200dioS", 0x823);
  testing::internal::CaptureStdout();
  EXPECT_EQ(UninstallNonePnpDriver("C:\\pkg\\UDX7200\\Zel7200dios.inf", "usb\\vid_2e7b"), 0u);
  // Position 0 means that the output begins with these lines; what follows them is left open.
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("DeleteDriverFile entry\nisTorvelleDeivce 1\n"), 0u);
  EXPECT_TRUE(NodeExists(k7210 + "\\1"));  // lower case: no device
  EXPECT_FALSE(Has("Device001"));          // but the kernel key's entries go

  // The first removal took the driver's files although it matched no device, so they are installed
  // again. The module's node is still there and is not staged twice.
  InstallFamily();
  testing::internal::CaptureStdout();
  EXPECT_EQ(UninstallNonePnpDriver("C:\\pkg\\UDX7200\\Zel7200dios.inf", "USB\\VID_2E7B"), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(NodeExists(k7210 + "\\1"));
  EXPECT_FALSE(NodeExists("USB\\VID_2E7B&PID_7250&MI_00\\2"));
  EXPECT_TRUE(PublishedInfs().empty());
}

TEST_F(Uninstalling, DemoDevicesAreRemovedWithTheirEntries) {
  // The number -1 asks for all demo devices, and with none installed the answer is that there are
  // no more items.
  EXPECT_EQ(Uninstall(-1), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(Uninstall(7), static_cast<DWORD>(ZEL_E_NOT_CONNECTED));
  Entry("Device007", "Zel7200dioS", 0x823);
  // The entry exists, but its product id is not 0. It is refused as no demo device and left alone.
  EXPECT_EQ(Uninstall(7), static_cast<DWORD>(ZEL_E_OUT_OF_RANGE));
  EXPECT_TRUE(Has("Device007"));

  const std::string inf = DemoPackage();
  testing::internal::CaptureStdout();
  ASSERT_EQ(InstallDemoDevice(inf.c_str()), 0u);  // board 000
  // The test writes the entry itself, and before the next install, so that board 000 counts as
  // taken when the second device gets its number.
  Entry("Device000", "ZelDemoS", 0, {{"BoardID", 0}});
  ASSERT_EQ(InstallDemoDevice(inf.c_str()), 0u);  // board 001
  Entry("Device001", "ZelDemoS", 0, {{"BoardID", 1}});
  testing::internal::GetCapturedStdout();
  Entry("Device002", "ZelDemoS", 0, {{"BoardID", 2}});
  EXPECT_EQ(Uninstall(2), static_cast<DWORD>(ZEL_E_NOT_CONNECTED));  // no node for board 002

  EXPECT_EQ(Uninstall(1), 0u);
  EXPECT_FALSE(Has("Device001"));
  EXPECT_FALSE(Value(kMap, "1").has_value());
  EXPECT_TRUE(Has("Device000"));
  EXPECT_EQ(PublishedInfs().size(), 1u);  // the other demo device still uses it
  int demo = -1;
  IsDemoDeviceInstalled(&demo);
  EXPECT_EQ(demo, 1);

  EXPECT_EQ(Uninstall(-1), 0u);
  EXPECT_FALSE(Has("Device000"));
  // Device002 never had a node, so removing all installed demo devices does not reach its entry.
  EXPECT_TRUE(Has("Device002"));
  EXPECT_TRUE(PublishedInfs().empty());
  IsDemoDeviceInstalled(&demo);
  EXPECT_EQ(demo, 0);
}

TEST_F(Uninstalling, AllDemoDevicesTakeOnlyDemoEntries) {
  const std::string inf = DemoPackage();
  testing::internal::CaptureStdout();
  ASSERT_EQ(InstallDemoDevice(inf.c_str()), 0u);  // board 000
  testing::internal::GetCapturedStdout();
  Entry("Device000", "Zel4410S", 0x710, {{"BoardID", 0}});  // a PCI board numbered 0 too
  // Entry number and board number differ on purpose. The device on board 0 belongs to Device001,
  // so neither the entry number nor the board id alone may decide; the product id has to be 0 as
  // well.
  Entry("Device001", "ZelDemoS", 0, {{"BoardID", 0}});
  EXPECT_EQ(Uninstall(-1), 0u);
  EXPECT_TRUE(Has("Device000"));
  EXPECT_TRUE(Value(kMap, "0").has_value());
  EXPECT_FALSE(Has("Device001"));
  EXPECT_FALSE(Value(kMap, "1").has_value());
}

}  // namespace
