// Real modules, proven through the real libusb: zeldaqd --usb finds simulated
// modules behind umockdev's emulated usbdevfs, and the operator's story runs
// as it does for a module on the bus, down to the ioctls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/status.h"
#include "e2e_support.h"
#include "kernel/ntstatus.h"
#include "test_support.h"
#include "usb_bridge.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string k7250 = "USB\\VID_2E7B&PID_7250&MI_00";
const std::string kNode = k7250 + "\\USB0001";
const std::string kFamilyInf = std::string(PACKAGE_DIR) + "/UDX7200/Zel7200dios.inf";

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

DWORD code(NTSTATUS status) { return static_cast<DWORD>(status); }

std::size_t entries(const std::string& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

// A firmware file for the MXR-7250: the 64-byte header, then an image whose
// first bytes are the record the module reads its version from.
std::string firmware_file(const std::string& folder, std::uint32_t version, const char* text) {
  std::string bytes(64 + 600, '\0');
  const std::uint32_t magic = 0x5555AAAA;
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, "MXR-7250", 8);
  std::memcpy(bytes.data() + 36, text, std::strlen(text));
  std::memcpy(bytes.data() + 64, &version, 4);
  std::memcpy(bytes.data() + 68, "MXR-7250", 8);
  const std::string path = folder + "/MXR-7250.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class RealModules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed_.mocking()) GTEST_SKIP() << "runs under umockdev's preload only";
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
  // Each of the module's transfers is bound by 30 ms, which the emulation's
  // round trips can exceed on a loaded machine; the run then fails and is
  // repeated (within 10 s). The first run that succeeds must answer `expected`:
  // the driver resets a pipe whose exchange failed, and the module drops the
  // reply that exchange left, so no later command reads it.
  bool Answers(const std::vector<std::string>& args, const std::string& expected) {
    e2e::Run run{-1, "", ""};
    if (!Eventually([&] { return (run = Zeldaq(args)).status == 0; })) return false;
    EXPECT_EQ(run.out, expected);
    return run.out == expected;
  }
  static std::string Links(const std::string& folder) {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::error_code ec;
      text += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    }
    return text;
  }
  // Downloads `file` into device 0 until the module confirms it: a transfer
  // past its bound on a loaded machine fails a download, which is started over,
  // as its user would, three times at most after the `refused` ones the test
  // caused. No attempt sends a bulk packet twice.
  e2e::Run DownloadUntilConfirmed(sim::SimModule& module, const std::string& file, int& attempts, int refused = 0) {
    e2e::Run download{-1, "", ""};
    for (attempts = 0; attempts < 3 + refused && download.status != 0; ++attempts) {
      module.clear_packets();
      download = Zeldaq({"firmware", "0", file});
      std::vector<std::vector<std::uint8_t>> sent;
      for (const sim::PacketRecord& p : module.packets())
        if (p.direction == sim::PacketDirection::Out && p.endpoint == sim::EP_BULK_OUT) sent.push_back(p.data);
      std::sort(sent.begin(), sent.end());
      EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "a packet reached the module twice";
    }
    return download;
  }
  std::string Proc(const char* what) const { return "/proc/" + std::to_string(daemon_->pid()) + "/" + what; }

  // The module plugged in (at `number`), found without a driver, given the
  // family's driver by setwright and configured as device 0.
  void Serve(const std::shared_ptr<sim::SimModule>& module, unsigned& number) {
    number = testbed_.plug(module);
    ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 28; })) << daemon_->log();
    const test_support::ProgramRun install = Setwright({"UpdateNewDriver", kFamilyInf, k7250});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err << daemon_->log();
    ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 0; })) << daemon_->log();
    ASSERT_EQ(Zeldaq({"configure"}).status, 0) << daemon_->log();
  }

  usb_bridge::Testbed testbed_;  // outlives the daemon, whose ioctls it answers
  std::unique_ptr<e2e::Daemon> daemon_;
};

