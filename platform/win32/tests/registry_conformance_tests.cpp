// The registry calls' answers where callers depend on the exact answer Windows
// gives: text terminators, what a short buffer leaves untouched, sizes of
// missing values, and the calls installers commonly use beside the basic ones.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "win32/registry.h"

namespace {

// Fixture giving each test an open key, key_, under HKEY_LOCAL_MACHINE. Several tests enumerate at
// index 0 or compare whole counts, so they rely on that key starting without values or subkeys.
class RegistryAnswers : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // A fatal failure here keeps the test body from running, so no test works with a key_ that was
    // not opened.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Answers", &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The handle goes before the base fixture takes down the machine it belongs to, the reverse of
    // SetUp.
    RegCloseKey(key_);
    MachineTest::TearDown();
  }
  // Passes exactly data.size() bytes and adds no NUL, so the caller decides whether text arrives
  // terminated: "abc" sends 3 bytes, std::string("abc\0", 4) sends 4. A null key stands for key_,
  // since a default argument cannot name a member.
  LSTATUS set(const char* name, DWORD type, const std::string& data, HKEY key = nullptr) {
    return RegSetValueExA(key == nullptr ? key_ : key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  }
  // Returns the bytes as the query reports them, embedded and closing NULs included, so
  // comparisons see the terminator. Values read through it must fit in 64 bytes.
  std::string stored(const char* name) {
    char buffer[64];
    DWORD size = sizeof buffer;
    // EXPECT is used because ASSERT returns without a value and works only in void functions.
    EXPECT_EQ(RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    return std::string(buffer, size);
  }
  // Creates every missing level of the path, so one call with "Tree\\a\\deep\\deeper" makes four
  // keys. A failed ASSERT leaves only this helper; the calling test runs on.
  void add(const std::string& path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyA(key_, path.c_str(), &k), ERROR_SUCCESS) << path;
    RegCloseKey(k);
  }
  // Any failure to open counts as absent, not just a missing key. An empty path asks about key_
  // itself.
  bool exists(const char* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(key_, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistryAnswers, TextWithoutItsTerminatorIsStoredWithOne) {
  struct Case {
    DWORD type;
    std::string given;
    std::string kept;
  };
  // Expected strings carry explicit lengths because building a std::string from a bare literal
  // stops at the first NUL. Empty text stays at 0 bytes instead of becoming a lone NUL, and a list
  // that already ends in two NULs gains no third.
  const std::vector<Case> cases = {
      {REG_SZ, "zel7200dios.inf", std::string("zel7200dios.inf\0", 16)},   // 15 bytes read back as 16
      {REG_SZ, std::string("zel7200dios.inf\0", 16), std::string("zel7200dios.inf\0", 16)},
      {REG_EXPAND_SZ, "%SystemRoot%", std::string("%SystemRoot%\0", 13)},
      {REG_SZ, "", ""},
      {REG_BINARY, "abc", "abc"},                                        // only text is terminated
      {REG_MULTI_SZ, std::string("a\0b\0\0", 5), std::string("a\0b\0\0", 5)},
  };
  // All cases write the same value name, so each write must also replace the type and length left
  // by the one before.
  for (const Case& c : cases) {
    ASSERT_EQ(set("v", c.type, c.given), ERROR_SUCCESS);
    EXPECT_EQ(stored("v"), c.kept) << c.given;
  }
  // A query sized by the text's length no longer holds it.
  ASSERT_EQ(set("v", REG_SZ, "zel7200dios.inf"), ERROR_SUCCESS);
  // 15 bytes hold the characters of the name but not the NUL that was added when it was stored.
  BYTE buffer[15];
  DWORD size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key_, "v", nullptr, nullptr, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);
}

// Text stored without a terminator gets one in a buffer with room for it.
// Only a writer outside the text calls stores such data: a REG_MULTI_SZ list
// without its closing NUL stands in for it.
TEST_F(RegistryAnswers, UnterminatedTextGetsATerminatorWhenTheBufferHasRoom) {
  // Seven bytes: "one", a NUL, "two". Neither the last string nor the list is closed.
  ASSERT_EQ(set("list", REG_MULTI_SZ, std::string("one\0two", 7)), ERROR_SUCCESS);
  struct Case {
    DWORD capacity;
    LSTATUS expected;
    char after;  // the byte after the data
  };
  // With 7 bytes of data, capacity 7 fits exactly and leaves no room for a NUL, which is still a
  // success. Capacities 8 and 20 get one at index 7, and 6 is too small for the data itself.
  for (const Case& c : {Case{7, ERROR_SUCCESS, 'x'}, Case{8, ERROR_SUCCESS, '\0'}, Case{20, ERROR_SUCCESS, '\0'},
                        Case{6, ERROR_MORE_DATA, 'x'}}) {
    // Query and enumeration must agree, so both run against the same expectations.
    for (bool enumerate : {false, true}) {
      char data[24];
      // The fill makes an added NUL distinguishable from a byte that was never written.
      std::memset(data, 'x', sizeof data);
      DWORD size = c.capacity, type = 0;
      char name[8];
      DWORD chars = sizeof name;
      const LSTATUS rc =
          enumerate ? RegEnumValueA(key_, 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &size)
                    : RegQueryValueExA(key_, "list", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
      EXPECT_EQ(rc, c.expected) << c.capacity << (enumerate ? " enum" : " query");
      // The added NUL is not counted: the size stays 7 whether or not one was written, and also
      // when the buffer was too small.
      EXPECT_EQ(size, 7u) << c.capacity;
      EXPECT_EQ(type, REG_MULTI_SZ);
      EXPECT_EQ(data[7], c.after) << c.capacity << (enumerate ? " enum" : " query");
    }
  }
}

// "Name12" needs 7 characters with its NUL and its data 11 bytes. If either does not fit, the name
// buffer and its count stay as they were, while type and data size are still reported.
TEST_F(RegistryAnswers, AnEnumerationThatDoesNotFitLeavesTheNameAlone) {
  ASSERT_EQ(set("Name12", REG_SZ, std::string("0123456789\0", 11)), ERROR_SUCCESS);
  struct Case {
    DWORD name_chars;
    DWORD data_bytes;
    LSTATUS expected;
    bool name_written;
  };
  // Each row shrinks the name buffer, the data buffer or both; the last gives exactly 7 and 11,
  // the smallest sizes that succeed.
  for (const Case& c : {Case{16, 4, ERROR_MORE_DATA, false},    // the data alone overflows
                        Case{6, 64, ERROR_MORE_DATA, false},    // the name overflows
                        Case{6, 4, ERROR_MORE_DATA, false},     // both
                        Case{7, 11, ERROR_SUCCESS, true}}) {
    char name[16];
    std::memset(name, '#', sizeof name);
    BYTE data[64];
    DWORD chars = c.name_chars, size = c.data_bytes, type = 0;
    EXPECT_EQ(RegEnumValueA(key_, 0, name, &chars, nullptr, &type, data, &size), c.expected) << c.name_chars;
    EXPECT_EQ(type, REG_SZ) << c.name_chars;
    EXPECT_EQ(size, 11u) << c.name_chars;
    // On success the count excludes the NUL, so 7 going in becomes 6 coming out. On failure it
    // keeps the capacity passed in.
    EXPECT_EQ(chars, c.name_written ? 6u : c.name_chars) << c.name_chars;
    EXPECT_EQ(name[0], c.name_written ? 'N' : '#') << c.name_chars;
  }
}

TEST_F(RegistryAnswers, SizesOfMissingValuesAndSharedVariables) {
  // Not there, asked without a buffer: the size is 0; with one it is left.
  DWORD size = 77;
  // With no data buffer the call is a pure size query, and the 77 must be overwritten although the
  // value is missing.
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(size, 0u);
  BYTE buffer[8];
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(size, 8u);
  // One variable for type and size: it holds the buffer's size going in and
  // the data's size coming out.
  ASSERT_EQ(set("text", REG_SZ, std::string("abc\0", 4)), ERROR_SUCCESS);
  // Because both pointers name one variable, the capacity has to be read before the type is
  // stored. REG_SZ is 1, so storing it first would make the 8-byte buffer look like 1 byte and the
  // 4 bytes of text would not fit.
  DWORD both = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key_, "text", nullptr, &both, buffer, &both), ERROR_SUCCESS);
  // 4 is the data size; a 1 here would mean that the type was written last.
  EXPECT_EQ(both, 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "abc");
  char name[8];
  DWORD chars = sizeof name;
  both = sizeof buffer;
  // Enumeration has the same aliasing of type and size and must keep the same order of reads and
  // writes.
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &chars, nullptr, &both, buffer, &both), ERROR_SUCCESS);
  EXPECT_EQ(both, 4u);
}

