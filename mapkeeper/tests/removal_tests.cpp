/*
 * Exercises the `remove` command against the two places a device lives: a row of device_map in the
 * database and an entry under kStore, named Device and the number padded to three digits. Tests
 * seed these with Sql and AddValue, run Mapkeeper, then read them back with Sql and Query next to
 * the exit code and output. An entry with a nonzero Mirror goes only together with its row, while
 * one without Mirror needs no row to be removed.
 */
#include "editor_fixture.h"

namespace {

TEST_F(Editor, RemovalByNumberKeepsAMirroredEntryWhoseRowWasNotThere) {
  struct Case {
    bool row;
    std::string mirror;  // empty: no Mirror value
    bool entry_stays;
  };
  const std::vector<Case> cases = {
      {true, "", false}, {true, "1", false}, {false, "", false}, {false, "0", false}, {false, "1", true},
  };
  MakeDatabase();
  // The cases share one database and one store, so each has to start with neither the row nor the
  // entry of the one before.
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.row) + "/" + c.mirror;
    if (c.row) Sql("INSERT INTO device_map (DeviceNumber, Description) VALUES (42, 'x');");
    AddValue(kStore + "\\Device042", "KernelKey", "REG_SZ", "Zel7200dioS");
    if (!c.mirror.empty()) AddValue(kStore + "\\Device042", "Mirror", "REG_DWORD", c.mirror);
    // The upper-case option and the blank before the number are part of the test: " 42" has to
    // reach row 42 and Device042.
    const Outcome r = Mapkeeper({"remove", "-D", " 42"});
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(Sql("SELECT count(*) FROM device_map;"), "0\n") << label;
    EXPECT_EQ(Query(kStore + "\\Device042") != "", c.entry_stays) << label;
    // EXPECT lets the loop go on after a failure, so a kept entry and its Mirror would leak into
    // the next case. When the command already took the entry there is nothing to delete, and the
    // result is ignored.
    Run(ZELREG_PATH, {"delete", kStore + "\\Device042", "/f"});
  }
}

TEST_F(Editor, RemovalByNumberTouchesThatNumberOnly) {
  MakeDatabase();
  // 100 is a prefix of 1000, and 1000 outgrows the three-digit padding, so a match by prefix or a
  // cut number would hit the wrong device.
  Sql("INSERT INTO device_map (DeviceNumber) VALUES (100), (1000);");
  for (const char* entry : {"Device100", "Device1000"}) AddValue(kStore + "\\" + entry, "BoardID", "REG_DWORD", "1");
  // Here 1000 is the name of a value, not of an entry, and it has to survive the removal of device
  // 1000.
  AddValue(kStore + "\\MapEntry", "1000", "REG_SZ", "framework data");
  EXPECT_EQ(Mapkeeper({"remove", "-d", "1000"}).exit_code, 0);
  EXPECT_EQ(Sql("SELECT DeviceNumber FROM device_map;"), "100\n");
  EXPECT_EQ(Query(kStore + "\\Device1000"), "");
  EXPECT_NE(Query(kStore + "\\Device100"), "");
  EXPECT_NE(Query(kStore + "\\MapEntry").find("framework data"), std::string::npos);
}

TEST_F(Editor, RemovalWithoutTheStoreOrTheDatabase) {
  const Outcome no_store = Mapkeeper({"remove", "-d", "3"});
  EXPECT_EQ(no_store.exit_code, 255);
  EXPECT_EQ(no_store.out,
            "[mapkeeper]Error!!! The specified database \"\" does not exist!!!\n"
            "[mapkeeper]Open the configuration DB failed\n[mapkeeper]Open the registry failed.\n");
  // Adding a value brings the store into being while the database stays absent. By kernel key the
  // entry is still removed and the exit code is 0, although the database errors are printed.
  AddValue(kStore + "\\Device003", "KernelKey", "REG_SZ", "Zel7200dioS");
  const Outcome no_db = Mapkeeper({"remove", "-k", "Zel7200dioS"});
  EXPECT_EQ(no_db.exit_code, 0);
  const std::string missing =
      "[mapkeeper]Error!!! The specified database \"\" does not exist!!!\n[mapkeeper]Open the configuration DB failed\n";
  EXPECT_EQ(no_db.out, missing + missing);  // the key query, then the removal of device 3
  EXPECT_EQ(Query(kStore + "\\Device003"), "");
}