TEST_F(RealModules, AreInstalledReadWrittenSignalledAndGetNewFirmware) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  unsigned number;
  ASSERT_NO_FATAL_FAILURE(Serve(module, number));

  ASSERT_TRUE(Answers({"set", "0", "out1=0x5A"}, "")) << daemon_->log();
  EXPECT_EQ(module->snapshot().outputs[1], 0x5A);
  ASSERT_TRUE(module->set_input(2, 0xA5));
  EXPECT_TRUE(Answers({"get", "0", "in2", "out1"}, "in2=0xA5\nout1=0x5A\n")) << daemon_->log();

  {
    // A line change comes back through the interrupt endpoint's reader.
    e2e::Opened control(0, 1);
    ASSERT_EQ(control.status, 0u);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::uint32_t line8 = EVENT_ID_FIRST_LINE + 8;
    const EventRegistration r{line8, 0, reinterpret_cast<std::uintptr_t>(event)};
    ASSERT_EQ(control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r), 0u);
    const EventControl start{EVENT_CONTROL_START, line8, 0, 2};
    ASSERT_TRUE(Eventually([&] { return control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start) == 0; }));
    ASSERT_TRUE(module->set_input(1, 0x01));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << daemon_->log();
    EXPECT_EQ(event_record(*control.block, *event_id_to_index(line8)).data[1], 0x01);
    CloseHandle(event);
  }

  test_support::TempDir files("usb-firmware");
  const std::string file = firmware_file(files.path(), 0x01000400, "1.0.4.0");
  int attempts = 0;
  const e2e::Run download = DownloadUntilConfirmed(*module, file, attempts);
  ASSERT_EQ(download.status, 0) << download.out << download.err << daemon_->log();
  const std::vector<std::uint8_t> record = module->read_flash(sim::IMAGE_RECORD_ADDRESS, 4);
  EXPECT_EQ(record, (std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x01}));
}

// A bulk packet the module holds past the 30 ms bound, through libusb's
// timeout and its discard of the URB: the step fails and is not sent again.
// A lost first erase leaves the old record under the new pages, so the module
// refuses the image and the download fails; started over, it is confirmed.
// A page that lands late lands once, in its place.
TEST_F(RealModules, AFirmwarePacketPastItsBoundLandsOnceAndNeverLeavesADamagedImage) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  unsigned number;
  ASSERT_NO_FATAL_FAILURE(Serve(module, number));
  test_support::TempDir files("usb-firmware");
  const std::string file = firmware_file(files.path(), 0x01000400, "1.0.4.0");
  const std::vector<std::uint8_t> record{0x00, 0x04, 0x00, 0x01};
  struct Case {
    const char* what;
    std::size_t held;  // among the download's bulk out packets: 9 erases, then 3 pages
    sim::Late fate;
    bool refused_first;
  } cases[] = {
      {"the first erase, lost", 0, sim::Late::Lost, true},
      {"the middle page, landing late", 10, sim::Late::Lands, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    module->hold_out_packet(sim::EP_BULK_OUT, c.held, c.fate);
    int attempts = 0;
    const e2e::Run download = DownloadUntilConfirmed(*module, file, attempts, c.refused_first ? 1 : 0);
    ASSERT_EQ(download.status, 0) << download.out << download.err << daemon_->log();
    EXPECT_GE(attempts, c.refused_first ? 2 : 1) << "a download over a sector never erased was confirmed";
    EXPECT_EQ(module->read_flash(sim::IMAGE_RECORD_ADDRESS, 4), record);
  }
}

