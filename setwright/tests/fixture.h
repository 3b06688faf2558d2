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

#include "test_support.h"
#include "win32/machine.h"
#include "win32/registry.h"

extern char** environ;

using Outcome = test_support::ProgramRun;

class SetwrightTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win32_set_root(root_ + "/machine")); }
  void TearDown() override { win32_set_root(""); }

  // Runs `program` with `argv` (argv[0] included) on this test's machine root
  // and waits at most 30 s for it.
  Outcome Run(const char* program, const std::vector<std::string>& argv) {
    test_support::RunOptions options;
    options.argv0 = argv.empty() ? std::string() : argv[0];
    options.env = {{"ZELDAQ_ROOT", root_ + "/machine"}};
    return test_support::run_program(program, {argv.begin() + (argv.empty() ? 0 : 1), argv.end()}, options);
  }

  // Runs the setwright program with `args` after `argv0`.
  Outcome Setwright(const std::vector<std::string>& args, const std::string& argv0 = "/opt/zeldaq/bin/setwright") {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(SETWRIGHT_PATH, argv);
  }
  // What the program printed after its trace lines.
  static std::string AfterTrace(const std::string& out) {
    const std::size_t cmd = out.find("cmd = ");
    return cmd == std::string::npos ? out : out.substr(out.find('\n', cmd) + 1);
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

  test_support::TempDir dir_{"setwright"};
  std::string root_ = dir_.path();
};
