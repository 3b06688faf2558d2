// INF files as driver packages write them, read through the setup calls:
// spacing and quoting, decorated models sections and the machine's version,
// UTF-16 and localized strings, dirid 13, Include/Needs, the null service,
// where a service's image may be, and how drivers rank.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tree_fixture.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/newdev.h"
#include "win32/registry.h"
#include "win32/setupapi.h"
#include "win32/version.h"

namespace {

// Must stay equal to the ClassGuid written by Package::text(), because the device sets below are
// opened by this class and the nodes are created in it.
constexpr GUID PACKAGE_CLASS = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};
// Tests rewrite this one file between steps. Its base name also shows up in the store folder, as
// ZELTEST.INF_oem0.
constexpr char INF_PATH[] = "C:\\pkg\\zeltest.inf";

// A package of one kernel file, in the most common style of public packages:
// blanks around '=' and quoted values.
struct Package {
  std::string driver_ver = "12/01/2026, 1.2.3.4";
  // The name before the first comma is the base of the models sections, and what follows are the
  // decorations on offer. A test that changes these must supply matching sections in models.
  std::string manufacturer = "%Maker% = Models, NTamd64";
  std::string models = "[Models.NTamd64]\n%Desc% = Install, DEMO\n";
  std::string install = "CopyFiles = Kernel\n";
  // Pasted in verbatim after "AddService = ", so a value with line breaks can add further lines to
  // the services section, as the Include/Needs test does.
  std::string add_service = "ZelTest, 0x00000002, Service";  // empty: no services section
  std::string binary = "%12%\\zeltest.sys";
  std::string destination = "12";
  // Written at the very end of the file, so a test can append more strings to it, or empty it and
  // put its own [Strings] sections after the text.
  std::string strings = "[Strings]\nMaker = \"Zel Labs\"\nDisk = \"Package\"\nDesc = \"Test device\"\n";
  std::string extra;

  // Joins the fields with fixed sections into a complete INF. The models lines name the section
  // Install, while the text defines it as Install.NTamd64, so its decoration has to be resolved
  // too. With an empty add_service the services section is left out, but [Service] stays,
  // unreferenced.
  std::string text() const {
    return "[Version]\nSignature = \"$Windows NT$\"\nClass = ZelDAQ\n"
           "ClassGuid = {63B1F11D-C727-4D95-8338-A3D7E3F40416}\nProvider = %Maker%\nDriverVer = " +
           driver_ver + "\n\n[Manufacturer]\n" + manufacturer + "\n\n" + models + "\n[Install.NTamd64]\n" + install +
           (add_service.empty() ? std::string() : "\n[Install.NTamd64.Services]\nAddService = " + add_service) +
           "\n\n[Service]\nServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = " + binary +
           "\n\n[DestinationDirs]\nKernel = " + destination +
           "\n\n[Kernel]\nzeltest.sys\n\n[SourceDisksNames]\n1 = %Disk%\n\n[SourceDisksFiles]\nzeltest.sys = 1\n\n" +
           extra + "\n" + strings;
  }
};

