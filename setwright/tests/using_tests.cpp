// IsDeviceUsing against a real program that has the device's library loaded.
#include <sys/stat.h>

#include <string>

#include "devices_fixture.h"
#include "setwright/queries.h"
#include "test_support.h"

namespace {

const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string kLibrary = "C:\\Windows\\system32\\Zel7200dio.dll";
const std::string kScratch = "C:\\Windows\\system32\\Zel7200dios.dll";

class Using : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Stage({k7210 + "\\1", {k7210}, true, true});
    WriteFile(kLibrary, test_support::slurp(TEST_LIBRARY_PATH));
  }
  std::string Host(const std::string& path) const {
    std::string host;
    EXPECT_TRUE(win32_to_host_path(path.c_str(), host));
    return host;
  }
  ino_t Inode(const std::string& path) const {
    struct stat st {};
    return stat(Host(path).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(Using, ALibraryLoadedByAProgramIsInUseAndStaysAsItWas) {
  const std::string bytes = test_support::slurp(Host(kLibrary));
  Holder holder(Host(kLibrary), root_);
  ASSERT_TRUE(holder.Loaded());
  const ino_t before = Inode(kLibrary);
  EXPECT_TRUE(IsDeviceUsing(k7210.c_str()));
  EXPECT_EQ(Inode(kLibrary), before);
  EXPECT_FALSE(FileExists(kScratch));
  EXPECT_EQ(holder.Release(), 0);

  // Nobody has it now: it is deleted and put back, and the answer is no.
  EXPECT_FALSE(IsDeviceUsing(k7210.c_str()));
  EXPECT_EQ(test_support::slurp(Host(kLibrary)), bytes);
  EXPECT_FALSE(FileExists(kScratch));
}

TEST_F(Using, ALibraryInTheWow64FolderCountsToo) {
  const std::string wow = "C:\\Windows\\SysWOW64\\Zel7200dio.dll";
  ASSERT_TRUE(CopyFileA(kLibrary.c_str(), wow.c_str(), FALSE));
  ASSERT_TRUE(DeleteFileA(kLibrary.c_str()));
  Holder holder(Host(wow), root_);
  ASSERT_TRUE(holder.Loaded());
  EXPECT_TRUE(IsDeviceUsing(k7210.c_str()));
  EXPECT_TRUE(FileExists(wow));
  EXPECT_FALSE(FileExists("C:\\Windows\\SysWOW64\\Zel7200dios.dll"));
}

TEST_F(Using, APartOfAnIdFindsTheDeviceButNoProductSoTheLibraryIsLeftAlone) {
  const ino_t before = Inode(kLibrary);
  EXPECT_FALSE(IsDeviceUsing("PID_7210"));
  EXPECT_EQ(Inode(kLibrary), before);
}

TEST_F(Using, OnlyPresentDevicesOfTheMakersClassAreAsked) {
  Stage({"USB\\VID_2E7B&PID_7220&MI_00\\2", {"USB\\VID_2E7B&PID_7220&MI_00"}, true, true, 0, "", kOtherClass});
  WriteFile("C:\\Windows\\system32\\Zel7200dio.dll", test_support::slurp(TEST_LIBRARY_PATH));
  const ino_t before = Inode(kLibrary);
  EXPECT_FALSE(IsDeviceUsing("USB\\VID_2E7B&PID_7220&MI_00"));
  EXPECT_EQ(Inode(kLibrary), before);
}

}  // namespace
