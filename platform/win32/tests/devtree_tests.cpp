// The device tree through the configuration manager and the setup interface.
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"
#include "win32/cfgmgr32.h"
#include "win32/machine.h"
#include "win32/pnp.h"
#include "win32/regstr.h"
#include "win32/setupapi.h"

namespace {

// Builds small device trees through the setup interface and the win32_pnp calls, then checks what
// the configuration manager and the setup interface report about them. The fixture's helpers add
// root nodes, list a set's ids and read a node's status; PropertyChange keeps one set open so that
// install parameters survive between calls. Tests about a running manager either take the session
// themselves or fork a child that holds it and reports through a pipe when it is ready. Such a
// child never ends by itself, so each test kills and reaps it before going on.
constexpr GUID CLASS_A = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};
constexpr GUID CLASS_B = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Builds the REG_MULTI_SZ form: each entry with its zero, then one more zero as the closing empty
// string. One entry "DEMO" gives 6 bytes, 4 letters and 2 zeros. The zeros are part of the
// string's length, so size() is the byte count to pass on.
std::string multi(std::initializer_list<const char*> entries) {
  std::string s;
  for (const char* e : entries) s += std::string(e) + '\0';
  return s + '\0';
}

class DeviceTree : public TreeTest {
 protected:
  // Nodes belong to CLASS_A unless a test says otherwise, which is why a set limited to CLASS_B is
  // expected to come out empty.
  static std::string add_root_node(const char* name, const std::string& hardware_ids, const GUID& guid = CLASS_A) {
    return TreeTest::add_root_node(name, hardware_ids, guid);
  }

  // The ids of the devices a set lists.
  static std::vector<std::string> listed(DWORD flags, const GUID* guid = nullptr) {
    std::vector<std::string> ids;
    HDEVINFO set = SetupDiGetClassDevsA(guid, nullptr, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    // The braces fill cbSize, the first member; the setup calls refuse a structure whose size is
    // wrong.
    SP_DEVINFO_DATA data{sizeof data};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      char id[MAX_DEVICE_ID_LEN];
      EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
      ids.emplace_back(id);
    }
    // The loop stops at the first FALSE whatever its cause, so the error is checked to tell the
    // end of the list from a failure. It has to be read before the set is destroyed, since another
    // call may replace the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    return ids;
  }

  static CONFIGRET status_of(const std::string& id, ULONG& status, ULONG& problem) {
    DEVINST node = 0;
    // Located as a phantom, an absent node still gets a handle and the status call decides about
    // it. A node that does not exist fails here instead, and then status and problem keep the
    // values the caller gave them.
    if (CONFIGRET r = CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), CM_LOCATE_DEVNODE_PHANTOM); r != CR_SUCCESS)
      return r;
    return CM_Get_DevNode_Status(&status, &problem, node, 0);
  }
};

TEST_F(DeviceTree, AFreshMachineHasOnlyTheRoot) {
  EXPECT_TRUE(listed(DIGCF_ALLCLASSES).empty());
  DEVINST root = 0, child = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
  EXPECT_EQ(CM_Get_Child(&child, root, 0), CR_NO_SUCH_DEVNODE);
  // Starts at 1 so that the 0 expected below proves the call wrote it.
  ULONG status = 0, problem = 1;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, root, 0), CR_SUCCESS);
  EXPECT_EQ(problem, 0u);
  // Without a class, DIGCF_ALLCLASSES is required; DIGCF_PRESENT alone does not say which devices
  // are wanted.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceTree, ARegisteredRootNodeIsPresentWithoutADriver) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&CLASS_A, nullptr);
  SP_DEVINFO_DATA data{sizeof data};
  // With DICD_GENERATE_ID the name is only the middle part of the id: "ZelDAQ" becomes
  // ROOT\ZELDAQ\0000, in upper case and with the first free instance number.
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "ZelDAQ", &CLASS_A, nullptr, nullptr, DICD_GENERATE_ID, &data));
  // Created but not registered: in the tree, not present.
  EXPECT_TRUE(listed(DIGCF_ALLCLASSES | DIGCF_PRESENT).empty());
  EXPECT_EQ(listed(DIGCF_ALLCLASSES), std::vector<std::string>{"ROOT\\ZELDAQ\\0000"});
  DEVINST node = 0;
  // A normal lookup finds present nodes only, so the unregistered node is missed here although the
  // list above shows it.
  EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>("ROOT\\ZELDAQ\\0000"), 0), CR_NO_SUCH_DEVNODE);
  const std::string ids = multi({"DEMO"});
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                                static_cast<DWORD>(ids.size())));
  ASSERT_TRUE(SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr));
  // Registration has made the node permanent, so destroying the set no longer takes it away.
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(listed(DIGCF_ALLCLASSES | DIGCF_PRESENT), std::vector<std::string>{"ROOT\\ZELDAQ\\0000"});
  EXPECT_EQ(listed(DIGCF_PRESENT, &CLASS_A).size(), 1u);
  EXPECT_TRUE(listed(DIGCF_PRESENT, &CLASS_B).empty());
  ULONG status = 0, problem = 0;
  // The id is given in lower case on purpose: lookups ignore case.
  ASSERT_EQ(status_of("root\\zeldaq\\0000", status, problem), CR_SUCCESS);
  // Problem 28 is CM_PROB_FAILED_INSTALL, the state of a present node that has no driver.
  EXPECT_EQ(problem, 28u);
  // The mask keeps three bits and only two are expected, so the comparison also proves that
  // DN_STARTED is clear.
  EXPECT_EQ(status & (DN_HAS_PROBLEM | DN_ROOT_ENUMERATED | DN_STARTED), DN_HAS_PROBLEM | DN_ROOT_ENUMERATED);
  // The next generated id takes the next instance number.
  EXPECT_EQ(add_root_node("ZelDAQ", multi({"DEMO"})), "ROOT\\ZELDAQ\\0001");
}