// Creates the key if it is missing and opens it otherwise. The ASSERT returns from this helper
// only, so a failure is recorded but the calling test goes on.
void set_value(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}
void set_text(const char* key, const char* name, const std::string& text) {
  // A REG_SZ value is stored with its terminator, hence the extra byte: "6.1" is written as 4
  // bytes.
  set_value(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
void set_number(const char* key, const char* name, DWORD v) { set_value(key, name, REG_DWORD, &v, sizeof v); }

constexpr char CURRENT_VERSION[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char LANGUAGE[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// UTF-16LE with its byte-order mark, from UTF-16 text.
std::string utf16_file(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    // Low byte first: U+2122 becomes 22 21. A character outside the basic plane is already two
    // units in the input, and each is written the same way.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Turns one byte into one UTF-16 unit, which is right for ASCII only. Text with other characters
// has to be written as a u"" literal.
std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// FILETIME of midnight UTC of a date.
DWORDLONG filetime_of(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // FILETIME counts 100 ns steps from 1601 and Unix time counts seconds from 1970. The constant is
  // the distance between them, 11644473600 s times 10000000. timegm reads the fields as UTC, where
  // mktime would shift the date by the local time zone.
  return 116444736000000000ull + static_cast<DWORDLONG>(timegm(&t)) * 10000000ull;
}

class InfReader : public TreeTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the folder and file below are created inside the tree
    // it sets up.
    TreeTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\pkg", nullptr));
    // The package's source file lies beside its INF, where the installation looks for the
    // zeltest.sys that CopyFiles lists.
    write("C:\\pkg\\zeltest.sys", "kernel image");
  }

  // Hardware ids form a REG_MULTI_SZ list that an extra NUL closes, so the length is given: 4
  // letters and 2 NULs make 6. Building the string from the bare literal would stop at the first
  // NUL.
  static std::string demo_node() { return add_root_node("ZelDAQ", std::string("DEMO\0\0", 6), PACKAGE_CLASS); }

  // The drivers the INF offers the node, best first, as the setup calls
  // list them.
  static std::vector<SP_DRVINFO_DATA_A> drivers_for(const std::string& node, const char* inf = INF_PATH) {
    std::vector<SP_DRVINFO_DATA_A> found;
    // Without DIGCF_PRESENT the set also holds nodes that are not present, so the search below
    // does not depend on the device's state.
    HDEVINFO set = SetupDiGetClassDevsA(&PACKAGE_CLASS, nullptr, nullptr, 0);
    SP_DEVINFO_DATA data{sizeof data};
    char id[MAX_DEVICE_ID_LEN] = {};
    // Leaves data on the wanted node for the calls that follow. If no node matches, id holds some
    // other name or nothing, and the check after the loop reports it.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i)
      if (SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr) && node == id) break;
    EXPECT_EQ(node, id);
    // With a path, the flag and DriverPath confine the search to that one file. With null the
    // parameters are left alone and the published INFs are searched. The parameters are read
    // before they are changed so that the other fields keep their values.
    if (inf != nullptr) {
      SP_DEVINSTALL_PARAMS_A params{};
      params.cbSize = sizeof params;
      EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &params));
      params.Flags |= DI_ENUMSINGLEINF;
      std::strcpy(params.DriverPath, inf);
      EXPECT_TRUE(SetupDiSetDeviceInstallParamsA(set, &data, &params));
    }
    EXPECT_TRUE(SetupDiBuildDriverInfoList(set, &data, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_A d{};
    d.cbSize = sizeof d;
    // Copies each record out, so the result stays valid after the set and its driver list are
    // destroyed.
    for (DWORD i = 0; SetupDiEnumDriverInfoA(set, &data, SPDIT_COMPATDRIVER, i, &d); ++i) found.push_back(d);
    SetupDiDestroyDeviceInfoList(set);
    return found;
  }

  static std::string description_for(const std::string& node) {
    const auto drivers = drivers_for(node);
    return drivers.empty() ? "<none>" : drivers.front().Description;
  }

  // The next installation then finds neither a node nor the service of the last.
  static void remove_demo_nodes_and_service() {
    HDEVINFO set = SetupDiGetClassDevsA(&PACKAGE_CLASS, nullptr, nullptr, 0);
    SP_DEVINFO_DATA data{sizeof data};
    // The index moves on after each removal, which relies on the set keeping its elements while
    // the nodes themselves go.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) EXPECT_TRUE(SetupDiRemoveDevice(set, &data));
    SetupDiDestroyDeviceInfoList(set);
    // The result is not checked, because a refused installation leaves no service key to delete.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZelTest");
  }

  // Installs the INF on nodes with the id DEMO. INSTALLFLAG_FORCE applies it even where a node
  // already has a driver that ranks at least as well, so repeated installations do not depend on
  // earlier ones.
  static BOOL update(DWORD flags = INSTALLFLAG_FORCE) {
    return UpdateDriverForPlugAndPlayDevicesA(nullptr, "DEMO", INF_PATH, flags, nullptr);
  }
};

TEST_F(InfReader, BlanksAroundEqualsAndQuotesAreNotPartOfValues) {
  Package p;
  p.strings += "Padded = \"  inner blanks stay  \"\nHwId = \"DEMO\"\n";
  // The second model exists to be passed over: its id OTHER is not the node's, so exactly one
  // driver is expected. The first gets its id through a token, which must be replaced before ids
  // are compared.
  p.models = "[Models.NTamd64]\n%Desc% = Install, %HwId%\n%Padded% = Install, OTHER\n";
  write(INF_PATH, p.text());
  GUID guid{};
  char name[MAX_CLASS_NAME_LEN];
  ASSERT_TRUE(SetupDiGetINFClassA(INF_PATH, &guid, name, sizeof name, nullptr)) << std::hex << GetLastError();
  EXPECT_STREQ(name, "ZelDAQ");
  const std::string node = demo_node();
  const auto drivers = drivers_for(node);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_STREQ(drivers[0].Description, "Test device");
  EXPECT_STREQ(drivers[0].ProviderName, "Zel Labs");
  EXPECT_STREQ(drivers[0].MfgName, "Zel Labs");
  ASSERT_TRUE(update()) << std::hex << GetLastError();
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + node, "DeviceDesc"), "Test device");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\ZelTest", "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\zeltest.sys");

  // The same padded string now describes the matching model: blanks inside the quotes belong to
  // the value, those around "=" do not.
  Package padded;
  padded.models = "[Models.NTamd64]\n%Padded% = Install, DEMO\n";
  padded.strings += "Padded = \"  inner blanks stay  \"\n";
  write(INF_PATH, padded.text());
  EXPECT_EQ(description_for(node), "  inner blanks stay  ");
}

