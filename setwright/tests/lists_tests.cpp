/*
 * Checks the text files that list installed and preinstalled devices, byte for byte, together with
 * the code each call returns. The tests put device entries under the store root and family records
 * under the preinstalled key, then have the lists written into the fixture's folder. The installed
 * list takes the device entries first and then adds preinstalled rows it does not hold yet.
 */
#include <string>

#include "common/status.h"
#include "fixture.h"
#include "setwright/lists.h"
#include "setwright/store.h"
#include "test_support.h"

namespace {

const std::string kRoot = STORE_ROOT_KEY;
const std::string kPre = PREINSTALLED_KEY;
// The first field is the ProductID in decimal: 0x823 is 2083 and 0x825 is 2085. Both models share
// one INF, which matters where a row is looked up by INF name.
const std::string k7210 =
    "2083,MXR-7210,UDX7200\\Zel7200dios.inf,USB\\VID_2E7B&PID_7210&MI_00,Zel7200dio.dll,Zel7200dios.sys\r\n";
const std::string k7230 =
    "2085,MXR-7230,UDX7200\\Zel7200dios.inf,USB\\VID_2E7B&PID_7230&MI_00,Zel7200dio.dll,Zel7200dios.sys\r\n";

class Lists : public SetwrightTest {
 protected:
  std::string File(const char* name) const { return root_ + "/" + name; }
  static std::string Read(const std::string& path) { return test_support::slurp(path); }
  static void Installed(const char* name, DWORD productId) { CreateKey(kRoot + "\\" + name, {{"ProductID", productId}}); }
  // The family's record as RegisterPreinstalledInf writes it, in lower case.
  static void FamilyPreinstalled() { SetValue(kPre, "zel7200dio", REG_SZ, "zel7200dios.inf"); }
};

// Two entries of one model give two equal lines, while a key without a ProductID gives none.
TEST_F(Lists, EveryEntryGivesALineEvenForOneModel) {
  Installed("Device000", 0x823);
  Installed("Device001", 0x823);
  CreateKey(kRoot + "\\MapEntry");
  CreateKey(kRoot + "\\Device002");  // no ProductID
  CreateKey(kPre);
  EXPECT_EQ(GetDeviceInstalledList(File("installed.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("installed.txt")), k7210 + k7210);
}

TEST_F(Lists, APreinstalledPackageGivesTheFirstRowOfItsInfOnce) {
  // The installed list needs the store root even when it has no device entries.
  CreateKey(kRoot);
  FamilyPreinstalled();
  EXPECT_EQ(GetDevicePreinstalledList(File("pre.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("pre.txt")), k7210);
  EXPECT_EQ(GetDeviceInstalledList(File("installed.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("installed.txt")), k7210);
}

TEST_F(Lists, ThePreinstalledPartAddsOnlyRowsNotListedYet) {
  FamilyPreinstalled();
  // The INF's first row is the 7210, so an installed 7230 does not cover it and both are listed.
  // Once the 7210 itself is installed, its row is there already and is not repeated.
  Installed("Device000", 0x825);
  EXPECT_EQ(GetDeviceInstalledList(File("a.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("a.txt")), k7230 + k7210);

  RemoveDeviceEntry(0);
  Installed("Device000", 0x823);
  EXPECT_EQ(GetDeviceInstalledList(File("b.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("b.txt")), k7210);
}

TEST_F(Lists, AMissingPreinstalledKeyGivesAnEmptyFile) {
  // The old text shows that the file is emptied, not left alone, when there is nothing to list.
  std::ofstream(File("pre.txt")) << "old contents";
  EXPECT_EQ(GetDevicePreinstalledList(File("pre.txt").c_str()), 1u);
  EXPECT_EQ(Read(File("pre.txt")), "");
}

TEST_F(Lists, WithoutTheStoreRootTheInstalledListIsNotWritten) {
  FamilyPreinstalled();
  // The path is printed even though the call fails and creates no file.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetDeviceInstalledList(File("installed.txt").c_str()), static_cast<DWORD>(ZEL_E_REGISTRY));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + File("installed.txt"));
  EXPECT_FALSE(std::filesystem::exists(File("installed.txt")));
}

TEST_F(Lists, AFileThatCannotBeCreatedIsReportedAsNotWritten) {
  Installed("Device000", 0x823);
  const std::string nowhere = File("missing-folder/list.txt");
  EXPECT_EQ(GetDeviceInstalledList(nowhere.c_str()), 0u);
  EXPECT_EQ(GetDevicePreinstalledList(nowhere.c_str()), 0u);
  // This function counts the other way: 0 is success and 2 a file that could not be created, where
  // the two above return 1 and 0.
  EXPECT_EQ(GetDeviceExistNotInstalledList(nowhere.c_str()), 2u);
  EXPECT_FALSE(std::filesystem::exists(File("missing-folder")));
}

}  // namespace
