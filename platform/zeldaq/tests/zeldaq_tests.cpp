// zeldaq against a zeldaqd of its own: configure, devices, the simulator
// commands and their errors.
#include <gtest/gtest.h>

#include <csignal>

#include "configdb.h"
#include "e2e_support.h"
#include "win32/registry.h"

namespace {

class Zeldaq : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.log(); }
  e2e::Run run(const std::vector<std::string>& args) { return e2e::zeldaq(daemon.root(), args); }
  e2e::Daemon daemon{{"MXR-7250@ALPHA", "MXR-7230@BETA"}};
};

std::string read_string(const std::string& key, const char* name) {
  char data[64] = {};
  DWORD size = sizeof data - 1;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  const LSTATUS rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

TEST_F(Zeldaq, ConfigureGivesEachNewModuleTheLowestFreeNumber) {
  // Device000 is taken by an entry of the store alone; "Device1" and "DeviceX"
  // are the entries of no number.
  for (const char* name : {"Device000", "Device1", "DeviceX"}) {
    HKEY taken = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\") + name).c_str(),
                            &taken),
              ERROR_SUCCESS);
    RegCloseKey(taken);
  }
  const e2e::Run first = run({"configure"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Device001: MXR-7250 ALPHA\nDevice002: MXR-7230 BETA\n");
  const std::string entry = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\Device002";
  EXPECT_EQ(read_string(entry, "KernelKey"), std::string("Zel7200dioS\0", 12));
  DWORD product = 0, size = sizeof product;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "ProductID", nullptr, nullptr, reinterpret_cast<BYTE*>(&product), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(product, 0x825u);
  EXPECT_EQ(read_string("SOFTWARE\\Torvelle\\Public", "RootPath"), std::string("C:\\ProgramData\0", 15));

  std::string why;
  auto db = configdb::Database::open(false, why);
  ASSERT_TRUE(db) << why;
  configdb::Row row;
  ASSERT_EQ(db->row(2, row), configdb::Result::Ok);
  EXPECT_EQ(row.description, "MXR-7230");
  EXPECT_EQ(row.driver_name, "zel7200dio");
  EXPECT_EQ(row.product_id, 0x825u);
  EXPECT_EQ(row.device_path, "\\\\?\\USB#VID_2E7B&PID_7230&MI_00#BETA#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}");
  EXPECT_EQ(row.active, 1);

  // Configured modules are left as they are; a new one gets the next number.
  ASSERT_EQ(run({"sim", "plug", "0x7210@GAMMA"}).status, 0);
  const e2e::Run second = run({"configure"});
  EXPECT_EQ(second.out, "Device003: MXR-7210 GAMMA\n");
  const e2e::Run devices = run({"devices"});
  EXPECT_EQ(devices.status, 0);
  EXPECT_NE(devices.out.find("GAMMA        MXR-7210  0       003"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("003    0x823   1      yes      MXR-7210"), std::string::npos) << devices.out;
}

TEST_F(Zeldaq, ErrorsNameWhatAndWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"sim", "unplug", "NOBODY"}, "zeldaq: sim unplug: no module with this serial is attached\n"},
      {{"sim", "plug", "MXR-7250@ALPHA"}, "zeldaq: sim plug: a module with this serial is attached\n"},
      {{"sim", "plug", "MXR-7999"}, "zeldaq: sim plug: expected MXR-72x0 or 0xPPPP"},
      {{"sim", "set-input", "BETA", "1", "0"}, "zeldaq: sim set-input: the model has no such input port\n"},
      {{"sim", "set-input", "BETA", "0", "256"}, "zeldaq: sim set-input: PORT is 0 to 3 and VALUE 0 to 255"},
      {{"sim", "fault", "BETA", "sparks"}, "zeldaq: sim fault: KIND is unplugged, no-reply"},
      {{"sim", "wiggle", "BETA"}, "zeldaq: sim wiggle: unknown command or wrong number of arguments\n"},
      {{"sim"}, "zeldaq: sim: expected plug, unplug, set-input, fault or clear-fault\n"},
      {{"frobnicate"}, "usage: zeldaq"},
  };
  for (const Case& c : cases) {
    const e2e::Run r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  for (const std::vector<std::string>& ok : {std::vector<std::string>{"sim", "fault", "BETA", "no-reply"},
                                             {"sim", "clear-fault", "beta"},
                                             {"sim", "set-input", "ALPHA", "3", "0xA5"},
                                             {"sim", "unplug", "BETA"}})
    EXPECT_EQ(run(ok).status, 0) << ok[1];
}

TEST_F(Zeldaq, WithoutTheDaemonCommandsFail) {
  daemon.stop(SIGTERM, std::chrono::seconds(5));
  for (const char* command : {"devices", "configure"}) {
    const e2e::Run r = run({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string("zeldaq: ") + command + ": zeldaqd is not running", 0), 0u) << r.err;
  }
}

}  // namespace