TEST_F(InfReader, AnEmptyStringReplacesItsTokenWithNothing) {
  Package p;
  // Covers two ways to write an empty string, quoted and with nothing after "=". Both must count
  // as defined, so the tokens vanish and "Test%Nothing% device%Bare%" becomes "Test device" with
  // no "%" left in it.
  p.strings = "[Strings]\nMaker = \"Zel Labs\"\nDisk = \"Package\"\nNothing = \"\"\nBare =\nDesc = \"Test%Nothing% device%Bare%\"\n";
  p.models = "[Models.NTamd64]\n\"Test%Nothing% device%Bare%\" = Install, DEMO\n";
  write(INF_PATH, p.text());
  EXPECT_EQ(description_for(demo_node()), "Test device");
}

TEST_F(InfReader, TheModelsSectionIsTheBestDecorationForTheMachinesVersion) {
  Package p;
  // After the architecture come major, minor, product type, suite mask and build, and a field may
  // be left blank. So 10.0...16299 asks for version 10.0 from build 16299 on, and 10.0.3..22000
  // also asks for product type 3, a server. The last section below is spelled ntamd64 to show that
  // case does not matter.
  p.manufacturer = "%Maker% = Models, NTamd64.6.1, NTamd64.10.0...16299, NTamd64.10.0...22000, NTx86, NT, NTamd64.10.0.3..22000";
  p.models = "[Models]\nundecorated = Install, DEMO\n[Models.NT]\nNT = Install, DEMO\n"
             "[Models.NTx86]\nx86 = Install, DEMO\n[Models.NTamd64.6.1]\nWindows 7 = Install, DEMO\n"
             "[Models.NTamd64.10.0...16299]\nbuild 16299 = Install, DEMO\n"
             "[Models.NTamd64.10.0...22000]\nbuild 22000 = Install, DEMO\n"
             "[Models.ntamd64.10.0.3..22000]\nservers = Install, DEMO\n";
  write(INF_PATH, p.text());
  const std::string node = demo_node();

  // The version a fresh root reports before the test writes to the CurrentVersion key. Build 19045
  // is past 16299 but short of 22000, so the 16299 section wins, ahead of the one for 6.1.
  OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
  EXPECT_EQ(v.dwBuildNumber, 19045u);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(description_for(node), "build 16299");

  // Windows 11: the newer build's section.
  set_number(CURRENT_VERSION, "CurrentMajorVersionNumber", 10);
  set_number(CURRENT_VERSION, "CurrentMinorVersionNumber", 0);
  // Build 22631 satisfies both 16299 and 22000, and the higher requirement is the closer fit. The
  // build is stored as text, unlike the two version numbers, which are DWORDs.
  set_text(CURRENT_VERSION, "CurrentBuildNumber", "22631");
  EXPECT_EQ(description_for(node), "build 22000");
  // A server of the same version takes the product-type section.
  set_text(CURRENT_VERSION, "InstallationType", "Server");
  // Both 22000 sections now fit, and the one that also names the product type is more specific.
  EXPECT_EQ(description_for(node), "servers");

  // A Windows 7 root: CurrentVersion as that Windows writes it.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, CURRENT_VERSION), ERROR_SUCCESS);
  set_text(CURRENT_VERSION, "CurrentVersion", "6.1");
  set_text(CURRENT_VERSION, "CurrentBuildNumber", "7601");
  // The call accepts the shorter structure without the extended fields too; the 12 bytes tried at
  // the end are too few for either form.
  v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 7601u);
  EXPECT_EQ(description_for(node), "Windows 7");
  v.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(InfReader, AnAmd64MachineTakesNoUndecoratedOrNtModels) {
  const std::string node = demo_node();
  // The decorations in turn leave only an undecorated section, one for NT, one for x86, and one
  // for a build far above the machine's. The sections are present in the file each time, so an
  // empty list shows that they were rejected, not that they were missing.
  for (const char* decoration : {"", ", NT", ", NTx86", ", NTamd64.10.0...99999"}) {
    Package p;
    p.manufacturer = std::string("%Maker% = Models") + decoration;
    p.models = "[Models]\nundecorated = Install, DEMO\n[Models.NT]\nNT = Install, DEMO\n[Models.NTx86]\nx86 = Install, DEMO\n"
               "[Models.NTamd64.10.0...99999]\nfuture = Install, DEMO\n";
    // The signature in the style every reader takes, so that only the models are in question.
    std::string text = p.text();
    // The 12 characters replaced are exactly "Signature = ", blanks included.
    text.replace(text.find("Signature = "), 12, "Signature=");
    write(INF_PATH, text);
    EXPECT_EQ(description_for(node), "<none>") << decoration;
  }
}

