// Device trees and driver packages staged in a test's machine root: nodes
// with their hardware ids, presence, driver, problem, location and class, as
// the Plug and Play manager and the setup service keep them in the hive.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/pnp.h"
#include "win32/registry.h"

inline constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
// The maker's setup class, which the family's package installs into.
inline constexpr char kMakerClass[] = "{63B1F11D-C727-4D95-8338-A3D7E3F40416}";
inline constexpr char kOtherClass[] = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

struct Node {
  std::string id;                        // instance id, "USB\VID_2E7B&PID_7210&MI_00\1"
  std::vector<std::string> hardwareIds;  // empty: the node has none
  bool present = true;
  bool driver = false;                   // a driver is installed: no problem 28
  ULONG problem = 0;                     // what the manager reports once it runs
  std::string location;                  // location information; empty: none
  std::string classGuid = kMakerClass;
  std::string infPath;                   // the published INF of its driver
};

class DeviceTest : public SetwrightTest {
 protected:
  static std::string Multi(const std::vector<std::string>& ids) {
    std::string multi;
    for (const std::string& id : ids) multi += id + '\0';
    return multi + '\0';
  }

  static void Stage(const Node& node) {
    const std::string ids = Multi(node.hardwareIds.empty() ? std::vector<std::string>{"NONE"} : node.hardwareIds);
    ASSERT_EQ(win32_pnp_create_node(node.id.c_str(), ids.data(), static_cast<ULONG>(ids.size())), CR_SUCCESS) << node.id;
    const std::string key = std::string(kEnumKey) + "\\" + node.id;
    if (node.hardwareIds.empty()) DeleteValue(key, "HardwareID");
    SetValue(key, "ClassGUID", REG_SZ, node.classGuid + '\0');
    if (!node.location.empty()) SetValue(key, "LocationInformation", REG_SZ, node.location + '\0');
    if (node.driver) {
      static int software = 0;
      char number[8];
      std::snprintf(number, sizeof number, "%04d", software++);
      const std::string driver = node.classGuid + "\\" + number;
      SetValue(key, "Driver", REG_SZ, driver + '\0');
      SetValue(std::string(kClassKey) + "\\" + driver, "InfPath", REG_SZ, node.infPath + '\0');
    }
    if (!node.id.starts_with("ROOT\\") || !node.present)
      ASSERT_EQ(win32_pnp_set_present(node.id.c_str(), node.present, false), CR_SUCCESS);
    if (node.problem != 0) ASSERT_EQ(win32_pnp_set_problem(node.id.c_str(), node.problem), CR_SUCCESS);
  }

  static void DeleteValue(const std::string& path, const char* name) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegDeleteValueA(key, name);
    RegCloseKey(key);
  }

  static bool NodeExists(const std::string& id) { return KeyExists(std::string(kEnumKey) + "\\" + id); }

  static DWORD ConfigFlags(const std::string& id) {
    const auto value = Value(std::string(kEnumKey) + "\\" + id, "ConfigFlags");
    DWORD flags = 0;
    if (value && value->second.size() == 4) std::memcpy(&flags, value->second.data(), 4);
    return flags;
  }

  // Writes a file on drive C: (or a host path).
  static void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = win32_fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  static bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
};
