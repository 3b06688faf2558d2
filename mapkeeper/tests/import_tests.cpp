#include "editor_fixture.h"

namespace {

// quote() makes the stored type visible: NULL shows as NULL, text stands in quotes and integers do
// not. Thus 2083 and '2083' cannot be mistaken for each other.
const std::string kRowQuery = "SELECT quote(DeviceNumber), quote(Description), quote(DriverName), quote(ProductID), "
                              "quote(DevicePath), quote(Active) FROM device_map ORDER BY DeviceNumber;";

// Builds what zelreg prints for a key without subkeys: an empty line, the full key name, the value
// lines and a closing empty line. Each line in `values` must bring its own line end.
std::string EntryShown(const std::string& name, const std::string& values) {
  return "\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\" + name + "\n" + values + "\n";
}

TEST_F(Editor, ImportOfTheExampleRecreatesRowAndEntry) {
  MakeDatabase();
  SeedDevice3();
  // The file does not hold this value, so it must be gone afterwards: a registry section replaces
  // the entry instead of merging into it.
  AddValue(kStore + "\\Device003", "Stale", "REG_SZ", "from before");
  Sql("INSERT INTO device_map VALUES (4, 'other', 'Zel7200dio', 2084, 'USB#4', 1);");
  Spit(work_ + "/device3.cfg", kDevice3File);
  const Outcome r = Mapkeeper({"import", "device3.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Row 3 is rebuilt, not updated: DevicePath is absent from the file and falls back from
  // 'USB#7250' to the column's default, while Active takes the file's 0. Row 4 is not named in the
  // file and stays.
  EXPECT_EQ(Sql(kRowQuery),
            "3|'MXR-7250 bench'|'Zel7200dio'|2083|'unplugged'|0\n"
            "4|'other'|'Zel7200dio'|2084|'USB#4'|1\n");
  EXPECT_EQ(Query(kStore + "\\Device003"),
            EntryShown("Device003",
                       "    ProductID    REG_DWORD    0x823\n    KernelKey    REG_SZ    Zel7200dioS\n"
                       "    Calibration    REG_BINARY    010AFF\n"));
  // What import wrote exports to the same bytes.
  ASSERT_EQ(Mapkeeper({"export", "3", "again.cfg"}).exit_code, 0);
  EXPECT_EQ(Slurp(work_ + "/again.cfg"), kDevice3File);
}

TEST_F(Editor, HeaderAndSuffixesAreReadIgnoringCase) {
  MakeDatabase();
  // A section header counts only at the start of a line, so device 6 gets no entry, though words
  // after the closing bracket do no harm. A suffix other than DB, here XYZ, is handled as a
  // registry section. Both kinds of line end are mixed on purpose.
  Spit(work_ + "/mixed.cfg",
       "junk before the header\n[mapkeeper4]\n"
       "not a section [Device#6.REG]\nIgnored=sz:x\n"
       "[Device#1.db]\nDescription=one\n"
       "[Device#2.DB]\r\nDescription=two\r\n"
       "[Device#3.Db] trailing words\nDescription=three\n"
       "[Device#4.XYZ]\nFlags=dword:1f\nData=hex:1,2\nName=text\nBig=hex:1ff,,0A\nWide=dword:123456789\n"
       "[Device#5.REG]\nEmpty=hex:\nSz=SZ:a:b=c\n");
  const Outcome r = Mapkeeper({"import", "mixed.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sql("SELECT DeviceNumber, Description FROM device_map ORDER BY 1;"), "1|one\n2|two\n3|three\n");
  // Name=text has no type tag and is dropped without a message. In Big=hex:1ff,,0A each item keeps
  // its low byte and an empty item counts as zero, giving FF 00 0A. Wide has nine hex digits, more
  // than 32 bits hold, and saturates to 0xffffffff.
  EXPECT_EQ(Query(kStore + "\\Device004"),
            EntryShown("Device004",
                       "    Flags    REG_DWORD    0x1f\n    Data    REG_BINARY    0102\n"
                       "    Big    REG_BINARY    FF000A\n    Wide    REG_DWORD    0xffffffff\n"));
  // The item is split at its first '=' and its tag at the first ':' after that, so the later ones
  // in a:b=c belong to the value.
  EXPECT_EQ(Query(kStore + "\\Device005"),
            EntryShown("Device005", "    Empty    REG_BINARY    \n    Sz    REG_SZ    a:b=c\n"));
  EXPECT_EQ(Query(kStore + "\\Device006"), "");
}

TEST_F(Editor, UnknownTypeTagsAndUnknownColumnsAreReportedAndSkipped) {
  MakeDatabase();
  // With "=value" the line has 496 characters, short enough to be read, yet its error message
  // grows past 511.
  const std::string long_name(490, 'n');
  Spit(work_ + "/odd.cfg",
       "[MAPKEEPER4]\r\n\r\n[Device#8.DB]\r\nNoSuchColumn=1\r\nDescription=kept\r\n" + long_name +
           "=value\r\n\r\n[Device#8.REG]\r\nOdd=qword:1\r\nKernelKey=sz:Zel7200dioS\r\n\r\n");
  const Outcome r = Mapkeeper({"import", "odd.cfg"});
  // The text before the name takes 33 characters, so 478 of the 490 letters remain. The
  // "[mapkeeper]" prefix is not counted in the limit, and with the line end cut off the next
  // message continues on the same line.
  EXPECT_EQ(r.exit_code, 255);  // the rest is imported, and the exit code tells what was not
  // A message is cut at 511 characters, its line end with it.
  const std::string cut = ("Update DB for device#8 failed:1, " + long_name + ", value\n").substr(0, 511);
  EXPECT_EQ(r.out,
            "[mapkeeper]Update DB for device#8 failed:1, NoSuchColumn, 1\n"
            "[mapkeeper]" + cut + "[mapkeeper]Unknown type configuration item");
  EXPECT_EQ(Sql("SELECT DeviceNumber, Description FROM device_map;"), "8|kept\n");
  // KernelKey follows the item with the unknown tag, so its presence shows that the section goes
  // on after a skipped item.
  EXPECT_EQ(Query(kStore + "\\Device008"), EntryShown("Device008", "    KernelKey    REG_SZ    Zel7200dioS\n"));
}

TEST_F(Editor, HostileTextChangesNothingButItsOwnCell) {
  MakeDatabase();
  SeedDevice3();
  Sql("INSERT INTO device_map VALUES (4, 'other', 'Zel7200dio', 2084, 'USB#4', 1);");
  const std::string drop = "'); DROP TABLE device_map; --";
  // The first two items put SQL, then a list of two real columns, where a column name belongs.
  // Each must be taken as one unknown name and fail. The other three carry SQL in their values and
  // must be stored as plain text.
  Spit(work_ + "/hostile.cfg",
       "[MAPKEEPER4]\n[Device#5.DB]\n"
       "Description\"; DROP TABLE device_map; --=1\n"
       "DriverName, Description=2\n"
       "Description=" + drop + "\n"
       "DriverName=\"; DELETE FROM device_map; --\n"
       "ProductID=2083 OR 1=1\n");
  const Outcome r = Mapkeeper({"import", "hostile.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out,
            "[mapkeeper]Update DB for device#5 failed:1, Description\"; DROP TABLE device_map; --, 1\n"
            "[mapkeeper]Update DB for device#5 failed:1, DriverName, Description, 2\n");
  // ProductID is an INTEGER column, but SQLite keeps text that is not a number as text, hence the
  // quotes around 2083 OR 1=1. DevicePath and Active were not given and show their defaults.
  EXPECT_EQ(Sql(kRowQuery),
            "3|'MXR-7250 bench'|'Zel7200dio'|2083|'USB#7250'|1\n"
            "4|'other'|'Zel7200dio'|2084|'USB#4'|1\n"
            "5|'''); DROP TABLE device_map; --'|'\"; DELETE FROM device_map; --'|'2083 OR 1=1'|'unplugged'|1\n");
  EXPECT_NE(Query(kStore + "\\Device003"), "");
}

TEST_F(Editor, OverlongLinesAreSkippedWhole) {
  MakeDatabase();
  SeedDevice3();
  // Cut at 511 characters, the tail of this line would start a section of its own.
  const std::string smuggled = "Description=" + std::string(499, 'a') + "[Device#3.REG]";
  const std::string long_value = "Description=" + std::string(600, 'b');
  // The opening line of 300 characters is within the limit and is passed over silently before the
  // header. The three longer lines are the 525 characters of `smuggled`, the 612 of `long_value`
  // and the line of 2000 letters with a header at its end, which gives three messages.
  Spit(work_ + "/long.cfg",
       std::string(300, 'h') + "\n[MAPKEEPER4]\n[Device#9.DB]\n" + smuggled + "\nDriverName=short\n" + long_value +
           "\n[Device#9.REG]\n" + std::string(2000, 'x') + "[Device#3.REG]\nKernelKey=sz:k\n");
  const Outcome r = Mapkeeper({"import", "long.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  const std::string skipped = "[mapkeeper]Skipped a line longer than 511 characters\n";
  EXPECT_EQ(r.out, skipped + skipped + skipped);
  // Description stays NULL because both of its lines were skipped, while DriverName between them
  // is stored.
  EXPECT_EQ(Sql("SELECT DeviceNumber, quote(Description), DriverName FROM device_map ORDER BY 1;"),
            "3|'MXR-7250 bench'|Zel7200dio\n9|NULL|short\n");
  EXPECT_EQ(Query(kStore + "\\Device009"), EntryShown("Device009", "    KernelKey    REG_SZ    k\n"));
  EXPECT_NE(Query(kStore + "\\Device003").find("0x823"), std::string::npos);
  // A line of exactly 511 characters is a line.
  const std::string fits = "Description=" + std::string(499, 'c');
  // The line end is not part of the 511 characters: 12 for "Description=" and 499 for the value.
  Spit(work_ + "/fits.cfg", "[MAPKEEPER4]\r\n[Device#9.DB]\r\n" + fits + "\r\n");
  const Outcome fitting = Mapkeeper({"import", "fits.cfg"});
  EXPECT_EQ(fitting.exit_code, 0);
  EXPECT_EQ(fitting.out, "");
  EXPECT_EQ(Sql("SELECT length(Description) FROM device_map WHERE DeviceNumber = 9;"), "499\n");
}

TEST_F(Editor, RefusedFilesChangeNothing) {
  MakeDatabase();
  SeedDevice3();
  const std::string rows = Sql(kRowQuery);
  const std::string entry = Query(kStore + "\\Device003");
  // The sections are well formed and only the header line is missing. Were they applied, the row
  // would change and the empty registry section would clear the entry.
  Spit(work_ + "/headless.cfg", "[Device#3.DB]\nDescription=gone\n[Device#3.REG]\n");
  // The header does stand in this file, but behind 255 other characters on its line, where it is
  // not accepted.
  Spit(work_ + "/long-header.cfg", std::string(255, 'x') + "[MAPKEEPER4]\n[Device#3.REG]\n");
  struct Case {
    std::string file;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"headless.cfg", "[mapkeeper]The file 'headless.cfg' is not valid!\n"},
      {"long-header.cfg", "[mapkeeper]The file 'long-header.cfg' is not valid!\n"},
      {"missing.cfg", "[mapkeeper]Open the configuration file missing.cfg failed: 2\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = Mapkeeper({"import", c.file});
    EXPECT_EQ(r.exit_code, 255) << c.file;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(Sql(kRowQuery), rows);
  EXPECT_EQ(Query(kStore + "\\Device003"), entry);
}

TEST_F(Editor, AStoreThatCannotBeCreatedStopsTheImportBeforeAnyChange) {
  MakeDatabase();
  Sql("INSERT INTO device_map VALUES (3, 'kept', 'Zel7200dio', 2083, 'USB#7250', 1);");
  const std::string database = Slurp(db_);
  // A hive that is no database (its write-ahead log gone with it, or the log
  // would still answer).
  const std::string hive = std::string(8192, 'z');
  for (const char* log : {"/registry.db-wal", "/registry.db-shm"}) std::filesystem::remove(root_ + log);
  Spit(root_ + "/registry.db", hive);
  Spit(work_ + "/device3.cfg", kDevice3File);
  const Outcome r = Mapkeeper({"import", "device3.cfg"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "[mapkeeper]Create registry key failed: 1009!\n");
  EXPECT_TRUE(Slurp(root_ + "/registry.db") == hive);
  // The file's DB section comes before its REG section, so an unchanged database shows that the
  // registry is tried before any section is applied.
  EXPECT_TRUE(Slurp(db_) == database);
}

// A hive that refuses the section's keys: the machine is told to fail the
// call, and the line shows its error; the entry stays as it was.
TEST_F(Editor, ARegistrySectionWhoseKeysTheHiveRefusesIsReported) {
  MakeDatabase();
  SeedDevice3();
  const std::string before = Query(kStore + "\\Device003");
  const struct {
    const char* call;
    const char* error;
    const char* out;
  } cases[] = {
      {"RegOpenKeyTransactedA", "0x5", "[mapkeeper]Open registry key failed: 0x5\n"},
      {"RegCreateKeyTransactedA", "0x5", "[mapkeeper]Create registry key failed: 0x5\n"},
      {"RegCreateKeyTransactedA", "0x3f0", "[mapkeeper]Create registry key failed: 0x3f0\n"},
  };
  for (const auto& c : cases) {
    AddValue("HKLM\\SYSTEM\\ZelMachine\\Faults", c.call, "REG_DWORD", c.error);
    Spit(work_ + "/device3.cfg", kDevice3File);
    const Outcome r = Mapkeeper({"import", "device3.cfg"});
    EXPECT_EQ(r.exit_code, 255) << c.call;
    EXPECT_EQ(r.out, c.out) << c.call;
    EXPECT_EQ(Query(kStore + "\\Device003"), before) << c.call;
    Reg({"delete", "HKLM\\SYSTEM\\ZelMachine\\Faults"});
  }
}

// The registry part is done all the same; the lost DB section makes the exit code -1.
TEST_F(Editor, RegistrySectionsAreImportedWhateverTheDatabase) {
  struct Case {
    std::string schema;  // empty: no database at all
    std::string out;
  };
  const std::string missing =
      "[mapkeeper]Error!!! The specified database \"\" does not exist!!!\n[mapkeeper]Open the configuration DB failed\n";
  const std::vector<Case> cases = {
      {"", missing},
      {"CREATE TABLE unrelated (x);", "[mapkeeper]Insert/replace item into DB failed:1\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ + "/drive_c/Program Files");
    // Takes RootPath away so that the first case sees no suite at all. Run is used because Reg
    // would fail the test on the first pass, when there is no such key to delete.
    Run(ZELREG_PATH, {"delete", "HKLM\\SOFTWARE\\Torvelle", "/f"});
    if (!c.schema.empty()) MakeDatabase(c.schema);
    Spit(work_ + "/device3.cfg", kDevice3File);
    const Outcome r = Mapkeeper({"import", "device3.cfg"});
    EXPECT_EQ(r.exit_code, 255) << c.schema;
    // The DB section holds four items, yet one message is expected: once the row cannot be made,
    // its items are not reported one by one.
    EXPECT_EQ(r.out, c.out) << c.schema;
    EXPECT_NE(Query(kStore + "\\Device003").find("Zel7200dioS"), std::string::npos) << c.schema;
    if (!c.schema.empty()) {
      EXPECT_EQ(Sql("SELECT name FROM sqlite_master;"), "unrelated\n");
    }
    // Without this, the next case could find the entry left by the one before and pass without
    // importing anything.
    Reg({"delete", kStore + "\\Device003"});
  }
}

}  // namespace