TEST_F(InfReader, Utf16FilesAreReadInFullWithTheStringsOfTheMachinesLanguage) {
  Package p;
  // Emptied so that the [Strings] sections appended below are the only ones in the file.
  p.strings = "";
  const std::u16string text = widen(p.text()) +
                              u"[Strings]\nMaker = \"Zel Labs\u2122\"\nDisk = \"Package\"\nDesc = \"Device\"\n"
                              u"[Strings.0407]\nMaker = \"Zel Labs\u2122\"\nDisk = \"Paket\"\nDesc = \"Ger\u00E4t\"\n"
                              u"[Strings.0009]\nMaker = \"Zel Labs\"\nDisk = \"Package\"\nDesc = \"Any English\"\n"
                              u"[Strings.0411]\nMaker = \"Zel\"\nDisk = \"Package\"\nDesc = \"\u30C7\u30D0\u30A4\u30B9\"\n";
  write(INF_PATH, utf16_file(text));
  const std::string node = demo_node();
  // The root's language is English (United States) until its hive says
  // otherwise; with no section of its own, its primary language's is taken.
  auto drivers = drivers_for(node);
  ASSERT_EQ(drivers.size(), 1u);
  // A language id keeps its primary language in the low 10 bits: 0x0409 gives 0x009, so
  // [Strings.0009] is chosen over the neutral [Strings]. By the same rule 0x0807 gives 0x007, for
  // which the file has no section.
  EXPECT_STREQ(drivers[0].Description, "Any English");
  struct Case {
    const char* language;
    const char* description;
    const char* provider;
  } cases[] = {
      {"0407", "Ger\xE4t", "Zel Labs\x99"},   // its own section; (TM) is 0x99 in the code page
      {"0807", "Device", "Zel Labs\x99"},     // Swiss German: no 0807 nor 0007, the neutral strings
      {"0411", "????", "Zel"},                // characters the code page lacks
      {"0809", "Any English", "Zel Labs"},    // British English: the primary language's section
  };
  // Only the registry value changes between rounds; file and node stay the same. The language must
  // therefore be looked up for each listing and not remembered from the first one.
  for (const Case& c : cases) {
    set_text(LANGUAGE, "Default", c.language);
    drivers = drivers_for(node);
    ASSERT_EQ(drivers.size(), 1u) << c.language;
    // Compared as bytes of the ANSI code page, not as UTF-8. The four katakana characters have no
    // place in it, and each becomes one "?".
    EXPECT_STREQ(drivers[0].Description, c.description) << c.language;
    EXPECT_STREQ(drivers[0].ProviderName, c.provider) << c.language;
  }
}

