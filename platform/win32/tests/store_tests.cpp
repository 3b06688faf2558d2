// The INF reader, the driver store, and driver installation through newdev.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tree_fixture.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/infcheck.h"
#include "win32/module.h"
#include "win32/newdev.h"
#include "win32/pnp.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace {

// Must stay equal to ClassGuid in PACKAGE_INF: TheClassOfAnInf compares the two byte for byte, and
// the test devices are created with this class.
constexpr GUID PACKAGE_CLASS = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};

// Both models lead to the same Install section, so a device with either id gets the same files and
// service. Other tests check values from here: the doubled quotes in Maker read back as single
// ones, directory 12 ends up as System32\drivers and 11 as System32. The text ends with a newline,
// so a test can append a section or a comment straight after it.
const char PACKAGE_INF[] = R"([Version]
Signature="$Windows NT$"
Class=ZelDAQ
ClassGuid={63B1F11D-C727-4D95-8338-A3D7E3F40416}
Provider=%Maker%
DriverVer=12/01/2026,1.2.3.4

[Manufacturer]
%Maker%=Models,NTamd64

[Models.NTamd64]
%Desc% = Install, USB\VID_2E7B&PID_7250&MI_00 ; the module
%Demo% = Install, DEMO

[Install.NTamd64]
CopyFiles=Kernel,User

[Install.NTamd64.Services]
AddService=Zel7200dioS,0x00000002,Service

[Service]
ServiceType=1
StartType=3
ErrorControl=1
ServiceBinary=%12%\Zel7200dios.sys

[DestinationDirs]
Kernel=12
User=11

[Kernel]
Zel7200dios.sys

[User]
Zel7200dio.dll

[SourceDisksNames]
1=%Disk%

[SourceDisksFiles]
Zel7200dios.sys=1
Zel7200dio.dll=1

[Strings]
Maker="Zel ""Labs"""
Desc="MXR-7250 module"
Demo="Demo device"
Disk="Package"
)";

// Puts a complete package, the INF and the two files it names, into C:\pkg before each test. The
// tests expect the first publication to be called oem0.inf, so they depend on starting with
// nothing published.
class DriverStore : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\pkg", nullptr));
    write(inf_, PACKAGE_INF);
    // Both files have to exist for staging to succeed; APackageWithAMissingFileIsNotStaged deletes
    // one of them and expects a refusal.
    write("C:\\pkg\\Zel7200dios.sys", "kernel image");
    write("C:\\pkg\\Zel7200dio.dll", "user library");
  }

  // Stages an INF and hands back its published path in name, on failure too, because a refusal
  // such as ERROR_FILE_EXISTS still reports the existing name. The buffer starts zeroed, so name
  // becomes empty when the call writes nothing. Callers read GetLastError after this returns, so
  // nothing after the copy may disturb it.
  BOOL stage(DWORD style, std::string& name, const std::string& inf = "C:\\pkg\\Zel7200dios.inf") {
    char buffer[MAX_PATH] = {};
    char* component = nullptr;
    DWORD needed = 0;
    const BOOL ok = SetupCopyOEMInfA(inf.c_str(), nullptr, SPOST_PATH, style, buffer, sizeof buffer, &needed, &component);
    name = buffer;
    if (component != nullptr) {
      // The component has to point into the same buffer, just past the 15 characters of the
      // directory, at the bare file name.
      EXPECT_EQ(component, buffer + std::strlen("C:\\Windows\\INF\\"));
    }
    return ok;
  }

  // A present root node with these hardware ids; its instance id.
  static std::string present_node(const std::string& ids) { return add_root_node("ZelDAQ", ids, PACKAGE_CLASS); }

  // Gives the problem code of a node: these tests expect 28 before a driver is installed and 0
  // after. It starts at 0xFFFF so that a failed status call cannot pass for 0. The cast is there
  // because the locate call takes a non-const string.
  static ULONG problem_of(const std::string& id) {
    DEVINST node = 0;
    ULONG status = 0, problem = 0xFFFF;
    EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char*>(id.c_str()), 0), CR_SUCCESS);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), CR_SUCCESS);
    return problem;
  }

  // The default argument of stage repeats this path, since a default argument cannot name a
  // non-static member; change both together.
  std::string inf_ = "C:\\pkg\\Zel7200dios.inf";
};