TEST_F(DeviceTree, ASetDestroyedBeforeRegistrationTakesItsNodeAlong) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&CLASS_A, nullptr);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "ZelDAQ", &CLASS_A, nullptr, nullptr, DICD_GENERATE_ID, &data));
  // No registration came before this, so the node still belongs to the set and goes with it,
  // leaving even the list of absent devices empty.
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_TRUE(listed(DIGCF_ALLCLASSES).empty());
}

TEST_F(DeviceTree, PropertiesReadBackWithWindowsErrors) {
  const std::string id = add_root_node("ZelDAQ", multi({"PCI\\VEN_1F5C&DEV_4410", "PCI\\VEN_1F5C"}));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  BYTE buffer[64];
  DWORD type = 0, needed = 0;
  // The size is 21 + 1 for the first id, 12 + 1 for the second and 1 for the closing empty string:
  // 36 bytes, which fit the buffer of 64.
  const std::string ids = multi({"PCI\\VEN_1F5C&DEV_4410", "PCI\\VEN_1F5C"});
  // Four bytes cannot hold the 36 of the list; the call fails but still reports the full size.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer, 4, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, ids.size());
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), needed), ids);

  struct Case {
    const char* what;
    DWORD property;
    std::string data;
    DWORD error;  // of the write; 0: accepted
  } cases[] = {
      {"location", SPDRP_LOCATION_INFORMATION, std::string("007\0\0", 5), 0},
      {"config flags", SPDRP_CONFIGFLAGS, std::string("\x20\0\0\0", 4), 0},
      {"flags of 3 bytes", SPDRP_CONFIGFLAGS, std::string("\1\0\0", 3), ERROR_INVALID_DATA},
      {"ids without the closing empty string", SPDRP_HARDWAREID, std::string("ABC\0", 4), ERROR_INVALID_DATA},
      {"the service", SPDRP_SERVICE, std::string("x\0", 2), ERROR_INVALID_REG_PROPERTY},
      {"no such property", 0x40, std::string("x\0", 2), ERROR_INVALID_REG_PROPERTY},
  };
  // The table mixes accepted and refused writes on one node. The last error is looked at for the
  // refused ones alone, because a successful call need not set it. The id list of 4 bytes is
  // refused since "ABC" takes 5: three letters, its zero and the closing zero.
  for (const Case& c : cases) {
    const BOOL ok = SetupDiSetDeviceRegistryPropertyA(set, &data, c.property, reinterpret_cast<const BYTE*>(c.data.data()),
                                                      static_cast<DWORD>(c.data.size()));
    EXPECT_EQ(ok, c.error == 0) << c.what;
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
  // Refused writes changed nothing.
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), needed), ids);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_CONFIGFLAGS, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(needed, 4u);
  // The DWORD 0x20 is stored with its low byte first, so the first byte carries the value. The
  // refused 3-byte write came later in the table and must not have replaced it.
  EXPECT_EQ(buffer[0], 0x20);
  // A property the node does not have.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_FRIENDLYNAME, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  // The configuration manager sees the same property.
  ULONG length = sizeof buffer;
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(data.DevInst, CM_DRP_LOCATION_INFORMATION, &type, buffer, &length, 0), CR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "007");
  // The length goes in as the room available and comes out as the room needed: 1 in, 36 out. It
  // therefore has to be set again before the next call.
  length = 1;
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(data.DevInst, CM_DRP_HARDWAREID, &type, buffer, &length, 0), CR_BUFFER_SMALL);
  EXPECT_EQ(length, ids.size());
  length = sizeof buffer;
  // A missing property has its own code here, CR_NO_SUCH_VALUE, where the setup interface answers
  // ERROR_INVALID_DATA for the same node.
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(data.DevInst, CM_DRP_FRIENDLYNAME, &type, buffer, &length, 0), CR_NO_SUCH_VALUE);
  // A structure of the wrong size.
  SP_DEVINFO_DATA wrong = data;
  wrong.cbSize = 4;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &wrong, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  SetupDiDestroyDeviceInfoList(set);
  (void)id;
}

TEST_F(DeviceTree, IdsThatDoNotFitTheirBufferAreRefused) {
  const std::string id = add_root_node("ZelDAQ", multi({"DEMO"}));
  DEVINST node = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), 0), CR_SUCCESS);
  char small[8];
  EXPECT_EQ(CM_Get_Device_IDA(node, small, sizeof small, 0), CR_BUFFER_SMALL);
  ULONG size = 0;
  EXPECT_EQ(CM_Get_Device_ID_Size(&size, node, 0), CR_SUCCESS);
  // The two interfaces count differently. ROOT\ZELDAQ\0000 has 16 characters: this size is 16,
  // without the closing zero, while the setup call further down asks for 17.
  EXPECT_EQ(size, id.size());
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &data, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, id.size() + 1);
  // Names that make no instance id, and a set of another class, create nothing.
  SP_DEVINFO_DATA created{sizeof created};
  // A name to generate an id from may not hold a backslash, as it becomes one part of the id.
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(set, "A\\B", &CLASS_A, nullptr, nullptr, DICD_GENERATE_ID, &created));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DEVINST_NAME);
  // Without DICD_GENERATE_ID the name has to be a complete instance id, which this is not.
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(set, "NOT AN ID", &CLASS_A, nullptr, nullptr, 0, &created));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DEVINST_NAME);
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(set, id.c_str(), &CLASS_A, nullptr, nullptr, 0, &created));
  EXPECT_EQ(GetLastError(), ERROR_DEVINST_ALREADY_EXISTS);
  HDEVINFO other = SetupDiCreateDeviceInfoList(&CLASS_B, nullptr);
  // The set was made for CLASS_B, so a device of CLASS_A cannot enter it.
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(other, "ZelDAQ", &CLASS_A, nullptr, nullptr, DICD_GENERATE_ID, &created));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_MISMATCH);
  // All four refused creations must leave the tree with its one original node.
  EXPECT_EQ(listed(DIGCF_ALLCLASSES), std::vector<std::string>{id});
  SetupDiDestroyDeviceInfoList(other);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceTree, DisableAndEnableGoThroughThePropertyChangeRequest) {
  add_root_node("ZelDAQ", multi({"DEMO"}));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  // The change is read from parameters stored for the device beforehand; with none stored there is
  // nothing to apply.
  EXPECT_FALSE(SetupDiChangeState(set, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);
  SP_PROPCHANGE_PARAMS change{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC, 0};
  SP_PROPCHANGE_PARAMS bad = change;
  // Not one of the DICS_ values, which run from 1 to 5. The request is refused when it is stored,
  // before anything could apply it.
  bad.StateChange = 9;
  EXPECT_FALSE(SetupDiSetClassInstallParamsA(set, &data, &bad.ClassInstallHeader, sizeof bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &data, &change.ClassInstallHeader, sizeof change));
  // Disabling goes through the direct call and enabling below through the class installer, so both
  // ways of applying the stored parameters are covered.
  ASSERT_TRUE(SetupDiChangeState(set, &data));
  ULONG status = 0, problem = 0;
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0), CR_SUCCESS);
  // Problem 22 is CM_PROB_DISABLED. It takes the place of the 28 for the missing driver, which
  // shows again once the node is enabled.
  EXPECT_EQ(problem, 22u);
  change.StateChange = DICS_ENABLE;
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &data, &change.ClassInstallHeader, sizeof change));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data));
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0), CR_SUCCESS);
  EXPECT_EQ(problem, 28u);
  SetupDiDestroyDeviceInfoList(set);
}