TEST_F(InfReader, Dirid13IsThePackagesStoreFolder) {
  Package p;
  // The file's destination and the service's image are given through the same dirid, so the image
  // path must point to where the file was copied.
  p.destination = "13";
  p.binary = "%13%\\zeltest.sys";
  write(INF_PATH, p.text());
  const std::string node = demo_node();
  ASSERT_TRUE(update()) << std::hex << GetLastError();
  // The folder joins the INF's file name in capitals and the published name without its extension.
  // It is oem0 because this is the first package published in a fresh tree.
  const std::string folder = "C:\\Windows\\System32\\DriverStore\\FileRepository\\ZELTEST.INF_oem0";
  EXPECT_TRUE(exists(folder + "\\zeltest.sys"));
  EXPECT_FALSE(exists("C:\\Windows\\System32\\drivers\\zeltest.sys"));
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\ZelTest", "ImagePath"),
            "\\SystemRoot\\System32\\DriverStore\\FileRepository\\ZELTEST.INF_oem0\\zeltest.sys");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Enum\\" + node, "Service"), "ZelTest");
}

TEST_F(InfReader, ADeviceInstallsOnlyWithItsFunctionDriverTheNullOneIncluded) {
  constexpr DWORD RAW = CM_DEVCAP_RAWDEVICEOK;
  static_assert(RAW == 0x40);
  static_assert(ERROR_NO_ASSOCIATED_SERVICE == 0xE0000219);
  // In add_service the second field holds the flags, and bit 2, SPSVCINST_ASSOCSERVICE, makes the
  // service the node's function driver. The same ZelTest entry therefore succeeds with 0x00000002
  // and is refused with 0.
  struct Case {
    const char* what;
    std::string add_service;  // empty: no services section
    DWORD capabilities;
    DWORD error;              // ERROR_SUCCESS: installed
    const char* service;      // the node's Service value
  } cases[] = {
      {"its own service", "ZelTest, 0x00000002, Service", 0, ERROR_SUCCESS, "ZelTest"},
      {"the null service", ",2", 0, ERROR_SUCCESS, "<no value>"},
      {"no services section", "", 0, ERROR_NO_ASSOCIATED_SERVICE, "<no value>"},
      {"a service that is not the function driver", "ZelTest, 0, Service", 0, ERROR_NO_ASSOCIATED_SERVICE,
       "<no value>"},
      {"no services section, a device that runs raw", "", RAW, ERROR_SUCCESS, "<no value>"},
      // Without SPSVCINST_ASSOCSERVICE a nameless service is no service at all.
      {"a nameless service that is not the null one", ",0", 0, ERROR_BAD_SERVICE_INSTALLSECT, "<no value>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Package p;
    p.add_service = c.add_service;
    write(INF_PATH, p.text());
    const std::string node = demo_node();
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + node;
    // Written before the installation, which has to see the raw capability to let a device through
    // without a function driver.
    if (c.capabilities != 0) set_number(key.c_str(), "Capabilities", c.capabilities);
    // GetLastError is consulted only after a failure, since a successful call need not reset it.
    // One comparison then serves both outcomes.
    EXPECT_EQ(update() ? ERROR_SUCCESS : GetLastError(), c.error);
    EXPECT_EQ(registry_text(key, "Service"), c.service);
    DEVINST devinst = 0;
    ULONG status = 0, problem = 0;
    // CM_Locate_DevNodeA takes a non-const string, hence the cast.
    ASSERT_EQ(CM_Locate_DevNodeA(&devinst, const_cast<char*>(node.c_str()), 0), CR_SUCCESS);
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, devinst, 0), CR_SUCCESS);
    if (c.error == ERROR_SUCCESS) {
      // Installed: started, though with the null service nothing runs on it.
      EXPECT_NE(registry_text(key, "Driver"), "<no value>");
      EXPECT_EQ(problem, 0u);
      // DN_HAS_PROBLEM is in the mask but not in the expected value, so the check also proves that
      // the bit is clear.
      EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED | DN_HAS_PROBLEM), DN_STARTED | DN_DRIVER_LOADED);
    } else {
      // Refused before anything was written: the node still has no driver.
      EXPECT_EQ(registry_text(key, "Driver"), "<no value>");
      EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\ZelTest", "ImagePath"), "<no key>");
      EXPECT_EQ(problem, CM_PROB_FAILED_INSTALL);
      EXPECT_EQ(problem, 28u);
      EXPECT_EQ(status & (DN_STARTED | DN_HAS_PROBLEM), DN_HAS_PROBLEM);
    }
    // Without this, the next round's update would also meet this round's DEMO node, and the "<no
    // key>" check could find a service left by a successful case.
    remove_demo_nodes_and_service();
  }
}

