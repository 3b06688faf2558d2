// Device trees and driver packages staged in a test's machine root: nodes
// with their hardware ids, presence, driver, problem, location and class, as
// the Plug and Play manager and the setup service keep them in the hive; and
// a program that keeps a library loaded.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/pnp.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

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
    if (!node.id.starts_with("ROOT\\") || !node.present) {
      ASSERT_EQ(win32_pnp_set_present(node.id.c_str(), node.present, false), CR_SUCCESS);
    }
    if (node.problem != 0) {
      ASSERT_EQ(win32_pnp_set_problem(node.id.c_str(), node.problem), CR_SUCCESS);
    }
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
  static std::string ReadFile(const std::string& path) {
    std::string bytes;
    FILE* file = win32_fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    std::fclose(file);
    return bytes;
  }
  static bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  // A driver package in C:\pkg: its INF (one model per hardware id, the
  // maker's class) and the files it copies (kernel file to the drivers
  // folder, the others to the system folder). Returns the INF's path.
  static std::string WritePackage(const std::string& folder, const std::string& infName, const std::string& service,
                                  const std::vector<std::string>& hardwareIds, const std::string& kernelFile,
                                  const std::vector<std::string>& userFiles) {
    CreateDirectoryA("C:\\pkg", nullptr);
    CreateDirectoryA(("C:\\pkg\\" + folder).c_str(), nullptr);
    std::string inf = "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=ZelDAQ\r\nClassGuid=" + std::string(kMakerClass) +
                      "\r\nProvider=Maker\r\nDriverVer=12/01/2026,1.0.0.0\r\n\r\n[Manufacturer]\r\nMaker=Models,NTamd64\r\n\r\n"
                      "[Models.NTamd64]\r\n";
    for (const std::string& id : hardwareIds) inf += "Device = Install, " + id + "\r\n";
    inf += "\r\n[Install.NTamd64]\r\nCopyFiles=Kernel,User\r\n\r\n[Install.NTamd64.Services]\r\nAddService=" + service +
           ",0x00000002,Service\r\n\r\n[Service]\r\nServiceType=1\r\nStartType=3\r\nErrorControl=1\r\nServiceBinary=%12%\\" +
           kernelFile + "\r\n\r\n[DestinationDirs]\r\nKernel=12\r\nUser=11\r\n\r\n[Kernel]\r\n" + kernelFile + "\r\n\r\n[User]\r\n";
    for (const std::string& file : userFiles) inf += file + "\r\n";
    inf += "\r\n[SourceDisksNames]\r\n1=Package\r\n\r\n[SourceDisksFiles]\r\n" + kernelFile + "=1\r\n";
    for (const std::string& file : userFiles) inf += file + "=1\r\n";
    const std::string base = "C:\\pkg\\" + folder + "\\";
    WriteFile(base + infName, inf);
    WriteFile(base + kernelFile, "kernel image of " + kernelFile);
    for (const std::string& file : userFiles) WriteFile(base + file, "user library " + file);
    return base + infName;
  }

  static std::string FamilyPackage() {
    std::vector<std::string> ids;
    for (const char* pid : {"7210", "7220", "7230", "7240", "7250", "7260"})
      ids.push_back(std::string("USB\\VID_2E7B&PID_") + pid + "&MI_00");
    return WritePackage("UDX7200", "Zel7200dios.inf", "Zel7200dioS", ids, "Zel7200dios.sys",
                        {"Zel7200dio.dll", "Zel7200dioCFG.dll"});
  }
  static std::string DemoPackage() {
    return WritePackage("Demo", "ZelDemos.inf", "ZelDemoS", {"DEMO"}, "ZelDemos.sys", {"ZelDemo.dll"});
  }
  static std::string IsaPackage() {
    return WritePackage("ISA1710", "Zel1710s.inf", "Zel1710S", {"ZELISA1710"}, "Zel1710s.sys", {"Zel1710.dll"});
  }

  // The published copies of packages in the INF folder.
  static std::vector<std::string> PublishedInfs() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("C:\\Windows\\INF\\oem*.inf", &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.emplace_back(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }
};

// The holder loads the library and keeps it until told to go.
class Holder {
 public:
  Holder(const std::string& library, const std::string& folder)
      : out_(folder + "/holder.out"), release_(folder + "/release") {
    pid_ = test_support::spawn_program(LIBRARY_HOLDER_PATH, {library, release_}, out_, folder + "/holder.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && test_support::slurp(out_) != "loaded\n" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Holder() { Release(); }
  bool Loaded() const { return test_support::slurp(out_) == "loaded\n"; }
  int Release() {
    if (pid_ <= 0) return -1;
    std::ofstream(release_) << "go";
    const int status = test_support::wait_child(pid_);
    pid_ = -1;
    return status;
  }

 private:
  std::string out_, release_;
  pid_t pid_ = -1;
};
