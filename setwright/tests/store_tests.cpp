#include <string>
#include <vector>

#include "common/status.h"
#include "fixture.h"
#include "setwright/reboot.h"
#include "setwright/store.h"
#include "win32/message.h"
#include "win32/module.h"

namespace {

// Cast once here so that the comparisons below have the operations' own DWORD type on both sides.
constexpr DWORD kNoEntry = static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
constexpr DWORD kUnreadable = static_cast<DWORD>(ZEL_E_REGISTRY);
// The entry is readable but its ProductID is not 0, and 0 is what marks a demo entry.
constexpr DWORD kNotDemo = static_cast<DWORD>(ZEL_E_OUT_OF_RANGE);
constexpr DWORD kNoBoardId = static_cast<DWORD>(ZEL_E_CONFLICT);
constexpr DWORD kNoPointer = static_cast<DWORD>(ZEL_E_NULL_POINTER);

const std::string kRoot = STORE_ROOT_KEY;
const std::string kMap = STORE_MAP_ENTRY_KEY;
const std::string kPre = PREINSTALLED_KEY;

class Store : public SetwrightTest {
 protected:
  // The name is used as it stands, so a test can also create keys that must not count as entries.
  // No map value is written; tests that need one set it themselves.
  static void Entry(const std::string& name, const std::vector<std::pair<const char*, DWORD>>& dwords = {}) {
    CreateKey(kRoot + "\\" + name, dwords);
  }
  static void Demo(int number, DWORD boardId) {
    char name[32];
    // Padded to three digits but not cut: 7 gives Device007 and 1000 would give Device1000.
    std::snprintf(name, sizeof name, "Device%03d", number);
    Entry(name, {{"ProductID", 0}, {"BoardID", boardId}});
  }
  // Runs zelreg on this test's machine root.
  Outcome Zelreg(const std::vector<std::string>& args) {
    // The first element is the program's own name. The root comes before the caller's arguments,
    // so the tool and the test work on the same registry.
    std::vector<std::string> argv{"zelreg", "--root", root_ + "/machine"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(ZELREG_PATH, argv);
  }
  // The text an operation handed out, released as its callers release it.
  static std::string Take(LPSTR text) {
    std::string s = text == nullptr ? "<none>" : text;
    LocalFree(text);
    return s;
  }
};

TEST_F(Store, EntriesAreFoundByTheNameOfTheirNumber) {
  Entry("Device007", {{"Mark", 7}});
  Entry("Device100", {{"Mark", 100}});
  Entry("Device1000", {{"Mark", 1000}});
  // No entry of any number: each would stand for another device's entry.
  Entry("Demo--042", {{"Mark", 42}});
  // Number 9 is looked up as Device009, so the unpadded name is not its entry.
  Entry("Device9", {{"Mark", 9}});
  Entry("DeviceX", {{"Mark", 0}});
  Entry("DEVICE005", {{"Mark", 5}});  // names compare exactly, as RemoveDeviceEntry finds them
  Entry("MapEntry");
  const struct {
    LONG number;
    DWORD status;
    DWORD mark;
  } cases[] = {{7, 0, 7},          {100, 0, 100},     {1000, 0, 1000},  {42, kNoEntry, 0},
               {9, kNoEntry, 0},   {0, kNoEntry, 0},  {5, kNoEntry, 0}, {8, kNoEntry, 0}};
  for (const auto& c : cases) {
    const std::size_t handles = win32_open_handles();
    // Starts as a non-null value, so the null check below proves that a failed call clears the
    // handle itself.
    HKEY entry = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(OpenDeviceEntry(c.number, &entry), c.status) << c.number;
    if (c.status != 0) {
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(win32_open_handles(), handles) << "a key was left open for " << c.number;
      continue;
    }
    // The size goes in as the room available and must be set before the query.
    DWORD mark = 0, size = sizeof mark;
    EXPECT_EQ(RegQueryValueExA(entry, "Mark", nullptr, nullptr, reinterpret_cast<BYTE*>(&mark), &size), ERROR_SUCCESS);
    EXPECT_EQ(mark, c.mark);
    RegCloseKey(entry);
    EXPECT_EQ(win32_open_handles(), handles);
  }
  EXPECT_EQ(OpenDeviceEntry(7, nullptr), kNoPointer);
}

// Nothing is seeded here: a missing store root gives the same status as a missing entry, not a
// registry error.
TEST_F(Store, WithoutTheRootThereIsNoEntry) {
  HKEY entry = nullptr;
  EXPECT_EQ(OpenDeviceEntry(0, &entry), kNoEntry);
  EXPECT_EQ(ReadEntryProductId(0), kNoEntry);
  LPSTR board = nullptr;
  EXPECT_EQ(ReadEntryBoardId(0, &board), kNoEntry);
  EXPECT_EQ(board, nullptr);
}

TEST_F(Store, TheProductIdTellsADemoEntry) {
  Entry("Device001", {{"ProductID", 0}});
  Entry("Device002", {{"ProductID", 0x823}});
  Entry("Device003");
  SetValue(kRoot + "\\Device004", "ProductID", REG_BINARY, std::string(8, '\0'));  // too long for 4 bytes
  // The explicit length keeps the single zero byte, which the plain literal would lose. One byte
  // is enough to read as product 0, since neither the type nor the full width is demanded.
  SetValue(kRoot + "\\Device005", "ProductID", REG_SZ, std::string("\0", 1));     // any type that fits
  const struct {
    LONG number;
    DWORD status;
  } cases[] = {{1, 0}, {2, kNotDemo}, {3, kUnreadable}, {4, kUnreadable}, {5, 0}, {6, kNoEntry}};
  for (const auto& c : cases) EXPECT_EQ(ReadEntryProductId(c.number), c.status) << c.number;
}

TEST_F(Store, BoardIdsAreHandedOutAsThreeDigitsAtLeast) {
  Entry("Device001", {{"BoardID", 7}});
  Entry("Device002", {{"BoardID", 1234}});
  // 4000000000 - 4294967296 = -294967296, which is already longer than three characters and gets
  // no padding.
  Entry("Device003", {{"BoardID", 4000000000u}});  // read as a signed number
  Entry("Device004");
  const struct {
    LONG number;
    DWORD status;
    const char* text;
  } cases[] = {{1, 0, "007"}, {2, 0, "1234"}, {3, 0, "-294967296"}, {4, kUnreadable, "<none>"}};
  for (const auto& c : cases) {
    LPSTR board = nullptr;
    EXPECT_EQ(ReadEntryBoardId(c.number, &board), c.status) << c.number;
    EXPECT_EQ(Take(board), c.text);
  }
  EXPECT_EQ(ReadEntryBoardId(1, nullptr), kNoPointer);
}

TEST_F(Store, RemovalTakesTheEntryAndItsMapValueOfExactlyThatNumber) {
  for (const char* name : {"Device100", "Device1000", "DEVICE005"}) Entry(name);
  // Map values carry the number without padding, so the value for Device005 would be "5".
  for (const char* number : {"100", "1000", "5"}) SetValue(kMap, number, REG_BINARY, "map");
  // 1000 begins with 100, so a match by prefix or by a cut number would also take Device100 or its
  // map value.
  RemoveDeviceConfiguration(1000);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device1000"));
  EXPECT_EQ(Value(kMap, "1000"), std::nullopt);
  EXPECT_TRUE(KeyExists(kRoot + "\\Device100"));
  EXPECT_NE(Value(kMap, "100"), std::nullopt);

  // Names compare exactly: DEVICE005 is not Device005.
  RemoveDeviceEntry(5);
  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRoot.c_str(), 0, KEY_READ, &root), ERROR_SUCCESS);
  std::vector<std::string> names;
  char name[256];
  // Enumeration returns the stored spelling, which shows that the upper-case key survived. Nothing
  // is deleted inside the loop, so the index stays valid.
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.emplace_back(name);
  RegCloseKey(root);
  EXPECT_EQ(names, (std::vector<std::string>{"DEVICE005", "Device100", "MapEntry"}));
  EXPECT_NE(Value(kMap, "5"), std::nullopt);  // RemoveDeviceEntry alone leaves the map

