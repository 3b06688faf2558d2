// A machine root with room for device nodes made the way installers make them.
#pragma once
#include <string>

#include "machine_fixture.h"
#include "win32/setupapi.h"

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