// A node with a driver installed, as an installation leaves it.
std::string installed_node(const std::string& id) {
  HKEY key = nullptr;
  const std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + id;
  // The class part is CLASS_A in text form, followed by an instance number. This value is what
  // makes the node count as installed, so that tests see problem 0 where a bare node has 28.
  const char driver[] = "{63B1F11D-C727-4D95-8338-A3D7E3F40416}\\0000";
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  // sizeof takes in the closing zero, which belongs to the data of a REG_SZ value.
  EXPECT_EQ(RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver), sizeof driver), ERROR_SUCCESS);
  RegCloseKey(key);
  return id;
}

// One device in a set kept open for the object's life. The install parameters and flags are stored
// with the device in that set, so apply() and a later flags() have to use the same one; a new set
// would show neither. The constructor compares ids exactly, so it needs the stored spelling, and
// it lists absent devices too.
struct PropertyChange {
  HDEVINFO set;
  SP_DEVINFO_DATA data{sizeof data};
  explicit PropertyChange(const std::string& id) : set(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES)) {
    SP_DEVINFO_DATA d{sizeof d};
    char found[MAX_DEVICE_ID_LEN];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i)
      if (SetupDiGetDeviceInstanceIdA(set, &d, found, sizeof found, nullptr) && id == found) data = d;
  }
  ~PropertyChange() { SetupDiDestroyDeviceInfoList(set); }
  // The error of setting the parameters, or of applying them.
  DWORD apply(DWORD state_change, DWORD scope) {
    // The header comes first and its cbSize covers the header alone, while the call below is given
    // the size of the whole structure.
    SP_PROPCHANGE_PARAMS p{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, state_change, scope, 0};
    if (!SetupDiSetClassInstallParamsA(set, &data, &p.ClassInstallHeader, sizeof p)) return GetLastError();
    return SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data) ? ERROR_SUCCESS : GetLastError();
  }
  DWORD flags() {
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &params));
    return params.Flags;
  }
};

TEST_F(DeviceTree, StartAndStopAreMadeInTheCurrentProfileOnly) {
  const std::string id = installed_node(add_root_node("ZelDAQ", multi({"DEMO"})));
  PropertyChange change(id);
  struct Case {
    // Starting and stopping are accepted with DICS_FLAG_CONFIGSPECIFIC and refused with the other
    // two scopes. DICS_PROPCHANGE with the global scope passes, which shows that the scope as such
    // is not what is refused.
    DWORD state, scope, error;
  } cases[] = {{DICS_STOP, DICS_FLAG_GLOBAL, ERROR_INVALID_FLAGS},         {DICS_START, DICS_FLAG_GLOBAL, ERROR_INVALID_FLAGS},
               {DICS_STOP, DICS_FLAG_CONFIGGENERAL, ERROR_INVALID_FLAGS}, {DICS_PROPCHANGE, DICS_FLAG_GLOBAL, ERROR_SUCCESS},
               {DICS_STOP, DICS_FLAG_CONFIGSPECIFIC, ERROR_SUCCESS},      {DICS_START, DICS_FLAG_CONFIGSPECIFIC, ERROR_SUCCESS}};
  for (const Case& c : cases) EXPECT_EQ(change.apply(c.state, c.scope), c.error) << c.state << " " << c.scope;

  ULONG status = 0, problem = 0;
  ASSERT_EQ(change.apply(DICS_STOP, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
  ASSERT_EQ(status_of(id, status, problem), CR_SUCCESS);
  // Stopped is no problem, but nothing runs.
  EXPECT_EQ(problem, 0u);
  // All three bits must be clear: the node is neither started nor loaded, and yet not in trouble.
  EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED | DN_HAS_PROBLEM), 0u);
  ASSERT_EQ(change.apply(DICS_START, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
  ASSERT_EQ(status_of(id, status, problem), CR_SUCCESS);
  EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED), DN_STARTED | DN_DRIVER_LOADED);
  // With no manager running there is nothing to restart.
  EXPECT_EQ(change.flags() & DI_NEEDRESTART, 0u);
}

TEST_F(DeviceTree, ClassInstallParametersShowInTheInstallFlags) {
  const std::string id = add_root_node("ZelDAQ", multi({"DEMO"}));
  PropertyChange change(id);
  EXPECT_EQ(change.flags() & DI_CLASSINSTALLPARAMS, 0u);
  ASSERT_EQ(change.apply(DICS_ENABLE, DICS_FLAG_GLOBAL), ERROR_SUCCESS);
  // Applying a change does not use the parameters up: they stay with the device, and the flag with
  // them.
  EXPECT_EQ(change.flags() & DI_CLASSINSTALLPARAMS, DI_CLASSINSTALLPARAMS);
  // A null header with size 0 clears the stored parameters, and the flag goes as well.
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(change.set, &change.data, nullptr, 0));
  EXPECT_EQ(change.flags() & DI_CLASSINSTALLPARAMS, 0u);
}

