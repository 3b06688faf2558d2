// The setup calls' answers where callers depend on Windows' exact answer: the
// class of an INF, which argument is checked first, and the errors of a
// missing structure or an element not yet in the tree.
#include <cstring>
#include <string>
#include <vector>

#include "tree_fixture.h"
#include "win32/pnp.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace {

// The binary and the text form below must stay equal: tests build registry paths and interface
// names from the text and compare results with the binary.
constexpr GUID SAMPLE_CLASS = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};
constexpr char SAMPLE_CLASS_TEXT[] = "{63B1F11D-C727-4D95-8338-A3D7E3F40416}";

// Fixture adding a C:\pkg directory to the device tree machine, where the tests put their INF
// files.
class SetupAnswers : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\pkg", nullptr));
  }
  // The machine's class key of SAMPLE_CLASS, named `name`.
  static void install_class(const char* name) {
    // The class calls find a machine class by its GUID in the path, or by name through the "Class"
    // value written here.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + SAMPLE_CLASS_TEXT).c_str(), &key),
              ERROR_SUCCESS);
    // The length includes the NUL, so the name is stored as complete text.
    ASSERT_EQ(RegSetValueExA(key, "Class", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                             static_cast<DWORD>(std::strlen(name) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(SetupAnswers, TheClassOfAnInfComesFromItsVersionSectionAndTheMachine) {
  install_class("ZelDAQ");
  // The all-zero GUID, expected when the INF names a class the machine does not have.
  const GUID none{};
  struct Case {
    const char* version;  // the lines of [Version] after the signature
    BOOL ok;
    DWORD error;
    const char* name;
    const GUID* guid;
  };
  // The name in the INF wins over the machine's, so "Given" is returned although the machine says
  // "ZelDAQ". Looking up a GUID by name ignores case but returns the INF's spelling, "zeldaq".
  // GUID text must have its braces and full length, and a malformed one fails even when Class= is
  // present. With neither entry there is no class.
  const Case cases[] = {
      {"Class=Given\nClassGuid={63B1F11D-C727-4D95-8338-A3D7E3F40416}\n", TRUE, 0, "Given", &SAMPLE_CLASS},
      // No Class=: the name of the machine's class key.
      {"ClassGuid={63B1F11D-C727-4D95-8338-A3D7E3F40416}\n", TRUE, 0, "ZelDAQ", &SAMPLE_CLASS},
      {"ClassGuid={63b1f11d-c727-4d95-8338-a3d7e3f40416}\n", TRUE, 0, "ZelDAQ", &SAMPLE_CLASS},
      // No ClassGuid: the GUID of the machine's class of that name, else none.
      {"Class=zeldaq\n", TRUE, 0, "zeldaq", &SAMPLE_CLASS},
      {"Class=Other\n", TRUE, 0, "Other", &none},
      // A GUID the machine has no class for, and no name to go by.
      {"ClassGuid={00000000-1111-2222-3333-444444444444}\n", FALSE, ERROR_INVALID_CLASS, nullptr, nullptr},
      {"Class=Given\nClassGuid={63B1F11D-C727-4D95-8338}\n", FALSE, RPC_S_INVALID_STRING_UUID, nullptr, nullptr},
      {"ClassGuid=63B1F11D-C727-4D95-8338-A3D7E3F40416\n", FALSE, RPC_S_INVALID_STRING_UUID, nullptr, nullptr},
      {"ClassGuid={not a guid}\n", FALSE, RPC_S_INVALID_STRING_UUID, nullptr, nullptr},
      {"Provider=Nobody\n", FALSE, ERROR_INVALID_CLASS, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    write("C:\\pkg\\class.inf", std::string("[Version]\nSignature=\"$Windows NT$\"\n") + c.version);
    // Starts with arbitrary nonzero contents so that the all-zero result for "Other" must really
    // be written.
    GUID guid = {1, 2, 3, {4}};
    char name[MAX_CLASS_NAME_LEN] = {};
    // Cleared so that the code read after a failure comes from this call and not from the previous
    // row.
    SetLastError(0);
    EXPECT_EQ(SetupDiGetINFClassA("C:\\pkg\\class.inf", &guid, name, sizeof name, nullptr), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.version;
      // Failing rows have null for name and guid, which the comparisons below would dereference.
      continue;
    }
    EXPECT_STREQ(name, c.name) << c.version;
    EXPECT_EQ(std::memcmp(&guid, c.guid, sizeof guid), 0) << c.version;
  }
}

TEST_F(SetupAnswers, AMissingOrEmptyDevinfoStructureIsAnInvalidParameter) {
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // A hardware id list: "DEMO", its NUL and the NUL that closes the list, 6 bytes.
  add_root_node("ZelDAQ", std::string("DEMO\0\0", 6), SAMPLE_CLASS);
  // Taken after the node was added, so the list has an element at index 0 and a failure comes from
  // the structure, not from an empty list.
  HDEVINFO listed = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  struct Case {
    bool given;
    DWORD size;
    DWORD error;
  };
  // A null pointer and a cbSize of 0 count as no structure at all and give
  // ERROR_INVALID_PARAMETER. A nonzero but wrong size, too large or too small, gives
  // ERROR_INVALID_USER_BUFFER.
  for (const Case& c : {Case{false, 0, ERROR_INVALID_PARAMETER}, Case{true, 0, ERROR_INVALID_PARAMETER},
                        Case{true, sizeof(SP_DEVINFO_DATA) + 4, ERROR_INVALID_USER_BUFFER},
                        Case{true, 4, ERROR_INVALID_USER_BUFFER}}) {
    SP_DEVINFO_DATA data{};
    data.cbSize = c.size;
    data.Reserved = 1;
    PSP_DEVINFO_DATA arg = c.given ? &data : nullptr;
    char id[MAX_DEVICE_ID_LEN];
    EXPECT_FALSE(SetupDiEnumDeviceInfo(listed, 0, arg)) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << "enum " << c.given << " " << c.size;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(listed, arg, id, sizeof id, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << "instance id " << c.given << " " << c.size;
    // Even the removing call must reject the argument with the same code as the two reading calls.
    EXPECT_FALSE(SetupDiRemoveDevice(listed, arg));
    EXPECT_EQ(GetLastError(), c.error) << "remove " << c.given << " " << c.size;
  }
  SetupDiDestroyDeviceInfoList(listed);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupAnswers, CreatingAnElementChecksItsNameBeforeTheHandleAndTheStructure) {
  const std::string existing = add_root_node("ZelDAQ", std::string("DEMO\0\0", 6), SAMPLE_CLASS);
  ASSERT_EQ(existing, "ROOT\\ZELDAQ\\0000");
  const HDEVINFO bad = reinterpret_cast<HDEVINFO>(0x4444);
  // Wrong in every call of the loop, so each row shows which of several bad arguments is reported.
  // The order is name, existing element, handle and then structure.
  SP_DEVINFO_DATA wrong{};
  wrong.cbSize = 3;
  struct Case {
    const char* name;
    DWORD flags;
    HDEVINFO set;
    DWORD error;
  };
  // Without DICD_GENERATE_ID the name must be a whole instance id of three parts, so
  // "ROOT\\ZELDAQ" is too short. With the flag it is a bare device name, and a backslash is not
  // allowed. The first row differs from the existing id only in case and still counts as taken.
  const Case cases[] = {
      {"root\\zeldaq\\0000", 0, bad, ERROR_DEVINST_ALREADY_EXISTS},  // the element before the handle
      {"ROOT\\ZELDAQ", 0, bad, ERROR_INVALID_DEVINST_NAME},            // the name before the handle
      {"a\\b", DICD_GENERATE_ID, bad, ERROR_INVALID_DEVINST_NAME},
      {"ROOT\\ZELDAQ\\0001", 0, bad, ERROR_INVALID_HANDLE},            // a good name: now the handle
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SetupDiCreateDeviceInfoA(c.set, c.name, &SAMPLE_CLASS, nullptr, nullptr, c.flags, &wrong)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(&SAMPLE_CLASS, nullptr);
  // Name and handle are good now, which leaves the structure as the only thing to report.
  EXPECT_FALSE(SetupDiCreateDeviceInfoA(set, "ROOT\\ZELDAQ\\0001", &SAMPLE_CLASS, nullptr, nullptr, 0, &wrong));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);  // the structure last
  // A whole instance id is kept upper-cased.
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "Root\\ZelDaq\\00aB", &SAMPLE_CLASS, nullptr, nullptr, 0, &data));
  char id[MAX_DEVICE_ID_LEN] = {};
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
  EXPECT_STREQ(id, "ROOT\\ZELDAQ\\00AB");
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupAnswers, OpeningAnElementsKeyChecksTheHandleFirstAndWantsItRegistered) {
  // This call signals failure with INVALID_HANDLE_VALUE, not with a null key.
  const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  // Has the right cbSize but describes no element, so checks made before the element lookup can be
  // told apart from it.
  SP_DEVINFO_DATA none{sizeof none};
  // A bad handle is named before bad flags.
  EXPECT_EQ(SetupDiOpenDevRegKey(reinterpret_cast<HDEVINFO>(0x4444), &none, 99, 0, 99, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HDEVINFO set = SetupDiCreateDeviceInfoList(&SAMPLE_CLASS, nullptr);
  // Handle and key type are valid here, so the error comes from the scope 99. It is reported ahead
  // of the structure that names no element.
  EXPECT_EQ(SetupDiOpenDevRegKey(set, &none, 99, 0, DIREG_DEV, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  SP_DEVINFO_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "ZelDAQ", &SAMPLE_CLASS, nullptr, nullptr, DICD_GENERATE_ID, &data));
  // Creating an element only puts it in the set. Until it is registered, neither its device key
  // nor its driver key can be opened.
  for (DWORD type : {DIREG_DEV, DIREG_DRV}) {
    EXPECT_EQ(SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, type, KEY_READ), invalid);
    EXPECT_EQ(GetLastError(), ERROR_DEVINFO_NOT_REGISTERED) << type;
  }
  ASSERT_TRUE(SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr));
  // Registration changes the answer from "not registered" to "no such key".
  EXPECT_EQ(SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), ERROR_KEY_DOES_NOT_EXIST);  // registered, but without a driver
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupAnswers, DeviceInterfacesAreListedWithTheirPathsAndTheirDevices) {
  const std::string node = add_root_node("ZelDAQ", std::string("DEMO\0\0", 6), SAMPLE_CLASS);
  // The interface path is the instance id with '#' in place of its backslashes, followed by the
  // class GUID, which tells the class of the interface.
  const std::string path = std::string("\\\\?\\ROOT#ZELDAQ#0000#") + SAMPLE_CLASS_TEXT;
  EXPECT_EQ(win32_pnp_set_interface(node.c_str(), path.c_str(), true), CR_SUCCESS);
  // The device must exist in the tree before it can be given an interface.
  EXPECT_EQ(win32_pnp_set_interface("ROOT\\NONE\\0000", path.c_str(), true), CR_NO_SUCH_DEVNODE);
  // This path carries no class GUID, so the interface cannot be assigned to a class.
  EXPECT_EQ(win32_pnp_set_interface(node.c_str(), "\\\\?\\no class", true), CR_INVALID_DATA);
  HDEVINFO set = SetupDiGetClassDevsA(&SAMPLE_CLASS, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // cbSize is still 0, which here is a wrong buffer and not an invalid parameter as for
  // SP_DEVINFO_DATA.
  SP_DEVICE_INTERFACE_DATA data{};
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &SAMPLE_CLASS, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  // Interfaces are enumerated per class, so the class pointer is required.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, nullptr, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &SAMPLE_CLASS, 0, &data));
  EXPECT_EQ(data.Flags, SPINT_ACTIVE);
  EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &SAMPLE_CLASS, sizeof(GUID)), 0);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &SAMPLE_CLASS, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Fetched again after the failed call, because the detail calls below need `data` to describe
  // the interface.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &SAMPLE_CLASS, 0, &data));
  // Sizes: the path with its NUL after the cbSize field.
  const DWORD whole = static_cast<DWORD>(4 + path.size() + 1);
  struct Case {
    bool buffer;
    DWORD cb_size, size;
    BOOL ok;
    DWORD error;
  };
  // A size query takes a null buffer together with size 0; a null buffer with a nonzero size is
  // refused. cbSize must be the size of the fixed structure, 8 with padding, although the path
  // already starts at offset 4. One byte less than the whole is too small.
  for (const Case& c : {Case{false, 0, 0, FALSE, ERROR_INSUFFICIENT_BUFFER}, Case{false, 0, 8, FALSE, ERROR_INVALID_USER_BUFFER},
                        Case{true, 8, whole - 1, FALSE, ERROR_INSUFFICIENT_BUFFER},
                        Case{true, 5, whole, FALSE, ERROR_INVALID_USER_BUFFER}, Case{true, 8, whole, TRUE, 0}}) {
    // The '#' fill and 8 spare bytes make a missing NUL visible as extra characters after the
    // path.
    std::vector<char> bytes(whole + 8, '#');
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(bytes.data());
    detail->cbSize = c.cb_size;
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_EQ(SetupDiGetDeviceInterfaceDetailA(set, &data, c.buffer ? detail : nullptr, c.size, &needed, nullptr), c.ok)
        << c.cb_size << " " << c.size;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.cb_size << " " << c.size;
      continue;
    }
    EXPECT_EQ(needed, whole);
    EXPECT_EQ(std::string(detail->DevicePath), path);
  }
  // Ties the literal 8 in the rows above to the real structure; different packing would change it.
  EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 8u);
  SetupDiDestroyDeviceInfoList(set);
  // Disabled: listed, not present.
  ASSERT_EQ(win32_pnp_set_interface(node.c_str(), path.c_str(), false), CR_SUCCESS);
  // DIGCF_PRESENT filters out the disabled interface. Without it the interface is listed, with
  // SPINT_ACTIVE no longer set.
  for (DWORD flags : {DWORD{DIGCF_PRESENT}, DWORD{0}}) {
    set = SetupDiGetClassDevsA(&SAMPLE_CLASS, nullptr, nullptr, DIGCF_DEVICEINTERFACE | flags);
    const BOOL listed = SetupDiEnumDeviceInterfaces(set, nullptr, &SAMPLE_CLASS, 0, &data);
    EXPECT_EQ(listed, flags == 0 ? TRUE : FALSE) << flags;
    if (listed) EXPECT_EQ(data.Flags, 0u);
    SetupDiDestroyDeviceInfoList(set);
  }
}

