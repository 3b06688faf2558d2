// zeldevtree stages a tree that the configuration manager then reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Each test has one machine root, and run hands it to every command it starts, so what one command
// stages is there for the next.
class Zeldevtree : public ::testing::Test {
 protected:
  // args is taken by value because the root option is put in front of the caller's arguments.
  test_support::ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_.path()});
    return test_support::run_program(ZELDEVTREE_PATH, args);
  }
  test_support::TempDir root_{"zeldevtree"};
};

TEST_F(Zeldevtree, StagesANodeAndListsIt) {
  EXPECT_EQ(run({"add", "ISA\\ZELISA1710\\0", "ZELISA1710"}).exit_code, 0);
  std::string listing = run({"list"}).out;
  EXPECT_NE(listing.find("ISA\\ZELISA1710\\0\n  absent\n  ids: ZELISA1710\n"), std::string::npos) << listing;
  EXPECT_EQ(run({"set", "ISA\\ZELISA1710\\0", "--present", "--problem", "10", "--location", "ISA 0x300"}).exit_code, 0);
  EXPECT_EQ(run({"resources", "ISA\\ZELISA1710\\0", "io=0x300-0x30F", "irq=5"}).exit_code, 0);
  listing = run({"list"}).out;
  // The node was set to problem 10, yet the listing must show 28 as long as it has no driver.
  EXPECT_NE(listing.find("  present, problem 28\n"), std::string::npos) << listing;  // no driver yet
  EXPECT_NE(listing.find("  location: ISA 0x300\n"), std::string::npos) << listing;
  EXPECT_EQ(run({"remove", "ISA\\ZELISA1710\\0"}).exit_code, 0);
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(Zeldevtree, BadInputChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"add", "NOT-AN-ID", "X"}, 1},
      {{"set", "ISA\\NONE\\0", "--present"}, 1},
      {{"remove", "ISA\\NONE\\0"}, 1},
      {{"frobnicate"}, 2},
      {{"install", "C:\\missing.inf", "X"}, 1},
  };
  // An unknown command exits with 2; a malformed ID, an absent node or a missing INF file with 1.
  for (const Case& c : cases) EXPECT_EQ(run(c.args).exit_code, c.exit_code) << c.args[0];
  EXPECT_EQ(run({"add", "ISA\\B\\0", "B"}).exit_code, 0);
  // irq=5 was accepted in the test above, so it is the port without a range end that is refused.
  EXPECT_EQ(run({"resources", "ISA\\B\\0", "io=0x300", "irq=5"}).exit_code, 2);
  // Compared whole, so a node left behind by a failed command would show up.
  EXPECT_EQ(run({"list"}).out, "ISA\\B\\0\n  absent\n  ids: B\n");
}

}  // namespace
