// A machine root with room for device nodes made the way installers make them.
#pragma once
#include <cstdio>
#include <string>

#include "machine_fixture.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

// A file of the root, written whole.
inline void write(const std::string& windows_path, const std::string& bytes) {
  FILE* f = win32_fopen(windows_path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << windows_path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline bool exists(const std::string& windows_path) {
  return GetFileAttributesA(windows_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A text value under HKLM, or what is missing instead.
inline std::string registry_text(const std::string& key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buffer[512] = {};
  DWORD size = sizeof buffer - 1;
  const LONG e = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(k);
  return e == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
}

class TreeTest : public MachineTest {
 protected:
  // Creates and registers a root node of the class with these hardware ids
  // (a multi-string), as an installer does; its instance id.
  static std::string add_root_node(const char* name, const std::string& hardware_ids, const GUID& guid) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&guid, nullptr);
    SP_DEVINFO_DATA data{sizeof data};
    EXPECT_TRUE(SetupDiCreateDeviceInfoA(set, name, &guid, nullptr, nullptr, DICD_GENERATE_ID, &data));
    EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE*>(hardware_ids.data()),
                                                  static_cast<DWORD>(hardware_ids.size())));
    EXPECT_TRUE(SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr));
    char id[MAX_DEVICE_ID_LEN] = {};
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
    SetupDiDestroyDeviceInfoList(set);
    return id;
  }
};