TEST_F(DriverStore, TheClassOfAnInf) {
  GUID guid{};
  char name[MAX_CLASS_NAME_LEN];
  DWORD needed = 0;
  ASSERT_TRUE(SetupDiGetINFClassA(inf_.c_str(), &guid, name, sizeof name, &needed));
  EXPECT_STREQ(name, "ZelDAQ");
  EXPECT_EQ(needed, 7u);
  EXPECT_EQ(std::memcmp(&guid, &PACKAGE_CLASS, sizeof guid), 0);
  char small[3];
  EXPECT_FALSE(SetupDiGetINFClassA(inf_.c_str(), &guid, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 7u);
  EXPECT_FALSE(SetupDiGetINFClassA("C:\\pkg\\missing.inf", &guid, name, sizeof name, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A class by name alone that the machine does not know: the name, no GUID.
  write("C:\\pkg\\noclass.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=Unknown\n");
  EXPECT_TRUE(SetupDiGetINFClassA("C:\\pkg\\noclass.inf", &guid, name, sizeof name, &needed));
  EXPECT_STREQ(name, "Unknown");
  const GUID none{};
  EXPECT_EQ(std::memcmp(&guid, &none, sizeof guid), 0);
}

// The first case is the control: the unchanged package passes, so the cases built on it fail for
// the text they add. A repeated section name adds lines to the earlier section, which is how an
// appended [Models.NTamd64] brings in a model whose install section is missing.
TEST_F(DriverStore, BrokenInfsAreRefusedWithTheirError) {
  const std::string good = PACKAGE_INF;
  struct Case {
    const char* what;
    // A std::string rather than a C string, because the binary case holds a NUL; its explicit
    // length of 12 is the 9 characters of [Version] plus three bytes.
    std::string text;
    DWORD error;
  } cases[] = {
      {"the package", good, ERROR_SUCCESS},
      {"text before any section", "Signature=x\n" + good, ERROR_EXPECTED_SECTION_NAME},
      {"an unclosed section name", "[Version\n" + good, ERROR_BAD_SECTION_NAME_LINE},
      {"a section name too long", "[" + std::string(300, 'S') + "]\n" + good, ERROR_SECTION_NAME_TOO_LONG},
      {"an unclosed quote", good + "[Extra]\nKey=\"open\n", ERROR_GENERAL_SYNTAX},
      {"no signature", "[Version]\nClass=ZelDAQ\n", ERROR_WRONG_INF_STYLE},
      {"binary bytes", std::string("[Version]\0\1\2", 12), ERROR_WRONG_INF_STYLE},
      {"a line too long", good + "[Extra]\nKey=" + std::string(5000, 'x') + "\n", ERROR_GENERAL_SYNTAX},
      {"a missing install section", good + "[Models.NTamd64]\nX=Nowhere,ID\n", ERROR_SECTION_NOT_FOUND},
      {"a file outside the package", good + "[SourceDisksFiles]\nEvil.sys=1,..\\..\n", ERROR_GENERAL_SYNTAX},
      {"a service without a section", good + "[Install.NTamd64.Services]\nAddService=X,2,Missing\n",
       ERROR_BAD_SERVICE_INSTALLSECT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win32_inf_check(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), c.error) << c.what;
}

// Only returning matters here: a damaged INF may still be valid, so the result of each round is
// ignored. The fixed seed makes each run try the same 300 inputs, and a failure can be repeated.
TEST_F(DriverStore, ArbitraryBytesNeverCrashTheReader) {
  std::string bytes = PACKAGE_INF;
  std::uint32_t state = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string mutated = bytes;
    for (int i = 0; i < 8; ++i) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
      // platform.
      state = state * 1103515245 + 12345;
      mutated[state % mutated.size()] = static_cast<char>(state >> 16);
    }
    // The + 1 lets the cut fall anywhere from an empty text to the full length.
    mutated.resize(state % (mutated.size() + 1));
    win32_inf_check(reinterpret_cast<const std::uint8_t*>(mutated.data()), mutated.size());
  }
  // A null pointer with length zero must be refused as an error, not taken for an empty but valid
  // INF.
  EXPECT_NE(win32_inf_check(nullptr, 0), ERROR_SUCCESS);
}

TEST_F(DriverStore, StagingPublishesOncePerPackage) {
  std::string name;
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
  EXPECT_TRUE(exists(name));
  // The same package again: refused, with its published name.
  EXPECT_FALSE(stage(SP_COPY_NOOVERWRITE, name));
  // The refusal comes with the published path filled in, so an installer can go on with the
  // existing copy.
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
  EXPECT_TRUE(stage(SP_COPY_REPLACEONLY, name));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
  // Another package is published beside it; replace-only finds nothing to replace.
  write("C:\\pkg\\Other.inf", std::string(PACKAGE_INF) + "; another version\n");
  // Other.inf differs from the package only by its file name and a trailing comment, and that is
  // enough to make it a different package. The failed replace uses up no number: the next call
  // publishes it as oem1.inf.
  EXPECT_FALSE(stage(SP_COPY_REPLACEONLY, name, "C:\\pkg\\Other.inf"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name, "C:\\pkg\\Other.inf"));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem1.inf");
  char small[8];
  DWORD needed = 0;
  EXPECT_FALSE(SetupCopyOEMInfA(inf_.c_str(), nullptr, SPOST_PATH, 0, small, sizeof small, &needed, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // 15 characters of directory, 8 of oem0.inf and the terminator: 24 bytes, reported although only
  // 8 were offered.
  EXPECT_EQ(needed, std::strlen("C:\\Windows\\INF\\oem0.inf") + 1);
}

TEST_F(DriverStore, ACatalogOnlyCopyPublishesNothing) {
  // Starts as something other than empty, so the check below proves that the call left its zeroed
  // buffer untouched.
  std::string name = "unset";
  ASSERT_TRUE(stage(SP_COPY_OEMINF_CATALOG_ONLY, name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf"));
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name));
  // Published already: it names the published package.
  ASSERT_TRUE(stage(SP_COPY_OEMINF_CATALOG_ONLY, name));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
}

// A published package has three parts: the INF under C:\Windows\INF, a record key in the registry
// and a folder in the repository. The test fakes three incomplete sets of them, numbered 1 to 3,
// beside the whole oem0. The next publication must clear these away before it picks a number, and
// so gets 1 rather than 4.
TEST_F(DriverStore, WhatAKilledPublicationOrUninstallationLeftIsTakenAwayByTheNext) {
  const std::string records = "SYSTEM\\ZelMachine\\DriverStore\\";
  const std::string repository = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
  std::string name;
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name));  // oem0.inf, whole
  // Cut short: a record and its folder without their INF (a publication),
  // an INF without its record (an uninstallation), a folder of neither.
  HKEY key = nullptr;
  // The key is left without values, so the OriginalName read at the end can only come from the new
  // publication.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (records + "oem1.inf").c_str(), &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(CreateDirectoryA((repository + "ZEL7200DIOS.INF_oem1").c_str(), nullptr));
  write("C:\\Windows\\INF\\oem2.inf", PACKAGE_INF);
  ASSERT_TRUE(CreateDirectoryA((repository + "ZEL7200DIOS.INF_oem3").c_str(), nullptr));
  write("C:\\pkg\\Other.inf", std::string(PACKAGE_INF) + "; another version\n");
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name, "C:\\pkg\\Other.inf"));
  // The free name after the whole one, and nothing else left.
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem1.inf");
  EXPECT_TRUE(exists("C:\\Windows\\INF\\oem0.inf"));
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem2.inf"));
  // The leftover INF must be removed, not adopted: no record may appear for it.
  EXPECT_EQ(registry_text(records + "oem2.inf", "OriginalName"), "<no key>");
  EXPECT_FALSE(exists(repository + "ZEL7200DIOS.INF_oem3"));
  EXPECT_TRUE(exists(repository + "ZEL7200DIOS.INF_oem0"));
  EXPECT_EQ(registry_text(records + "oem1.inf", "OriginalName"), "Other.inf");
}

