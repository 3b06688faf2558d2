// mapkeeper's backup of 100,000 database rows against the bare form of the
// same work: one SELECT of the rows written to a file line by line. The
// backup may take at most one and a half times as long.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export.h"
#include "ratio.h"
#include "store/store.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

constexpr int kRows = 100000;

struct Machine {
  std::string root;
  std::string database;  // host path
};
// Filled once by prepare, then read by both benchmarks and by the cleanup in main.
Machine g_machine;

// A root whose configuration database holds kRows rows.
void prepare() {
  g_machine.root = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and root holds the real directory name afterwards.
  if (mkdtemp(g_machine.root.data()) == nullptr || !win32_set_root(g_machine.root)) std::abort();
  const std::string root_path = "C:\\Torvelle";
  HKEY suite = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_SUITE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      &suite, nullptr) != ERROR_SUCCESS)
    std::abort();
  // The size counts the terminating NUL, which REG_SZ data includes.
  RegSetValueExA(suite, CONFIG_ROOT_PATH_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(root_path.c_str()),
                 static_cast<DWORD>(root_path.size() + 1));
  RegCloseKey(suite);
  if (!win32_to_host_path((root_path + CONFIG_DATABASE_SUFFIX).c_str(), g_machine.database)) std::abort();
  // sqlite3_open creates a missing database file but not its directories.
  std::filesystem::create_directories(std::filesystem::path(g_machine.database).parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(g_machine.database.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, DEVICE_MAP_SCHEMA, nullptr, nullptr, nullptr);
  // One transaction around all the inserts; otherwise each row would be a commit of its own,
  // 100,000 of them.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO device_map VALUES (?, ?, 'Zel7200dio', 2083, ?, 1);", -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string description = "MXR-7250 bench " + std::to_string(i);
    const std::string path = "USB#VID_2E7B&PID_7250&MI_00#SN" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i);
    // The bindings outlive sqlite3_reset while both strings die with the iteration, so SQLite is
    // told to keep its own copies. For i = 7 the row holds 7, "MXR-7250 bench 7" and a path ending
    // in "SN7".
    sqlite3_bind_text(insert, 2, description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The bare form: every row and column through one statement, as item lines.
void bare_select(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr || sqlite3_open(g_machine.database.c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT * FROM device_map;", -1, &select, nullptr) != SQLITE_OK)
    std::abort();
  const int columns = sqlite3_column_count(select);
  while (sqlite3_step(select) == SQLITE_ROW) {
    // Column 0 becomes the section name, such as [Device#7.DB], so the item lines below start at
    // column 1.
    std::fprintf(out, "[Device#%s.DB]\r\n", reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    for (int c = 1; c < columns; ++c) {
      // SQLite returns a null pointer for a NULL column, which is written as an empty value.
      const unsigned char* value = sqlite3_column_text(select, c);
      std::fprintf(out, "%s=%s\r\n", sqlite3_column_name(select, c), value ? reinterpret_cast<const char*>(value) : "");
    }
    std::fputs("\r\n", out);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  // Closing flushes the buffered output, so that work falls inside the caller's timed span.
  std::fclose(out);
}

void BM_MapkeeperBackup(benchmark::State& state) {
  for (auto _ : state) {
    const double start = bench::cpu_seconds();
    if (BackupDevices("C:\\backup.cfg") != 0) std::abort();
    // main looks the samples up by this same key; a case without samples yields 0, and
    // report_ratio then prints no line.
    bench::samples()["backup"].push_back(bench::cpu_seconds() - start);
  }
}

void BM_BareSelectToFile(benchmark::State& state) {
  const std::string file = g_machine.root + "/drive_c/bare.cfg";
  for (auto _ : state) {
    const double start = bench::cpu_seconds();
    bare_select(file);
    bench::samples()["bare"].push_back(bench::cpu_seconds() - start);
  }
}

// The fixed count gives the five rounds that main's heading names.
BENCHMARK(BM_MapkeeperBackup)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSelectToFile)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  prepare();
  bench::run_all(argc, argv);
  std::printf("\nBackup of %d rows, least processor seconds of 5 rounds:\n", kRows);
  // With 0.20 s bare and 0.28 s for the backup the ratio is 1.4 and the goal is met. The verdict
  // is printed only and does not change the exit status.
  bench::report_ratio("mapkeeper backup against a bare SELECT to a file", bench::least_of("backup"),
                      bench::least_of("bare"), 1.5, true);
  std::filesystem::remove_all(g_machine.root);
  return 0;
}
