// Every test runs against a fresh machine root of its own, in this process
// and in the programs it starts.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/machine.h"
#include "win32/registry.h"

extern char** environ;

struct Outcome {
  int exitCode = -1;  // -1: killed, or did not end in time
  std::string out;
  std::string err;
};

class SetwrightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "setwright-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_TRUE(win32_set_root(root_ + "/machine"));
  }
  void TearDown() override {
    win32_set_root("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs `program` with `argv` (argv[0] included) on this test's machine root
  // and waits at most 30 s for it.
  Outcome Run(const char* program, const std::vector<std::string>& argv) {
    const std::string outFile = root_ + "/stdout.txt", errFile = root_ + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env{"ZELDAQ_ROOT=" + root_ + "/machine"};
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("ZELDAQ_ROOT=")) env.emplace_back(*e);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, Pointers(argv).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) return outcome;
    outcome.exitCode = WaitBounded(pid);
    outcome.out = Slurp(outFile);
    outcome.err = Slurp(errFile);
    return outcome;
  }

  // Creates root\name under HKLM with the given DWORD values.
  static void CreateKey(const std::string& path, const std::vector<std::pair<const char*, DWORD>>& dwords = {}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS) << path;
    for (const auto& [name, value] : dwords)
      ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static void SetValue(const std::string& path, const char* name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS) << path;
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  // The value's type and bytes, or nothing when the key or value is missing.
  static std::optional<std::pair<DWORD, std::string>> Value(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    char data[1024];
    DWORD type = 0, size = sizeof data;
    const LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::make_pair(type, std::string(data, size));
  }

  std::string root_;

 private:
  static std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
  }

  static int WaitBounded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