TEST_F(DeviceTree, ANodeMarkedForReinstallationHasProblem18) {
  const std::string id = installed_node(add_root_node("ZelDAQ", multi({"DEMO"})));
  DEVINST node = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), 0), CR_SUCCESS);
  // The node has its driver value, so without this flag it would report no problem.
  const DWORD flags = CONFIGFLAG_REINSTALL;
  ASSERT_EQ(CM_Set_DevNode_Registry_PropertyA(node, CM_DRP_CONFIGFLAGS, &flags, sizeof flags, 0), CR_SUCCESS);
  ULONG status = 0, problem = 0;
  ASSERT_EQ(status_of(id, status, problem), CR_SUCCESS);
  EXPECT_EQ(problem, CM_PROB_REINSTALL);
  // Checks the number next to the constant, because callers see the plain value 18.
  EXPECT_EQ(problem, 18u);
  EXPECT_EQ(status & (DN_HAS_PROBLEM | DN_STARTED), DN_HAS_PROBLEM);
}

// A manager that holds the session and, looking every 20 ms, acts on what it
// saw and acknowledges it (or never does anything): it vetoes the change of
// the node, or makes a removal asked of it. With `serve` the node is present
// within its session, as a device it runs.
pid_t fake_manager(const std::string& id, bool acknowledge, bool veto, bool serve = false) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t manager = fork();
  if (manager == 0) {
    // The session comes first, since the presence asked for with the last argument true lasts only
    // as long as the session does.
    const bool ok = win32_pnp_begin_session() && (!serve || win32_pnp_set_present(id.c_str(), true, true) == CR_SUCCESS);
    const char byte = ok ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    for (;;) {
      // Read before acting, so that the acknowledgement below covers just what was seen. A change
      // arriving in between has a higher count and is left for the next round; reading the count
      // afterwards would confirm a change nobody handled.
      const DWORD changes = win32_pnp_changes();
      if (acknowledge) {
        if (veto)
          win32_pnp_set_restart_pending(id.c_str(), true);
        else if (win32_pnp_removal_requested(id.c_str()))
          win32_pnp_remove_node(id.c_str());
        win32_pnp_acknowledge(changes);
      }
      usleep(20000);
    }
  }
  char byte = 0;
  // Blocks until the child has its session. Without this wait a test could make its change while
  // no manager runs, and then no restart would be asked for at all.
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  close(ready[0]);
  close(ready[1]);
  return manager;
}

