// What a user whom the machine's state refuses is told, tool by tool: the
// reason and what grants it, never only that something failed. Tried with
// throwaway users against a root that zeldaqd serves as its unit runs it.
// Runs as root to switch users (CI does); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t SERVICE = 64111, MEMBER = 64112, OUTSIDER = 64113;
constexpr gid_t MEMBERS = 64211, OTHERS = 64212;
const e2e::Identity service{SERVICE, MEMBERS, {}};
const e2e::Identity member{MEMBER, OTHERS, {MEMBERS}};
const e2e::Identity outsider{OUTSIDER, OTHERS, {}};

const std::string FOR_THE_GROUP =
    "permission denied: this is for root and the members of the group zeldaq (an administrator adds you with: "
    "adduser USER zeldaq; log in again after)";
const std::string FOR_ROOT = "permission denied: installing and removing drivers is root's (run it as root)";
const std::string FOR_ROOTS_FILES =
    "permission denied: the machine's registry and configuration database are root's (run it as root; members of the "
    "group zeldaq use the devices through zeldaqd)";
const char* const HWID = "USB\\VID_2E7B&PID_7250&MI_00";

struct Case {
  const char* name;
  const e2e::Identity* who;
  std::string program;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> out;  // lines standard output holds
  std::string err;  // a line standard error holds ("" for none asked)
};

// `c` run under its user with the root in ZELDAQ_ROOT and no root option: 0
// when its exit code and lines are as given, else which of them was not.
int run_case(const Case& c, const std::string& root) {
  test_support::RunOptions options;
  options.env = {{"ZELDAQ_ROOT", root}, {"HOME", "/nonexistent"}};
  options.limit = 20s;
  const test_support::ProgramRun run = test_support::run_program(c.program, c.args, options);
  auto has_line = [](const std::string& text, const std::string& line) {
    return line.empty() || ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  };
  bool out_held = true;
  for (const std::string& line : c.out) out_held = out_held && has_line(run.out, line);
  const int failed = run.exit_code != c.exit_code ? 1 : !out_held ? 2 : !has_line(run.err, c.err) ? 3 : 0;
  if (failed != 0) std::fprintf(stderr, "%s: exit %d\n%s%s", c.name, run.exit_code, run.out.c_str(), run.err.c_str());
  return failed;
}

TEST(Permission, EveryToolSaysWhatGrantsWhatItRefuses) {
  if (const std::string why = e2e::identities_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Daemon daemon({"MXR-7250@PERM0001"}, e2e::Driver::installed, {"--group", std::to_string(MEMBERS)}, service);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string root = daemon.root();
  const std::string inf = std::string(PACKAGE_DIR) + "/UDX7200/Zel7200dios.inf";

  const std::vector<Case> cases = {
      {"zeldaq, outside the group", &outsider, ZELDAQ_PATH, {"list"}, 1, {},
       "zeldaq: list: " + FOR_THE_GROUP + ": " + root + "/run/zeldaqd.sock"},
      {"zelreg, outside the group", &outsider, ZELREG_PATH, {"query", "HKLM\\SOFTWARE"}, 1, {},
       "ERROR: " + FOR_ROOTS_FILES},
      {"zeldevtree, outside the group", &outsider, ZELDEVTREE_PATH, {"list"}, 1, {},
       "zeldevtree: the root cannot be used: " + root + ": " + FOR_ROOTS_FILES},
      {"mapkeeper, outside the group", &outsider, MAPKEEPER_PATH, {"list"}, 0, {"[mapkeeper]" + FOR_ROOTS_FILES}, ""},
      {"setwright, outside the group", &outsider, SETWRIGHT_PATH, {"UpdateNewDriver", inf, HWID}, 2,
       {"<==UpdateDriver, state=0x5", FOR_ROOT},
       "setwright failed."},
      {"setwright, a member installing drivers", &member, SETWRIGHT_PATH, {"UpdateNewDriver", inf, HWID}, 2,
       {"<==UpdateDriver, state=0x5", FOR_ROOT},
       "setwright failed."},
      // A member's own acts are not refused, and say nothing of the kind; the
      // machine's files are root's tools' alone.
      {"zeldaq, a member", &member, ZELDAQ_PATH, {"list"}, 0, {}, ""},
      {"zelreg, a member", &member, ZELREG_PATH, {"query", "HKLM\\SYSTEM"}, 1, {}, "ERROR: " + FOR_ROOTS_FILES},
      {"mapkeeper, a member", &member, MAPKEEPER_PATH, {"list"}, 0, {"[mapkeeper]" + FOR_ROOTS_FILES}, ""},
  };
  for (const Case& c : cases) {
    // The child never returns into the test: whatever it meets ends it.
    const int rc = e2e::wait_child(e2e::spawn([&] {
                                     try {
                                       return e2e::become(*c.who) ? run_case(c, root) : 99;
                                     } catch (...) {
                                       return 98;
                                     }
                                   }),
                                   60s);
    EXPECT_EQ(rc, 0) << c.name << " (1: exit code, 2: standard output, 3: standard error)";
  }
}

// A tool that only reads a root, or reaches its service through it, leaves
// nothing behind: a root that is not there stays so.
TEST(Permission, ReadingARootCreatesNothingInIt) {
  test_support::TempDir scratch("readonly-root");
  const std::string root = scratch.path() + "/absent";
  test_support::RunOptions options;
  options.env = {{"ZELDAQ_ROOT", root}};
  const test_support::ProgramRun run = test_support::run_program(ZELDAQ_PATH, {"list"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zeldaqd is not running (" + root + "/run/zeldaqd.sock: No such file or directory)"),
            std::string::npos)
      << run.err;
  // The registry's and the device tree's readers: no hive, so no key and no node.
  const test_support::ProgramRun query = test_support::run_program(ZELREG_PATH, {"query", "HKLM\\SYSTEM"}, options);
  EXPECT_EQ(query.exit_code, 1);
  EXPECT_EQ(query.err, "ERROR: The system was unable to find the specified registry key or value.\n");
  const test_support::ProgramRun tree = test_support::run_program(ZELDEVTREE_PATH, {"--root", root, "list"}, {});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_EQ(tree.out + tree.err, "");
  const test_support::ProgramRun listed = test_support::run_program(MAPKEEPER_PATH, {"list"}, options);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("[mapkeeper]Error!!! The specified database \"\" does not exist!!!\n"), std::string::npos)
      << listed.out;
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