  RemoveMapEntryValue(5);
  EXPECT_EQ(Value(kMap, "5"), std::nullopt);
  RemoveMapEntryValue(5);  // a missing value, then a missing key, are no error
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMap.c_str());
  // The map key is gone by now, and the entry must still be removed.
  RemoveDeviceConfiguration(100);
  EXPECT_FALSE(KeyExists(kRoot + "\\Device100"));
}

TEST_F(Store, APreinstalledPackageIsRegisteredFoundAndUnregistered) {
  const char* inf = "C:\\pkg\\UDX7200\\zel7200dios.inf";
  EXPECT_EQ(RegisterPreinstalledInf(inf, FALSE), 0u);
  // Written as 15 bytes without a NUL, kept as 16 with it, as Windows keeps text.
  EXPECT_EQ(Value(kPre, "zel7200dio"), std::make_pair(REG_SZ, std::string("zel7200dios.inf\0", 16)));
  EXPECT_EQ(RegisterPreinstalledInf(inf, TRUE), 0u);
  EXPECT_NE(Value(kPre, "zel7200dio"), std::nullopt);
  EXPECT_EQ(RegisterPreinstalledInf(inf, FALSE), 0u);
  EXPECT_EQ(Value(kPre, "zel7200dio"), std::nullopt);

  // A package given by a host path is named by its file all the same.
  EXPECT_EQ(RegisterPreinstalledInf("/opt/pkg/UDX7200/zel7200dios.inf", TRUE), 0u);
  EXPECT_EQ(Value(kPre, "zel7200dio"), std::make_pair(REG_SZ, std::string("zel7200dios.inf\0", 16)));
  EXPECT_EQ(RegisterPreinstalledInf("/opt/pkg/UDX7200/zel7200dios.inf", FALSE), 0u);

  // Found by case-insensitive containment, with or without a terminator; a
  // value too long for the buffers is passed by.
  SetValue(kPre, "long", REG_SZ, std::string(300, 'x'));
  ASSERT_EQ(Zelreg({"ADD", "HKLM\\" + kPre, "/v", "other", "/d", "ZEL7200DIOS.INF", "/f"}).exit_code, 0);
  EXPECT_EQ(RegisterPreinstalledInf("zel7200dios.inf", FALSE), 0u);
  EXPECT_EQ(Value(kPre, "other"), std::nullopt);
  EXPECT_EQ(Value(kPre, "zel7200dio"), std::nullopt);
  EXPECT_NE(Value(kPre, "long"), std::nullopt);
}