TEST_F(DeviceTree, AChangeTheManagerDidNotMakeAsksForARestart) {
  const std::string id = installed_node(add_root_node("ZelDAQ", multi({"DEMO"})));
  struct Case {
    // In order: a manager that makes the change, one that vetoes it, and one that never answers.
    // Only the first spares the caller the restart; the silent one leads to the same
    // DI_NEEDRESTART as the veto.
    bool acknowledge, veto, restart;
  } cases[] = {{true, false, false}, {true, true, true}, {false, false, true}};
  for (const Case& c : cases) {
    // The cases share one node, so the mark a veto leaves on it has to be cleared before the next
    // manager starts.
    win32_pnp_set_restart_pending(id.c_str(), false);
    const pid_t manager = fake_manager(id, c.acknowledge, c.veto);
    {
      PropertyChange change(id);
      EXPECT_EQ(change.apply(DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
      EXPECT_EQ((change.flags() & DI_NEEDRESTART) != 0, c.restart) << c.acknowledge << c.veto;
    }
    ULONG status = 0, problem = 0;
    ASSERT_EQ(status_of(id, status, problem), CR_SUCCESS);
    // A vetoed disable leaves the device running as it was until its next start.
    EXPECT_EQ(problem, c.veto ? 0u : 22u);
    EXPECT_EQ((status & DN_NEED_RESTART) != 0, c.veto);
    kill(manager, SIGKILL);
    // Waiting matters as much as killing: one session is allowed per root, so the next manager can
    // begin only when this process is really gone.
    wait_child(manager);
  }
}

TEST_F(DeviceTree, ARemovalTheManagerVetoesWaitsForTheNextRestart) {
  const char* id = "USB\\VID_2E7B&PID_7250&MI_00\\SIM00001";
  // Fixes the two values callers and stored configuration flags depend on, checked when the test
  // is compiled.
  static_assert(DI_NEEDREBOOT == 0x100 && CONFIGFLAG_REMOVED == 0x2);
  struct Case {
    const char* what;
    bool serve, acknowledge, veto;
    bool stays;  // the node stays until the next restart, which the caller is told
  } cases[] = {
      {"removed by the manager", true, true, false, false},
      {"vetoed: a handle is open on the device", true, true, true, true},
      {"the manager did not act within its bound", true, false, false, true},
      // The manager stays idle here: one that wrote its veto on a node just
      // removed would bring back the node's key. Asked all the same, it would
      // leave the node waiting past its bound, which the case would see.
      {"a node the manager does not run is removed at once", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 30 bytes are the 27 characters of the id, the two zeros written out and the one the
    // literal adds.
    ASSERT_EQ(win32_pnp_create_node(id, "USB\\VID_2E7B&PID_7250&MI_00\0\0", 30), CR_SUCCESS);
    if (!c.serve) {
      // The last argument is false here, so the presence does not hang on a manager's session,
      // unlike the one a serving manager sets.
      ASSERT_EQ(win32_pnp_set_present(id, true, false), CR_SUCCESS);
    }
    const pid_t manager = fake_manager(id, c.acknowledge, c.veto, c.serve);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    SP_DEVINFO_DATA data{sizeof data};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    // Removal succeeds in every case, even when the node stays. The caller learns of the wait from
    // DI_NEEDREBOOT alone, which is read from the same set afterwards.
    ASSERT_TRUE(SetupDiRemoveDevice(set, &data));
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &params));
    EXPECT_EQ((params.Flags & DI_NEEDREBOOT) != 0, c.stays);
    SetupDiDestroyDeviceInfoList(set);
    ULONG status = 0, problem = 0;
    // A node that stays can still be found and asked for its status; one that was removed fails at
    // the lookup.
    EXPECT_EQ(status_of(id, status, problem), c.stays ? CR_SUCCESS : CR_NO_SUCH_DEVNODE);
    if (c.veto && c.stays) {
      // The device runs on as it was.
      EXPECT_EQ(problem, 0u);
      EXPECT_EQ(status & (DN_NEED_RESTART | DN_STARTED), DN_NEED_RESTART | DN_STARTED);
    }
    // A node waiting for its removal never starts again.
    EXPECT_EQ(win32_pnp_removal_requested(id), c.stays);
    // Holds for the removed nodes too: an id without a node may not start either.
    EXPECT_EQ(win32_pnp_may_start(id), false);
    kill(manager, SIGKILL);
    wait_child(manager);
    // The next case creates the same id again, so a node left waiting is taken away here. Where it
    // is already gone the result does not matter.
    win32_pnp_remove_node(id);
  }
}

// One node added to a set by its instance id, in any case; found again
// rather than added twice; refused for a missing node, flags and a set of
// another class.
TEST_F(DeviceTree, ASetOpensOneNodeByItsInstanceId) {
  const std::string id = add_root_node("ZelDAQ", multi({"DEMO"}), CLASS_A);
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A set made without a class accepts devices of any class; the other one accepts CLASS_B only.
  HDEVINFO any = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  HDEVINFO of_b = SetupDiCreateDeviceInfoList(&CLASS_B, nullptr);
  struct Case {
    HDEVINFO set;
    std::string id;
    DWORD flags;
    bool opened;
    DWORD error;
    DWORD index;  // Reserved: the element's place in the set, from 1
  } const cases[] = {
      {any, id, 0, true, 0, 1},
      {any, lower, 0, true, 0, 1},
      {any, "ROOT\\NOSUCH\\0000", 0, false, ERROR_NO_SUCH_DEVINST, 0},
      {any, id, 1, false, ERROR_INVALID_FLAGS, 0},
      {of_b, id, 0, false, ERROR_CLASS_MISMATCH, 0},
  };
  for (const Case& c : cases) {
    SP_DEVINFO_DATA data{sizeof data};
    SetLastError(0);
    // The first two cases name one device in two spellings and use the same set. Both must get
    // index 1, which proves that the second call found the element and added none.
    EXPECT_EQ(SetupDiOpenDeviceInfoA(c.set, c.id.c_str(), nullptr, c.flags, &data) != FALSE, c.opened) << c.id;
    if (!c.opened) {
      EXPECT_EQ(GetLastError(), c.error) << c.id;
      continue;
    }
    EXPECT_EQ(data.Reserved, c.index) << c.id;
    EXPECT_EQ(std::memcmp(&data.ClassGuid, &CLASS_A, sizeof CLASS_A), 0);
    char found[MAX_DEVICE_ID_LEN];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(c.set, &data, found, sizeof found, nullptr));
    EXPECT_EQ(std::string(found), id);  // the stored spelling
  }
  SP_DEVINFO_DATA data{sizeof data};
  EXPECT_TRUE(SetupDiEnumDeviceInfo(any, 0, &data));
  // The set still holds a single element after all the cases, so index 1 is already past the end.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(any, 1, &data));
  SetupDiDestroyDeviceInfoList(any);
  SetupDiDestroyDeviceInfoList(of_b);
}

// The manager's side of a change: the writer rings the session's bell once
// its change is committed, the change names its node (none for a
// re-enumeration), and the writer's call returns once the manager has
// acknowledged it, without a restart asked for.
TEST_F(DeviceTree, AManagerIsRungForEachChangeAndToldItsNode) {
  const std::string a = installed_node(add_root_node("ZelDAQ", multi({"DEMO"})));
  const std::string b = installed_node(add_root_node("ZelDAQ", multi({"DEMO"})));
  // Begun before the fork, so that the writer finds a manager to wait for from its first change
  // on.
  ASSERT_TRUE(win32_pnp_begin_session());
  const int bell = win32_pnp_change_bell();
  ASSERT_GE(bell, 0);
  // The count the ranges below are measured from: the writer's three changes become first + 1 to
  // first + 3.
  const DWORD first = win32_pnp_changes();
  const pid_t writer = fork();
  if (writer == 0) {
    bool ok = true;
    for (const std::string& id : {a, b}) {
      PropertyChange change(id);
      // The call returns once the parent has acknowledged the change, so the writer cannot get
      // ahead and each ring stands for exactly one change. A restart flag would mean that the
      // answer did not come in time.
      ok = ok && change.apply(DICS_DISABLE, DICS_FLAG_GLOBAL) == ERROR_SUCCESS && !(change.flags() & DI_NEEDRESTART);
    }
    DEVINST root = 0;
    ok = ok && CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS &&
         CM_Reenumerate_DevNode(root, 0) == CR_SUCCESS;
    // Leaves without the test framework's clean-up, which belongs to the parent. The exit code
    // carries the result across.
    _exit(ok ? 0 : 1);
  }
  struct Step {
    std::vector<std::string> ids;
    // False for the re-enumeration, which concerns no particular node: the call then returns false
    // and the id list is not looked at.
    bool named;
  } const steps[] = {{{a}, true}, {{b}, true}, {{}, false}};
  DWORD seen = first;
  for (const Step& step : steps) {
    pollfd ring{bell, POLLIN, 0};
    ASSERT_EQ(poll(&ring, 1, 10000), 1);
    // Silenced before the count is read. A ring that comes after this line wakes the next poll;
    // silencing after the read could swallow the ring of a change not yet counted.
    win32_pnp_quiet_bell();
    const DWORD changes = win32_pnp_changes();
    EXPECT_EQ(changes, seen + 1);
    std::vector<std::string> ids;
    EXPECT_EQ(win32_pnp_changed_nodes(seen, changes, ids), step.named);
    if (step.named) {
      EXPECT_EQ(ids, step.ids);
    }
    // Lets the waiting writer go on to its next change.
    win32_pnp_acknowledge(changes);
    seen = changes;
  }
  EXPECT_EQ(wait_child(writer), 0);

  // What is remembered: the changes since any count, up to 256 back; a
  // count not reached, a re-enumeration or more than that names no nodes.
  struct Range {
    DWORD since, upto;
    bool named;
    std::vector<std::string> ids;
  } const ranges[] = {{first, first + 2, true, {a, b}}, {first + 1, first + 2, true, {b}},
                      {first, first + 3, false, {}},    {seen, seen, true, {}},
                      {seen, seen + 1, false, {}},      {seen - 257, seen, false, {}}};
  for (const Range& r : ranges) {
    std::vector<std::string> ids;
    EXPECT_EQ(win32_pnp_changed_nodes(r.since, r.upto, ids), r.named) << r.since << ".." << r.upto;
    if (r.named) {
      EXPECT_EQ(ids, r.ids) << r.since << ".." << r.upto;
    }
  }
  win32_pnp_end_session();
}

