/*
 * Runs a loader program in a fresh process for each library named in a list file, so that a
 * library is judged by that process's exit code and error text and not by what the test program
 * has loaded itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::string> shipped_libraries() {
  // A list that cannot be opened reads as empty. The loop over it would then check nothing, and it
  // is the test for the expected names that fails.
  std::ifstream list(SHIPPED_LIBRARIES_FILE);
  std::vector<std::string> libraries;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) libraries.push_back(line);
  return libraries;
}

test_support::ProgramRun load_alone(const std::string& library) {
  return test_support::run_program(LOAD_ALONE_PATH, {library});
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path comes back.
std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(LoadAlone, TheListHasEveryLibraryShippedSoFar) {
  std::vector<std::string> names;
  for (const std::string& path : shipped_libraries()) names.push_back(file_name(path));
  for (const char* expected : {"libzeldaqutil.so", "libsetwright.so", "libzel_kernel32.so", "libzel_advapi32.so",
                               "libzel_user32.so"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

TEST(LoadAlone, EveryShippedLibraryLoadsWithNothingElseLoaded) {
  for (const std::string& library : shipped_libraries()) {
    const auto run = load_alone(library);
    EXPECT_EQ(run.exit_code, 0) << library << ": " << run.err;
  }
}

TEST(LoadAlone, ALibraryWithAnUndeclaredSymbolIsRefused) {
  const auto run = load_alone(LOAD_BROKEN_PATH);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zel_load_test_missing_function"), std::string::npos) << run.err;
}

}  // namespace