TEST_F(Editor, RemovalByKernelKeyTakesRowsAndEntriesOfThatDriver) {
  // Untyped columns, so that a key that is no number can be stored.
  MakeDatabase("CREATE TABLE device_map (DeviceNumber UNIQUE, Description, DriverName, ProductID, DevicePath, Active);");
  // The key without its final S is the driver name, compared without case: rows 1, 2 and 'x' match
  // "Zel7200dio". Only 1 and 2 go, because 'x' is no device number; read as 0 it would take row 0
  // of another driver.
  Sql("INSERT INTO device_map (DeviceNumber, DriverName) VALUES "
      "(0, 'Zel9100'), (1, 'zel7200dio'), (2, 'Zel7200dio'), (5, 'Zel9100'), (6, NULL), ('x', 'zel7200dio');");
  AddValue(kStore + "\\Device002", "KernelKey", "REG_SZ", "Zel7200dioS");
  AddValue(kStore + "\\Device002", "Mirror", "REG_DWORD", "1");  // its row goes, so it goes
  AddValue(kStore + "\\Device003", "KernelKey", "REG_EXPAND_SZ", "ZEL7200DIOS");
  AddValue(kStore + "\\Device004", "KernelKey", "REG_SZ", "zel7200dios");
  AddValue(kStore + "\\Device004", "Mirror", "REG_DWORD", "1");  // no row: a mirrored entry stays
  AddValue(kStore + "\\Device005", "KernelKey", "REG_SZ", "Zel9100S");
  // The same text as REG_MULTI_SZ is no match, unlike REG_SZ and REG_EXPAND_SZ, so this entry
  // stays.
  AddValue(kStore + "\\Device006", "KernelKey", "REG_MULTI_SZ", "Zel7200dioS");
  // Names the removal could only misread as Device000 and Device007.
  AddValue(kStore + "\\Device000", "KernelKey", "REG_SZ", "Zel9100S");
  AddValue(kStore + "\\DeviceX", "KernelKey", "REG_SZ", "Zel7200dioS");
  AddValue(kStore + "\\Device007", "KernelKey", "REG_SZ", "Zel9100S");
  AddValue(kStore + "\\Device7", "KernelKey", "REG_SZ", "Zel7200dioS");
  const Outcome r = Mapkeeper({"remove", "-K", "Zel7200dioS"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sql("SELECT DeviceNumber FROM device_map ORDER BY 1;"), "0\n5\n6\nx\n");
  const std::string left = Query(kStore);
  // The newline pins the end of each name, so a longer name that starts the same cannot count as a
  // find.
  for (const char* gone : {"Device002\n", "Device003\n"}) EXPECT_EQ(left.find(gone), std::string::npos) << gone;
  for (const char* kept : {"Device000\n", "Device004\n", "Device005\n", "Device006\n", "Device007\n", "Device7\n", "DeviceX\n"})
    EXPECT_NE(left.find(kept), std::string::npos) << kept;
}

TEST_F(Editor, AnEmptyKernelKeyOrDriverNameRemovesNothingOfItsOwn) {
  MakeDatabase();
  // A NULL and an empty driver name are the rows that an empty key could take by mistake; their
  // entries have no KernelKey at all, which must not pass for an empty one either.
  Sql("INSERT INTO device_map (DeviceNumber, DriverName) VALUES (1, NULL), (2, ''), (3, 'Zel7200dio');");
  AddValue(kStore + "\\Device001", "BoardID", "REG_DWORD", "1");
  AddValue(kStore + "\\Device002", "BoardID", "REG_DWORD", "2");
  EXPECT_EQ(Mapkeeper({"remove", "-k", ""}).exit_code, 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM device_map;"), "3\n");
  EXPECT_NE(Query(kStore + "\\Device001"), "");
  // "S" names the driver "": it matches no row, only entries whose KernelKey is "S".
  AddValue(kStore + "\\Device004", "KernelKey", "REG_SZ", "s");
  const Outcome r = Mapkeeper({"remove", "-k", "S"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sql("SELECT DeviceNumber FROM device_map ORDER BY 1;"), "1\n2\n3\n");
  EXPECT_NE(Query(kStore + "\\Device001"), "");
  EXPECT_NE(Query(kStore + "\\Device002"), "");
  EXPECT_EQ(Query(kStore + "\\Device004"), "");
}

// A Mirror that cannot be read into 4 bytes is no "0": the entry stays and
// the command says it could not finish.
TEST_F(Editor, AnUnreadableMirrorKeepsTheEntry) {
  MakeDatabase();
  AddValue(kStore + "\\Device005", "KernelKey", "REG_SZ", "Zel7200dioS");
  // Sixteen hexadecimal digits are eight bytes. They are all zero, so a read cut to four bytes
  // would give 0 and wrongly let the entry go.
  AddValue(kStore + "\\Device005", "Mirror", "REG_BINARY", "0000000000000000");
  // Both ways of naming the device must keep the entry; the second command has something to find
  // only because the first one left it.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"remove", "-d", "5"}, {"remove", "-k", "Zel7200dioS"}}) {
    const Outcome r = Mapkeeper(command);
    EXPECT_EQ(r.exit_code, 255) << command[1];
    EXPECT_EQ(r.out, "[mapkeeper]Read registry item failed: 234\n") << command[1];
    EXPECT_NE(Query(kStore + "\\Device005"), "") << command[1];
  }
  // Two bytes fit, and read as the number they hold.
  AddValue(kStore + "\\Device005", "Mirror", "REG_BINARY", "0000");
  EXPECT_EQ(Mapkeeper({"remove", "-d", "5"}).exit_code, 0);
  EXPECT_EQ(Query(kStore + "\\Device005"), "");
}

// A probe of the row that fails tells nothing about the row: the entry is
// kept and the failure reported.
TEST_F(Editor, ARowThatCannotBeExaminedKeepsItsEntry) {
  // SQLite's abs() fails on the smallest 64-bit integer, so the view shows a device 5 whose
  // ProductID cannot be read. The entry has no Mirror and would otherwise be removed, so only the
  // failed probe can keep it.
  MakeDatabase("CREATE VIEW device_map AS SELECT 5 AS DeviceNumber, abs(-9223372036854775807 - 1) AS ProductID;");
  AddValue(kStore + "\\Device005", "KernelKey", "REG_SZ", "Zel7200dioS");
  const Outcome r = Mapkeeper({"remove", "-d", "5"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "[mapkeeper]Query device item failed: 1\n");
  EXPECT_NE(Query(kStore + "\\Device005"), "");
}

}  // namespace