TEST_F(Store, AnInfNameTooShortToNameAValueIsNotRegistered) {
  // The name .inf has four characters, fewer than the five that are cut off to form a value name.
  // Empty and null paths fail in the same way.
  for (const char* path : std::initializer_list<const char*>{"C:\\pkg\\.inf", "", nullptr}) {
    EXPECT_EQ(RegisterPreinstalledInf(path, FALSE), 1u) << (path ? path : "NULL");
  }
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPre.c_str(), 0, KEY_READ, &list), ERROR_SUCCESS);
  char name[64];
  DWORD size = sizeof name;
  // No item at index 0 means that the rejected calls left the list empty.
  EXPECT_EQ(RegEnumValueA(list, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(list);
}

TEST_F(Store, EntriesWithAShortAliasArePurged) {
  Entry("Device001", {{"Alias", 1}});
  Entry("Device002");
  Entry("Demo--003", {{"Alias", 3}});  // not an entry
  Entry("Other", {{"Alias", 4}});      // not an entry
  Entry("Device006", {{"Alias", 6}});
  // A key with a subkey is refused by RegDeleteKeyA. Device007 comes after it, so the purge has to
  // carry on past the failure.
  CreateKey(kRoot + "\\Device006\\Sub");  // cannot be deleted
  Entry("Device007", {{"Alias", 7}});
  // Short means that the value fits in 4 bytes: "abc" with its terminator takes exactly 4, while
  // "long" takes 5, so Device005 is kept.
  ASSERT_EQ(Zelreg({"ADD", "HKLM\\" + kRoot + "\\Device004", "/v", "Alias", "/d", "abc"}).exit_code, 0);
  ASSERT_EQ(Zelreg({"ADD", "HKLM\\" + kRoot + "\\Device005", "/v", "Alias", "/d", "long"}).exit_code, 0);
  // Value 3 shares its number with Demo--003 and must stay, because that key is not an entry.
  for (const char* number : {"1", "2", "3", "4", "5", "7"}) SetValue(kMap, number, REG_BINARY, "map");

  PurgeAliasedEntries();

  for (const char* gone : {"Device001", "Device004", "Device007"}) EXPECT_FALSE(KeyExists(kRoot + "\\" + gone)) << gone;
  for (const char* kept : {"Device002", "Demo--003", "Other", "Device005", "Device006"})
    EXPECT_TRUE(KeyExists(kRoot + "\\" + kept)) << kept;
  for (const char* gone : {"1", "4", "7"}) EXPECT_EQ(Value(kMap, gone), std::nullopt) << gone;
  for (const char* kept : {"2", "3", "5"}) EXPECT_NE(Value(kMap, kept), std::nullopt) << kept;
}

TEST_F(Store, DemoBoardIdsAreAllocatedFromTheLowestFreeOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::pair<const char*, DWORD>>>> entries;
    DWORD status;
    const char* id;
  };
  // In the third case demo entries hold 0, 3 and 1. Board 2 appears only on another product and on
  // a key that is no entry, so 002 is free. The case without a store must come first, since later
  // ones create the root and leave it behind.
  const std::vector<Case> cases = {
      {"no store", {}, 0, "000"},
      {"no demo entry", {{"Device001", {{"ProductID", 0x823}, {"BoardID", 0}}}}, 0, "000"},
      {"0, 1 and 3 taken",
       {{"Device001", {{"ProductID", 0}, {"BoardID", 0}}},
        {"Device002", {{"ProductID", 0}, {"BoardID", 3}}},
        {"Device003", {{"ProductID", 0x824}, {"BoardID", 2}}},
        {"Device004", {{"ProductID", 0}, {"BoardID", 1}}},
        {"Other", {{"ProductID", 0}, {"BoardID", 2}}}},
       0,
       "002"},
      {"a demo entry without a board id", {{"Device001", {{"ProductID", 0}}}}, kUnreadable, "<none>"},
      {"the scan ends at an entry without a product id",
       {{"Device001", {{"ProductID", 0}, {"BoardID", 0}}},
        {"Device002", {}},
        {"Device003", {{"ProductID", 0}, {"BoardID", 1}}}},
       0,
       "001"},
      {"only ids above the range", {{"Device001", {{"ProductID", 0}, {"BoardID", 1500}}}}, 0, "000"},
  };
  for (const Case& c : cases) {
    // Clears the keys of the previous case, whose ids would otherwise still count as taken.
    // Deleting a key that does not exist does no harm.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kRoot + "\\Device001").c_str());
    for (const char* name : {"Device002", "Device003", "Device004", "Other"})
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kRoot + "\\" + name).c_str());
    for (const auto& [name, values] : c.entries) Entry(name, values);
    LPSTR id = nullptr;
    EXPECT_EQ(AllocateDemoBoardId(&id), c.status) << c.what;
    EXPECT_EQ(Take(id), c.id) << c.what;
  }
  EXPECT_EQ(AllocateDemoBoardId(nullptr), kNoPointer);
}