TEST_F(SetupAnswers, AnInfIsReadLineByLineWithItsSourceFiles) {
  // "a.sys" names no folder while disk 1 does in its fourth field, "b.dll" names its own, and
  // neither "c.dll" nor disk 2 gives one. The lone percent sign in [Strings] must not keep the
  // file from opening.
  write("C:\\pkg\\read.inf",
        "[Version]\nSignature=\"$Windows NT$\"\nClass=ZelDAQ\n\n[SourceDisksNames]\n1=Disk,,,sub\n2=Other\n\n"
        "[SourceDisksFiles]\na.sys=1\nb.dll=2,lib\nc.dll=2\n\n[Strings]\nName=\"%x\"\n");
  EXPECT_EQ(SetupOpenInfFileA("C:\\pkg\\missing.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The optional class argument must match Class= in the file. The next open shows that the match
  // ignores case.
  EXPECT_EQ(SetupOpenInfFileA("C:\\pkg\\read.inf", "Other", INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_MISMATCH);
  const HINF inf = SetupOpenInfFileA("C:\\pkg\\read.inf", "zeldaq", INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetupGetLineCountA(inf, "SourceDisksFiles"), 3);
  // -1 marks an error, which keeps a missing section apart from an empty one.
  EXPECT_EQ(SetupGetLineCountA(inf, "NoSuchSection"), -1);
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
  struct Case {
    DWORD index;
    const char* key;
    const char* disk;
    UINT source;
    const char* folder;
  };
  // The folder falls back in steps: the file's own entry, then that of its disk, then empty. So
  // "a.sys" gets "sub", "b.dll" gets "lib" and "c.dll" gets "".
  for (const Case& c : {Case{0, "a.sys", "1", 1, "sub"}, Case{1, "b.dll", "2", 2, "lib"}, Case{2, "c.dll", "2", 2, ""}}) {
    INFCONTEXT line{};
    ASSERT_TRUE(SetupGetLineByIndexA(inf, "SourceDisksFiles", c.index, &line));
    char text[64];
    DWORD needed = 0;
    // Field 0 is the key to the left of '='; fields after it count from 1. The needed size
    // includes the NUL.
    ASSERT_TRUE(SetupGetStringFieldA(&line, 0, text, sizeof text, &needed));
    EXPECT_STREQ(text, c.key);
    EXPECT_EQ(needed, std::strlen(c.key) + 1);
    ASSERT_TRUE(SetupGetStringFieldA(&line, 1, text, sizeof text, nullptr));
    EXPECT_STREQ(text, c.disk);
    UINT source = 99;
    ASSERT_TRUE(SetupGetSourceFileLocationA(inf, &line, nullptr, &source, text, sizeof text, nullptr)) << c.key;
    EXPECT_EQ(source, c.source) << c.key;
    EXPECT_STREQ(text, c.folder) << c.key;
    // Two bytes are too few for any of these keys, the shortest being "a.sys" with 6 including its
    // NUL.
    char small[2];
    EXPECT_FALSE(SetupGetStringFieldA(&line, 0, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }
  INFCONTEXT line{};
  // Line indexes start at 0, so 3 is the first one past the end.
  EXPECT_FALSE(SetupGetLineByIndexA(inf, "SourceDisksFiles", 3, &line));
  EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
  char text[64];
  // Here the file is looked up by name without a line context, the other way to call it.
  EXPECT_FALSE(SetupGetSourceFileLocationA(inf, nullptr, "z.sys", nullptr, text, sizeof text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
  SetupCloseInfFile(inf);
  // A closed handle is no longer accepted, and the count reports that with -1.
  EXPECT_EQ(SetupGetLineCountA(inf, "SourceDisksFiles"), -1);
}

}  // namespace