TEST_F(DriverStore, UninstallingAnInfAKilledUninstallationLeftFinishesIt) {
  const std::string repository = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
  std::string name;
  // A whole package beside the damaged one shows that finishing the uninstallation touches only
  // the name asked for.
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name));  // oem0.inf, whole
  // Killed as it was about to remove the INF, an uninstallation of oem1.inf
  // has removed its folder and its record.
  write("C:\\Windows\\INF\\oem1.inf", PACKAGE_INF);
  // The uninstaller found the INF, and asks for it to go: it goes, and that is success.
  EXPECT_TRUE(SetupUninstallOEMInfA("oem1.inf", 0, nullptr)) << std::hex << GetLastError();
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem1.inf"));
  EXPECT_TRUE(exists("C:\\Windows\\INF\\oem0.inf"));
  EXPECT_TRUE(exists(repository + "ZEL7200DIOS.INF_oem0"));
  // A name with nothing published under it is still not found.
  EXPECT_FALSE(SetupUninstallOEMInfA("oem1.inf", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverStore, APackageIsStagedFromAHostPathToo) {
  std::string host;
  // The same INF under its path on the host; the published name still comes back in Windows form.
  ASSERT_TRUE(win32_to_host_path(inf_.c_str(), host));
  std::string name;
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name, host));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
}

