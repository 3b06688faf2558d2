// Processes writing the registry hive, and mapkeeper importing, killed with
// SIGKILL at random points: both databases pass SQLite's integrity check, no
// value is half written and no import section is half applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "campaign.h"
#include "store/store.h"
#include "test_support.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// whole() compares every stored size with this, so it must stay equal to the size the writer uses.
constexpr DWORD kValueBytes = 4096;  // as fault_hive_writer writes them
constexpr int kDevices = 4;

// Gives the first row of the check's answer, which is "ok" for a sound database. A failed open,
// prepare or step leaves "cannot open", so these fail the callers' comparison too. Without
// SQLITE_OPEN_CREATE a missing file is an error, not a new empty database that would pass; write
// access lets SQLite roll back a journal that a killed process left behind.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  // SQLite hands out a handle even when the open fails, so the close stands outside the branch.
  sqlite3_close(db);
  return result;
}

// A binary value read whole: its bytes, or empty when it does not exist.
std::vector<BYTE> binary(HKEY key, const char* name) {
  // Twice the expected size, so that a value somewhat too long, say 5000 bytes, is read with its
  // real size and then refused by whole().
  std::vector<BYTE> data(kValueBytes * 2);
  DWORD size = static_cast<DWORD>(data.size());
  if (RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) return {};
  data.resize(size);
  return data;
}

LSTATUS open_key(HKEY parent, const char* name, HKEY* key) { return RegOpenKeyExA(parent, name, 0, KEY_READ, key); }

// An absent value passes. Otherwise the size must be exact and every byte equal to the first: 4096
// bytes of 0x07 pass, while 4095 of them, or 4096 with a single 0x08, fail.
bool whole(const std::vector<BYTE>& data) {
  return data.empty() || (data.size() == kValueBytes && std::all_of(data.begin(), data.end(), [&](BYTE b) { return b == data[0]; }));
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win32_set_root(dir_.path())); }
  void TearDown() override { win32_set_root(""); }

  // Starts `program`, kills it after `delay`; its exit status is of no interest.
  void kill_after(const std::string& program, const std::vector<std::string>& args, std::chrono::microseconds delay,
                  const std::string& cwd = {}) {
    test_support::RunOptions options;
    // The child works under the same root as this process, so the checks afterwards read the very
    // hive it was writing.
    options.env = {{"ZELDAQ_ROOT", dir_.path()}};
    options.cwd = cwd;
    const pid_t pid = test_support::spawn_program(program, args, "/dev/null", "/dev/null", options);
    ASSERT_GT(pid, 0);
    // The delay runs from the spawn and so covers the program's startup; a short one can kill it
    // before it has written anything.
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    // The child must be gone before the caller opens the databases, or it could still hold locks
    // or be writing. A child that ended by itself stays unreaped until here, so the kill above
    // cannot hit a reused pid.
    test_support::wait_child(pid, 10s);
  }
  std::string hive() const { return dir_.path() + "/registry.db"; }

  test_support::TempDir dir_{"faults-storage"};
};

