// zeldaqutil: property values, descriptions in the configuration database
// (read and written through a zeldaqd of the tests' own), and opens without
// a daemon that must fail with a code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "common/status.h"
#include "configdb.h"
#include "e2e_support.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

// Gives the signed status constants the type the calls return, so EXPECT_EQ compares like with
// like.
constexpr DWORD code(std::int32_t status) { return static_cast<DWORD>(status); }

// A database under the process's root with device 3, described as `description`.
void configure_device_3(const std::string& description) {
  std::string why;
  auto db = configdb::Database::open(true, why);
  // A failing ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(db) << why;
  ASSERT_EQ(db->insert({3, description, "zel7200dio", 0x828, "\\\\?\\USB#VID_2E7B&PID_7250&MI_00#X#{G}", 1}),
            configdb::Result::Ok);
}

// Points the process at a fresh temporary root for each test and deletes it afterwards, so nothing
// stored under it carries over.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/zeldaqutil-test-XXXXXX";
    root_ = mkdtemp(pattern);
    ASSERT_TRUE(win32_set_root(root_));
  }
  void TearDown() override {
    win32_set_root("");
    std::filesystem::remove_all(root_);
  }
  void configure(const std::string& description) { configure_device_3(description); }
  std::string root_;
};

// The same machine with a zeldaqd of its own serving it, and no modules.
class Served : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.log(); }
  void configure(const std::string& description) { configure_device_3(description); }
  e2e::Daemon daemon{{}};
};

TEST(Properties, FixedValuesFollowTheDeliveryRule) {
  DWORD count = 4;
  std::uint32_t value = 0;
  // count is capacity going in and length coming out; the second read relies on the first having
  // left enough room in it.
  EXPECT_EQ(PropReadValueDB(0x828, 5, 100, &count, &value), 0u);
  EXPECT_EQ(value, 4u);  // MXR-7250 input ports
  EXPECT_EQ(PropReadValueDB(0x825, 5, 102, &count, &value), 0u);
  EXPECT_EQ(value, 8u);  // MXR-7230: one interrupt port, eight lines
  count = 0;
  EXPECT_EQ(PropReadValueDB(0x828, 2, 5, &count, nullptr), 0u);
  EXPECT_EQ(count, 18u);  // "MXR-7250" in UTF-16 with its NUL
  char16_t name[4] = {};
  count = sizeof name;
  // The capacity is 8 bytes against 18, so four units arrive and no NUL; the string below is
  // therefore built with an explicit length.
  EXPECT_EQ(PropReadValueDB(0x828, 2, 5, &count, name), code(ZEL_E_BUFFER_TOO_SMALL));
  EXPECT_EQ(count, 18u);
  EXPECT_EQ(std::u16string(name, 4), u"MXR-");
  // Against the working triple 0x828, 2, 5, the first three rows change one member each: product,
  // kind, id. The last asks for id 5 under kind 5.
  struct Refused {
    DWORD product, kind, id;
  } refused[] = {{0x826, 2, 5}, {0x828, 3, 5}, {0x828, 2, 100}, {0x828, 5, 5}};
  for (const Refused& r : refused) EXPECT_EQ(PropReadValueDB(r.product, r.kind, r.id, &count, nullptr), code(ZEL_E_UNKNOWN_KIND));
  EXPECT_EQ(PropReadValueDB(0x828, 2, 5, nullptr, nullptr), code(ZEL_E_NULL_POINTER));
}

TEST_F(Served, DescriptionsRoundTripAsUtf16) {
  configure("MXR-7250");
  DWORD count = 0;
  ASSERT_EQ(DeviceGetDescription(3, &count, nullptr), 0u);
  EXPECT_EQ(count, 18u);
  // Twelve UTF-16 units: ten up to the space and a surrogate pair for the last character. With the
  // NUL, 26 bytes go in and 26 must come back.
  const std::u16string text = u"Prüfstand \U0001F680";
  ASSERT_EQ(DeviceSetDescription(3, static_cast<DWORD>((text.size() + 1) * 2), text.c_str()), 0u);
  char16_t back[32] = {};
  count = sizeof back;
  ASSERT_EQ(DeviceGetDescription(3, &count, back), 0u);
  EXPECT_EQ(count, (text.size() + 1) * 2);
  EXPECT_EQ(std::u16string(back), text);
}

TEST_F(Served, DescriptionErrorsChangeNothing) {
  DWORD count = 0;
  // Has to run before configure(), which creates the database.
  EXPECT_EQ(DeviceGetDescription(3, &count, nullptr), code(ZEL_E_REGISTRY));  // no database yet
  configure("kept");
  EXPECT_EQ(DeviceGetDescription(4, &count, nullptr), code(ZEL_E_NOT_CONNECTED));
  EXPECT_EQ(DeviceSetDescription(4, 4, u"ab"), code(ZEL_E_NOT_CONNECTED));
  // This call and the next two are turned away by DeviceSetDescription's own checks, before the
  // host is asked.
  EXPECT_EQ(DeviceSetDescription(3, 3, u"ab"), code(ZEL_E_VALUE_NOT_ALLOWED));   // half a character
  // 0xD800 needs a low surrogate after it; u'b' is none, so the conversion to UTF-8 yields
  // nothing.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(DeviceSetDescription(3, sizeof lone, lone), code(ZEL_E_VALUE_NOT_ALLOWED));
  EXPECT_EQ(DeviceSetDescription(3, 4, nullptr), code(ZEL_E_NULL_POINTER));
  char16_t back[8] = {};
  count = sizeof back;
  // Reads device 3 again to show that the refused writes left its text alone.
  ASSERT_EQ(DeviceGetDescription(3, &count, back), 0u);
  EXPECT_EQ(std::u16string(back), u"kept");
}

TEST_F(Machine, DatabaseIsFoundThroughRootPath) {
  std::string why;
  // RootPath is not set yet, and the reason given must name it.
  EXPECT_FALSE(configdb::Database::open(false, why));
  EXPECT_NE(why.find("RootPath"), std::string::npos);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Torvelle\\Public", &key), ERROR_SUCCESS);
  const char root_path[] = "C:\\Data";
  // sizeof counts the terminating NUL, which REG_SZ data includes: 8 bytes for seven characters.
  ASSERT_EQ(RegSetValueExA(key, "RootPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(root_path), sizeof root_path),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(configdb::Database::open(true, why)) << why;
  // Drive C: lies in drive_c under the root, so C:\Data becomes drive_c/Data.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/drive_c/Data/corvina/db/corvina.config.db"));
}

TEST_F(Machine, OpensWithoutAHostFailWithACode) {
  // Both start without a value, so the last two checks hold only if the failing opens store
  // INVALID_HANDLE_VALUE and null themselves.
  HANDLE handle;
  PVOID block;
  // The configuration comes from zeldaqd: without it, with or without a database.
  EXPECT_EQ(DeviceOpenKernDevice(3, 0, 704, &handle, &block), ZELDAQUTIL_HOST_GONE);
  // Even with device 3 now in the database, the open must not fall back to reading it directly.
  configure("MXR-7250");
  EXPECT_EQ(DeviceOpenKernDevice(3, 1, 704, &handle, &block), ZELDAQUTIL_HOST_GONE);  // zeldaqd not running
  DWORD count = 0;
  EXPECT_EQ(DeviceGetDescription(3, &count, nullptr), ZELDAQUTIL_HOST_GONE);
  EXPECT_EQ(DeviceSetDescription(3, 4, u"ab"), ZELDAQUTIL_HOST_GONE);
  EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(block, nullptr);
}


}  // namespace