// Both failures must be found before anything is published, so no oem0.inf may be left behind by
// either.
TEST_F(DriverStore, APackageWithAMissingFileIsNotStaged) {
  ASSERT_TRUE(DeleteFileA("C:\\pkg\\Zel7200dio.dll"));
  std::string name;
  EXPECT_FALSE(stage(SP_COPY_NOOVERWRITE, name));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf"));
  write("C:\\pkg\\broken.inf", "[Version\n");
  EXPECT_FALSE(stage(SP_COPY_NOOVERWRITE, name, "C:\\pkg\\broken.inf"));
  EXPECT_EQ(GetLastError(), ERROR_BAD_SECTION_NAME_LINE);
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf"));
}

TEST_F(DriverStore, UpdateInstallsOnThePresentDevicesWithTheId) {
  // No device with this id is present yet, and forcing does not help: there is nothing to install
  // on.
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  EXPECT_EQ(GetLastError(), 0xE000020Bu);
  // Hardware ids form a list in which each string ends with a NUL and one more NUL ends the list.
  // The explicit length, 4 + 2 = 6 here and 9 + 2 = 11 below, keeps both in the std::string.
  const std::string id = present_node(std::string("DEMO\0\0", 6));
  const std::string other = present_node(std::string("UNRELATED\0\0", 11));
  EXPECT_EQ(problem_of(id), 28u);
  // Starts TRUE, so the FALSE seen afterwards must have been written by the call.
  BOOL reboot = TRUE;
  // Lower case on purpose: ids match without regard to case.
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "demo", inf_.c_str(), INSTALLFLAG_FORCE, &reboot));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(problem_of(id), 0u);
  EXPECT_EQ(problem_of(other), 28u);
  EXPECT_TRUE(exists("C:\\Windows\\System32\\drivers\\Zel7200dios.sys"));
  EXPECT_TRUE(exists("C:\\Windows\\System32\\Zel7200dio.dll"));
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\Zel7200dioS", "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\Zel7200dios.sys");
  // The Driver value is the class GUID and a four-digit number, and also the path of the driver's
  // key below Control\Class, where InfPath is found.
  const std::string driver = registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + id, "Driver");
  EXPECT_EQ(driver, "{63B1F11D-C727-4D95-8338-A3D7E3F40416}\\0000");
  // Installing from C:\pkg also published the package, so the device refers to the published name
  // and not to the source INF.
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver, "InfPath"), "oem0.inf");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + id, "Service"), "Zel7200dioS");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + id, "Mfg"), "Zel \"Labs\"");
  // The same driver again is no update unless forced.
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // This device is present but no model in the INF lists its id, which gives a different error
  // from an id that no device has.
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "UNRELATED", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DRIVER_SELECTED);
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", "C:\\pkg\\none.inf", INSTALLFLAG_FORCE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), 0x100, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

