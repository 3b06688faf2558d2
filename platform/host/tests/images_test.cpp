// Driver images as zeldaqd holds them: one load shared by its holders,
// unloaded with the last of them, and loaded afresh once its file holds other
// bytes, while the devices still on the old bytes keep them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "binding.h"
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

// The binding record as the loader reads it from a file.
bool binding_of(const std::string& path, WDF_BIND_INFO& binding, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = read_image_binding(fd, binding, why);
  close(fd);
  return read;
}

void expect_binding(const WDF_BIND_INFO& b, const char* component, unsigned major, unsigned minor, unsigned build,
                    unsigned functions) {
  EXPECT_STREQ(b.Component, component);
  EXPECT_EQ(b.MajorVersion, major);
  EXPECT_EQ(b.MinorVersion, minor);
  EXPECT_EQ(b.Build, build);
  EXPECT_EQ(b.FunctionCount, functions);
}

TEST(FrameworkBinding, TheShippedImageAndTheLayerStateTheSameFramework) {
  expect_binding(WDF_PROVIDED_BINDING, "KmdfLibrary", 1, 5, 6000, 387);
  WDF_BIND_INFO shipped{};
  std::string why;
  ASSERT_TRUE(binding_of(DRIVER_IMAGE, shipped, why)) << why;
  expect_binding(shipped, "KmdfLibrary", 1, 5, 6000, 387);
  EXPECT_EQ(binding_refusal(shipped), "");
}

TEST(FrameworkBinding, AFileWithoutARecordIsNoDriverImage) {
  WDF_BIND_INFO binding{};
  std::string why;
  // This test program is an ELF file without the record.
  EXPECT_FALSE(binding_of("/proc/self/exe", binding, why));
  EXPECT_EQ(why, "the image states no framework binding");
  test_support::TempDir dir("binding");
  std::ofstream(dir.path() + "/text.sys") << "not an image at all, but long enough to hold an ELF header's 64 bytes....";
  EXPECT_FALSE(binding_of(dir.path() + "/text.sys", binding, why));
  EXPECT_EQ(why, "the image is not a driver image file");
}

TEST(FrameworkBinding, OnlyTheSameComponentAtNoLaterVersionIsServed) {
  struct Case {
    WDF_BIND_INFO asked;
    bool served;
  };
  const Case cases[] = {
      {{"KmdfLibrary", 1, 5, 6000, 387}, true},
      {{"KmdfLibrary", 1, 1, 6000, 200}, true},   // an earlier minor version is a subset
      {{"KmdfLibrary", 1, 5, 7600, 387}, true},   // the build does not decide
      {{"KmdfLibrary", 1, 6, 6000, 387}, false},  // a later minor version
      {{"KmdfLibrary", 1, 9, 6000, 387}, false},
      {{"KmdfLibrary", 2, 0, 6000, 387}, false},  // another major version
      {{"KmdfLibrary", 0, 5, 6000, 387}, false},
      {{"KmdfLibrary", 1, 5, 6000, 388}, false},  // more functions than the table holds
      {{"kmdflibrary", 1, 5, 6000, 387}, false},  // names are exact
      {{"UmdfLibrary", 1, 5, 6000, 387}, false},
      {{"", 1, 5, 6000, 387}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WdfBindingServed(c.asked), c.served) << c.asked.Component << " " << c.asked.MajorVersion << "."
                                                    << c.asked.MinorVersion << " " << c.asked.FunctionCount;
    EXPECT_EQ(binding_refusal(c.asked).empty(), c.served);
  }
  WDF_BIND_INFO unterminated{};
  std::memset(unterminated.Component, 'K', sizeof unterminated.Component);
  unterminated.MajorVersion = 1;
  EXPECT_FALSE(WdfBindingServed(unterminated));
  EXPECT_EQ(binding_refusal({"Kmdf\"Lib\x01", 1, 9, 6000, 387}),
            "the image is bound to framework \"Kmdf?Lib?\" 1.9 (build 6000, 387 functions); "
            "this host provides \"KmdfLibrary\" 1.5 (build 6000, 387 functions)");
}

TEST_F(DriverImagesTest, AnImageBoundToALaterFrameworkIsRefusedBeforeAnyOfItRuns) {
  unsetenv("ZEL_LATER_BINDING_IMAGE_RAN");
  WDF_BIND_INFO later{};
  std::string why;
  ASSERT_TRUE(binding_of(LATER_DRIVER_IMAGE, later, why)) << why;
  expect_binding(later, "KmdfLibrary", 1, 9, 6000, 387);
  Install(LATER_DRIVER_IMAGE);
  EXPECT_FALSE(images_.load(kImage, why));
  EXPECT_EQ(why, std::string(kImage) +
                     ": the image is bound to framework \"KmdfLibrary\" 1.9 (build 6000, 387 functions); "
                     "this host provides \"KmdfLibrary\" 1.5 (build 6000, 387 functions)");
  EXPECT_EQ(std::getenv("ZEL_LATER_BINDING_IMAGE_RAN"), nullptr) << "the refused image's initialisers ran";
  EXPECT_EQ(loaded_copies(), 0);
  // The shipped image in its place loads.
  Install(DRIVER_IMAGE);
  EXPECT_TRUE(Load());
}

}  // namespace