TEST_F(InfReader, IncludeAndNeedsTakeInTheSectionsOfOtherInfs) {
  // Placed in the Windows INF folder, where Include finds it by its bare name. Its service has the
  // flags 0, so ZelTest remains the node's function driver and ZelBase is merely created beside
  // it.
  write("C:\\Windows\\INF\\zelbase.inf",
        "[Version]\nSignature = \"$Windows NT$\"\n\n[Base.Services]\nAddService = ZelBase, 0, BaseService\n\n"
        "[BaseService]\nServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = %12%\\zelbase.sys\n");
  Package p;
  // The install section copies nothing itself. CopyFiles comes from [Shared], which is in the
  // package's own INF and not in the included one, so the sections named by Needs are looked up in
  // both.
  p.install = "Include = zelbase.inf\nNeeds = Shared\n";
  p.add_service = "ZelTest, 0x00000002, Service\nInclude = zelbase.inf\nNeeds = Base.Services";
  p.extra = "[Shared]\nCopyFiles = Kernel\n";
  write(INF_PATH, p.text());
  demo_node();
  ASSERT_TRUE(update()) << std::hex << GetLastError();
  EXPECT_TRUE(exists("C:\\Windows\\System32\\drivers\\zeltest.sys"));
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\ZelBase", "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\zelbase.sys");

  // A needed section no INF has, or an included INF that is missing, fails
  // the installation.
  p.install = "Include = zelbase.inf\nNeeds = Nowhere\n";
  write(INF_PATH, p.text());
  EXPECT_FALSE(update());
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
  p.install = "Include = zelmissing.inf\nNeeds = Shared\n";
  write(INF_PATH, p.text());
  EXPECT_FALSE(update());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Include takes a file name, not a path. One that climbs out of the INF folder is a syntax
  // error, whether or not the file exists.
  p.install = "Include = ..\\system.ini\nNeeds = Shared\n";
  write(INF_PATH, p.text());
  EXPECT_FALSE(update());
  EXPECT_EQ(GetLastError(), ERROR_GENERAL_SYNTAX);
}

