#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "test_support.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

// Three digits is a minimum width: 7 is padded to 007 while 1000 keeps its four digits.
TEST(StoreNames, EntryNamesHaveAtLeastThreeDigits) {
  const struct {
    int number;
    const char* name;
  } cases[] = {{0, "Device000"}, {7, "Device007"}, {42, "Device042"}, {100, "Device100"}, {1000, "Device1000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_entry_name(c.number), c.name);
    EXPECT_EQ(store_entry_path(c.number), std::string("SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\") + c.name);
  }
  EXPECT_STREQ(STORE_MAP_ENTRY_KEY, "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\MapEntry");
  EXPECT_STREQ(PREINSTALLED_KEY, "SYSTEM\\CurrentControlSet\\Services\\ZELDAQPRE");
}

// Two refusals are less plain: 0007 parses to 7, which formats as 007 and so differs, and
// 2147483648 is one more than a 32-bit int holds, so parsing reports an error.
TEST(StoreNames, OnlyTheNameOfANumberIsItsEntry) {
  const struct {
    const char* name;
    bool entry;
    int number;
  } cases[] = {
      {"Device000", true, 0},      {"Device007", true, 7},     {"Device100", true, 100},
      {"Device1000", true, 1000},  {"DEVICE005", true, 5},     {"device042", true, 42},
      {"Device2147483647", true, 2147483647},
      {"Device7", false, 0},       {"DeviceX", false, 0},      {"Device", false, 0},
      {"Device0007", false, 0},    {"Device 007", false, 0},   {"Device+007", false, 0},
      {"Device007 ", false, 0},    {"Device007x", false, 0},   {"Device2147483648", false, 0},
      {"Demo--042", false, 0},     {"MapEntry", false, 0},     {"Devices007", false, 0},
  };
  for (const auto& c : cases) {
    // This value is in no row, so it shows whether a refused name left the output alone.
    int number = -12345;
    EXPECT_EQ(store_entry_number(c.name, number), c.entry) << c.name;
    EXPECT_EQ(number, c.entry ? c.number : -12345) << c.name;
  }
  // Every number's own name reads back as that number.
  for (int n : {-100, -1, 0, 1, 99, 999, 1000, 123456}) {
    // The minus sign counts toward the width of three: -1 is written as Device-01 and must read
    // back as -1.
    int number = 0;
    EXPECT_TRUE(store_entry_number(store_entry_name(n), number)) << n;
    EXPECT_EQ(number, n);
  }
}

// Only one letter goes, so SS leaves S, and a key without a final S passes unchanged.
TEST(StoreNames, TheDriverNameIsTheKernelKeyWithoutItsFinalS) {
  const struct {
    const char* key;
    const char* driver;
  } cases[] = {{"Zel7200dioS", "Zel7200dio"}, {"ZEL7200DIOs", "ZEL7200DIO"}, {"Zel7200dio", "Zel7200dio"},
               {"S", ""}, {"", ""}, {"SS", "S"}};
  for (const auto& c : cases) EXPECT_EQ(device_map_driver_name(c.key), c.driver) << c.key;
}

class RootPath : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test touches the registry
  // without its own root.
  void SetUp() override { ASSERT_TRUE(win32_set_root(dir_.path())); }
  void TearDown() override { win32_set_root(""); }

  // Passes the bytes with their exact length and adds no terminator, so a case can leave the NUL
  // out or put one in the middle.
  static void Set(DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "RootPath", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Being a member, the directory outlives SetUp, the test body and TearDown.
  test_support::TempDir dir_{"store"};
};

TEST_F(RootPath, MissingKeyOrValueGivesNoPath) {
  std::string root = "untouched";
  EXPECT_FALSE(config_read_root_path(root));
  EXPECT_EQ(config_database_path(), "");
  HKEY key = nullptr;
  // Now the key exists without the value, so the failure comes from the query instead of the open.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Torvelle\\Public", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(config_read_root_path(root));
  EXPECT_EQ(config_database_path(), "");
}

TEST_F(RootPath, TheDatabaseLiesUnderRootPath) {
  // The length 26 counts 25 characters and the NUL, which must not end up in the path.
  Set(REG_SZ, std::string("C:\\Program Files\\Torvelle\0", 26));
  std::string root;
  EXPECT_TRUE(config_read_root_path(root));
  EXPECT_EQ(root, "C:\\Program Files\\Torvelle");
  EXPECT_EQ(config_database_path(), "C:\\Program Files\\Torvelle\\corvina\\db\\corvina.config.db");
}

TEST_F(RootPath, OnlyTextOfAtMost260BytesIsAPath) {
  // Text written without its terminator is stored with one: 259 characters
  // are the longest that fit in 260 bytes.
  const std::string longest(259, 'r');
  const struct {
    DWORD type;
    std::string data;
    const char* path;  // nullptr: no path
  } cases[] = {
      {REG_SZ, "C:\\Suite", "C:\\Suite"},                      // written without a terminator
      {REG_EXPAND_SZ, std::string("C:\\X\0", 5), "C:\\X"},
      {REG_SZ, std::string("C:\\A\0C:\\B", 9), "C:\\A"},       // text ends at its first NUL
      {REG_SZ, longest, longest.c_str()},
      {REG_SZ, longest + "r", nullptr},
      {REG_SZ, std::string("\0", 1), nullptr},
      {REG_DWORD, std::string("\x01\x02\x03\x04", 4), nullptr},
      {REG_BINARY, "C:\\Suite", nullptr},
  };
  for (const auto& c : cases) {
    Set(c.type, c.data);
    std::string root;
    EXPECT_EQ(config_read_root_path(root), c.path != nullptr) << c.data;
    EXPECT_EQ(root, c.path != nullptr ? c.path : "") << c.data;
  }
}

TEST(DeviceMap, TheSchemaMakesTheNamedColumnsWithDeviceNumberFirst) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK) << "made only when missing";
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM device_map;", -1, &s, nullptr), SQLITE_OK);
  // SELECT * returns columns in table order, so this array also fixes their order.
  const char* expected[] = {DEVICE_MAP_NUMBER,      DEVICE_MAP_DESCRIPTION, DEVICE_MAP_DRIVER_NAME,
                            DEVICE_MAP_PRODUCT_ID,  DEVICE_MAP_DEVICE_PATH, DEVICE_MAP_ACTIVE};
  ASSERT_EQ(sqlite3_column_count(s), 6);
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(sqlite3_column_name(s, i), expected[i]);
  // The statement must be finalized before sqlite3_close, which otherwise returns SQLITE_BUSY and
  // leaves the connection open.
  sqlite3_finalize(s);
  // The number is the key: a second row of the same number is refused.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO device_map (DeviceNumber) VALUES (3);", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO device_map (DeviceNumber) VALUES (3);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_STREQ(DEVICE_MAP_NUMBER, "DeviceNumber");
  EXPECT_STREQ(DEVICE_MAP_DRIVER_NAME, "DriverName");
}

}  // namespace
