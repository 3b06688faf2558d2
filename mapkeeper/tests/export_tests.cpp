#include <sys/stat.h>

#include <functional>

#include "editor_fixture.h"

namespace {

TEST_F(Editor, ExportWritesTheRowAndTheEntryByteForByte) {
  MakeDatabase();
  SeedDevice3();
  const Outcome r = Mapkeeper({"export", "3", "device3.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(work_ + "/device3.cfg"), kDevice3File);
}

TEST_F(Editor, ExportWithoutARowStillWritesTheEntry) {
  MakeDatabase();
  AddValue(kStore + "\\Device1000", "Empty", "REG_BINARY", "");
  AddValue(kStore + "\\Device1000", "Mirror", "REG_DWORD", "0xFFFFFFFF");
  AddValue(kStore + "\\Device1000", "Alias", "REG_SZ", "");
  const std::string expected =
      "[MAPKEEPER4]\r\n\r\n[Device#1000.REG]\r\nEmpty=hex:\r\nMirror=dword:ffffffff\r\nAlias=sz:\r\n\r\n";
  const Outcome r = Mapkeeper({"export", "1000", "C:\\device1000.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(root_ + "/drive_c/device1000.cfg"), expected);

  // Without the database the entry is exported all the same.
  std::filesystem::remove(db_);
  const Outcome no_db = Mapkeeper({"export", "1000", "again.cfg"});
  EXPECT_EQ(no_db.exit_code, 0);
  EXPECT_EQ(no_db.out,
            "[mapkeeper]Error!!! The specified database \"C:\\Program Files\\Torvelle\\corvina\\db\\corvina.config.db\" "
            "does not exist!!!\n[mapkeeper]Open the configuration DB failed\n");
  EXPECT_EQ(Slurp(work_ + "/again.cfg"), expected);
}

TEST_F(Editor, ExportOfADeviceWithoutAnEntryFails) {
  MakeDatabase();
  SeedDevice3();
  Reg({"delete", kStore + "\\Device003"});
  const Outcome r = Mapkeeper({"export", "3", "device3.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(work_ + "/device3.cfg"), kDevice3File.substr(0, kDevice3File.find("[Device#3.REG]")));
}

TEST_F(Editor, ExportStopsAtAValueTheFormatCannotCarry) {
  MakeDatabase();
  SeedDevice3();
  struct Case {
    std::string type;
    std::string data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"REG_MULTI_SZ", "a\\0b", "[mapkeeper]Unknown registry item.\n"},
      {"REG_BINARY", std::string(2 * 513, 'a'), "[mapkeeper]Read registry item failed: 234\n"},
  };
  for (const auto& c : cases) {
    AddValue(kStore + "\\Device003", "Extra", c.type, c.data);
    const Outcome r = Mapkeeper({"export", "3", "device3.cfg"});
    EXPECT_EQ(r.exit_code, 255) << c.type;
    EXPECT_EQ(r.out, c.message);
    // Its import would replace the entry without the value: no file at all.
    EXPECT_FALSE(std::filesystem::exists(work_ + "/device3.cfg")) << c.type;
  }
}

TEST_F(Editor, ExportThatCannotBeWrittenFails) {
  MakeDatabase();
  SeedDevice3();
  const Outcome missing_folder = Mapkeeper({"export", "3", "no/such/folder/device3.cfg"});
  EXPECT_EQ(missing_folder.exit_code, 255);
  EXPECT_EQ(missing_folder.out, "[mapkeeper]Open the configuration file no/such/folder/device3.cfg failed: 2\n");
  const Outcome full = Mapkeeper({"export", "3", "/dev/full"});
  EXPECT_EQ(full.exit_code, 255);
  EXPECT_EQ(full.out, "[mapkeeper]Write the configuration file /dev/full failed: 28 (disk full)\n");
}

// Root writes backups and exports into folders members may write: what a
// member put there beforehand is never written through. The temporary's name
// is nobody's guess (the old one was the target's name, the process id and
// ".partial": the shell's $$ is the editor's once it execs), a target that is
// a link or another user's file is refused.
TEST_F(Editor, BackupAndExportWriteThroughNothingAMemberPutThere) {
  if (geteuid() != 0) GTEST_SKIP() << "the other user's file needs root to make";
  MakeDatabase();
  SeedDevice3();
  const std::string victim = work_ + "/victim";
  auto plant = [&] {
    std::filesystem::remove_all(work_ + "/out");
    std::filesystem::create_directory(work_ + "/out");
    std::ofstream(victim) << "root's own";
    chmod(victim.c_str(), 0600);
  };
  plant();
  const Outcome guessed = Run("/bin/sh", {"-c", "ln -s \"$1\" \"out/all.cfg.$$.partial\"; exec \"$0\" backup out/all.cfg",
                                          MAPKEEPER_PATH, victim});
  EXPECT_EQ(guessed.exit_code, 0) << guessed.out;
  EXPECT_EQ(Slurp(victim), "root's own");
  EXPECT_EQ(Slurp(work_ + "/out/all.cfg").substr(0, 13), "[MAPKEEPER4]\r");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work_ + "/out"))
    if (e.is_symlink()) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << "the planted link stays as it was";
  EXPECT_EQ(left[0].rfind("all.cfg.", 0), 0u);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const std::string&)> make_target;
  };
  const std::vector<Case> cases = {
      {"a link to root's file, backup", {"backup", "out/t.cfg"},
       [&](const std::string& t) { std::filesystem::create_symlink(victim, t); }},
      {"a link to root's file, export", {"export", "3", "out/t.cfg"},
       [&](const std::string& t) { std::filesystem::create_symlink(victim, t); }},
      {"a dangling link", {"backup", "out/t.cfg"},
       [&](const std::string& t) { std::filesystem::create_symlink(work_ + "/nothing", t); }},
      {"another user's file", {"backup", "out/t.cfg"},
       [&](const std::string& t) {
         std::ofstream(t) << "theirs";
         ASSERT_EQ(chown(t.c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto& c : cases) {
    plant();
    const std::string target = work_ + "/out/t.cfg";
    c.make_target(target);
    const Outcome r = Mapkeeper(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.what;
    EXPECT_EQ(r.out, "[mapkeeper]Open the configuration file out/t.cfg failed: 13\n") << c.what;
    EXPECT_EQ(Slurp(victim), "root's own") << c.what;
    EXPECT_FALSE(std::filesystem::exists(work_ + "/nothing")) << c.what;
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(work_ + "/out")) entries += e.path() != target;
    EXPECT_EQ(entries, 0u) << c.what << ": nothing is left beside it";
  }
  // Root's own file, and the caller's, are replaced as before.
  plant();
  std::ofstream(work_ + "/out/t.cfg") << "old";
  EXPECT_EQ(Mapkeeper({"backup", "out/t.cfg"}).exit_code, 0);
  EXPECT_EQ(Slurp(work_ + "/out/t.cfg").substr(0, 12), "[MAPKEEPER4]");
}

// A backup is written beside the old one and takes its place only whole: a
// write that fails half-way (here the file size limit) leaves the old backup.
TEST_F(Editor, ABackupThatCannotBeWrittenLeavesTheOldOneWhole) {
  MakeDatabase();
  SeedDevice3();
  ASSERT_EQ(Mapkeeper({"backup", "all.cfg"}).exit_code, 0);
  const std::string old = Slurp(work_ + "/all.cfg");
  ASSERT_FALSE(old.empty());
  Sql("WITH RECURSIVE n(x) AS (SELECT 10 UNION ALL SELECT x + 1 FROM n WHERE x < 999) "
      "INSERT INTO device_map SELECT x, replace(hex(zeroblob(100)), '0', 'x'), 'd', 1, 'p', 1 FROM n;");
  // ulimit -f counts blocks of 1024 bytes in this shell: 128 KiB, room for the
  // hive's shared-memory file but not for the backup's 230 KiB.
  const Outcome r = Run("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" backup all.cfg", MAPKEEPER_PATH});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "[mapkeeper]Write the configuration file all.cfg failed: 27 (File too large)\n");
  EXPECT_EQ(Slurp(work_ + "/all.cfg"), old);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(work_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"all.cfg"});  // no partial file beside it
}

// On a completely full disk the hive is still read, the backup fails in
// words and the old backup stays whole. The disk is a small file system of
// the test's own, mounted where only this test's processes see it.
TEST_F(Editor, OnAFullDiskTheBackupSaysSoAndKeepsTheOldOne) {
  const std::string disk = work_ + "/disk";
  std::filesystem::create_directories(disk);
  const std::string script =
      "set -e; mount -t tmpfs -o size=2m none \"$3\" 2>/dev/null || exit 77; R=\"$3/root\"; mkdir \"$R\"; "
      "export ZELDAQ_ROOT=\"$R\"; \"$1\" add 'HKLM\\SOFTWARE\\Torvelle\\Public' /v RootPath /d 'C:\\suite' /f >/dev/null; "
      "mkdir -p \"$R/drive_c/suite/corvina/db\"; "
      "sqlite3 \"$R/drive_c/suite/corvina/db/corvina.config.db\" \"" + kDeviceMap +
      " INSERT INTO device_map VALUES (3, 'bench', 'Zel7200dio', 2083, 'USB', 1);\"; "
      // The hive as a quiet machine leaves it: its log folded in, nothing beside it.
      "sqlite3 \"$R/registry.db\" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null; "
      "printf 'old backup' > \"$3/old.cfg\"; dd if=/dev/zero of=\"$3/fill\" bs=4k 2>/dev/null || true; "
      "set +e; \"$2\" backup \"$3/old.cfg\"; echo \"exit $?\"; cat \"$3/old.cfg\"; ls \"$3\"";
  const Outcome r = Run("unshare", {"-m", "/bin/sh", "-c", script, "sh", ZELREG_PATH, MAPKEEPER_PATH, disk});
  if (r.exit_code != 0) GTEST_SKIP() << "no file system of the test's own can be mounted here (" << r.exit_code << ")";
  EXPECT_EQ(r.out, "[mapkeeper]Write the configuration file " + disk + "/old.cfg failed: 28 (disk full)\n"
                   "exit 255\nold backupfill\nold.cfg\nroot\n");
}

// A file that cannot take its new contents' place (here the old one is a
// mount point, which no rename may replace) is reported with the system's
// code and words; the old file stays whole and the partial one goes.
TEST_F(Editor, ABackupThatCannotBeMovedIntoPlaceLeavesTheOldOne) {
  MakeDatabase();
  SeedDevice3();
  Spit(work_ + "/kept.cfg", "old backup");
  Spit(work_ + "/all.cfg", "");
  const std::string script =
      "mount --bind \"$2/kept.cfg\" \"$2/all.cfg\" 2>/dev/null || exit 77; "
      "\"$1\" backup all.cfg; echo \"exit $?\"; cat all.cfg; echo; ls";
  const Outcome r = Run("unshare", {"-m", "/bin/sh", "-c", script, "sh", MAPKEEPER_PATH, work_});
  if (r.exit_code != 0) GTEST_SKIP() << "no mount of the test's own can be made here (" << r.exit_code << ")";
  EXPECT_EQ(r.out, "[mapkeeper]Write the configuration file all.cfg failed: 170 (The requested resource is in use.)\n"
                   "exit 255\nold backup\nall.cfg\nkept.cfg\n");
}

// A line break inside a cell or a text value would start lines of its own on
// import (a section header among them): the export refuses it, names the
// device and the column, and writes no file.
TEST_F(Editor, ExportAndBackupRefuseItemsHoldingALineBreak) {
  MakeDatabase();
  SeedDevice3();
  Spit(work_ + "/old.cfg", "old backup");
  struct Case {
    std::string sql;    // run on the seeded row 3
    std::string value;  // a REG_SZ value given to Device003 instead, when not empty
    std::string command;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"UPDATE device_map SET Description = 'bench' || char(13, 10) || '[Device#7.REG]';", "", "backup", "Description"},
      {"UPDATE device_map SET DriverName = 'Zel' || char(10) || 'x';", "", "backup", "DriverName"},
      {"UPDATE device_map SET Description = 'a' || char(13) || 'b';", "", "export", "Description"},
      {"", "a\r\n[Device#7.DB]", "export", "Note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item + " " + c.command);
    Sql("UPDATE device_map SET Description = 'MXR-7250 bench', DriverName = 'Zel7200dio';");
    if (!c.sql.empty()) Sql(c.sql);
    Run(ZELREG_PATH, {"delete", kStore + "\\Device003", "/v", "Note", "/f"});
    if (!c.value.empty()) AddValue(kStore + "\\Device003", "Note", "REG_SZ", c.value);
    const Outcome r = Mapkeeper(c.command == "backup" ? std::vector<std::string>{"backup", "old.cfg"}
                                                      : std::vector<std::string>{"export", "3", "old.cfg"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "[mapkeeper]Item " + c.item +
                         " of device#3 holds a line break, which cannot go into the configuration file\n");
    EXPECT_EQ(Slurp(work_ + "/old.cfg"), "old backup");
  }
}

TEST_F(Editor, BackupWritesEveryRowInTableOrder) {
  MakeDatabase();
  Sql("INSERT INTO device_map VALUES (7, NULL, 'Zel7200dio', 2084, 'x', 1), (3, 'b=c', NULL, NULL, NULL, 0);");
  const Outcome r = Mapkeeper({"backup", "all.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(work_ + "/all.cfg"),
            "[MAPKEEPER4]\r\n\r\n"
            "[Device#3.DB]\r\nDescription=b=c\r\nDriverName=\r\nProductID=\r\nActive=0\r\n\r\n"
            "[Device#7.DB]\r\nDescription=\r\nDriverName=Zel7200dio\r\nProductID=2084\r\nActive=0\r\n\r\n");
}

TEST_F(Editor, BackupOfNothingWritesTheHeaderOnlyAndFails) {
  struct Case {
    std::string schema;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kDeviceMap, ""},
      {"CREATE TABLE device_map (Description TEXT, DeviceNumber INTEGER); INSERT INTO device_map VALUES ('x', 1);",
       "[mapkeeper]Error! Un-recognized DB structure!\n"},
      {"CREATE TABLE unrelated (x);", "[mapkeeper]Load DB table failed: no such table: device_map\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(db_);
    MakeDatabase(c.schema);
    const Outcome r = Mapkeeper({"backup", "all.cfg"});
    EXPECT_EQ(r.exit_code, 255) << c.schema;
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(Slurp(work_ + "/all.cfg"), "[MAPKEEPER4]\r\n\r\n") << c.schema;
  }
}

// The longest line import reads is 511 characters: what export writes at that
// length comes back whole, and one character more fails the export instead of
// being dropped by the import.
std::size_t LongestLine(const std::string& file) {
  std::size_t longest = 0;
  for (std::size_t start = 0, end; (end = file.find("\r\n", start)) != std::string::npos; start = end + 2)
    longest = std::max(longest, end - start);
  return longest;
}

TEST_F(Editor, RegistryValuesAtTheLineLimitRoundTrip) {
  MakeDatabase();
  std::string bytes;
  for (int i = 0; i < 168; ++i) bytes += i % 2 ? "A5" : "0f";
  AddValue(kStore + "\\Device006", "Bin", "REG_BINARY", bytes);         // Bin=hex: and 168 bytes: 511
  AddValue(kStore + "\\Device006", "S", "REG_SZ", std::string(506, 't'));  // S=sz: and 506: 511
  AddValue(kStore + "\\Device006", std::string(63, 'n'), "REG_DWORD", "0x823");
  ASSERT_EQ(Mapkeeper({"export", "6", "first.cfg"}).exit_code, 0);
  const std::string first = Slurp(work_ + "/first.cfg");
  EXPECT_EQ(LongestLine(first), 511u);
  const std::string entry = Query(kStore + "\\Device006");
  Reg({"delete", kStore + "\\Device006"});
  const Outcome imported = Mapkeeper({"import", "first.cfg"});
  EXPECT_EQ(imported.exit_code, 0);
  EXPECT_EQ(imported.out, "");
  EXPECT_EQ(Query(kStore + "\\Device006"), entry);
  ASSERT_EQ(Mapkeeper({"export", "6", "second.cfg"}).exit_code, 0);
  EXPECT_EQ(Slurp(work_ + "/second.cfg"), first);
}

TEST_F(Editor, ExportFailsOnALineLongerThanImportReads) {
  MakeDatabase();
  struct Case {
    std::string name;
    std::string type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"Bin", "REG_BINARY", std::string(2 * 169, 'b')},  // 514 characters
      {"Bin", "REG_BINARY", std::string(2 * 512, 'c')},  // the largest value read: about 1,540
      {"S", "REG_SZ", std::string(507, 't')},            // 512
  };
  for (const auto& c : cases) {
    Run(ZELREG_PATH, {"delete", kStore + "\\Device006", "/f"});
    AddValue(kStore + "\\Device006", c.name, c.type, c.data);
    const Outcome r = Mapkeeper({"export", "6", "device6.cfg"});
    EXPECT_EQ(r.exit_code, 255) << c.type << " " << c.data.size();
    EXPECT_EQ(r.out, "[mapkeeper]Item " + c.name + " of device#6 is too long for the configuration file\n");
    EXPECT_FALSE(std::filesystem::exists(work_ + "/device6.cfg"));
  }
}

TEST_F(Editor, DatabaseCellsAtTheLineLimitRoundTripAndLongerOnesFailTheBackup) {
  MakeDatabase();
  const std::string fits(499, 'd');  // Description= and 499: 511
  Sql("INSERT INTO device_map VALUES (3, '" + fits + "', 'Zel7200dio', 2083, 'USB#7250', 0);");
  ASSERT_EQ(Mapkeeper({"backup", "all.cfg"}).exit_code, 0);
  const std::string backup = Slurp(work_ + "/all.cfg");
  EXPECT_EQ(LongestLine(backup), 511u);
  Sql("DELETE FROM device_map;");
  const Outcome restored = Mapkeeper({"import", "all.cfg"});
  EXPECT_EQ(restored.exit_code, 0);
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(Sql("SELECT Description = '" + fits + "', DriverName, ProductID FROM device_map;"), "1|Zel7200dio|2083\n");

  Sql("UPDATE device_map SET Description = Description || 'd';");
  const Outcome r = Mapkeeper({"backup", "all.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "[mapkeeper]Item Description of device#3 is too long for the configuration file\n");
  EXPECT_EQ(Slurp(work_ + "/all.cfg"), backup);  // the last good backup stays
}

}  // namespace