TEST_F(Store, AllDemoBoardIdsTakenIsAnError) {
  // Board ids run against the entry numbers, so Device500 holds 999 - 500 = 499. Freeing it must
  // give 499, which tells the board id apart from the entry number.
  for (int number = 0; number < 1000; ++number) Demo(number, static_cast<DWORD>(999 - number));
  LPSTR id = nullptr;
  EXPECT_EQ(AllocateDemoBoardId(&id), kNoBoardId);
  EXPECT_EQ(id, nullptr);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kRoot + "\\Device500").c_str());
  EXPECT_EQ(AllocateDemoBoardId(&id), 0u);
  EXPECT_EQ(Take(id), "499");
}

// Installers reach the operations by name in the shared library.
TEST_F(Store, OperationsAreExportedByName) {
  const HMODULE library = LoadLibraryA(SETWRIGHT_LIBRARY_PATH);
  ASSERT_NE(library, nullptr);
  const struct {
    const char* name;
    FARPROC linked;
  } exports[] = {
      {"OpenDeviceEntry", reinterpret_cast<FARPROC>(&OpenDeviceEntry)},
      {"ReadEntryProductId", reinterpret_cast<FARPROC>(&ReadEntryProductId)},
      {"ReadEntryBoardId", reinterpret_cast<FARPROC>(&ReadEntryBoardId)},
      {"RemoveMapEntryValue", reinterpret_cast<FARPROC>(&RemoveMapEntryValue)},
      {"RemoveDeviceEntry", reinterpret_cast<FARPROC>(&RemoveDeviceEntry)},
      {"RemoveDeviceConfiguration", reinterpret_cast<FARPROC>(&RemoveDeviceConfiguration)},
      {"RegisterPreinstalledInf", reinterpret_cast<FARPROC>(&RegisterPreinstalledInf)},
      {"PurgeAliasedEntries", reinterpret_cast<FARPROC>(&PurgeAliasedEntries)},
      {"AllocateDemoBoardId", reinterpret_cast<FARPROC>(&AllocateDemoBoardId)},
      {"RebootSystem", reinterpret_cast<FARPROC>(&RebootSystem)},
  };
  // Equal addresses show that loading by path yields the library this program is already linked
  // to, not a second copy with its own state.
  for (const auto& e : exports) EXPECT_EQ(GetProcAddress(library, e.name), e.linked) << e.name;
  EXPECT_EQ(GetProcAddress(library, "FormatBoardId"), nullptr);  // helpers stay inside
  // Read straight after the failed lookup, before another call can replace the error code.
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // Called through the name, an operation works on the caller's machine.
  Demo(1, 0);
  using Allocate = DWORD (*)(LPSTR*);
  LPSTR id = nullptr;
  EXPECT_EQ(reinterpret_cast<Allocate>(GetProcAddress(library, "AllocateDemoBoardId"))(&id), 0u);
  // The demo entry made above holds board 0, so 1 is the lowest free id.
  EXPECT_EQ(Take(id), "001");
  EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
