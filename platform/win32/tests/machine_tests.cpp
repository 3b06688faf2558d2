#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "win32/windows.h"

namespace {

TEST(CharUpper, FollowsWindows1252InPlace) {
  // 0xFF becomes 0x9F, so the mapping is not a plain subtraction of 0x20, which would give 0xDF;
  // 0xDF, 0xB5 and 0xF7 have no capital in the code page and stay.
  char text[] = "abc \xE9\xFF\x9A\x9C\x9E \xDF\xB5\xF7 z9_";
  EXPECT_EQ(CharUpperA(text), text);
  EXPECT_STREQ(text, "ABC \xC9\x9F\x8A\x8C\x8E \xDF\xB5\xF7 Z9_");
  // A character passed in place of a pointer is converted and returned by value: 0x71 gives 0x51.
  const auto one = reinterpret_cast<std::uintptr_t>(CharUpperA(reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>('q'))));
  EXPECT_EQ(one, static_cast<std::uintptr_t>('Q'));
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied because setenv may invalidate what getenv returned; had_ tells an empty variable from
    // an unset one.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class Root : public MachineTest {
  void TearDown() override {
    win32_set_root(root_);  // nothing may linger in a default root
    MachineTest::TearDown();
  }
};

// Restores the umask when the test ends.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
  ~ScopedUmask() { umask(old); }
  mode_t old;
};

unsigned mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Root, ModesSayWhoWritesWhatWhateverTheUmask) {
  // A generous umask, as a group's own would be; and a system folder an
  // earlier layout left group-writable.
  ScopedUmask generous(0002);
  const std::string root = root_ + "/modes";
  std::filesystem::create_directories(root + "/drive_c/Windows/inf");
  chmod((root + "/drive_c/Windows/inf").c_str(), 0777);
  ASSERT_TRUE(win32_set_root(root));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  for (const char* system : {"/drive_c", "/drive_c/Windows", "/drive_c/Windows/inf", "/drive_c/Windows/system32/drivers"})
    EXPECT_EQ(mode_of(root + system) & 0022, 0u) << system;
  EXPECT_EQ(mode_of(root + "/drive_c/ProgramData"), PRIVATE_FOLDER_MODE);
  for (const char* hive : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    EXPECT_EQ(mode_of(root + hive), PRIVATE_FILE_MODE) << hive;
  }
  EXPECT_EQ(PRIVATE_FILE_MODE, 0600u);
  EXPECT_EQ(PRIVATE_FOLDER_MODE, 0700u);
}

TEST_F(Root, ComesFromTheEnvironmentThenHome) {
  const std::string from_env = root_ + "/env-root";
  {
    ScopedEnv env("ZELDAQ_ROOT", from_env.c_str());
    ASSERT_TRUE(win32_set_root(""));
    // Laid out at its first use, not when a process only leaves its own root.
    EXPECT_FALSE(std::filesystem::exists(from_env));
    // This lookup creates the folders, so the check that nothing exists must come before it.
    EXPECT_EQ(win32_root(), from_env);
    EXPECT_TRUE(std::filesystem::is_directory(from_env + "/drive_c/Windows/system32/drivers"));
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_TRUE(std::filesystem::exists(from_env + "/registry.db"));
  }
  // With the variable unset the root moves to HOME without another win32_set_root, and the key
  // written above is absent there.
  ScopedEnv no_env("ZELDAQ_ROOT", nullptr);
  ScopedEnv home("HOME", root_.c_str());
  EXPECT_EQ(win32_root(), root_ + "/.zeldaq");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// The root named, as the tools' defaults take it: the same answer as the root
// in force, absolute, and nothing made on the way. A build tree's layer is not
// the installed one, so its default is the home folder's.
TEST_F(Root, IsNamedWithoutCreatingAnything) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Named {
    const char* zeldaq_root;  // nullptr: unset
    std::string explicit_root;
    std::string expected;
  };
  const std::vector<Named> cases = {
      {"/nonexistent/env-root/", "", "/nonexistent/env-root"},
      {nullptr, "", root_ + "/home/.zeldaq"},
      {"", "", root_ + "/home/.zeldaq"},
      {"relative/root", "", cwd + "/relative/root"},
  };
  ScopedEnv home("HOME", (root_ + "/home").c_str());
  for (const Named& c : cases) {
    ScopedEnv env("ZELDAQ_ROOT", c.zeldaq_root);
    ASSERT_TRUE(win32_set_root(""));
    EXPECT_EQ(win32_root_path(), c.expected) << (c.zeldaq_root ? c.zeldaq_root : "unset");
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/home"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/relative"));
  // A root set explicitly is named as it is.
  ASSERT_TRUE(win32_set_root(root_ + "/set/"));
  EXPECT_EQ(win32_root_path(), root_ + "/set");
  EXPECT_EQ(win32_root(), root_ + "/set");
}

TEST_F(Root, AnUnusableRootIsRefusedAndTheOldOneKept) {
  const std::string file = root_ + "/plain-file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(win32_set_root(file + "/below"));
  EXPECT_EQ(win32_root(), root_);
}

}  // namespace
