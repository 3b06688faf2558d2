// Each test gets a machine root of its own and runs the real programs on it:
// mapkeeper as the user would, zelreg and the sqlite3 shell to seed and
// inspect the registry and the database.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

using Outcome = test_support::ProgramRun;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Slurp(const std::string& path) { return test_support::slurp(path); }

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The usage text, as every refused command line prints it.
inline const std::string kUsage =
    "Usage: mapkeeper list\n"
    "Usage: mapkeeper export <device number> <file name>\n"
    "Usage: mapkeeper import <file name>\n"
    "Usage: mapkeeper backup <file name>\n"
    "Usage: mapkeeper remove [-d <device number> | -k <kerne key>]\n"
    "Usage: mapkeeper clear  <database file name>\n\n";

inline const std::string kStore = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZELDAQ";

// A table as the framework makes it: DeviceNumber the key and first column.
inline const std::string kDeviceMap =
    "CREATE TABLE device_map (DeviceNumber INTEGER PRIMARY KEY, Description TEXT, DriverName TEXT, "
    "ProductID INTEGER, DevicePath TEXT DEFAULT 'unplugged', Active INTEGER DEFAULT 1);";

class Editor : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(work_); }

  // Runs a program in the work folder with this test's root; standard output
  // and standard error are kept apart.
  Outcome Run(const std::string& program, const std::vector<std::string>& args) {
    test_support::RunOptions options;
    options.cwd = work_;
    options.env = {{"ZELDAQ_ROOT", root_}};
    return test_support::run_program(program, args, options);
  }
  // The editor says everything on standard output: standard error stays empty.
  Outcome Mapkeeper(const std::vector<std::string>& args) {
    Outcome r = Run(MAPKEEPER_PATH, args);
    EXPECT_EQ(r.err, "") << "mapkeeper wrote to standard error";
    return r;
  }

  // zelreg with /f; the test fails when it does.
  void Reg(std::vector<std::string> args) {
    args.push_back("/f");
    const Outcome r = Run(ZELREG_PATH, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The key with its values and subkeys as zelreg shows it; empty when it
  // does not exist.
  std::string Query(const std::string& key) {
    const Outcome r = Run(ZELREG_PATH, {"query", key});
    return r.exit_code == 0 ? r.out : std::string();
  }
  void AddValue(const std::string& key, const std::string& name, const std::string& type, const std::string& data) {
    Reg({"add", key, "/v", name, "/t", type, "/d", data});
  }

  // Runs SQL on a database file with the sqlite3 shell; its output.
  std::string Sql(const std::string& statements, const std::string& file = "") {
    const Outcome r = Run("sqlite3", {file.empty() ? db_ : file, statements});
    EXPECT_EQ(r.exit_code, 0) << statements << "\n" << r.out << r.err;
    return r.out;
  }

  // The suite installed: RootPath set and the database made with `schema`.
  void MakeDatabase(const std::string& schema = kDeviceMap) {
    Reg({"add", "HKLM\\SOFTWARE\\Torvelle\\Public", "/v", "RootPath", "/d", "C:\\Program Files\\Torvelle"});
    std::filesystem::create_directories(std::filesystem::path(db_).parent_path());
    Sql(schema);
  }

  // Row 3 and entry Device003 of the worked example.
  void SeedDevice3() {
    Sql("INSERT INTO device_map VALUES (3, 'MXR-7250 bench', 'Zel7200dio', 2083, 'USB#7250', 1);");
    AddValue(kStore + "\\Device003", "ProductID", "REG_DWORD", "0x823");
    AddValue(kStore + "\\Device003", "KernelKey", "REG_SZ", "Zel7200dioS");
    AddValue(kStore + "\\Device003", "Calibration", "REG_BINARY", "010AFF");
  }

  test_support::TempDir dir_{"mapkeeper"};
  std::string root_ = dir_.path();
  std::string work_ = root_ + "/work";
  std::string db_ = root_ + "/drive_c/Program Files/Torvelle/corvina/db/corvina.config.db";
};

// The export of the worked example, byte for byte.
inline const std::string kDevice3File =
    "[MAPKEEPER4]\r\n"
    "\r\n"
    "[Device#3.DB]\r\n"
    "Description=MXR-7250 bench\r\n"
    "DriverName=Zel7200dio\r\n"
    "ProductID=2083\r\n"
    "Active=0\r\n"
    "\r\n"
    "[Device#3.REG]\r\n"
    "ProductID=dword:00000823\r\n"
    "KernelKey=sz:Zel7200dioS\r\n"
    "Calibration=hex:01,0a,ff\r\n"
    "\r\n";