TEST_F(InfReader, AServiceImageOutsideTheDriversFolderIsRefusedAndNothingPublished) {
  const std::string node = demo_node();
  // Each entry misses the allowed folders in its own way: a host path, another drive, no folder,
  // the parent of the drivers folder, System32 itself, a climb hidden behind a valid prefix,
  // another package's store folder, no file name, an unknown dirid, and a forward slash mixed in
  // to disguise "..". The path therefore has to be resolved before it is judged; comparing its
  // beginning is not enough.
  for (const char* binary : {"/any/host/path.so", "D:\\evil.sys", "evil.sys", "%12%\\..\\evil.sys", "%11%\\evil.sys",
                             "%10%\\System32\\drivers\\..\\evil.sys", "%13%\\..\\OTHER.INF_oem1\\evil.sys", "%12%\\",
                             "%99%\\evil.sys", "C:\\Windows\\System32\\drivers/../evil.sys"}) {
    Package p;
    p.binary = binary;
    write(INF_PATH, p.text());
    EXPECT_FALSE(update()) << binary;
    EXPECT_EQ(GetLastError(), ERROR_BAD_SERVICE_INSTALLSECT) << binary;
    char published[MAX_PATH];
    // Publishing by itself must refuse the INF too, otherwise a bad package could enter the store
    // and be installed from there later.
    EXPECT_FALSE(SetupCopyOEMInfA(INF_PATH, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, sizeof published,
                                  nullptr, nullptr))
        << binary;
    EXPECT_EQ(GetLastError(), ERROR_BAD_SERVICE_INSTALLSECT) << binary;
    EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf")) << binary;
    EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\ZelTest", "ImagePath"), "<no key>") << binary;
  }
  // Three spellings of one folder, by dirid, in full and in different case, show that the check
  // compares the resolved folder and not the text.
  for (const char* binary : {"%12%\\zeltest.sys", "C:\\Windows\\System32\\drivers\\zeltest.sys", "%10%\\system32\\DRIVERS\\zeltest.sys"}) {
    Package p;
    p.binary = binary;
    write(INF_PATH, p.text());
    EXPECT_TRUE(update()) << binary << std::hex << " " << GetLastError();
  }
}

TEST_F(InfReader, ADestinationOutsideTheKnownFoldersLeavesNothingPublished) {
  demo_node();
  // Numbers outside the known dirids, text that is no number, and subfolders that climb.
  // "sub\..\..\.." starts at drivers\sub and ends in the Windows folder: back to drivers, then
  // System32, then Windows.
  for (const char* destination : {"0", "-1", "16422", "12,..\\..\\..", "12, sub\\..\\..\\..", "abc"}) {
    Package p;
    p.destination = destination;
    write(INF_PATH, p.text());
    EXPECT_FALSE(update()) << destination;
    EXPECT_EQ(GetLastError(), ERROR_GENERAL_SYNTAX) << destination;
    // Neither the INF nor its store folder may exist, so the destination has to be checked before
    // anything is published.
    EXPECT_FALSE(exists("C:\\Windows\\INF\\oem0.inf")) << destination;
    EXPECT_FALSE(exists("C:\\Windows\\System32\\DriverStore\\FileRepository\\ZELTEST.INF_oem0")) << destination;
  }
}

