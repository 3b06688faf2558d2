// Driver images as zeldaqd holds them: one load shared by its holders,
// unloaded with the last of them, and loaded afresh once its file holds other
// bytes, while the devices still on the old bytes keep them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "images.h"
#include "test_support.h"
#include "win32/machine.h"

namespace {

constexpr char kImage[] = "C:\\Windows\\System32\\drivers\\Zel7200dios.sys";

// How many mappings of this process come from loaded copies of the image.
int loaded_copies() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  std::string previous;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find("/memfd:Zel7200dios.sys");
    if (at == std::string::npos) continue;
    // One copy maps several segments of the same memory file.
    const std::string inode = line.substr(0, at);
    const std::string file = inode.substr(inode.find_last_of(' ', inode.find_last_not_of(' ')) + 1);
    if (file != previous) ++count;
    previous = file;
  }
  return count;
}

class DriverImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32_set_root(root_.path()));
    drivers_ = root_.path() + "/drive_c/Windows/System32/drivers";
    std::filesystem::create_directories(drivers_);
    Install(DRIVER_IMAGE);
  }
  void TearDown() override { win32_set_root(""); }

  // As an installation copies a file: a new file renamed over the old one.
  void Install(const std::string& source) {
    const std::string target = drivers_ + "/Zel7200dios.sys";
    std::filesystem::copy_file(source, target + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(target + ".new", target);
  }

  std::shared_ptr<DriverImage> Load() {
    std::string why;
    auto image = images_.load(kImage, why);
    EXPECT_TRUE(image) << why;
    return image;
  }

  test_support::TempDir root_{"images"};
  std::string drivers_;
  DriverImages images_;
};

TEST_F(DriverImagesTest, OneLoadIsSharedAndUnloadedWithItsLastHolder) {
  auto first = Load();
  auto second = Load();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(loaded_copies(), 1);
  first.reset();
  EXPECT_EQ(loaded_copies(), 1);
  second.reset();
  EXPECT_EQ(loaded_copies(), 0) << "the image stays in memory after its last holder";
}

TEST_F(DriverImagesTest, AReplacedFileIsLoadedAfreshBesideTheOldBytes) {
  auto old_image = Load();
  ASSERT_TRUE(old_image);
  EXPECT_FALSE(old_image->replaced());
  // The same bytes copied again are no replacement.
  Install(DRIVER_IMAGE);
  EXPECT_FALSE(old_image->replaced());

  Install(NEXT_DRIVER_IMAGE);
  EXPECT_TRUE(old_image->replaced());
  auto new_image = Load();
  ASSERT_TRUE(new_image);
  EXPECT_NE(new_image, old_image);
  EXPECT_FALSE(new_image->replaced());
  EXPECT_EQ(loaded_copies(), 2);
  old_image.reset();
  EXPECT_EQ(loaded_copies(), 1);
  EXPECT_EQ(Load(), new_image);
}

TEST_F(DriverImagesTest, AFileThatIsGoneReplacedNothingAndLoadsNothing) {
  auto image = Load();
  ASSERT_TRUE(image);
  std::filesystem::remove(drivers_ + "/Zel7200dios.sys");
  EXPECT_FALSE(image->replaced());
  image.reset();
  std::string why;
  EXPECT_FALSE(images_.load(kImage, why));
  EXPECT_NE(why.find("Zel7200dios.sys: the image file cannot be read"), std::string::npos) << why;
  EXPECT_EQ(loaded_copies(), 0);
}

}  // namespace