// An acknowledgement of the count already acknowledged writes nothing: a
// manager with nothing to do leaves the hive's log as it is.
TEST_F(DeviceTree, TheSameAcknowledgementIsNotWrittenAgain) {
  ASSERT_TRUE(win32_pnp_begin_session());
  // The registry is an SQLite database, and a committed write is appended to this write-ahead log,
  // so growth of the file stands for a write.
  const std::string log = win32_root() + "/registry.db-wal";
  const auto log_size = [&] {
    struct stat st {};
    // A missing log counts as -1, so a first write that creates the file shows as growth as well.
    return stat(log.c_str(), &st) == 0 ? st.st_size : -1;
  };
  struct Case {
    DWORD count;
    bool written;
  } const cases[] = {{7, true}, {7, false}, {7, false}, {8, true}, {8, false}};
  // Each count is written the first time it comes, 7 and then 8, and the repeats must leave the
  // size alone.
  for (const Case& c : cases) {
    const auto before = log_size();
    win32_pnp_acknowledge(c.count);
    EXPECT_EQ(log_size() > before, c.written) << c.count;
  }
  win32_pnp_end_session();
}

TEST_F(DeviceTree, ARemovedNodeIsGone) {
  add_root_node("ZelDAQ", multi({"DEMO"}));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  ASSERT_TRUE(SetupDiRemoveDevice(set, &data));
  ULONG status = 0, problem = 0;
  // The handle was taken before the removal and has to be refused now rather than lead to another
  // node.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0), CR_NO_SUCH_DEVNODE);
  // The set still holds its element, but the node behind it is looked up anew, so a second removal
  // and a property read both fail with ERROR_NO_SUCH_DEVINST.
  EXPECT_FALSE(SetupDiRemoveDevice(set, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  BYTE buffer[16];
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_TRUE(listed(DIGCF_ALLCLASSES).empty());
}

// A writer that looked a node up just before it was removed must not bring
// it back as a bare key, nor make the removal fail half-way: every creation
// and removal of the node succeeds while another thread writes its state.
TEST_F(DeviceTree, StateWrittenAsTheNodeIsRemovedNeverBringsItBack) {
  const std::string id = "ROOT\\RACE\\0000";
  const std::string ids = multi({"RACE"});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      // Results are ignored: the node is missing part of the time, and a write refused then is
      // expected.
      win32_pnp_set_problem(id.c_str(), CM_PROB_FAILED_INSTALL);
      win32_pnp_set_restart_pending(id.c_str(), true);
    }
  });
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each comparison adds 1 when a call fails, so 0 at the end means that all 2000 calls
    // succeeded.
    failures += win32_pnp_create_node(id.c_str(), ids.data(), static_cast<ULONG>(ids.size())) != CR_SUCCESS;
    failures += win32_pnp_remove_node(id.c_str()) != CR_SUCCESS;
  }
  done = true;
  // Joined before the key is checked, so that writes made after the last removal have ended and
  // would show if they had brought the node back.
  writer.join();
  EXPECT_EQ(failures, 0);
  HKEY key = nullptr;
  // The folder above the instance is looked for, so the removal must have taken the emptied parent
  // key along with the node.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\RACE", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceTree, TheWalkVisitsPresentNodesInOrder) {
  const std::string a = add_root_node("A", multi({"A"}));
  const std::string b = add_root_node("B", multi({"B"}));
  // Created but never made present. The 3 bytes are the letter X, its zero and the closing zero.
  ASSERT_EQ(win32_pnp_create_node("USB\\VID_2E7B&PID_7250\\SIM1", "X\0", 3), CR_SUCCESS);  // absent
  const std::string c = add_root_node("C", multi({"C"}));
  DEVINST root = 0, node = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&root, nullptr, 0), CR_SUCCESS);
  std::vector<std::string> seen;
  // The same variable is passed as the node to go on from and as the place for the result; the
  // first is passed by value, so the step is sound.
  for (CONFIGRET r = CM_Get_Child(&node, root, 0); r == CR_SUCCESS; r = CM_Get_Sibling(&node, node, 0)) {
    char id[MAX_DEVICE_ID_LEN];
    ASSERT_EQ(CM_Get_Device_IDA(node, id, sizeof id, 0), CR_SUCCESS);
    seen.emplace_back(id);
    DEVINST parent = 0, child = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, node, 0), CR_SUCCESS);
    EXPECT_EQ(parent, root);
    // The tree is flat: each node visited hangs directly below the root and has no children.
    EXPECT_EQ(CM_Get_Child(&child, node, 0), CR_NO_SUCH_DEVNODE);
  }
  // Registration order, with the absent USB node created between B and C left out.
  EXPECT_EQ(seen, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>("USB\\VID_2E7B&PID_7250\\SIM1"), 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>("USB\\VID_2E7B&PID_7250\\SIM1"), CM_LOCATE_DEVNODE_PHANTOM), CR_SUCCESS);
  ULONG status = 0, problem = 0;
  // The phantom lookup gave a handle, but the node is not present and so has no status to report.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>("BAD"), 0), CR_INVALID_DEVICE_ID);
  EXPECT_EQ(CM_Reenumerate_DevNode(root, CM_REENUMERATE_RETRY_INSTALLATION), CR_SUCCESS);
  // A flag the call does not know is refused rather than ignored.
  EXPECT_EQ(CM_Reenumerate_DevNode(root, 0x80), CR_INVALID_FLAG);
}