// zeldaqd builds a module's driver list on its arrival: the store's records
// say which INFs may fit, so no other INF is read then.
TEST_F(InfReader, ADriverListReadsOnlyThePublishedInfsWhoseRecordsListTheIds) {
  Package other;
  other.manufacturer = "%Maker% = Models, NTamd64, NTamd64.10.0...99999";
  // The second section is for a build this machine does not have. Its id must still be recorded,
  // because the record describes the whole INF and not just what fits the current version.
  other.models = "[Models.NTamd64]\n%Desc% = Install, OTHER\n[Models.NTamd64.10.0...99999]\nfuture = Install, Later\\ID\n";
  write(INF_PATH, other.text());
  ASSERT_TRUE(SetupCopyOEMInfA(INF_PATH, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0, nullptr, nullptr));
  const std::string record = "SYSTEM\\ZelMachine\\DriverStore\\oem0.inf";
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, record.c_str(), 0, KEY_READ | KEY_SET_VALUE, &k), ERROR_SUCCESS);
  char ids[64] = {};
  // Two bytes are held back so that the zeroed array keeps a terminated end whatever is read.
  DWORD type = 0, size = sizeof ids - 2;
  ASSERT_EQ(RegQueryValueExA(k, "HardwareIds", nullptr, &type, reinterpret_cast<BYTE*>(ids), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // Ids are stored in capitals with a closing NUL: 6 bytes for OTHER, 9 for LATER\ID and 1 for the
  // end make 16.
  EXPECT_EQ(std::string(ids, size), std::string("OTHER\0LATER\\ID\0\0", 16));

  // The published file now offers the DEMO node a driver, but its record
  // says it cannot: it is not read.
  write("C:\\Windows\\INF\\oem0.inf", Package{}.text());
  const std::string node = demo_node();
  EXPECT_TRUE(drivers_for(node, nullptr).empty());
  // A record without the ids (published before they were kept) is read.
  ASSERT_EQ(RegDeleteValueA(k, "HardwareIds"), ERROR_SUCCESS);
  RegCloseKey(k);
  // With the value gone the record cannot rule the INF out, so the file is opened and its DEMO
  // model found.
  EXPECT_EQ(drivers_for(node, nullptr).size(), 1u);
}

// Five packages whose models meet the node's ids in each way the rank table
// knows; the list comes best first.
TEST_F(InfReader, DriversRankByWhichIdsMetThenByDateThenByVersion) {
  // Order within the list matters: HW1 is the better hardware id and HW2 the second. The lengths
  // count the separators and the closing NUL, 9 here and 11 for the compatible ids.
  const std::string node = add_root_node("ZelDAQ", std::string("HW1\0HW2\0\0", 9), PACKAGE_CLASS);
  const std::string compatible("CID1\0CID2\0\0", 11);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + node).c_str(), 0, KEY_SET_VALUE, &k),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "CompatibleIDs", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(compatible.data()),
                           static_cast<DWORD>(compatible.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
  struct Offer {
    const char* file;
    const char* model;
    const char* driver_ver;
  } offers[] = {
      {"compat-compat.inf", "compat-compat = Install, NONE, CID1", "12/01/2030, 9.0.0.0"},
      {"compat-hw.inf", "compat-hw = Install, CID1", "12/01/2030, 9.0.0.0"},
      {"hw-compat.inf", "hw-compat = Install, NONE, HW1", "01/01/2020, 1.0.0.0"},
      {"second-hw.inf", "second-hw = Install, HW2", "12/01/2030, 9.0.0.0"},
      {"hw-old.inf", "hw-old = Install, HW1", "06/15/2024, 9.0.0.0"},
      {"hw-new-low.inf", "hw-new-low = Install, HW1", "06/16/2024, 1.0.0.0"},
      {"hw-new-high.inf", "hw-new-high = Install, HW1", "06/16/2024, 1.0.0.1"},
  };
  for (const Offer& o : offers) {
    Package p;
    p.models = std::string("[Models.NTamd64]\n") + o.model + "\n";
    p.driver_ver = o.driver_ver;
    const std::string path = std::string("C:\\pkg\\") + o.file;
    write(path, p.text());
    ASSERT_TRUE(SetupCopyOEMInfA(path.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0, nullptr, nullptr))
        << o.file << std::hex << " " << GetLastError();
  }
  const auto drivers = drivers_for(node, nullptr);
  std::vector<std::string> order;
  for (const auto& d : drivers) order.emplace_back(d.Description);
  EXPECT_EQ(order, (std::vector<std::string>{"hw-new-high", "hw-new-low", "hw-old", "second-hw", "hw-compat", "compat-hw",
                                             "compat-compat"}));
  ASSERT_EQ(drivers.size(), 7u);
  // Entry 2 is hw-old, dated 06/15/2024. The two halves are joined into one 64-bit count for the
  // comparison.
  const DWORDLONG date = (static_cast<DWORDLONG>(drivers[2].DriverDate.dwHighDateTime) << 32) | drivers[2].DriverDate.dwLowDateTime;
  EXPECT_EQ(date, filetime_of(2024, 6, 15));
  EXPECT_EQ(drivers[0].DriverVersion, (1ull << 48) | 1ull);
}

}  // namespace
