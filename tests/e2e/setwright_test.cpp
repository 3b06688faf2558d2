// The operator's story with setwright against zeldaqd as the machine's Plug
// and Play manager: modules are found, get the family's driver from the built
// package and are served, are disabled, enabled and unloaded by device
// number, and lose their driver again when it is uninstalled; a demo device
// comes and goes with its board id and entry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "setwright/configuration.h"
#include "setwright/uninstall.h"
#include "test_support.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

using namespace std::chrono_literals;

const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string k7250 = "USB\\VID_2E7B&PID_7250&MI_00";
const std::string kFamilyInf = std::string(PACKAGE_DIR) + "/UDX7200/Zel7200dios.inf";
const std::string kDemoInf = std::string(PACKAGE_DIR) + "/Demo/ZelDemos.inf";
const std::string kStore = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ";
const std::string kRecords = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQPRE";

// Whether `condition` holds within `bound` (the manager acts within a second).
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Operator : public ::testing::Test {
 protected:
  explicit Operator(std::vector<std::string> modules) : daemon_(std::move(modules), e2e::Driver::none) {}
  void SetUp() override { ASSERT_TRUE(daemon_.ready()) << daemon_.log(); }

  test_support::ProgramRun Setwright(const std::vector<std::string>& args) {
    test_support::RunOptions options;
    options.env = {{"ZELDAQ_ROOT", daemon_.root()}};
    options.limit = 60s;
    return test_support::run_program(SETWRIGHT_PATH, args, options);
  }
  int Exit(const std::vector<std::string>& args) { return Setwright(args).exit_code; }
  bool Served(DWORD number) {
    e2e::Opened device(number, 0);
    return device.status == 0;
  }
  static bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  static bool ValueExists(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    const bool exists = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
  }
  static bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  e2e::Daemon daemon_;
};

class OneModule : public Operator {
 protected:
  OneModule() : Operator({"MXR-7210@ALPHA"}) {}
};

TEST_F(OneModule, IsFoundInstalledDisabledEnabledAndUnloadedByNumber) {
  ASSERT_TRUE(Eventually([&] { return Exit({"IsDeviceExist", k7210}) == 16; })) << daemon_.log();
  EXPECT_EQ(Exit({"IsDeviceExistInstalled", k7210}), 17);  // no driver yet
  EXPECT_EQ(Exit({"IsDeviceExistNotInstall", k7210}), 16);

  const test_support::ProgramRun install = Setwright({"UpdateNewDriver", kFamilyInf, k7210});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("<==UpdateDriver, state=0x0\n"), std::string::npos) << install.out;
  ASSERT_TRUE(Eventually([&] { return Exit({"IsDeviceExistInstalled", k7210}) == 16; })) << daemon_.log();
  ASSERT_EQ(e2e::zeldaq(daemon_.root(), {"configure"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return Served(0); })) << daemon_.log();

  EXPECT_EQ(Exit({"EnableOrDisableDevice", "0", "0"}), 0);
  EXPECT_TRUE(Eventually([&] { return !Served(0); })) << daemon_.log();
  EXPECT_EQ(Exit({"IsDeviceExistInstalled", k7210}), 17);
  EXPECT_EQ(Exit({"EnableOrDisableDevice", "1", "000"}), 0);
  EXPECT_TRUE(Eventually([&] { return Served(0); })) << daemon_.log();
  EXPECT_EQ(Exit({"IsDeviceExistInstalled", k7210}), 16);

  // Disabled while a handle is open: the device runs on and the flag asks
  // for a restart; enabled again, nothing waits.
  {
    e2e::Opened open(0, 0);
    ASSERT_EQ(open.status, 0u);
    int restart = -1;
    EXPECT_EQ(EnableOrDisableDevice(0, 0, &restart), 0);
    EXPECT_EQ(restart, 1);
    EXPECT_TRUE(Served(0));
    EXPECT_EQ(EnableOrDisableDevice(1, 0, &restart), 0);
    EXPECT_EQ(restart, 0);
  }

  EXPECT_EQ(Exit({"UnloadDevice", "0"}), 0);
  EXPECT_TRUE(Eventually([&] { return !Served(0); })) << daemon_.log();
  EXPECT_EQ(Exit({"IsDeviceExist", k7210}), 17);
  EXPECT_TRUE(KeyExists(kStore + "\\Device000"));  // unloading keeps the configuration
}

