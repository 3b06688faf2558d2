// The database shared with other programs: a lock held elsewhere is waited
// for, and what still fails is reported in the exit code.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "editor_fixture.h"

namespace {

// Another program's write transaction on the database, held until released.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& db) {
    sqlite3_open(db.c_str(), &db_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ForeignLock() {
    Release();
    sqlite3_close(db_);
  }
  void Release() { sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// Starts mapkeeper in the work folder; its output goes to `out`.
pid_t StartMapkeeper(const std::string& work, const std::string& root, const std::vector<std::string>& args,
                     const std::string& out) {
  test_support::RunOptions options;
  options.cwd = work;
  options.env = {{"ZELDAQ_ROOT", root}};
  return test_support::spawn_program(MAPKEEPER_PATH, args, out, out + ".err", options);
}

// Long enough for the programs to meet the lock; far below the wait they allow.
constexpr auto kHold = std::chrono::milliseconds(1500);

TEST_F(Editor, RemovalWaitsForAnotherProgramsTransaction) {
  MakeDatabase();
  Sql("INSERT INTO device_map (DeviceNumber, Description) VALUES (5, 'five');");
  AddValue(kStore + "\\Device005", "KernelKey", "REG_SZ", "Zel7200dioS");
  ForeignLock lock(db_);
  const pid_t pid = StartMapkeeper(work_, root_, {"remove", "-d", "5"}, work_ + "/remove.out");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(kHold);
  lock.Release();
  EXPECT_EQ(test_support::wait_child(pid), 0);
  EXPECT_EQ(Slurp(work_ + "/remove.out"), "");
  EXPECT_EQ(Slurp(work_ + "/remove.out.err"), "");
  EXPECT_EQ(Sql("SELECT count(*) FROM device_map;"), "0\n");
  EXPECT_EQ(Query(kStore + "\\Device005"), "");
}

TEST_F(Editor, ParallelImportsLoseNoSection) {
  MakeDatabase();
  constexpr int kPrograms = 5;
  constexpr int kDevicesEach = 4;
  for (int p = 0; p < kPrograms; ++p) {
    std::string file = "[MAPKEEPER4]\r\n\r\n";
    for (int d = 0; d < kDevicesEach; ++d) {
      const std::string n = std::to_string(p * 10 + d);
      file += "[Device#" + n + ".DB]\r\nDescription=device " + n + "\r\nDriverName=Zel7200dio\r\nActive=0\r\n\r\n";
      file += "[Device#" + n + ".REG]\r\nKernelKey=sz:Zel7200dioS\r\nBoardID=dword:" + n + "\r\n\r\n";
    }
    Spit(work_ + "/part" + std::to_string(p) + ".cfg", file);
  }
  std::vector<pid_t> pids;
  {
    ForeignLock lock(db_);
    for (int p = 0; p < kPrograms; ++p) {
      const std::string name = "part" + std::to_string(p);
      pids.push_back(StartMapkeeper(work_, root_, {"import", name + ".cfg"}, work_ + "/" + name + ".out"));
    }
    std::this_thread::sleep_for(kHold);
  }
  for (int p = 0; p < kPrograms; ++p) {
    const std::string out = work_ + "/part" + std::to_string(p) + ".out";
    EXPECT_EQ(test_support::wait_child(pids[p]), 0) << Slurp(out);
    EXPECT_EQ(Slurp(out), "");
    EXPECT_EQ(Slurp(out + ".err"), "");
  }
  std::string rows;
  for (int p = 0; p < kPrograms; ++p)
    for (int d = 0; d < kDevicesEach; ++d) {
      const std::string n = std::to_string(p * 10 + d);
      rows += n + "|device " + n + "|Zel7200dio\n";
      EXPECT_NE(Query(kStore + "\\Device" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n).find("Zel7200dioS"),
                std::string::npos)
          << n;
    }
  EXPECT_EQ(Sql("SELECT DeviceNumber, Description, DriverName FROM device_map ORDER BY 1;"), rows);
}

// A commit that fails (here: the file may not grow) leaves the section
// undone, and the import says so.
TEST_F(Editor, AFailedCommitFailsTheImport) {
  std::string columns;
  std::string items;
  for (int i = 0; i < 12; ++i) {
    columns += ", c" + std::to_string(i) + " TEXT";
    items += "c" + std::to_string(i) + "=" + std::string(490, static_cast<char>('a' + i)) + "\r\n";
  }
  MakeDatabase("CREATE TABLE device_map (DeviceNumber INTEGER PRIMARY KEY" + columns +
               "); CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(60000));");
  Reg({"add", kStore});
  Spit(work_ + "/wide.cfg", "[MAPKEEPER4]\r\n\r\n[Device#7.DB]\r\n" + items + "\r\n");
  // The row's new pages would lie past the file's end; SIGXFSZ is ignored, so
  // the write fails instead of ending the program.
  const std::string limit = std::to_string(std::filesystem::file_size(db_));
  const Outcome r = Run("sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=" + limit + " " MAPKEEPER_PATH " import wide.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "[mapkeeper]Commit DB for device#7 failed:10\n");
  EXPECT_EQ(r.err, "");
  // Not even the row's reset is left: it is part of the section's transaction.
  EXPECT_EQ(Sql("SELECT DeviceNumber, c0 IS NULL, c11 IS NULL FROM device_map;"), "");
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
