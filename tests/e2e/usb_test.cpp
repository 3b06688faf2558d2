// Real modules, proven through the real libusb: zeldaqd --usb finds simulated
// modules behind umockdev's emulated usbdevfs, and the operator's story runs
// as it does for a module on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "e2e_support.h"
#include "test_support.h"
#include "usb_bridge.h"

namespace {

using namespace std::chrono_literals;

const std::string k7250 = "USB\\VID_2E7B&PID_7250&MI_00";
const std::string kNode = k7250 + "\\USB0001";
const std::string kFamilyInf = std::string(PACKAGE_DIR) + "/UDX7200/Zel7200dios.inf";

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class RealModules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed_.mocking()) GTEST_SKIP() << "runs under umockdev-wrapper only";
    daemon_ = std::make_unique<e2e::Daemon>(std::vector<std::string>{}, e2e::Driver::none,
                                            std::vector<std::string>{"--usb"});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }
  void TearDown() override { daemon_.reset(); }

  test_support::ProgramRun Setwright(const std::vector<std::string>& args) {
    test_support::RunOptions options;
    options.env = {{"ZELDAQ_ROOT", daemon_->root()}};
    options.limit = 60s;
    return test_support::run_program(SETWRIGHT_PATH, args, options);
  }
  e2e::Run Zeldaq(const std::vector<std::string>& args) { return e2e::zeldaq(daemon_->root(), args); }

  usb_bridge::Testbed testbed_;  // outlives the daemon, whose ioctls it answers
  std::unique_ptr<e2e::Daemon> daemon_;
};

TEST_F(RealModules, ArriveWithoutADriverGetItFromSetwrightAndAreReadAndWritten) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  testbed_.plug(module);
  ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 28; })) << daemon_->log();

  const test_support::ProgramRun install = Setwright({"UpdateNewDriver", kFamilyInf, k7250});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err << daemon_->log();
  ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 0; })) << daemon_->log();
  ASSERT_EQ(Zeldaq({"configure"}).status, 0) << daemon_->log();

  const e2e::Run set = Zeldaq({"set", "0", "out1=0x5A"});
  ASSERT_EQ(set.status, 0) << set.err << daemon_->log();
  EXPECT_EQ(module->snapshot().outputs[1], 0x5A);
  ASSERT_TRUE(module->set_input(2, 0xA5));
  const e2e::Run get = Zeldaq({"get", "0", "in2", "out1"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "in2=0xA5\nout1=0x5A\n");
}

}  // namespace