TEST_F(OneModule, AnUninstallThatADeviceInUseVetoesSaysARestartIsNeeded) {
  ASSERT_TRUE(Eventually([&] { return Exit({"IsDeviceExist", k7210}) == 16; })) << daemon_.log();
  ASSERT_EQ(Exit({"UpdateNewDriver", kFamilyInf, k7210}), 0);
  ASSERT_EQ(e2e::zeldaq(daemon_.root(), {"configure"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return Served(0); })) << daemon_.log();
  e2e::Opened open(0, 0);
  ASSERT_EQ(open.status, 0u);
  const test_support::ProgramRun uninstall = Setwright({"UninstallDriver", "zel7200dios"});
  // The removal itself succeeded: the exit code stays the one of success.
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  const std::string line = "A restart is needed to finish removing zel7200dios: a device of it is in use.\n";
  const std::size_t at = uninstall.out.find(line);
  EXPECT_NE(at, std::string::npos) << uninstall.out;
  EXPECT_EQ(uninstall.out.find("restart", at + line.size()), std::string::npos) << "said more than once: " << uninstall.out;
  EXPECT_FALSE(KeyExists(kStore + "\\Device000"));
  // The handle's device runs on until the restart.
  char version[16] = {};
  EXPECT_EQ(open.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
}

class TwoModules : public Operator {
 protected:
  TwoModules() : Operator({"MXR-7210@ALPHA", "MXR-7250@BETA"}) {}
};

TEST_F(TwoModules, GetTheFamilyDriverAndLoseItWhenItIsUninstalled) {
  ASSERT_TRUE(Eventually([&] { return Exit({"IsDeviceExist", k7250}) == 16; })) << daemon_.log();
  ASSERT_EQ(Exit({"UpdateNewDriver", kFamilyInf, k7210}), 0);
  // The package is in the store now: the second update refreshes it in place.
  const test_support::ProgramRun second = Setwright({"UpdateNewDriver", kFamilyInf, k7250});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("<==UpdateDriver, state=0x0\n"), std::string::npos) << second.out;
  // A model no device of the machine has: the package is recorded as pre-installed.
  const test_support::ProgramRun pre = Setwright({"UpdateNewDriver", kFamilyInf, "USB\\VID_2E7B&PID_7260&MI_00"});
  ASSERT_EQ(pre.exit_code, 0) << pre.out << pre.err;

  EXPECT_TRUE(ValueExists(kRecords, "Zel7200dio"));
  ASSERT_EQ(e2e::zeldaq(daemon_.root(), {"configure"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return Served(0) && Served(1); })) << daemon_.log();
  const std::string drivers = "C:\\Windows\\system32\\drivers\\Zel7200dios.sys";
  EXPECT_TRUE(FileExists(drivers));

  const test_support::ProgramRun uninstall = Setwright({"UninstallDriver", "Zel7200dioS"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err << daemon_.log();
  EXPECT_NE(uninstall.out.find("isTorvelleDeivce 1\ndelete file "), std::string::npos) << uninstall.out;
  EXPECT_EQ(uninstall.out.find("restart"), std::string::npos) << uninstall.out;  // nothing was in use
  EXPECT_FALSE(KeyExists(kStore + "\\Device000"));
  EXPECT_FALSE(KeyExists(kStore + "\\Device001"));
  EXPECT_FALSE(FileExists(drivers));
  EXPECT_FALSE(FileExists("C:\\Windows\\system32\\Zel7200dio.dll"));
  WIN32_FIND_DATAA found;
  const HANDLE published = FindFirstFileA("C:\\Windows\\INF\\oem*.inf", &found);
  EXPECT_EQ(published, INVALID_HANDLE_VALUE) << found.cFileName;
  if (published != INVALID_HANDLE_VALUE) FindClose(published);
  EXPECT_FALSE(ValueExists(kRecords, "Zel7200dio"));
  EXPECT_FALSE(Served(0));
  EXPECT_FALSE(Served(1));

  // Plugged again, a module is found but has no driver to run.
  ASSERT_EQ(e2e::zeldaq(daemon_.root(), {"sim", "unplug", "ALPHA"}).status, 0);
  ASSERT_EQ(e2e::zeldaq(daemon_.root(), {"sim", "plug", "MXR-7210@ALPHA"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return Exit({"IsDeviceExist", k7210}) == 16; })) << daemon_.log();
  EXPECT_EQ(Exit({"IsDeviceExistInstalled", k7210}), 17);
}

class NoModule : public Operator {
 protected:
  NoModule() : Operator({}) {}
  static void DemoEntry(const std::string& name, DWORD board) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (kStore + "\\" + name).c_str(), &key), ERROR_SUCCESS);
    const DWORD product = 0;
    RegSetValueExA(key, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&product), sizeof product);
    RegSetValueExA(key, "BoardID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&board), sizeof board);
    RegCloseKey(key);
  }
};

TEST_F(NoModule, DemoDevicesTakeTheLowestFreeBoardIdAndLeaveWithTheirEntry) {
  EXPECT_EQ(Exit({"IsDemoDeviceInstalled"}), 17);
  ASSERT_EQ(Exit({"InstallDemoDevice", kDemoInf}), 0) << daemon_.log();
  EXPECT_EQ(Exit({"IsDemoDeviceInstalled"}), 16);
  EXPECT_TRUE(Eventually([&] { return Exit({"IsDeviceExistInstalled", "DEMO"}) == 16; })) << daemon_.log();
  DemoEntry("Device000", 0);

  // Beside configured demo boards 0, 1 and 3 the next one is 2.
  DemoEntry("Device001", 1);
  DemoEntry("Device003", 3);
  ASSERT_EQ(Exit({"InstallDemoDevice", kDemoInf}), 0) << daemon_.log();
  DemoEntry("Device002", 2);

  // Removing the demo device of entry 2 finds the node whose location is 002.
  EXPECT_EQ(Uninstall(2), 0u);
  EXPECT_FALSE(KeyExists(kStore + "\\Device002"));
  EXPECT_EQ(Uninstall(2), static_cast<DWORD>(0xE0000015));
  EXPECT_EQ(Exit({"IsDemoDeviceInstalled"}), 16);  // board 000 is still there
  EXPECT_EQ(Uninstall(0), 0u);
  EXPECT_FALSE(KeyExists(kStore + "\\Device000"));
  EXPECT_EQ(Exit({"IsDemoDeviceInstalled"}), 17);
  EXPECT_TRUE(KeyExists(kStore + "\\Device001"));  // entries without a node stay
}

}  // namespace