// A device installed after another of the same package finds the package's
// library in place and leaves it as it is; a destination holding other bytes
// gets the package's again. The kernel image is copied every time: the
// manager keeps a running image's file mapped, and an uninstallation while a
// device of it runs on deletes the path.
TEST_F(DriverStore, FilesThatHoldThePackagesBytesAreNotCopiedAgain) {
  // A file in place is marked with a modification time of its own; a copy
  // puts a new file there with the package's, so the mark tells whether one
  // came (the inode would not: two copies may hand it back, and the change
  // time ticks coarser than an installation takes).
  constexpr time_t MARK = 1;
  const auto host_of = [](const char* windows_path) {
    std::string host;
    EXPECT_TRUE(win32_to_host_path(windows_path, host)) << windows_path;
    return host;
  };
  const auto mark = [&](const char* windows_path) {
    const timespec times[2] = {{MARK, 0}, {MARK, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host_of(windows_path).c_str(), times, 0), 0) << windows_path;
  };
  const auto replaced = [&](const char* windows_path) {
    struct stat st {};
    return stat(host_of(windows_path).c_str(), &st) == 0 && st.st_mtim.tv_sec != MARK;
  };
  const char library[] = "C:\\Windows\\System32\\Zel7200dio.dll";
  const char image[] = "C:\\Windows\\System32\\drivers\\Zel7200dios.sys";
  present_node(std::string("DEMO\0\0", 6));
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  struct Case {
    const char* what;
    const char* library;  // written over the installed library first; null: left alone
    bool copied;
  } const cases[] = {{"the same bytes", nullptr, false}, {"other bytes", "tampered", true}, {"again the same", nullptr, false}};
  for (const Case& c : cases) {
    if (c.library) write(library, c.library);
    mark(library);
    mark(image);
    present_node(std::string("DEMO\0\0", 6));
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), INSTALLFLAG_FORCE, nullptr)) << c.what;
    EXPECT_EQ(replaced(library), c.copied) << c.what;
    EXPECT_TRUE(replaced(image)) << c.what;
    std::string host;
    ASSERT_TRUE(win32_to_host_path(library, host));
    std::ifstream in(host, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user library") << c.what;
  }
}

// Each device's software key is the lowest number its class has free, the
// number of a removed device's included.
TEST_F(DriverStore, ASoftwareKeyTakesTheLowestFreeNumber) {
  struct Step {
    int removed;      // the device (by arrival) removed before the next arrives; -1: none
    const char* key;  // the new device's
  } const steps[] = {{-1, "0000"}, {-1, "0001"}, {-1, "0002"}, {1, "0001"}, {-1, "0003"}};
  std::vector<std::string> devices;
  for (const Step& step : steps) {
    if (step.removed >= 0) {
      ASSERT_EQ(win32_pnp_remove_node(devices[step.removed].c_str()), CR_SUCCESS);
    }
    devices.push_back(present_node(std::string("DEMO\0\0", 6)));
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
    EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + devices.back(), "Driver"),
              std::string("{63B1F11D-C727-4D95-8338-A3D7E3F40416}\\") + step.key)
        << step.key;
  }
}