TEST_F(DeviceTree, TwoProcessesSeeOneTree) {
  const pid_t writer = fork();
  // The child makes the node and tells through its exit code whether the id came out as expected;
  // the parent then has to find it without having created anything itself.
  if (writer == 0) _exit(add_root_node("ZelDAQ", multi({"DEMO"})) == "ROOT\\ZELDAQ\\0000" ? 0 : 1);
  ASSERT_EQ(wait_child(writer), 0);
  EXPECT_EQ(listed(DIGCF_ALLCLASSES | DIGCF_PRESENT), std::vector<std::string>{"ROOT\\ZELDAQ\\0000"});
}

TEST_F(DeviceTree, SessionPresenceEndsWithTheManagerEvenWhenKilled) {
  const char* id = "USB\\VID_2E7B&PID_7250\\SIM00001";
  ASSERT_EQ(win32_pnp_create_node(id, "USB\\VID_2E7B&PID_7250&MI_00\0\0", 30), CR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t manager = fork();
  if (manager == 0) {
    const bool ok = win32_pnp_begin_session() && win32_pnp_set_present(id, true, true) == CR_SUCCESS;
    const char byte = ok ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    // Keeps the session open without doing anything until the signal comes.
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_FALSE(win32_pnp_begin_session());  // one manager per root
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  ULONG status = 0, problem = 0;
  EXPECT_EQ(status_of(id, status, problem), CR_SUCCESS);
  // Present through the manager's session, but no driver was installed for it.
  EXPECT_EQ(problem, 28u);
  EXPECT_EQ(listed(DIGCF_ALLCLASSES | DIGCF_PRESENT), std::vector<std::string>{id});
  // This signal gives the process no chance to clean up, so the presence has to end through
  // something the system itself drops with the process.
  kill(manager, SIGKILL);
  // wait_child answers -1 for a child that a signal ended, in place of an exit code.
  EXPECT_EQ(wait_child(manager), -1);
  EXPECT_EQ(status_of(id, status, problem), CR_NO_SUCH_DEVNODE);
  EXPECT_TRUE(listed(DIGCF_ALLCLASSES | DIGCF_PRESENT).empty());
  close(ready[0]);
  close(ready[1]);
}

// The session's lock is the manager's user's alone: whoever else could open
// it could hold a lock on it, and the next manager would refuse to start.
// A lock file left with looser modes is made the owner's alone again.
TEST_F(DeviceTree, NobodyButTheManagersUserOpensTheSessionsLock) {
  // The check changes to another user further down, which only root can do.
  if (geteuid() != 0) GTEST_SKIP() << "another user to try it needs root";
  const std::string lock = root_ + "/run/pnp-manager";
  // Folders others may pass through, so that only the lock's own mode keeps them out.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
  std::ofstream(lock) << "old";
  // Opens the old lock file to everybody, so the mode found later must have been set by the
  // session and not kept from before.
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  // With an empty mask a mode of 0600 cannot come from the test's own environment. The old mask is
  // put back right after the session has begun.
  const mode_t old_mask = umask(0);
  ASSERT_TRUE(win32_pnp_begin_session());
  umask(old_mask);
  struct stat st{};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // 07777 also takes in the set-id and sticky bits, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  win32_pnp_end_session();
  // A member of any group, root's included, can neither open it nor hold it.
  const pid_t other = fork();
  if (other == 0) {
    const gid_t groups[] = {0};
    // The order counts: once the user id is given up, the process may no longer change its groups.
    // The code 99 keeps a failed set-up apart from a lock that could be opened. Group 0 stays on
    // purpose, so the file's group gets no access either.
    if (setgroups(1, groups) != 0 || setgid(64202) != 0 || setuid(64102) != 0) _exit(99);
    const int fd = open(lock.c_str(), O_RDONLY);
    // The reason is checked too: a missing file would also fail to open, but with another error,
    // and would prove nothing about the mode.
    _exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  EXPECT_EQ(wait_child(other), 0);
  // The lock file remains after a session ends and has to serve the next one.
  EXPECT_TRUE(win32_pnp_begin_session());
  win32_pnp_end_session();
}

TEST_F(DeviceTree, ConflictsAreTheAllocatedResourcesOfOtherPresentNodes) {
  const std::string board = add_root_node("BOARD", multi({"ZELISA1710"}));
  const std::string staged = add_root_node("STAGED", multi({"ZELISA1711"}));
  DEVINST board_node = 0, staged_node = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&board_node, const_cast<char*>(board.c_str()), 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeA(&staged_node, const_cast<char*>(staged.c_str()), 0), CR_SUCCESS);
  LOG_CONF lc = 0;
  EXPECT_EQ(CM_Get_First_Log_Conf(&lc, board_node, ALLOC_LOG_CONF), CR_NO_MORE_LOG_CONF);
  ASSERT_EQ(CM_Add_Empty_Log_Conf(&lc, board_node, LCPRI_NORMAL, ALLOC_LOG_CONF), CR_SUCCESS);
  IO_RESOURCE io{};
  // The range takes in both ends: 0x300 to 0x30F is 16 ports.
  io.IO_Header = {1, IOType_Range, 0x300, 0x30F, fIOD_IO | fIOD_10_BIT_DECODE};
  IRQ_RESOURCE irq{};
  irq.IRQ_Header = {1, IRQType_Range, fIRQD_Edge, 5, ~ULONG_PTR{0}};
  ASSERT_EQ(CM_Add_Res_Des(nullptr, lc, ResType_IO, &io, sizeof io, 0), CR_SUCCESS);
  ASSERT_EQ(CM_Add_Res_Des(nullptr, lc, ResType_IRQ, &irq, sizeof irq, 0), CR_SUCCESS);
  // Gives back the handle only. The configuration stays with the node and is found again below.
  EXPECT_EQ(CM_Free_Log_Conf_Handle(lc), CR_SUCCESS);

  // Read back: the first I/O descriptor of the allocated configuration.
  ASSERT_EQ(CM_Get_First_Log_Conf(&lc, board_node, ALLOC_LOG_CONF), CR_SUCCESS);
  RES_DES rd = 0;
  RESOURCEID type = 0;
  // Given a configuration in place of a descriptor, the search begins at its first entry; given a
  // descriptor, as in the next search, it goes on behind it. The board has one I/O range, so that
  // search finds nothing.
  ASSERT_EQ(CM_Get_Next_Res_Des(&rd, lc, ResType_IO, &type, 0), CR_SUCCESS);
  IO_DES read_back{};
  EXPECT_EQ(CM_Get_Res_Des_Data(rd, &read_back, sizeof read_back, 0), CR_SUCCESS);
  EXPECT_EQ(read_back.IOD_Alloc_Base, 0x300u);
  RES_DES next = 0;
  EXPECT_EQ(CM_Get_Next_Res_Des(&next, rd, ResType_IO, &type, 0), CR_NO_MORE_RES_DES);
  EXPECT_EQ(CM_Free_Res_Des_Handle(rd), CR_SUCCESS);
  EXPECT_EQ(CM_Free_Log_Conf_Handle(lc), CR_SUCCESS);
  // A handle already given back must be recognised and refused.
  EXPECT_EQ(CM_Free_Log_Conf_Handle(lc), CR_INVALID_LOG_CONF);

  HMACHINE machine = nullptr;
  ASSERT_EQ(CM_Connect_MachineA(nullptr, &machine), CR_SUCCESS);
  struct Case {
    const char* what;
    RESOURCEID type;
    ULONGLONG first, last;
    ULONG count;
  } cases[] = {
      {"the same ports", ResType_IO, 0x300, 0x310, 1},
      {"overlapping the end", ResType_IO, 0x30F, 0x31F, 1},
      {"next to it", ResType_IO, 0x310, 0x31F, 0},
      {"its IRQ", ResType_IRQ, 5, 5, 1},
      {"another IRQ", ResType_IRQ, 7, 7, 0},
      {"a DMA channel nobody has", ResType_DMA, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // All three requests are built each time and the one that fits the case's type is passed with
    // its own size. The IRQ and DMA requests use just the lower number of the case.
    IO_RESOURCE want_io{};
    want_io.IO_Header = {1, IOType_Range, c.first, c.last, 5};
    IRQ_RESOURCE want_irq{};
    want_irq.IRQ_Header = {1, IRQType_Range, 2, static_cast<ULONG>(c.first), ~ULONG_PTR{0}};
    DMA_RESOURCE want_dma{};
    want_dma.DMA_Header = {1, DType_Range, 0, static_cast<ULONG>(c.first)};
    const void* data = c.type == ResType_IO ? static_cast<const void*>(&want_io)
                       : c.type == ResType_IRQ ? static_cast<const void*>(&want_irq) : static_cast<const void*>(&want_dma);
    const ULONG size = c.type == ResType_IO ? sizeof want_io : c.type == ResType_IRQ ? sizeof want_irq : sizeof want_dma;
    CONFLICT_LIST list = 0;
    // The staged node asks, so the board is the other node whose resources can stand in the way.
    ASSERT_EQ(CM_Query_Resource_Conflict_List(&list, staged_node, c.type, data, size, 0, machine), CR_SUCCESS) << c.what;
    // A count no case expects, so a call that leaves it unwritten is noticed.
    ULONG count = 99;
    EXPECT_EQ(CM_Get_Resource_Conflict_Count(list, &count), CR_SUCCESS);
    // Port 0x30F is the board's last one and conflicts; a range from 0x310 only touches its end
    // and does not.
    EXPECT_EQ(count, c.count) << c.what;
    if (count > 0) {
      CONFLICT_DETAILS_A details{};
      details.CD_ulSize = sizeof details;
      details.CD_ulMask = CM_CDMASK_DEVINST | CM_CDMASK_DESCRIPTION;
      EXPECT_EQ(CM_Get_Resource_Conflict_DetailsA(list, 0, &details), CR_SUCCESS);
      EXPECT_EQ(details.CD_dnDevInst, board_node);
      // The board was given no description, and its instance id is reported in that place.
      EXPECT_STREQ(details.CD_szDescription, board.c_str());
      // Each conflicting case has a single entry, so index 1 is out of range.
      EXPECT_EQ(CM_Get_Resource_Conflict_DetailsA(list, 1, &details), CR_INVALID_INDEX);
    }
    EXPECT_EQ(CM_Free_Resource_Conflict_Handle(list), CR_SUCCESS);
  }
  // The board's own resources do not conflict with itself.
  IO_RESOURCE same{};
  same.IO_Header = {1, IOType_Range, 0x300, 0x30F, 5};
  CONFLICT_LIST list = 0;
  ULONG count = 99;
  // Asks for exactly the ports the board holds, on behalf of the board.
  ASSERT_EQ(CM_Query_Resource_Conflict_List(&list, board_node, ResType_IO, &same, sizeof same, 0, machine), CR_SUCCESS);
  EXPECT_EQ(CM_Get_Resource_Conflict_Count(list, &count), CR_SUCCESS);
  EXPECT_EQ(count, 0u);
  CM_Free_Resource_Conflict_Handle(list);
  EXPECT_EQ(CM_Disconnect_Machine(machine), CR_SUCCESS);
  // A null name means this computer; a connection to another one is refused.
  EXPECT_EQ(CM_Connect_MachineA("\\\\faraway", &machine), CR_INVALID_MACHINENAME);
}

}  // namespace