TEST_F(RegistryAnswers, RegOpenKeyOpensWithTheRightsAllowedAndNamesTheKeyItself) {
  add("Child");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyA(key_, "child", &k), ERROR_SUCCESS);
  EXPECT_NE(k, key_);
  // A successful write shows that the handle carries more than read access, although RegOpenKeyA
  // takes no access argument.
  EXPECT_EQ(set("x", REG_DWORD, std::string(4, '\0'), k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  HKEY same = nullptr;
  // A null or empty name hands back the very handle passed in, not a second one. The test
  // therefore does not close `same`: that would close key_ ahead of TearDown.
  EXPECT_EQ(RegOpenKeyA(key_, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, key_);
  EXPECT_EQ(RegOpenKeyA(key_, "", &same), ERROR_SUCCESS);
  EXPECT_EQ(same, key_);
  EXPECT_EQ(RegOpenKeyA(key_, "Missing", &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyA(key_, "Child", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyA(reinterpret_cast<HKEY>(0x1234), "Child", &k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryAnswers, RegQueryInfoKeyCountsAndMeasures) {
  add("ab");
  add("abcdef");
  ASSERT_EQ(set("n", REG_BINARY, std::string(10, 'x')), ERROR_SUCCESS);
  ASSERT_EQ(set("longer", REG_DWORD, std::string(4, 'y')), ERROR_SUCCESS);
  // All outputs start at 99 so that one the call fails to write is noticed, above all those
  // expected to be 0.
  DWORD subkeys = 99, max_subkey = 99, max_class = 99, values = 99, max_name = 99, max_data = 99, security = 99;
  char cls[4] = "zz";
  DWORD cls_chars = sizeof cls;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key_, cls, &cls_chars, nullptr, &subkeys, &max_subkey, &max_class, &values, &max_name,
                             &max_data, &security, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(cls[0], '\0');
  EXPECT_EQ(cls_chars, 0u);
  EXPECT_EQ(subkeys, 2u);
  // Lengths are in characters without the NUL: "abcdef" gives 6. The maxima are taken separately,
  // so the longest value name comes from "longer" and the largest data, 10 bytes, from "n".
  EXPECT_EQ(max_subkey, 6u);
  EXPECT_EQ(max_class, 0u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 6u);
  EXPECT_EQ(max_data, 10u);
  EXPECT_EQ(security, 0u);
  // FILETIME counts 100 ns steps from 1601, and its high half turns nonzero after about seven
  // minutes, so any present-day time passes.
  EXPECT_NE(written.dwHighDateTime, 0u);
  HKEY empty = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "ab", 0, KEY_READ, &empty), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryInfoKeyA(empty, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values, &max_name,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // The variables still hold the parent's 2, 6, 2, 6 and 10, so a zero sum shows that each was
  // rewritten for the empty key.
  EXPECT_EQ(subkeys + max_subkey + values + max_name + max_data, 0u);
  // The reserved argument must be null; even a pointer to a zero is refused.
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryInfoKeyA(empty, nullptr, nullptr, &reserved, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(empty);
  HKEY no_query = nullptr;
  // KEY_SET_VALUE lets the handle write but not query, and RegQueryInfoKeyA needs the query right.
  ASSERT_EQ(RegOpenKeyExA(key_, "ab", 0, KEY_SET_VALUE, &no_query), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryInfoKeyA(no_query, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(no_query);
}

TEST_F(RegistryAnswers, RegDeleteTreeTakesAWholeTreeOrEmptiesAKey) {
  for (const char* path : {"Tree\\a\\deep\\deeper", "Tree\\b", "Other"}) add(path);
  // Opened before the deletion, to see what a handle inside the removed tree answers afterwards.
  HKEY deep = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "Tree\\a\\deep", 0, KEY_ALL_ACCESS, &deep), ERROR_SUCCESS);
  ASSERT_EQ(set("v", REG_DWORD, std::string(4, '\0'), deep), ERROR_SUCCESS);

  // The different case must still match, and only this branch may go: its sibling "b" and the
  // parent "Tree" stay.
  EXPECT_EQ(RegDeleteTreeA(key_, "tree\\A"), ERROR_SUCCESS);
  EXPECT_FALSE(exists("Tree\\a"));
  EXPECT_TRUE(exists("Tree\\b"));
  EXPECT_TRUE(exists("Other"));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(deep, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  RegCloseKey(deep);
  EXPECT_EQ(RegDeleteTreeA(key_, "Tree\\a"), ERROR_FILE_NOT_FOUND);

  // No subkey: the key stays, emptied of subkeys and values.
  ASSERT_EQ(set("kept?", REG_DWORD, std::string(4, '\0')), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(key_, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(exists(""));
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys + values, 0u);
  // Like a null subkey on key_, this would mean emptying the key, but a predefined root refuses
  // it.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  HKEY read_only = nullptr;
  add("Ro\\x");
  ASSERT_EQ(RegOpenKeyExA(key_, "Ro", 0, KEY_READ, &read_only), ERROR_SUCCESS);
  // The rights of the handle passed in decide, even though key_ itself could delete the same
  // subkey.
  EXPECT_EQ(RegDeleteTreeA(read_only, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists("Ro\\x"));
  RegCloseKey(read_only);
}

TEST_F(RegistryAnswers, RegGetValueRestrictsTypesAndTerminatesText) {
  add("Sub");
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "Sub", 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
  ASSERT_EQ(set("text", REG_SZ, std::string("abc\0", 4), sub), ERROR_SUCCESS);
  // Little-endian bytes of 0x823.
  ASSERT_EQ(set("dword", REG_DWORD, std::string("\x23\x08\0\0", 4), sub), ERROR_SUCCESS);
  // Two bytes under REG_DWORD are accepted on writing; the mismatch only shows when RegGetValueA
  // checks the length.
  ASSERT_EQ(set("short", REG_DWORD, std::string("\x01\x02", 2), sub), ERROR_SUCCESS);
  ASSERT_EQ(set("bin4", REG_BINARY, std::string("\x01\x02\x03\x04", 4), sub), ERROR_SUCCESS);
  ASSERT_EQ(set("bin3", REG_BINARY, std::string("\x01\x02\x03", 3), sub), ERROR_SUCCESS);
  ASSERT_EQ(set("list", REG_MULTI_SZ, std::string("a\0b", 3), sub), ERROR_SUCCESS);
  // Expansion reads the process environment, so the variable must be set before the cases run.
  // NOT_SET_HERE is meant to stay undefined.
  setenv("ZEL_REG_ANSWER", "expanded", 1);
  // 34 bytes: 16 for the first variable, 3 for the backslash, "x" and space, 14 for the second
  // variable, 1 for the NUL.
  ASSERT_EQ(set("exp", REG_EXPAND_SZ, std::string("%ZEL_REG_ANSWER%\\x %NOT_SET_HERE%\0", 34), sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  struct Case {
    const char* value;
    DWORD flags;
    LSTATUS expected;
    DWORD type;
    std::string data;
  };
  // RRF_RT_DWORD also admits REG_BINARY but demands 4 bytes, so bin4 passes and bin3 does not. The
  // list grows from 3 to 5 bytes to gain both NULs. Expanded text is reported as REG_SZ, with the
  // unknown variable left as written: 8 + 3 + 14 + 1 = 26 bytes. Asking for REG_EXPAND_SZ requires
  // RRF_NOEXPAND, and flags naming no type are invalid.
  const std::vector<Case> cases = {
      {"text", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, std::string("abc\0", 4)},
      {"text", RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, std::string("abc\0", 4)},
      {"text", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {"dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, std::string("\x23\x08\0\0", 4)},
      {"short", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, std::string("\x01\x02\x03\x04", 4)},
      {"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, std::string("\x01\x02\x03", 3)},
      {"list", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"exp", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, std::string("expanded\\x %NOT_SET_HERE%\0", 26)},
      {"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
       std::string("%ZEL_REG_ANSWER%\\x %NOT_SET_HERE%\0", 34)},
      {"exp", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, ""},
      {"exp", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, ""},
      {"text", 0, ERROR_INVALID_PARAMETER, 0, ""},
  };
  for (const Case& c : cases) {
    char data[64];
    std::memset(data, '#', sizeof data);
    DWORD type = 0, size = sizeof data;
    EXPECT_EQ(RegGetValueA(key_, "Sub", c.value, c.flags, &type, data, &size), c.expected) << c.value << " " << c.flags;
    // For failures only the status is compared; type and data in those rows are placeholders.
    if (c.expected != ERROR_SUCCESS) continue;
    EXPECT_EQ(type, c.type) << c.value;
    EXPECT_EQ(std::string(data, size), c.data) << c.value;
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("ZEL_REG_ANSWER");
  // Sizes: asked without a buffer, and a buffer too small, zeroed on request.
  DWORD size = 0;
  EXPECT_EQ(RegGetValueA(key_, "Sub", "text", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  char small[3] = {'#', '#', '#'};
  size = sizeof small;
  // "abc" with its NUL needs 4 bytes and the buffer has 3. The needed size is still reported, and
  // RRF_ZEROONFAILURE wipes the '#' fill.
  EXPECT_EQ(RegGetValueA(key_, "Sub", "text", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(small, 3), std::string(3, '\0'));
  // A data buffer without a size pointer leaves its capacity unknown, so the call refuses it.
  EXPECT_EQ(RegGetValueA(key_, "Sub", "text", RRF_RT_REG_SZ, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegGetValueA(key_, "NoSuchKey", "text", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

}  // namespace
