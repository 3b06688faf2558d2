/*
 * Drives the registry calls through a key opened by the fixture and checks naming, ordering,
 * buffer sizes, access rights and deletion against what callers see through handles. Small helpers
 * write values and collect enumerations, so a test can compare a whole key with an expected list.
 * Later tests go below the calls to the hive, the registry.db file under the machine's root: they
 * swap the root, damage the file and let forked processes write to it together. Child processes
 * report only through their exit status, so the parent waits for them before it reads the result.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "win32/registry.h"

namespace {

// Fixture holding one open key, key_, that the tests fill and enumerate. Comparisons of full lists
// rely on it starting empty.
class Registry : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    MachineTest::TearDown();
  }

  // Returns names in enumeration order, which the ordering tests compare directly. Any status
  // other than success ends the list, so an error looks the same as the end.
  std::vector<std::string> subkeys(HKEY key) {
    std::vector<std::string> names;
    // 256 characters hold the longest key name, 255, and its NUL.
    char name[256];
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.emplace_back(name);
    return names;
  }
  // Like subkeys, but for value names, and it also stops at the first status that is not success.
  std::vector<std::string> values(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    DWORD size = sizeof name;
    for (DWORD i = 0; RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
      names.emplace_back(name);
      // The call replaced the capacity with the length of the name just read. Without the reset, a
      // value after "c" would be offered room for 1 character, answer ERROR_MORE_DATA and cut the
      // list short.
      size = sizeof name;
    }
    return names;
  }
  // Returns the status instead of asserting, because several tests expect the write to be refused
  // and child processes only count failures.
  LSTATUS set_dword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  // Creates missing levels of a path as well. The key outlives its handle, so closing it at once
  // loses nothing.
  void add_subkey(HKEY parent, const std::string& name) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyA(parent, name.c_str(), &k), ERROR_SUCCESS) << name;
    RegCloseKey(k);
  }

  HKEY key_ = nullptr;
};

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  add_subkey(key_, "MyApp");
  HKEY k = nullptr;
  // Both the levels made by SetUp and the new one are found in a different case, starting from the
  // root.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\TEST\\myAPP", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k, "ProductID", 0x823), ERROR_SUCCESS);
  // Updates the value above instead of adding a second: the data becomes 0x824 while the name
  // keeps the spelling of the first write.
  ASSERT_EQ(set_dword(k, "PRODUCTID", 0x824), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "productid", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 0x824u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(values(k), std::vector<std::string>{"ProductID"});
  EXPECT_EQ(subkeys(key_), std::vector<std::string>{"MyApp"});
  // Windows-1252 letters fold too: e acute and E acute name the same key.
  add_subkey(key_, "Caf\xE9");
  HKEY accented = nullptr;
  EXPECT_EQ(RegOpenKeyExA(key_, "CAF\xC9", 0, KEY_READ, &accented), ERROR_SUCCESS);
  RegCloseKey(accented);
  RegCloseKey(k);
}

TEST_F(Registry, SubkeysEnumerateInCaseInsensitiveNameOrder) {
  // Created out of order, so creation order cannot pass for name order.
  for (const char* name : {"b", "_x", "A", "zebra", "c", "B2", "a1", "Zeb"}) add_subkey(key_, name);
  // Upper case decides: '_' (0x5F) sorts after every letter.
  EXPECT_EQ(subkeys(key_), (std::vector<std::string>{"A", "a1", "b", "B2", "c", "Zeb", "zebra", "_x"}));
}

TEST_F(Registry, ValuesKeepCreationOrderAndARewriteKeepsItsPlace) {
  for (const char* name : {"c", "a", "b"}) ASSERT_EQ(set_dword(key_, name, 1), ERROR_SUCCESS);
  // "A" names the existing "a", so this is a rewrite: the value stays second and keeps its
  // lower-case name.
  ASSERT_EQ(set_dword(key_, "A", 2), ERROR_SUCCESS);
  EXPECT_EQ(values(key_), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(RegDeleteValueA(key_, "a"), ERROR_SUCCESS);
  // After a deletion the same name counts as new and goes to the end.
  ASSERT_EQ(set_dword(key_, "a", 3), ERROR_SUCCESS);
  EXPECT_EQ(values(key_), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(RegDeleteValueA(key_, "missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EveryTypeRoundTripsByteForByte) {
  // `kept` defaults to `data`, so only rows whose stored form differs need a fourth entry. It must
  // be declared after `data`, since members are initialised in declaration order.
  struct Case { const char* name; DWORD type; std::string data; std::string kept = data; };
  // Lengths are explicit so that embedded NULs survive. The "expand" row passes 18 bytes: 16
  // characters, the written NUL and the literal's own, and the surplus NUL must come back too. The
  // row with an empty name writes the key's default value.
  const std::vector<Case> cases = {
      {"sz", REG_SZ, std::string("Zel7200dioS\0", 12)},
      // Text given without its terminator is kept with one.
      {"unterminated", REG_SZ, "zel7200dios.inf", std::string("zel7200dios.inf\0", 16)},
      {"expand", REG_EXPAND_SZ, std::string("%SystemRoot%\\inf\0", 18)},
      {"binary", REG_BINARY, std::string("\x01\x0a\xff\x00", 4)},
      {"empty", REG_BINARY, ""},
      {"dword", REG_DWORD, std::string("\x23\x08\x00\x00", 4)},
      {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  // Everything is written before anything is read, so a write that disturbed another value would
  // show.
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExA(key_, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())), ERROR_SUCCESS) << c.name;
  for (const auto& c : cases) {
    BYTE buffer[64];
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegQueryValueExA(key_, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), c.kept) << c.name;
  }
  BYTE buffer[8];
  DWORD size = sizeof buffer;
  // A null name reads the same default value that was written under "". Its 8 bytes fill the
  // buffer exactly.
  EXPECT_EQ(RegQueryValueExA(key_, nullptr, nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, SmallBuffersAnswerMoreDataWithTheSizeNeeded) {
  const char text[] = "0123456789";  // 11 bytes with the NUL
  ASSERT_EQ(RegSetValueExA(key_, "Name12", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  struct Case { DWORD capacity; bool with_buffer; LSTATUS expected; };
  // A null buffer makes the call a size query, which succeeds with capacity 0. A real buffer with
  // capacity 0 is simply too small. The size comes back as 11 in all four rows.
  for (const Case& c : {Case{10, true, ERROR_MORE_DATA}, Case{11, true, ERROR_SUCCESS}, Case{0, false, ERROR_SUCCESS},
                        Case{0, true, ERROR_MORE_DATA}}) {
    BYTE buffer[16] = {};
    DWORD size = c.capacity;
    EXPECT_EQ(RegQueryValueExA(key_, "Name12", nullptr, nullptr, c.with_buffer ? buffer : nullptr, &size), c.expected)
        << c.capacity;
    EXPECT_EQ(size, 11u) << c.capacity;
  }
  // Names: the buffer must hold the NUL as well; a short one changes nothing.
  char name[8];
  // "Name12" has 6 characters, so 6 leaves no room for the NUL and 7 is the smallest count that
  // works.
  DWORD chars = 6;
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 6u);
  chars = 7;
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // On success the count leaves out the NUL, so 7 going in becomes 6.
  EXPECT_EQ(chars, 6u);
  // The name fits but the data does not: the data size, and the name untouched.
  BYTE small[4];
  DWORD size = sizeof small;
  chars = sizeof name;
  name[0] = '\0';
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &chars, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(chars, sizeof name);
  EXPECT_EQ(size, 11u);
  add_subkey(key_, "Device000");
  char key_name[10];
  // RegEnumKeyA takes the capacity by value and cannot report the size needed. "Device000" has 9
  // characters and needs 10 with the NUL.
  EXPECT_EQ(RegEnumKeyA(key_, 0, key_name, 9), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyA(key_, 0, key_name, 10), ERROR_SUCCESS);
  EXPECT_STREQ(key_name, "Device000");
  EXPECT_EQ(RegEnumKeyA(key_, 1, key_name, 10), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, KeysWithSubkeysAreNotDeleted) {
  // Creates the parent and the child in one call.
  add_subkey(key_, "Device001\\Child");
  // Deletion is not recursive: the parent is refused while a child exists and goes through once
  // the child is gone.
  EXPECT_EQ(RegDeleteKeyA(key_, "Device001"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(subkeys(key_), std::vector<std::string>{"Device001"});
  EXPECT_EQ(RegDeleteKeyA(key_, "device001\\child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key_, "Device001"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key_, "Device001"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(subkeys(key_).empty());
  // An empty path means the key of the handle itself, and a predefined root cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, AHandleToADeletedKeyAnswersKeyDeleted) {
  HKEY entry = nullptr;
  ASSERT_EQ(RegCreateKeyA(key_, "Device002", &entry), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(entry, "BoardID", 2), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(key_, "Device002"), ERROR_SUCCESS);
  DWORD size = 4;
  BYTE data[4];
  // The handle stays recognised after its key is gone, so the answer is ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegQueryValueExA(entry, "BoardID", nullptr, nullptr, data, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(set_dword(entry, "BoardID", 3), ERROR_KEY_DELETED);
  // Recreating the name makes a new key; the old handle still refers to the gone one.
  add_subkey(key_, "Device002");
  EXPECT_EQ(set_dword(entry, "BoardID", 3), ERROR_KEY_DELETED);
  // A handle to a deleted key must still be closed, and that succeeds once. The second close finds
  // no such handle.
  EXPECT_EQ(RegCloseKey(entry), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(entry), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, DeletingWhileEnumeratingByIndexSkipsNothing) {
  // The names run from Device100 to Device139. With three digits throughout, name order equals
  // numeric order.
  for (int i = 0; i < 40; ++i) add_subkey(key_, "Device" + std::to_string(100 + i));
  // Delete the odd ones while walking forward: the index stays put after a delete.
  char name[256];
  DWORD index = 0;
  int seen = 0;
  while (RegEnumKeyA(key_, index, name, sizeof name) == ERROR_SUCCESS) {
    ++seen;
    // Skips the six letters of "Device" to reach the number. After deleting Device101 at index 1,
    // Device102 moves into index 1; advancing as well would step over it.
    if (std::atoi(name + 6) % 2 == 1)
      ASSERT_EQ(RegDeleteKeyA(key_, name), ERROR_SUCCESS);
    else
      ++index;
  }
  // Every key is visited exactly once, including those that moved down after a deletion.
  EXPECT_EQ(seen, 40);
  const auto left = subkeys(key_);
  ASSERT_EQ(left.size(), 20u);
  for (const auto& n : left) EXPECT_EQ(std::atoi(n.c_str() + 6) % 2, 0) << n;
  // Delete at index 0 until none is left.
  while (RegEnumKeyA(key_, 0, name, sizeof name) == ERROR_SUCCESS) ASSERT_EQ(RegDeleteKeyA(key_, name), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(key_).empty());
}

// A scan that remembers its position must not go stale when the key changes through a different
// handle.
TEST_F(Registry, AChangeByAnotherHandleMidScanIsSeen) {
  for (const char* name : {"b", "d", "f"}) add_subkey(key_, name);
  char name[16];
  ASSERT_EQ(RegEnumKeyA(key_, 0, name, sizeof name), ERROR_SUCCESS);
  // Reading indexes 0 and 1 in turn puts the scan under way before the change.
  ASSERT_EQ(RegEnumKeyA(key_, 1, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "d");
  HKEY other = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_ALL_ACCESS, &other), ERROR_SUCCESS);
  // "a" sorts before the existing names, so the list becomes a, b, d, f.
  add_subkey(other, "a");
  RegCloseKey(other);
  // Index 2 is now "d" again: "a" moved everything one place on.
  ASSERT_EQ(RegEnumKeyA(key_, 2, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "d");
  ASSERT_EQ(RegEnumKeyA(key_, 3, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "f");
}

TEST_F(Registry, HandlesCarryTheirAccess) {
  add_subkey(key_, "Entry");
  HKEY reader = nullptr;
  // KEY_WOW64_64KEY only selects a registry view; it is accepted beside KEY_READ and adds no right
  // to write.
  ASSERT_EQ(RegOpenKeyExA(key_, "Entry", 0, KEY_READ | KEY_WOW64_64KEY, &reader), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(reader, "x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "x"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  // The parent handle's rights decide whether a subkey may be created. Asking for KEY_ALL_ACCESS
  // on the new key does not help.
  EXPECT_EQ(RegCreateKeyExA(reader, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(sub, nullptr);
  EXPECT_TRUE(subkeys(reader).empty());
  // KEY_WRITE does not include reading, so the value this handle has just written cannot be
  // queried through it.
  HKEY writer = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "Entry", 0, KEY_WRITE, &writer), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(writer, "x", 1), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(writer, "x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  char name[8];
  EXPECT_EQ(RegEnumKeyA(writer, 0, name, sizeof name), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  RegCloseKey(writer);
}

TEST_F(Registry, PathsAndHandlesAreChecked) {
  // A marker that is not null, so that a result set to null can be told from one left alone.
  HKEY k = reinterpret_cast<HKEY>(1);
  DWORD disposition = 0;
  // One trailing backslash is accepted, and both levels are created. The disposition tells about
  // the last one.
  ASSERT_EQ(RegCreateKeyExA(key_, "One\\Two\\", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k,
                            &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExA(key_, "ONE\\two", 0, nullptr, 0, KEY_READ, nullptr, &k, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(k);
  struct Case { const char* path; LSTATUS expected; };
  // A leading or doubled backslash is a malformed path, which differs from a well-formed path to a
  // missing key. The empty path opens key_ itself.
  for (const Case& c : {Case{"\\One", ERROR_BAD_PATHNAME}, Case{"One\\\\Two", ERROR_BAD_PATHNAME},
                        Case{"One\\Three", ERROR_FILE_NOT_FOUND}, Case{"One", ERROR_SUCCESS}, Case{"", ERROR_SUCCESS}}) {
    // Set again for each row so that a null result comes from this call and not from an earlier
    // one.
    k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(key_, c.path, 0, KEY_READ, &k), c.expected) << c.path;
    if (c.expected == ERROR_SUCCESS) RegCloseKey(k); else EXPECT_EQ(k, nullptr) << c.path;
  }
  // Key names go up to 255 characters, so this is one too long. The list below shows that nothing
  // was created.
  EXPECT_EQ(RegCreateKeyA(key_, std::string(256, 'x').c_str(), &k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(subkeys(key_), std::vector<std::string>{"One"});
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  // Predefined roots are not opened by the caller, and closing one succeeds without effect on
  // later use.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Null data is refused when the size claims that there are 4 bytes to read.
  EXPECT_EQ(RegSetValueExA(key_, "x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, TheRootsAreSeparateTrees) {
  // The same top-level name is then looked up under two other roots, where it must be missing.
  add_subkey(HKEY_CURRENT_USER, "Only\\In\\User");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Only", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Only", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // The fixture's SOFTWARE key lives under HKEY_LOCAL_MACHINE and must not appear here.
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER), std::vector<std::string>{"Only"});
}

TEST_F(Registry, ANewRootIsANewHive) {
  ASSERT_EQ(set_dword(key_, "x", 1), ERROR_SUCCESS);
  test_support::TempDir second("zelwin32");
  ASSERT_TRUE(win32_set_root(second.path()));
  // key_ was opened in the first hive. After the switch it answers as deleted instead of reaching
  // into the new one.
  EXPECT_EQ(set_dword(key_, "x", 1), ERROR_KEY_DELETED);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // The fixture's own root is restored before `second` goes out of scope, so TearDown works on the
  // machine it set up.
  ASSERT_TRUE(win32_set_root(root_));
}

// Uses MachineTest directly, because the Registry fixture would already have created a key, and
// with it a valid hive, before the garbage could be written.
TEST_F(MachineTest, AHiveThatIsNotADatabaseIsReportedAndLeftAlone) {
  const std::string hive = root_ + "/registry.db";
  const std::string garbage(4096, 'x');
  FILE* f = std::fopen(hive.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(garbage.data(), 1, garbage.size(), f);
  // Closed before the registry call so that all 4096 bytes have left the stdio buffer.
  std::fclose(f);
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", &k), ERROR_BADDB);
  EXPECT_EQ(k, nullptr);
  // An unchanged size shows that the file was not replaced by a fresh database.
  EXPECT_EQ(std::filesystem::file_size(hive), garbage.size());
}

// An SQLite connection must not be carried over a fork, so this covers children that start with
// one inherited from the parent as well as two writers at once.
TEST_F(Registry, TwoProcessesWriteAtOnce) {
  constexpr int PER_CHILD = 150;
  ASSERT_EQ(set_dword(key_, "parent", 1), ERROR_SUCCESS);  // the connection exists before fork
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed assertion in a child would not reach the parent's test result, so failures are
      // counted and turned into the exit status.
      int failures = 0;
      HKEY mine = nullptr;
      failures += RegCreateKeyA(key_, ("Child" + std::to_string(c)).c_str(), &mine) != ERROR_SUCCESS;
      for (int i = 0; i < PER_CHILD; ++i) {
        const std::string name = "v" + std::to_string(c) + "_" + std::to_string(i);
        // Both children write to the shared key under names of their own. The numbers 0 to 149 and
        // 1000 to 1149 do not overlap, so a mixed-up value is recognisable.
        failures += set_dword(key_, name.c_str(), static_cast<DWORD>(c * 1000 + i)) != ERROR_SUCCESS;
        failures += set_dword(mine, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS;
      }
      // Ends the child at once, so that it neither continues the parent's loop nor runs the
      // fixture's TearDown or exit handlers on shared state.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
  // The parent's one value plus 150 from each child: 301.
  EXPECT_EQ(values(key_).size(), 1u + 2 * PER_CHILD);
  for (int c = 0; c < 2; ++c) {
    // A sample of five per child: 0, 37, 74, 111 and 148.
    for (int i = 0; i < PER_CHILD; i += 37) {
      DWORD value = 0, size = 4;
      const std::string name = "v" + std::to_string(c) + "_" + std::to_string(i);
      ASSERT_EQ(RegQueryValueExA(key_, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(c * 1000 + i));
    }
  }
  EXPECT_EQ(subkeys(key_), (std::vector<std::string>{"Child0", "Child1"}));
}

// Several processes create, delete and enumerate keys of one parent at once:
// every call answers success or the end of the list, each process's keys end
// as it left them, and the hive passes SQLite's own check.
TEST_F(Registry, ProcessesCreatingDeletingAndEnumeratingKeepTheHiveSound) {
  constexpr int CHILDREN = 4;
  constexpr int ROUNDS = 150;
  // Child number and round make each name unique, so no process deletes a key of another.
  const auto name_of = [](int c, int i) { return "S" + std::to_string(c) + "_" + std::to_string(i); };
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      char name[256];
      for (int i = 0; i < ROUNDS; ++i) {
        HKEY k = nullptr;
        failures += RegCreateKeyA(key_, name_of(c, i).c_str(), &k) != ERROR_SUCCESS;
        failures += set_dword(k, "n", static_cast<DWORD>(i)) != ERROR_SUCCESS;
        RegCloseKey(k);
        // Odd rounds remove the key of the round before: round 1 creates S0_1 and deletes S0_0.
        // Each child ends with its 75 odd keys.
        if (i % 2 == 1) failures += RegDeleteKeyA(key_, name_of(c, i - 1).c_str()) != ERROR_SUCCESS;
        LSTATUS rc = ERROR_SUCCESS;
        // The body is empty because only the final status counts. Other processes shift the
        // indexes meanwhile, so the names seen cannot be predicted.
        for (DWORD index = 0; (rc = RegEnumKeyA(key_, index, name, sizeof name)) == ERROR_SUCCESS; ++index) {
        }
        failures += rc != ERROR_NO_MORE_ITEMS;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid, std::chrono::seconds(120)), 0);
  // Four children with 75 odd rounds each give 300 names.
  std::set<std::string> expected;
  for (int c = 0; c < CHILDREN; ++c)
    for (int i = 1; i < ROUNDS; i += 2) expected.insert(name_of(c, i));
  const std::vector<std::string> left = subkeys(key_);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
  // The set hides duplicates, so the plain count is compared too.
  EXPECT_EQ(left.size(), expected.size());

  sqlite3* hive = nullptr;
  // A separate read-only connection inspects the file itself, bypassing the registry calls.
  ASSERT_EQ(sqlite3_open_v2((root_ + "/registry.db").c_str(), &hive, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(hive, "PRAGMA integrity_check;", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  // integrity_check returns a single row "ok" for a sound database and descriptions of problems
  // otherwise. The text belongs to the statement, so it is compared before the finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  // sqlite3_close refuses to close a connection that still has statements open.
  sqlite3_finalize(check);
  sqlite3_close(hive);
}

}  // namespace
