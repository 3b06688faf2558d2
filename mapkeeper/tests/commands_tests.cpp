/*
 * Runs the built editor with refused, list and clear command lines and compares its exit code and
 * standard output with fixed expectations. The fixture gives each test an empty root, so a test
 * that needs the suite's database calls MakeDatabase before it seeds rows. Afterwards the sqlite3
 * shell, zelreg or the raw file bytes show what the command changed and what it left alone.
 */
#include "editor_fixture.h"

namespace {

TEST_F(Editor, RefusedCommandLinesPrintTheUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A known word with the wrong number of arguments gets the usage alone. "remove -x 3" has the
  // right number but a switch that is not accepted, so it is reported as an unknown command, like
  // "frob".
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"export", "3"}, kUsage},
      {{"import"}, kUsage},
      {{"backup", "a", "b"}, kUsage},
      {{"clear"}, kUsage},
      {{"remove", "-d"}, kUsage},
      {{"remove", "-x", "3"}, "Unknown command: remove\n" + kUsage},
      {{"frob"}, "Unknown command: frob\n" + kUsage},
  };
  for (const auto& c : cases) {
    const Outcome r = Mapkeeper(c.args);
    EXPECT_EQ(r.exit_code, 255) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Editor, ListShowsEveryRowWhateverTheCaseOfTheWord) {
  MakeDatabase();
  Sql("INSERT INTO device_map (DeviceNumber, Description) VALUES (3, 'bench'), (1000, NULL);");
  // The extra argument is ignored, and the NULL description of row 1000 prints as an empty cell.
  const Outcome r = Mapkeeper({"LIST", "ignored"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "The devices in the DB:\nDevice Number \t|\t Device Description\n"
            "\t3 \t|\t bench\n\t1000 \t|\t \n");
}

TEST_F(Editor, ListWithoutTheSuiteShowsTheHeadersAndWhy) {
  const Outcome without_root_path = Mapkeeper({"list"});
  EXPECT_EQ(without_root_path.exit_code, 0);
  EXPECT_EQ(without_root_path.out,
            "The devices in the DB:\nDevice Number \t|\t Device Description\n"
            "[mapkeeper]Error!!! The specified database \"\" does not exist!!!\n");
  // With RootPath set, the message names the full path built from it; without it, the name between
  // the quotes was empty.
  Reg({"add", "HKLM\\SOFTWARE\\Torvelle\\Public", "/v", "RootPath", "/d", "C:\\Nowhere"});
  EXPECT_EQ(Mapkeeper({"list"}).out,
            "The devices in the DB:\nDevice Number \t|\t Device Description\n"
            "[mapkeeper]Error!!! The specified database \"C:\\Nowhere\\corvina\\db\\corvina.config.db\" does not "
            "exist!!!\n");
}

TEST_F(Editor, ClearEmptiesTheNamedDatabaseOnly) {
  MakeDatabase();
  SeedDevice3();
  const std::string other = work_ + "/other.db";
  Sql(kDeviceMap + "INSERT INTO device_map (DeviceNumber) VALUES (7), (8);", other);
  // The relative name is found in the work folder, where Run starts the program.
  const Outcome r = Mapkeeper({"clear", "other.db"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sql("SELECT count(*) FROM device_map;", other), "0\n");
  EXPECT_EQ(Sql("SELECT DeviceNumber FROM device_map;"), "3\n");
  EXPECT_NE(Query(kStore + "\\Device003"), "");
}

TEST_F(Editor, ClearOfAMissingFileReportsSqlitesAnswer) {
  const Outcome r = Mapkeeper({"clear", "missing.db"});
  EXPECT_EQ(r.exit_code, 1);  // no such table
  EXPECT_EQ(r.out, "[mapkeeper]Delete device item failed: 1\n");
  // Opening the missing file creates it, so the failure comes from the delete, and SQLite's result
  // code becomes the exit code.
  EXPECT_TRUE(std::filesystem::exists(work_ + "/missing.db"));
  const Outcome garbage_dir = Mapkeeper({"clear", "no/such/folder.db"});
  EXPECT_NE(garbage_dir.exit_code, 0);
  EXPECT_NE(garbage_dir.out.find("[mapkeeper]"), std::string::npos);
}

TEST_F(Editor, ADatabaseOfAnotherKindIsLeftAsItWas) {
  MakeDatabase("CREATE TABLE unrelated (x);");
  const std::string before = Slurp(db_);
  const Outcome list = Mapkeeper({"list"});
  EXPECT_EQ(list.exit_code, 0);
  // A missing device_map table gives no message and no failure in list, unlike in clear.
  EXPECT_EQ(list.out, "The devices in the DB:\nDevice Number \t|\t Device Description\n");
  Spit(work_ + "/not-a-database.db", std::string(4096, 'x'));
  const Outcome clear = Mapkeeper({"clear", "not-a-database.db"});
  EXPECT_EQ(clear.exit_code, 26);  // not a database
  EXPECT_EQ(clear.out, "[mapkeeper]Delete device item failed: 26\n");
  EXPECT_TRUE(Slurp(work_ + "/not-a-database.db") == std::string(4096, 'x'));
  EXPECT_TRUE(Slurp(db_) == before);
}

}  // namespace