TEST_F(RealModules, ASurpriseRemovalEndsRequestsAndWaitsAndTheReplugServesTheModuleAgain) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  unsigned number;
  ASSERT_NO_FATAL_FAILURE(Serve(module, number));
  {
    e2e::Opened control(0, 1);
    ASSERT_EQ(control.status, 0u);
    // An event started keeps an interrupt transfer waiting in libusb.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::uint32_t line0 = EVENT_ID_FIRST_LINE;
    const EventRegistration r{line0, 0, reinterpret_cast<std::uintptr_t>(event)};
    ASSERT_EQ(control.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r), 0u);
    const EventControl start{EVENT_CONTROL_START, line0, 0, 2};
    ASSERT_TRUE(Eventually([&] { return control.ioctl(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start) == 0; }));
    e2e::ReadsUntilFailure reader(control);
    std::this_thread::sleep_for(50ms);
    testbed_.unplug(number);
    EXPECT_NE(reader.failure(5s), 0u) << daemon_->log();
    // Once zeldaqd has taken the departure, requests of the open handle fail as
    // for a gone device, at once.
    ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == -1; })) << daemon_->log();
    const PortRange range{0, 1, 0};
    std::uint8_t byte;
    const auto before = Clock::now();
    EXPECT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &byte, 1), code(STATUS_NO_SUCH_DEVICE));
    EXPECT_LT(Clock::now() - before, 2s);
    CloseHandle(event);
  }
  EXPECT_TRUE(Eventually([&] { return daemon_->log().find("the removed device is deleted") != std::string::npos; }))
      << daemon_->log();
  // What a plug cycle leaves in zeldaqd once the handles are closed (and their
  // connection threads joined at the next accept) is what the previous one left.
  const auto settled = [&] {
    Zeldaq({"list"});
    return std::make_pair(entries(Proc("fd")), entries(Proc("task")));
  };
  const auto after_one = settled();
  for (int cycle = 0; cycle < 2; ++cycle) {
    number = testbed_.plug(module);
    ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 0; })) << daemon_->log();
    ASSERT_TRUE(module->set_input(0, 0x3C + cycle));
    EXPECT_TRUE(Answers({"get", "0", "in0"}, cycle == 0 ? "in0=0x3C\n" : "in0=0x3D\n")) << daemon_->log();
    if (cycle == 1) break;
    testbed_.unplug(number);
    ASSERT_TRUE(Eventually([] { return e2e::node_problem(kNode) == -1; })) << daemon_->log();
    EXPECT_TRUE(Eventually([&] { return settled() == after_one; }))
        << Links(Proc("fd")) << entries(Proc("fd")) << " descriptors (" << after_one.first << " before), "
        << entries(Proc("task")) << " threads (" << after_one.second << " before)";
  }
}

TEST_F(RealModules, TheSimulatorsFaultsReachTheDriverThroughLibusbAsWithoutIt) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  unsigned number;
  ASSERT_NO_FATAL_FAILURE(Serve(module, number));
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  const PortRange first{0, 1, 0};
  std::uint8_t byte = 0;
  const std::uint8_t patch[] = {1, 2, 3, 4};
  const auto vendor_record = module->snapshot().vendor_record;
  struct Case {
    sim::Fault fault;
    DWORD code;
    DWORD expected;
  } cases[] = {
      {sim::Fault::TransferError, IOCTL_DIO_READ_INPUT, code(ZEL_E_TRANSFER)},  // a stall
      {sim::Fault::NoReply, IOCTL_DIO_READ_INPUT, code(ZEL_E_TRANSFER)},        // silence: the 30 ms bound
      {sim::Fault::InvalidReply, IOCTL_DIO_READ_OUTPUT, code(ZEL_E_TRANSFER)},
  };
  for (const Case& c : cases) {
    module->set_fault(c.fault, true);
    // A reply read late by an earlier request may still be waiting; it is the
    // only one that can answer before the fault shows.
    const auto before = Clock::now();
    EXPECT_TRUE(Eventually([&] { return control.ioctl(c.code, &first, sizeof first, &byte, 1) == c.expected; }, 2s))
        << static_cast<int>(c.fault);
    EXPECT_LT(Clock::now() - before, 2s);
    module->set_fault(c.fault, false);
    // The driver aborted and reset the pipe through libusb; requests work again.
    EXPECT_TRUE(Eventually([&] { return control.ioctl(c.code, &first, sizeof first, &byte, 1) == 0; }))
        << static_cast<int>(c.fault);
  }
  EXPECT_FALSE(module->endpoint_state(sim::EP_COMMAND_OUT).halted);
  // A command that lands as libusb gives up on it still makes its reply; the
  // first read that succeeds afterwards answers with the present levels.
  ASSERT_TRUE(module->set_input(0, 0x11));
  module->hold_out_packet(sim::EP_COMMAND_OUT, 0, sim::Late::Lands);
  EXPECT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &first, sizeof first, &byte, 1), code(ZEL_E_TRANSFER));
  ASSERT_TRUE(module->set_input(0, 0x22));
  ASSERT_TRUE(Eventually([&] { return control.ioctl(IOCTL_DIO_READ_INPUT, &first, sizeof first, &byte, 1) == 0; }));
  EXPECT_EQ(byte, 0x22);
  // A short reply on the default pipe: the vendor record is not patched.
  module->set_fault(sim::Fault::ShortVendorRead, true);
  EXPECT_NE(control.ioctl(IOCTL_DAQ_PATCH_VENDOR_RECORD, patch, sizeof patch), 0u);
  module->set_fault(sim::Fault::ShortVendorRead, false);
  EXPECT_EQ(module->snapshot().vendor_record, vendor_record);
}

