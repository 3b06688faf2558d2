// setwright killed at the system calls that change the machine while it
// installs the family's package, updates it to the next driver version and
// uninstalls it: strace's fault injection sends SIGKILL as the process enters
// the k-th call of one kind (a write, a rename, an unlink, a sync, ...), then
// the same command runs again to its end. Whatever the kill point, the run
// again leaves what an unkilled run leaves: the driver store whole (each
// published INF with its record and folder, nothing else), no copy's
// temporary anywhere, and the device on the package installed last, or
// nothing of the package after the uninstallation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "campaign.h"
#include "test_support.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/pnp.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "USB\\VID_2E7B&PID_7250&MI_00\\KILL0001";
constexpr char kHardwareId[] = "USB\\VID_2E7B&PID_7250&MI_00";
// The calls by which a process changes files and the hive.
constexpr char kMutatingCalls[] =
    "write,writev,pwrite64,pwritev,pwritev2,rename,renameat,renameat2,unlink,unlinkat,link,linkat,mkdir,mkdirat,"
    "rmdir,truncate,ftruncate,fallocate,fchmod,fchmodat,utimensat,fsync,fdatasync";

struct Operation {
  const char* name;
  std::vector<std::string> args;
  const char* image;  // the driver image the device runs afterwards; null: the package is gone
};

fs::path host(const char* windows_path) {
  std::string path;
  return win32_to_host_path(windows_path, path) ? fs::path(path) : fs::path();
}

// What the machine root in force shows that no run may leave behind; empty when whole.
std::string leftovers(const Operation& op) {
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(host("C:\\")))
    if (entry.path().filename().string().find(".~copy-") != std::string::npos) found += " temporary " + entry.path().string();
  std::vector<std::string> infs, folders, records;
  for (const auto& entry : fs::directory_iterator(host("C:\\Windows\\INF")))
    if (entry.path().filename().string().rfind("oem", 0) == 0) infs.push_back(entry.path().filename().string());
  const fs::path repository = host("C:\\Windows\\System32\\DriverStore\\FileRepository");
  if (fs::exists(repository))
    for (const auto& entry : fs::directory_iterator(repository)) folders.push_back(entry.path().filename().string());
  HKEY store = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ZelMachine\\DriverStore", 0, KEY_READ, &store) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0, length = sizeof name; RegEnumKeyExA(store, i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                                           ERROR_SUCCESS;
         ++i, length = sizeof name)
      records.emplace_back(name);
    RegCloseKey(store);
  }
  const std::size_t published = op.image != nullptr ? 1 : 0;
  if (infs.size() != published || records.size() != published || folders.size() != published)
    found += " store of " + std::to_string(infs.size()) + " INF(s), " + std::to_string(records.size()) + " record(s), " +
             std::to_string(folders.size()) + " folder(s)";
  if (published == 1 && (records.empty() || records[0] != infs[0]))
    found += " the record does not name the published INF";
  const fs::path image = host("C:\\Windows\\System32\\drivers\\Zel7200dios.sys");
  if (op.image == nullptr ? fs::exists(image) : test_support::slurp(image) != test_support::slurp(op.image))
    found += " the driver image is not the package's";
  return found;
}

class KilledInstalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("strace -V >/dev/null 2>&1"), 0) << "the campaign needs strace (scripts/setup installs it)";
    // A machine with the module present, as zeldevtree stages one.
    fresh_ = base_.path() + "/fresh";
    ASSERT_TRUE(win32_set_root(fresh_));
    const char ids[] = "USB\\VID_2E7B&PID_7250&MI_00\0";
    ASSERT_EQ(win32_pnp_create_node(kNode, ids, sizeof ids), CR_SUCCESS);
    ASSERT_EQ(win32_pnp_set_present(kNode, true, false), CR_SUCCESS);
    // The framework's configuration store, which an uninstallation walks first.
    HKEY store = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ", &store), ERROR_SUCCESS);
    RegCloseKey(store);
    win32_set_root(base_.path() + "/idle");
    installed_ = base_.path() + "/installed";
    Copy(fresh_, installed_);
    const auto install = Setwright(installed_, install_.args);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  }
  void TearDown() override { win32_set_root(""); }

  static void Copy(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }

  static test_support::ProgramRun Setwright(const std::string& root, const std::vector<std::string>& args,
                                            const std::vector<std::string>& strace = {}) {
    test_support::RunOptions options;
    options.env = {{"ZELDAQ_ROOT", root}};
    // LeakSanitizer cannot look at a process that is traced, and reports
    // that as a failure of its own; the leak checks run in untraced tests.
    if (!strace.empty()) options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    options.limit = std::chrono::seconds(60);
    std::vector<std::string> command = strace;
    if (!strace.empty()) command.push_back(SETWRIGHT_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return strace.empty() ? test_support::run_program(SETWRIGHT_PATH, args, options)
                          : test_support::run_program("/usr/bin/strace", command, options);
  }

  // How many calls of each mutating kind the operation makes from `start`.
  std::map<std::string, int> Calls(const std::string& start, const Operation& op) {
    const std::string work = base_.path() + "/count";
    Copy(start, work);
    const std::string log = base_.path() + "/calls.log";
    const auto run = Setwright(work, op.args, {"-f", "-qq", "-o", log, "-e", std::string("trace=") + kMutatingCalls});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, int> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("resumed>") != std::string::npos) continue;
      std::size_t begin = line.find_first_not_of("0123456789 ");
      const std::size_t end = line.find('(', begin);
      if (begin != std::string::npos && end != std::string::npos) ++calls[line.substr(begin, end - begin)];
    }
    return calls;
  }

  // Kills the operation at an even spread of its calls, runs it again, and
  // checks what is left each time.
  void Campaign(const std::string& start, const Operation& op) {
    std::vector<std::pair<std::string, int>> points;
    for (const auto& [call, count] : Calls(start, op))
      for (int k = 1; k <= count; ++k) points.emplace_back(call, k);
    ASSERT_FALSE(points.empty());
    const std::size_t wanted = static_cast<std::size_t>(campaign::rounds(10, 20));
    const std::size_t stride = std::max<std::size_t>(1, points.size() / wanted);
    const std::size_t first = static_cast<std::size_t>(campaign::uniform(0, static_cast<int>(stride) - 1));
    const std::string work = base_.path() + "/work";
    for (std::size_t i = first; i < points.size(); i += stride) {
      const auto& [call, k] = points[i];
      Copy(start, work);
      // strace tampers only with the calls it traces: the call is traced, to
      // nowhere, and the run must have been killed, or the point tried nothing.
      const std::string inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(k);
      const auto killed = Setwright(work, op.args, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", inject});
      ASSERT_EQ(killed.exit_code, -1) << op.name << " was not killed at " << call << " #" << k << ": " << killed.out
                                      << killed.err;
      const auto again = Setwright(work, op.args);
      ASSERT_EQ(again.exit_code, 0) << op.name << " killed at " << call << " #" << k << ", run again: " << again.out
                                    << again.err;
      ASSERT_TRUE(win32_set_root(work));
      const std::string left = leftovers(op);
      win32_set_root(base_.path() + "/idle");
      ASSERT_EQ(left, "") << op.name << " killed at " << call << " #" << k << " of " << points.size() << " calls";
    }
  }

  test_support::TempDir base_{"killed-installs"};
  std::string fresh_, installed_;
  const Operation install_{"install", {"UpdateNewDriver", PACKAGE_INF, kHardwareId}, DRIVER_IMAGE};
  const Operation update_{"update", {"UpdateNewDriver", NEXT_PACKAGE_INF, kHardwareId}, NEXT_DRIVER_IMAGE};
  const Operation uninstall_{"uninstall", {"UninstallDriver", "Zel7200dioS"}, nullptr};
};

TEST_F(KilledInstalls, AnInstallationRunAgainLeavesAWholeStore) { Campaign(fresh_, install_); }

TEST_F(KilledInstalls, AnUpdateRunAgainLeavesAWholeStore) { Campaign(installed_, update_); }

TEST_F(KilledInstalls, AnUninstallationRunAgainLeavesNothing) { Campaign(installed_, uninstall_); }

}  // namespace