TEST_F(DriverStore, UninstallingAPublishedPackage) {
  present_node(std::string("DEMO\0\0", 6));
  // Publishes oem0.inf and ties a device to it, so the plain uninstallation below is refused as in
  // use.
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", inf_.c_str(), INSTALLFLAG_FORCE, nullptr));
  struct Case {
    const char* name;
    DWORD flags;
    DWORD error;
  } refused[] = {
      {"Zel7200dios.inf", 0, ERROR_NOT_AN_INSTALLED_OEM_INF},
      {"oem7.inf", 0, ERROR_FILE_NOT_FOUND},
      {"oem0.inf", 0, ERROR_INF_IN_USE_BY_DEVICES},
      {"oem0.inf", 4, ERROR_INVALID_FLAGS},
      {"D:\\inf\\oem0.inf", SUOI_FORCEDELETE, ERROR_INVALID_PARAMETER},
  };
  // None of the refusals may remove anything; oem0.inf is checked once they have all run.
  for (const Case& c : refused) {
    EXPECT_FALSE(SetupUninstallOEMInfA(c.name, c.flags, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_TRUE(exists("C:\\Windows\\INF\\oem0.inf"));
  // A full path into the INF directory is accepted in any case, and the force flag overrides the
  // device still using the package.
  ASSERT_TRUE(SetupUninstallOEMInfA("C:\\Windows\\inf\\OEM0.INF", SUOI_FORCEDELETE, nullptr));
  EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf"));
  // Staged again, it takes the free name again.
  std::string name;
  ASSERT_TRUE(stage(SP_COPY_NOOVERWRITE, name));
  EXPECT_EQ(name, "C:\\Windows\\INF\\oem0.inf");
}

TEST_F(DriverStore, NewdevLoadsByNameAndInstallsTheSelectedDriver) {
  const HMODULE newdev = LoadLibraryA("newdev.dll");
  ASSERT_NE(newdev, nullptr);
  // GetProcAddress returns an untyped function pointer, so this cast must match the exported
  // signature exactly; the compiler cannot check it.
  auto install = reinterpret_cast<BOOL (*)(HWND, HDEVINFO, LPCSTR, BOOL, PDWORD)>(GetProcAddress(newdev, "InstallSelectedDriver"));
  ASSERT_NE(install, nullptr);
  ASSERT_NE(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesA"), nullptr);

  HDEVINFO set = SetupDiCreateDeviceInfoList(&PACKAGE_CLASS, nullptr);
  SP_DEVINFO_DATA data{sizeof data};
  // With DICD_GENERATE_ID the name is only the stem from which a unique instance id is made; the
  // test reads the result back later.
  ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "ZelDAQ", &PACKAGE_CLASS, nullptr, nullptr, DICD_GENERATE_ID, &data));
  const std::string ids("DEMO\0\0", 6);
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()), 6));
  ASSERT_TRUE(SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr));
  // Neither 0 nor 1, so the 0 expected after the installation must have been written by it.
  DWORD reboot = 7;
  // Registering the device does not select it in the set, and the install call works on the
  // selected device.
  EXPECT_FALSE(install(nullptr, set, nullptr, TRUE, &reboot));
  EXPECT_EQ(GetLastError(), ERROR_NO_DEVICE_SELECTED);
  ASSERT_TRUE(SetupDiSetSelectedDevice(set, &data));
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  // The parameters are read first and then extended, so the fields not touched here keep their
  // values.
  ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &params));
  // DI_ENUMSINGLEINF makes DriverPath name one INF file instead of a directory to search.
  params.Flags |= DI_ENUMSINGLEINF | DI_NOBROWSE;
  params.FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
  std::strcpy(params.DriverPath, inf_.c_str());
  ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(set, &data, &params));
  // The order is fixed: build the list, select the best driver from it, then install. Selecting
  // without a list fails, and building one selects nothing by itself.
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_COMPAT_DRIVERS);
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &data, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  EXPECT_FALSE(SetupDiGetSelectedDriverA(set, &data, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_DRIVER_SELECTED);
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &data));
  ASSERT_TRUE(SetupDiGetSelectedDriverA(set, &data, &driver));
  EXPECT_STREQ(driver.Description, "Demo device");
  EXPECT_STREQ(driver.ProviderName, "Zel \"Labs\"");
  EXPECT_EQ(driver.DriverVersion, (1ull << 48) | (2ull << 32) | (3ull << 16) | 4ull);
  ASSERT_TRUE(install(nullptr, set, nullptr, TRUE, &reboot));
  EXPECT_EQ(reboot, 0u);
  char id[MAX_DEVICE_ID_LEN];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
  EXPECT_EQ(problem_of(id), 0u);
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_TRUE(FreeLibrary(newdev));
}

}  // namespace