TEST_F(Storage, AHiveWriterKilledLeavesWholeValues) {
  const int kills = campaign::rounds(20, 200);
  // The root is kept between rounds: each writer starts on the hive its killed predecessor left.
  for (int i = 0; i < kills; ++i) {
    kill_after(HIVE_WRITER_PATH, {dir_.path()}, std::chrono::microseconds(campaign::uniform(0, 60000)));
    if (!std::filesystem::exists(hive())) continue;  // killed before it made the hive
    ASSERT_EQ(integrity(hive()), "ok") << "kill " << i;
    HKEY key = nullptr;
    if (open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faults", &key) != ERROR_SUCCESS) continue;  // killed before it began
    for (int v = 0; v < 4; ++v) EXPECT_TRUE(whole(binary(key, ("V" + std::to_string(v)).c_str()))) << "kill " << i;
    char name[64];
    for (DWORD k = 0; RegEnumKeyA(key, k, name, sizeof name) == ERROR_SUCCESS; ++k) {
      HKEY sub = nullptr;
      ASSERT_EQ(open_key(key, name, &sub), ERROR_SUCCESS);
      EXPECT_TRUE(whole(binary(sub, "Data"))) << "kill " << i << ", " << name;
      RegCloseKey(sub);
    }
    RegCloseKey(key);
  }
}

// mapkeeper on a database and store of this test's root.
class KilledImport : public Storage {
 protected:
  void SetUp() override {
    // The root has to be set first, since the registry calls and the path conversion below depend
    // on it.
    Storage::SetUp();
    HKEY suite = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &suite, nullptr),
              ERROR_SUCCESS);
    const std::string root_path = "C:\\Torvelle";
    RegSetValueExA(suite, CONFIG_ROOT_PATH_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(root_path.c_str()),
                   static_cast<DWORD>(root_path.size() + 1));
    RegCloseKey(suite);
    ASSERT_TRUE(win32_to_host_path((root_path + CONFIG_DATABASE_SUFFIX).c_str(), database_));
    // SQLite creates a missing database file but not its directories.
    std::filesystem::create_directories(std::filesystem::path(database_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // A file whose every section carries generation `g` in every item.
  void write_file(int g) {
    // This is the host side of the C:\gen.cfg that the imports name. Binary mode keeps the CRLF
    // line ends exactly as written.
    std::ofstream out(dir_.path() + "/drive_c/gen.cfg", std::ios::binary);
    out << "[MAPKEEPER4]\r\n\r\n";
    for (int d = 1; d <= kDevices; ++d) {
      out << "[Device#" << d << ".DB]\r\nDescription=gen" << g << "\r\nDriverName=gen" << g << "\r\nProductID=" << g
          << "\r\nActive=" << g << "\r\n\r\n";
      // B is written in hexadecimal and the stream then set back to decimal: generation 26 gives
      // A=gen26 and B=1a, which check_entries reads back as the number 26.
      out << "[Device#" << d << ".REG]\r\nA=sz:gen" << g << "\r\nB=dword:" << std::hex << g << std::dec
          << "\r\nC=hex:" << g % 256 << "\r\nD=sz:gen" << g << "\r\n\r\n";
    }
  }

  // Each row is absent or wholly of one generation.
  void check_rows(int kill) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT DeviceNumber, Description, DriverName, ProductID, Active FROM device_map;", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto text = [&](int c) {
        const auto* cell = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        // A NULL column becomes a word that matches no generation, so a partly filled row fails
        // instead of building a string from a null pointer.
        return std::string(cell != nullptr ? cell : "NULL");
      };
      const std::string gen = text(3);
      EXPECT_TRUE(text(1) == "gen" + gen && text(2) == "gen" + gen && text(4) == gen)
          << "kill " << kill << ": row " << text(0) << " is " << text(1) << ", " << text(2) << ", " << gen << ", " << text(4);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // Each entry is absent or wholly of one generation.
  void check_entries(int kill) {
    HKEY store = nullptr;
    if (open_key(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, &store) != ERROR_SUCCESS) return;
    for (int d = 1; d <= kDevices; ++d) {
      char name[16];
      std::snprintf(name, sizeof name, "Device%03d", d);
      HKEY entry = nullptr;
      if (open_key(store, name, &entry) != ERROR_SUCCESS) continue;
      char a[32] = {}, dd[32] = {};
      DWORD b = 0, a_size = sizeof a, b_size = sizeof b, d_size = sizeof dd;
      const bool has_a = RegQueryValueExA(entry, "A", nullptr, nullptr, reinterpret_cast<BYTE*>(a), &a_size) == ERROR_SUCCESS;
      const bool has_b = RegQueryValueExA(entry, "B", nullptr, nullptr, reinterpret_cast<BYTE*>(&b), &b_size) == ERROR_SUCCESS;
      const bool has_d = RegQueryValueExA(entry, "D", nullptr, nullptr, reinterpret_cast<BYTE*>(dd), &d_size) == ERROR_SUCCESS;
      // Once the key exists all three values must too, so an entry created but not filled counts
      // as half applied. B supplies the number that A and D must carry.
      EXPECT_TRUE(has_a && has_b && has_d && std::string(a) == "gen" + std::to_string(b) && std::string(dd) == a)
          << "kill " << kill << ": entry " << name << " is A=" << (has_a ? a : "-") << " B=" << (has_b ? std::to_string(b) : "-")
          << " D=" << (has_d ? dd : "-");
      RegCloseKey(entry);
    }
    RegCloseKey(store);
  }

  std::string database_;

  // Kills `kills` imports at random points within the time a whole one takes,
  // each of a file of a new generation, and checks what they left.
  template <class Check>
  void kill_imports(int kills, Check check) {
    write_file(1);
    // The time of one complete import, process start included, is the upper limit for the random
    // delays below.
    const auto start = Clock::now();
    test_support::RunOptions options;
    options.env = {{"ZELDAQ_ROOT", dir_.path()}};
    ASSERT_EQ(test_support::run_program(MAPKEEPER_PATH, {"import", "C:\\gen.cfg"}, options).exit_code, 0);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    check(0);
    // A fatal assertion inside a helper only leaves that helper, so the loop itself looks for
    // failures.
    for (int i = 1; i <= kills && !HasFailure(); ++i) {
      // Kill 1 imports generation 2 over 1, and so on; with a repeated generation, a mixture of
      // old and new values could not be seen.
      write_file(i + 1);
      kill_after(MAPKEEPER_PATH, {"import", "C:\\gen.cfg"},
                 std::chrono::microseconds(campaign::uniform(0, static_cast<int>(whole_run.count()))));
      ASSERT_EQ(integrity(hive()), "ok") << "kill " << i;
      ASSERT_EQ(integrity(database_), "ok") << "kill " << i;
      check(i);
    }
    std::printf("mapkeeper killed %d times within its %lld us import\n", kills, static_cast<long long>(whole_run.count()));
  }
};

TEST_F(KilledImport, NoDatabaseSectionIsHalfApplied) {
  kill_imports(campaign::rounds(20, 200), [&](int kill) { check_rows(kill); });
}

TEST_F(KilledImport, NoRegistrySectionIsHalfApplied) {
  kill_imports(campaign::rounds(20, 200), [&](int kill) { check_entries(kill); });
}

}  // namespace