TEST_F(RealModules, ModulesThatGiveABadAccountOfThemselvesAreRefusedAndTheOthersServed) {
  auto empty = std::make_shared<sim::SimModule>(0x7220, "EMPTY01");
  usb_bridge::Description no_interface = usb_bridge::Description::of(*empty);
  no_interface.configuration = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  const unsigned empty_at = testbed_.plug(empty, no_interface);

  auto liar = std::make_shared<sim::SimModule>(0x7230, "LIAR01");
  usb_bridge::Description lying = usb_bridge::Description::of(*liar);
  lying.configuration[9 + 9] = 0xFF;  // the first endpoint claims to run past the end
  const unsigned liar_at = testbed_.plug(liar, lying);

  auto odd = std::make_shared<sim::SimModule>(0x7240, "ODD");
  usb_bridge::Description odd_serial = usb_bridge::Description::of(*odd);
  odd_serial.serial = "BAD SERIAL\x01";
  testbed_.plug(odd, odd_serial);

  auto stranger = std::make_shared<sim::SimModule>(0x7299, "STRANGE1");
  const unsigned stranger_at = testbed_.plug(stranger);

  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  unsigned number;
  ASSERT_NO_FATAL_FAILURE(Serve(module, number));
  ASSERT_TRUE(module->set_input(3, 0x81));
  EXPECT_TRUE(Answers({"get", "0", "in3"}, "in3=0x81\n")) << daemon_->log();

  const std::string log = daemon_->log();
  const auto named = [](unsigned product, unsigned at) {
    char name[48];
    std::snprintf(name, sizeof name, "2E7B:%04X on bus 1, device %u: ", product, at);
    return std::string(name);
  };
  for (const std::string& line :
       {named(0x7220, empty_at) + "refused, it has no usable interface; tried again when it next arrives\n",
        named(0x7230, liar_at) + "refused, a descriptor at offset 18 claims 255 bytes; tried again when it next arrives\n",
        std::string("MXR-7240 with serial \"BAD SERIAL\\x01\": refused, a serial is 1 to 31 letters, digits, '-', "
                    "'_' or '.'\n"),
        named(0x7299, stranger_at) + "left alone, no model of the family has this idProduct\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in\n" << log;
  for (const char* node : {"USB\\VID_2E7B&PID_7220&MI_00\\EMPTY01", "USB\\VID_2E7B&PID_7230&MI_00\\LIAR01"})
    EXPECT_EQ(e2e::node_problem(node), -1) << node;
}

TEST_F(RealModules, AModuleAnotherProgramHoldsIsRefusedAndTakenAtItsNextArrival) {
  auto module = std::make_shared<sim::SimModule>(0x7250, "USB0001");
  usb_bridge::Description held = usb_bridge::Description::of(*module);
  held.busy = true;
  const unsigned first = testbed_.plug(module, held);
  char line[160];
  std::snprintf(line, sizeof line,
                "2E7B:7250 on bus 1, device %u: refused, interface 0 cannot be claimed: LIBUSB_ERROR_BUSY", first);
  ASSERT_TRUE(Eventually([&] { return daemon_->log().find(line) != std::string::npos; })) << daemon_->log();
  EXPECT_NE(daemon_->log().find("; tried again when it next arrives\n"), std::string::npos);
  EXPECT_EQ(e2e::node_problem(kNode), -1);
  testbed_.unplug(first);
  // Let go by the other program and plugged in again, it is taken.
  testbed_.plug(module);
  EXPECT_TRUE(Eventually([] { return e2e::node_problem(kNode) == 28; })) << daemon_->log();
}

}  // namespace
