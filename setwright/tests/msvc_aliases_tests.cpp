// The Microsoft names of setwright.dll's C++-named operations: the generator
// against pinned names, the undecorators' reading of every alias, and both
// compilers' own names for the list's declarations. That the list holds every
// such operation of the DLL is checked on the DLL itself (scripts/windows
// smoke).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::run_program;
using test_support::slurp;
using test_support::TempDir;

struct Alias {
  std::string msvc;
  std::string itanium;
};

struct Declaration {
  std::string result;
  std::string name;
  std::vector<std::string> arguments;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The declarations of the real list, read here without the generator.
std::vector<Declaration> ListedDeclarations() {
  std::vector<Declaration> out;
  std::ifstream in(MSVC_ALIASES_LIST);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto open = line.find('('), space = line.find(' ');
    Declaration d{line.substr(0, space), line.substr(space + 1, open - space - 1), {}};
    std::istringstream arguments(line.substr(open + 1, line.find(')') - open - 1));
    for (std::string a; std::getline(arguments, a, ',');) d.arguments.push_back(Trim(a));
    out.push_back(d);
  }
  return out;
}

// The alias lines of a module-definition file, in order.
std::vector<Alias> AliasesOf(const std::string& def) {
  std::vector<Alias> out;
  std::istringstream in(def);
  for (std::string line; std::getline(in, line);) {
    const auto quote = line.find("  \"");
    const auto end = line.find("\" = ");
    if (quote != 0 || end == std::string::npos) continue;
    out.push_back({line.substr(3, end - 3), line.substr(end + 4)});
  }
  return out;
}

