/*
 * Runs the zelreg program and checks its exit codes, its exact output and what it leaves in the
 * registry. Each test has its own machine root in a temporary directory. This process selects the
 * same root as the program, so stored values can be read back through the registry API,
 * independently of the program's own listing. Commands that would ask a question are cancelled
 * unless they carry /f, because the program has no terminal to ask on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "values.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

using Outcome = test_support::ProgramRun;

class Zelreg : public ::testing::Test {
 protected:
  // Has to come before any stored() call, which would otherwise not read the root that run passes
  // to the program.
  void SetUp() override { ASSERT_TRUE(win32_set_root(root_)); }

  // Runs zelreg on this test's machine root with no terminal on standard input.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--root", root_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(ZELREG_PATH, argv);
  }

  // The value as the hive holds it, read in this process.
  std::string stored(const char* key, const char* name, DWORD& type) {
    // The two marker texts let a test tell a missing key from a missing value. Data over 256 bytes
    // would also come back as "<no value>", so test values must stay short.
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    char data[256];
    DWORD size = sizeof data;
    const LSTATUS rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
  }

  // Declared before root_, which is initialized from it; members are built in order of
  // declaration.
  test_support::TempDir dir_{"zelreg"};
  std::string root_ = dir_.path();
};

TEST_F(Zelreg, EveryTypeRoundTrips) {
  // bytes is what the hive must hold and shown is what a query prints. The byte strings are built
  // with explicit lengths because they contain NULs: "one\0two" with its two closing NULs is 9
  // bytes.
  struct Case { std::vector<std::string> extra; const char* name; DWORD type; std::string bytes; std::string shown; };
  const std::vector<Case> cases = {
      {{"/t", "REG_SZ", "/d", "Zel7200dioS"}, "KernelKey", REG_SZ, std::string("Zel7200dioS\0", 12), "Zel7200dioS"},
      {{"/d", "with spaces"}, "Plain", REG_SZ, std::string("with spaces\0", 12), "with spaces"},
      {{"/t", "reg_expand_sz", "/d", "%SystemRoot%\\inf"}, "Path", REG_EXPAND_SZ, std::string("%SystemRoot%\\inf\0", 17),
       "%SystemRoot%\\inf"},
      {{"/t", "REG_DWORD", "/d", "0x823"}, "ProductID", REG_DWORD, std::string("\x23\x08\0\0", 4), "0x823"},
      {{"/t", "REG_DWORD", "/d", "4294967295"}, "Max", REG_DWORD, std::string("\xff\xff\xff\xff", 4), "0xffffffff"},
      {{"/t", "REG_BINARY", "/d", "010aFF"}, "Blob", REG_BINARY, std::string("\x01\x0a\xff", 3), "010AFF"},
      {{"/t", "REG_MULTI_SZ", "/d", "one\\0two"}, "List", REG_MULTI_SZ, std::string("one\0two\0\0", 9), "one\\0two"},
      {{"/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"}, "Comma", REG_MULTI_SZ, std::string("a\0b\0\0", 5), "a\\0b"},
      {{"/ve", "/d", "default"}, "", REG_SZ, std::string("default\0", 8), "default"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Probe"};
    // An empty name stands for the default value; its case carries /ve among the extra arguments.
    if (*c.name != '\0') args.insert(args.end(), {"/v", c.name});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome added = run(args);
    ASSERT_EQ(added.exit_code, 0) << c.name << added.err;
    EXPECT_EQ(added.out, "The operation completed successfully.\n");
    DWORD type = 0;
    EXPECT_EQ(stored("SOFTWARE\\Probe", c.name, type), c.bytes) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    // The key was added in upper case and is queried in lower case. It must still be found, and
    // the listing shows the path as typed here, with only the root in its long form.
    std::vector<std::string> query = {"query", "hklm\\software\\probe", "/ve"};
    if (*c.name != '\0') query = {"query", "hklm\\software\\probe", "/v", c.name};
    const Outcome queried = run(query);
    const std::string shown_name = *c.name ? c.name : "(Default)";
    EXPECT_EQ(queried.out, "\nHKEY_LOCAL_MACHINE\\software\\probe\n    " + shown_name + "    " + type_name(c.type) + "    " +
                               c.shown + "\n\n") << c.name;
  }
}

TEST_F(Zelreg, QueryListsValuesThenSubkeys) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", "HKLM\\S\\Z\\Device001", "/v", "BoardID", "/t", "REG_DWORD", "/d", "1"},
           {"add", "HKLM\\S\\Z\\MapEntry"},
           {"add", "HKLM\\S\\Z", "/v", "b", "/d", "2"},
           {"add", "HKLM\\S\\Z", "/v", "a", "/t", "REG_MULTI_SZ", "/d", "x\\0y"},
       })
    ASSERT_EQ(run(args).exit_code, 0);
  // b was added before a and is listed first, so the listing does not sort values by name. Subkeys
  // follow the blank line as bare paths.
  EXPECT_EQ(run({"query", "HKEY_LOCAL_MACHINE\\S\\Z"}).out,
            "\nHKEY_LOCAL_MACHINE\\S\\Z\n    b    REG_SZ    2\n    a    REG_MULTI_SZ    x\\0y\n\n"
            "HKEY_LOCAL_MACHINE\\S\\Z\\Device001\nHKEY_LOCAL_MACHINE\\S\\Z\\MapEntry\n");
  // With /s each key gets a block of its own, even MapEntry, which has no values. The separator
  // changes only how the strings x and y are joined on output.
  EXPECT_EQ(run({"query", "HKLM\\S\\Z", "/s", "/se", "|"}).out,
            "\nHKEY_LOCAL_MACHINE\\S\\Z\n    b    REG_SZ    2\n    a    REG_MULTI_SZ    x|y\n\n"
            "HKEY_LOCAL_MACHINE\\S\\Z\\Device001\n    BoardID    REG_DWORD    0x1\n\n"
            "HKEY_LOCAL_MACHINE\\S\\Z\\MapEntry\n\n");
  // A missing default value is a success and shown as not set, while the missing named value below
  // is an error.
  EXPECT_EQ(run({"query", "HKLM\\S\\Z", "/ve"}).out,
            "\nHKEY_LOCAL_MACHINE\\S\\Z\n    (Default)    REG_SZ    (value not set)\n\n");
  const Outcome missing = run({"query", "HKLM\\S\\Z", "/v", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(run({"query", "HKLM\\S\\None"}).exit_code, 1);
}

TEST_F(Zelreg, WithoutForceNothingIsOverwrittenOrDeleted) {
  ASSERT_EQ(run({"add", "HKLM\\S\\K\\Sub", "/v", "v", "/d", "old"}).exit_code, 0);
  // V and v name the same value, so the command has to ask. The question repeats the name as
  // typed.
  const Outcome overwrite = run({"add", "HKLM\\S\\K\\Sub", "/v", "V", "/d", "new"});
  EXPECT_EQ(overwrite.exit_code, 1);
  EXPECT_EQ(overwrite.out, "Value V exists, overwrite (Yes/No)? \nThe operation was canceled by the user.\n");
  DWORD type = 0;
  EXPECT_EQ(stored("S\\K\\Sub", "v", type), std::string("old\0", 4));
  // This command must fail before it deletes anything; the value read back below, in a subkey of
  // this key, shows that the tree is intact.
  EXPECT_EQ(run({"delete", "HKLM\\S\\K", }).exit_code, 1);
  EXPECT_EQ(run({"delete", "HKLM\\S\\K\\Sub", "/v", "v"}).exit_code, 1);
  EXPECT_EQ(stored("S\\K\\Sub", "v", type), std::string("old\0", 4));

  EXPECT_EQ(run({"add", "HKLM\\S\\K\\Sub", "/v", "V", "/d", "new", "/f"}).exit_code, 0);
  EXPECT_EQ(stored("S\\K\\Sub", "v", type), std::string("new\0", 4));
  EXPECT_EQ(run({"delete", "HKLM\\S\\K\\Sub", "/v", "v", "/f"}).exit_code, 0);
  EXPECT_EQ(stored("S\\K\\Sub", "v", type), "<no value>");
  // Adds a level below Sub, so the forced delete has to remove nested subkeys before S\K itself.
  ASSERT_EQ(run({"add", "HKLM\\S\\K\\Sub\\Deeper", "/v", "x", "/d", "1"}).exit_code, 0);
  EXPECT_EQ(run({"delete", "HKLM\\S\\K", "/f"}).exit_code, 0);
  EXPECT_EQ(stored("S\\K", "x", type), "<no key>");
  // "<no value>" rather than "<no key>" proves that S itself can still be opened.
  EXPECT_EQ(stored("S", "x", type), "<no value>");  // the parent stays
}

TEST_F(Zelreg, DeleteAllValuesKeepsSubkeys) {
  // Several values are needed to show that deletion does not skip any as the remaining ones move
  // up.
  for (const char* v : {"a", "b", "c"}) ASSERT_EQ(run({"add", "HKCU\\T", "/v", v, "/d", v}).exit_code, 0);
  ASSERT_EQ(run({"add", "HKCU\\T\\Sub"}).exit_code, 0);
  EXPECT_EQ(run({"delete", "HKCU\\T", "/va", "/f"}).exit_code, 0);
  EXPECT_EQ(run({"query", "HKCU\\T"}).out, "\nHKEY_CURRENT_USER\\T\n\nHKEY_CURRENT_USER\\T\\Sub\n");
}

TEST_F(Zelreg, BadCommandLinesChangeNothing) {
  // These fail at different stages: data conversion, type name, switches, key name, verb, and the
  // refusal to delete a whole root. The name with \\machine fails because the text before its
  // first backslash is empty.
  const std::vector<std::vector<std::string>> bad = {
      {"add", "HKLM\\S\\B", "/v", "x", "/t", "REG_DWORD", "/d", "12x"},
      {"add", "HKLM\\S\\B", "/v", "x", "/t", "REG_DWORD", "/d", "0x100000000"},
      {"add", "HKLM\\S\\B", "/v", "x", "/t", "REG_BINARY", "/d", "0G"},
      {"add", "HKLM\\S\\B", "/v", "x", "/t", "REG_BINARY", "/d", "123"},
      {"add", "HKLM\\S\\B", "/v", "x", "/t", "REG_FOO", "/d", "1"},
      {"add", "HKLM\\S\\B", "/v", "x", "/ve"},
      {"add", "HKLM\\S\\B", "/v"},
      {"add", "HKLM\\S\\B", "/s", "ab", "/t", "REG_MULTI_SZ"},
      {"add", "HKXX\\S\\B"},
      {"add", "\\\\machine\\HKLM\\S\\B"},
      {"query", "HKLM\\S", "/f"},
      {"delete", "HKLM", "/f"},
      {"frobnicate", "HKLM\\S\\B"},
      {"add"},
  };
  for (const auto& args : bad) {
    const Outcome r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
  }
  // Several of the commands above name S\B with a valid root, so its absence shows that they were
  // refused before the key was created.
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "S\\B", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  const Outcome help = run({"/?"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("zelreg [--root DIR] QUERY"), std::string::npos);
}

}  // namespace