class MsvcAliases : public ::testing::Test {
 protected:
  test_support::ProgramRun Generate(const std::string& list_text) {
    WriteFile(list_, list_text);
    return run_program(MSVC_ALIASES_GEN_PATH, {list_, def_});
  }
  std::vector<Alias> RealAliases() {
    const auto r = run_program(MSVC_ALIASES_GEN_PATH, {MSVC_ALIASES_LIST, def_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return AliasesOf(slurp(def_));
  }
  // The lines a tool prints, empty ones left out.
  std::vector<std::string> Lines(const std::string& tool, const std::vector<std::string>& args) {
    const auto r = run_program(tool, args);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // The global functions a compiler defines for the list's declarations.
  std::set<std::string> CompiledNames(const std::string& compiler, const std::vector<std::string>& target) {
    std::string source =
        "typedef unsigned long DWORD; typedef long LONG; typedef int BOOL;\n"
        "typedef unsigned char BYTE; typedef const char* LPCSTR;\n";
    for (const Declaration& d : ListedDeclarations()) {
      source += d.result + " " + d.name + "(";
      for (std::size_t i = 0; i < d.arguments.size(); ++i) source += (i ? ", " : "") + d.arguments[i];
      source += ") { __builtin_trap(); }\n";
    }
    WriteFile(dir_.path() + "/decls.cpp", source);
    std::vector<std::string> args = target;
    args.insert(args.end(), {"-w", "-c", dir_.path() + "/decls.cpp", "-o", dir_.path() + "/decls.o"});
    const auto compiled = run_program(compiler, args);
    EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
    std::set<std::string> names;
    for (const std::string& line : Lines("llvm-nm-14", {"--defined-only", "--format=just-symbols", dir_.path() + "/decls.o"}))
      if (line[0] == '?' || line.starts_with("_Z")) names.insert(line);
    return names;
  }

  TempDir dir_{"msvc-aliases"};
  const std::string list_ = dir_.path() + "/msvc_aliases.txt";
  const std::string def_ = dir_.path() + "/aliases.def";
};

TEST_F(MsvcAliases, EachDeclarationGetsMicrosoftsNameForGccsName) {
  struct Case {
    std::string declaration;
    std::string msvc;
    std::string itanium;
  };
  const std::vector<Case> cases = {
      {"void CloseDeviceNode()", "?CloseDeviceNode@@YAXXZ", "_Z15CloseDeviceNodev"},
      {"DWORD DeleteDeviceNode(void)", "?DeleteDeviceNode@@YAKXZ", "_Z16DeleteDeviceNodev"},
      {"LONG UnloadDevice(LONG)", "?UnloadDevice@@YAJJ@Z", "_Z12UnloadDevicel"},
      {"DWORD SetResource(DWORD, DWORD, DWORD, DWORD, DWORD)", "?SetResource@@YAKKKKKK@Z", "_Z11SetResourcemmmmm"},
      // A repeated pointer type is named again by reference in both schemes.
      {"DWORD CreateDeviceNode(LPCSTR, LPCSTR)", "?CreateDeviceNode@@YAKPEBD0@Z", "_Z16CreateDeviceNodePKcS0_"},
      {"DWORD InstallIsaDevice(LPCSTR, LPCSTR, DWORD)", "?InstallIsaDevice@@YAKPEBD0K@Z", "_Z16InstallIsaDevicePKcS0_m"},
      {"DWORD GetConfigurationItem(DWORD, LPCSTR, DWORD, BYTE*)", "?GetConfigurationItem@@YAKKPEBDKPEAE@Z",
       "_Z20GetConfigurationItemmPKcmPh"},
      {"LONG EnableOrDisableDevice(DWORD, LONG, int*)", "?EnableOrDisableDevice@@YAJKJPEAH@Z",
       "_Z21EnableOrDisableDevicemlPi"},
      {"BOOL F(int*, BYTE*, int*, LPCSTR, BYTE*)", "?F@@YAHPEAHPEAE0PEBD1@Z", "_Z1FPiPhS_PKcS0_"},
      {"int G(BOOL, int *)", "?G@@YAHHPEAH@Z", "_Z1GiPi"},
  };
  for (const Case& c : cases) {
    const auto r = Generate("# one operation\n\n  " + c.declaration + "  \r\n");
    ASSERT_EQ(r.exit_code, 0) << c.declaration << ": " << r.err;
    EXPECT_EQ(slurp(def_),
              "; Made by msvc_aliases_gen from msvc_aliases.txt: each operation under\n"
              "; Microsoft's name for it, as well as under its own.\n"
              "EXPORTS\n  \"" + c.msvc + "\" = " + c.itanium + "\n")
        << c.declaration;
  }
}

TEST_F(MsvcAliases, ListsWithOtherTypesOrBrokenLinesAreRefusedAndWriteNothing) {
  struct Case {
    std::string list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"BOOL GetProblemHWID(std::vector<std::string>&)",
       ":1: error: the argument type \"std::vector<std::string>&\" is not one of the plain types\n"},
      {"DWORD A(DWORD)\nLPCSTR Name(DWORD)",
       ":2: error: the result type \"LPCSTR\" is not one of the plain non-pointer types\n"},
      {"DWORD A(void, DWORD)", ":1: error: the argument type \"void\" is not one of the plain types\n"},
      {"DWORD (LPCSTR)", ":1: error: no operation name before \"(\"\n"},
      {"DWORD Name LPCSTR", ":1: error: not a declaration \"<result> <name>(<type>, ...)\"\n"},
      {"DWORD A(DWORD) const", ":1: error: not a declaration \"<result> <name>(<type>, ...)\"\n"},
      {"DWORD A(DWORD)\n# again\nDWORD A(DWORD)", ":3: error: declared twice\n"},
  };
  for (const Case& c : cases) {
    WriteFile(def_, "old");
    const auto r = Generate(c.list);
    EXPECT_EQ(r.exit_code, 1) << c.list;
    EXPECT_EQ(r.err, list_ + c.error) << c.list;
    EXPECT_EQ(slurp(def_), "old") << c.list;
  }
  const auto empty = Generate("# nothing\n\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, list_ + ": error: declares no operation\n");
}

TEST_F(MsvcAliases, EveryAliasUndecoratesToItsDeclaredNameArgumentsAndResult) {
  // How each listed type reads in the two undecorators' output.
  const std::map<std::string, std::pair<std::string, std::string>> spelled = {
      {"void", {"void", "void"}},
      {"int", {"int", "int"}},
      {"BOOL", {"int", "int"}},
      {"DWORD", {"unsigned long", "unsigned long"}},
      {"LONG", {"long", "long"}},
      {"LPCSTR", {"char const *", "char const*"}},
      {"int*", {"int *", "int*"}},
      {"BYTE*", {"unsigned char *", "unsigned char*"}},
  };
  const std::vector<Declaration> declarations = ListedDeclarations();
  const std::vector<Alias> aliases = RealAliases();
  ASSERT_EQ(aliases.size(), 23u);
  ASSERT_EQ(declarations.size(), aliases.size());
  std::vector<std::string> msvc_names, itanium_names;
  for (const Alias& a : aliases) {
    msvc_names.push_back(a.msvc);
    itanium_names.push_back(a.itanium);
  }
  // llvm-undname echoes each name, then prints what it reads.
  const std::vector<std::string> msvc_read = Lines("llvm-undname-14", msvc_names);
  const std::vector<std::string> itanium_read = Lines("c++filt", itanium_names);
  ASSERT_EQ(msvc_read.size(), 2 * aliases.size());
  ASSERT_EQ(itanium_read.size(), aliases.size());
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const Declaration& d = declarations[i];
    std::string msvc_arguments, itanium_arguments;
    for (const std::string& a : d.arguments) {
      msvc_arguments += (msvc_arguments.empty() ? "" : ", ") + spelled.at(a).first;
      itanium_arguments += (itanium_arguments.empty() ? "" : ", ") + spelled.at(a).second;
    }
    EXPECT_EQ(msvc_read[2 * i + 1],
              spelled.at(d.result).first + " __cdecl " + d.name + "(" + (msvc_arguments.empty() ? "void" : msvc_arguments) + ")")
        << aliases[i].msvc;
    EXPECT_EQ(itanium_read[i], d.name + "(" + itanium_arguments + ")") << aliases[i].itanium;
  }
}

TEST_F(MsvcAliases, BothCompilersNameTheListedDeclarationsAsTheAliasesDo) {
  std::set<std::string> msvc, itanium;
  for (const Alias& a : RealAliases()) {
    msvc.insert(a.msvc);
    itanium.insert(a.itanium);
  }
  EXPECT_EQ(CompiledNames("clang++-14", {"--target=x86_64-pc-windows-msvc"}), msvc);
  EXPECT_EQ(CompiledNames("x86_64-w64-mingw32-g++-posix", {}), itanium);
}

}  // namespace
