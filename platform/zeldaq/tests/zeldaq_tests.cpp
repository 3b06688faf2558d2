// zeldaq against a zeldaqd of its own: each command's answers and exit codes,
// its JSON read back, the monitor under bursts and coalesced events, the
// firmware download, configure and the simulator commands.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "common/events.h"
#include "configdb.h"
#include "e2e_support.h"
#include "host/control.h"
#include "test_support.h"
#include "win32/registry.h"

namespace {

using namespace std::chrono_literals;

// The three exit codes of zeldaq: success, a refusal by the device or the machine, and a command
// line that cannot be understood.
constexpr int OK = 0, DEVICE = 1, USAGE = 2;

// Text that is not JSON gives a null document, whose object and array are empty, so callers notice
// it through their checks on content.
QJsonDocument parse(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)); }

// Takes only lines that end in a newline. The tail of a line still being written is dropped:
// "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Each test gets a fresh fixture and so a daemon of its own, with two simulated modules attached
// but not yet numbered. The daemon is started as a member, before SetUp, which only checks that it
// is ready.
class Zeldaq : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.log(); }
  e2e::Run run(const std::vector<std::string>& args) { return e2e::zeldaq(daemon.root(), args); }
  void set_input(const char* serial, unsigned port, unsigned value) {
    wire::SimRequest set{static_cast<std::uint32_t>(wire::SimOp::SetInput), 0, 0, port, value, {}};
    wire::put_text(set.serial, serial);
    wire::SimReply reply;
    std::string why;
    ASSERT_TRUE(control::sim(daemon.root(), set, reply, why)) << why;
    ASSERT_EQ(reply.status, 0);
  }
  e2e::Daemon daemon{{"MXR-7250@ALPHA", "MXR-7230@BETA"}};
};

// Device 0 is ALPHA (4 ports each way), device 1 BETA (1 port each way).
class Configured : public Zeldaq {
 protected:
  void SetUp() override {
    // Must run first: configure needs a daemon that is ready.
    Zeldaq::SetUp();
    ASSERT_EQ(run({"configure"}).status, 0);
  }
};

struct Case {
  std::vector<std::string> args;
  int status;
  const char* text;  // the start of standard output on success, else a part of standard error
};

// Success is matched at the start of standard output, failure anywhere in standard error. An empty
// text matches any output, so such a success case checks the exit code alone. EXPECT lets the
// remaining cases run after a mismatch.
void expect_case(const e2e::Run& r, const Case& c) {
  std::string command;
  for (const auto& a : c.args) command += a + " ";
  EXPECT_EQ(r.status, c.status) << command << "\n" << r.out << r.err;
  if (c.status == OK)
    EXPECT_EQ(r.out.rfind(c.text, 0), 0u) << command << "\n" << r.out << r.err;
  else
    EXPECT_NE(r.err.find(c.text), std::string::npos) << command << "\n" << r.err;
}

// Runs one table of command lines against one daemon, then takes the driver away and checks that
// each command that opens a device tells how to get it back.
TEST_F(Configured, EachCommandAnswersWithItsExitCode) {
  const Case cases[] = {
      {{"list"}, OK,
       "DEVICE  MODEL     SERIAL        STATE         DESCRIPTION\n"
       "0       MXR-7250  ALPHA         running       MXR-7250\n"
       "1       MXR-7230  BETA          running       MXR-7230\n"},
      {{"info", "1"}, OK, "Device:           1\nModel:            MXR-7230\nSerial:           BETA\n"},
      {{"get", "1"}, OK, "in0=0x00\nout0=0x00\n"},
      {{"set", "1", "out0=0xA5", "out0.1=1"}, OK, ""},
      {{"get", "1", "out0", "out0.0", "out0.1", "in0.7"}, OK, "out0=0xA7\nout0.0=1\nout0.1=1\nin0.7=0\n"},
      {{"get", "1", "out0", "--bits", "out0.1"}, OK, "out0=0xA7 10100111\nout0.1=1\n"},
      // A serial picks its configured device.
      {{"get", "BETA", "out0"}, OK, "out0=0xA7\n"},
      {{"toggle", "BETA", "out0.0"}, OK, "out0.0=0\n"},
      {{"pulse", "1", "out0.6", "--ms", "20"}, OK, "out0.6=1 for 20 ms, then 0\n"},
      {{"get", "1", "out0"}, OK, "out0=0xA6\n"},
      {{"info", "1", "--lines"}, OK,
       "LINE     LEVEL  DIRECTION  TRIGGER\nin0.0    0      input      rising\n"},
      // A missing device, a port the model lacks, a line without interrupts.
      {{"info", "9"}, DEVICE, "zeldaq: info: device 9 is not configured"},
      {{"get", "9"}, DEVICE, "zeldaq: get: device 9 is not configured"},
      {{"set", "9", "out0=1"}, DEVICE, "zeldaq: set: device 9 is not configured"},
      {{"monitor", "9", "in0"}, DEVICE, "zeldaq: monitor: device 9 is not configured"},
      {{"firmware", "9", "/nonexistent"}, DEVICE, "zeldaq: firmware: device 9 is not configured"},
      {{"firmware-page", "9"}, DEVICE, "zeldaq: firmware-page: "},
      {{"get", "1", "in1"}, DEVICE, "zeldaq: get: device 1 (MXR-7230) has no port in1\n"},
      {{"set", "1", "out3.0=1"}, DEVICE, "zeldaq: set: device 1 (MXR-7230) has no port out3\n"},
      {{"monitor", "1", "in1.0"}, DEVICE, "zeldaq: monitor: device 1 has no interrupt line in1.0\n"},
      {{"firmware", "0", "/nonexistent"}, DEVICE, "zeldaq: firmware: /nonexistent: not a file that can be read\n"},
      // Bad command lines.
      {{"list", "0"}, USAGE, "zeldaq: list: takes no arguments\nusage: zeldaq list [--json]\n"},
      {{"info"}, USAGE, "zeldaq: info: expected a device number or serial\nusage: zeldaq info DEV [--lines] [--json]\n"},
      // A word is a serial: zeldaqd resolves it, or says that no number has it.
      {{"info", "zero"}, DEVICE, "zeldaq: info: no device number is configured for serial zero\n"},
      {{"info", "-1"}, USAGE, "zeldaq: info: not a device number or serial: -1\n"},
      {{"info", "a/b"}, USAGE, "zeldaq: info: not a device number or serial: a/b\n"},
      {{"get", "0", "in4"}, USAGE, "zeldaq: get: expected inP, outP, inP.B or outP.B"},
      {{"get", "0", "in0.8"}, USAGE, "zeldaq: get: expected inP, outP"},
      {{"set", "0"}, USAGE, "zeldaq: set: nothing to set\n"},
      {{"set", "0", "in0=1"}, USAGE, "zeldaq: set: in0 is an input"},
      {{"set", "0", "out0=256"}, USAGE, "zeldaq: set: a port is set to 0 to 255"},
      {{"set", "0", "out0.1=2"}, USAGE, "zeldaq: set: a line is set to 0 or 1"},
      {{"set", "0", "out0"}, USAGE, "zeldaq: set: expected outP=VALUE"},
      {{"set", "0", "out0=1", "--json"}, USAGE, "zeldaq: set: expected outP=VALUE"},
      {{"monitor", "0"}, USAGE, "zeldaq: monitor: no line to monitor\n"},
      {{"monitor", "0", "out0.1"}, USAGE, "zeldaq: monitor: expected a line inP.B"},
      {{"monitor", "0", "in0", "--edge", "up"}, USAGE, "zeldaq: monitor: --edge is rising, falling or both"},
      {{"monitor", "0", "in0", "--count", "0"}, USAGE, "zeldaq: monitor: --count is 1 to 1000000"},
      {{"monitor", "0", "in0", "--count"}, USAGE, "zeldaq: monitor: --count needs a value"},
      {{"firmware", "0"}, USAGE, "zeldaq: firmware: expected one firmware file\n"},
      {{"toggle", "0", "in0.1"}, USAGE, "zeldaq: toggle: expected an output line outP.B"},
      {{"toggle", "0", "out0"}, USAGE, "zeldaq: toggle: expected an output line outP.B"},
      {{"toggle", "1", "out3.0"}, DEVICE, "zeldaq: toggle: device 1 (MXR-7230) has no port out3\n"},
      {{"pulse", "0", "out0.1", "--ms", "0"}, USAGE, "zeldaq: pulse: --ms is 1 to 60000 milliseconds"},
      {{"pulse", "0", "out0.1", "--ms", "60001"}, USAGE, "zeldaq: pulse: --ms is 1 to 60000 milliseconds"},
      {{"pulse", "0", "out0.1", "--ms"}, USAGE, "zeldaq: pulse: --ms is 1 to 60000 milliseconds"},
      {{"info", "0", "--lines", "x"}, USAGE, "zeldaq: info: takes only the device number (and --lines)"},
      {{"monitor", "0", "in0", "--format", "%x"}, USAGE, "zeldaq: monitor: --format knows %o %l %e %E %c"},
      {{"monitor", "0", "in0", "--format", "%"}, USAGE, "zeldaq: monitor: --format knows"},
      {{"monitor", "0", "in0", "--format", "%l", "--json"}, USAGE, "zeldaq: monitor: --format and --json"},
      {{"monitor", "0", "in0", "--idle-timeout", "0"}, USAGE, "zeldaq: monitor: --idle-timeout is 1 to 86400000"},
      {{"firmware-page"}, USAGE, "zeldaq: firmware-page: expected a device number or serial\n"},
      {{"frobnicate"}, USAGE, "zeldaq: unknown command: frobnicate\n"},
      {{}, USAGE, "usage: zeldaq [--root DIR] COMMAND"},
  };
  for (const Case& c : cases) expect_case(run(c.args), c);

  // A disabled device, then the package taken off the machine.
  ASSERT_TRUE(e2e::set_node_enabled("USB\\VID_2E7B&PID_7230&MI_00\\BETA", false));
  // The arguments go to run directly; the Case holds only what is expected, so its own list is
  // left empty.
  expect_case(run({"get", "1"}), {{}, DEVICE, "zeldaq: get: device 1 is disabled\n"});
  ASSERT_TRUE(e2e::uninstall_package());
  // A named string, because each Case below keeps only the pointer and the text must outlive the
  // table.
  const std::string install = "install its driver package with setwright UpdateNewDriver PACKAGE\\UDX7200\\Zel7200dios.inf";
  const Case without_driver[] = {
      {{"info", "0"}, DEVICE, install.c_str()},
      {{"get", "0"}, DEVICE, install.c_str()},
      {{"set", "0", "out0=1"}, DEVICE, install.c_str()},
      {{"monitor", "0", "in0.0"}, DEVICE, install.c_str()},
      {{"firmware", "0", "/nonexistent"}, DEVICE, install.c_str()},
      {{"firmware-page", "0"}, DEVICE, install.c_str()},
  };
  for (const Case& c : without_driver) expect_case(run(c.args), c);
  // The list still works without the package, and device 0 keeps its number and description. The
  // leading newline in the pattern ties the match to the start of a row.
  EXPECT_NE(run({"list"}).out.find("\n0       MXR-7250  ALPHA         no node       MXR-7250\n"), std::string::npos);
}

TEST_F(Configured, HelpOnEveryCommand) {
  for (const char* command :
       {"list", "configure", "info", "get", "set", "toggle", "pulse", "monitor", "firmware", "firmware-page", "panel",
        "sim"}) {
    const e2e::Run r = run({command, "-h"});
    EXPECT_EQ(r.status, OK) << command;
    // The usage line must open the output and name the command itself, so a command that printed
    // the general help would fail here.
    EXPECT_EQ(r.out.rfind(std::string("usage: zeldaq ") + command, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 success, 1 the device or the machine refused"), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).status, OK);
}

TEST_F(Configured, JsonReadsBack) {
  // Plugged in after configure has run, so this module is attached but has no number; it gives the
  // list its third entry.
  ASSERT_EQ(run({"sim", "plug", "MXR-7210@GAMMA"}).status, OK);
  const QJsonDocument list = parse(run({"list", "--json"}).out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.array().size(), 3);
  const QJsonObject first = list.array()[0].toObject();
  EXPECT_EQ(first["device"].toInt(), 0);
  EXPECT_EQ(first["model"].toString(), "MXR-7250");
  EXPECT_EQ(first["serial"].toString(), "ALPHA");
  EXPECT_EQ(first["description"].toString(), "MXR-7250");
  const QJsonObject unconfigured = list.array()[2].toObject();
  // isNull is false for a key that is absent, so this asks for a "device" key that is present and
  // holds null.
  EXPECT_TRUE(unconfigured["device"].isNull());
  EXPECT_EQ(unconfigured["serial"].toString(), "GAMMA");

  const QJsonObject info = parse(run({"info", "0", "--json"}).out).object();
  EXPECT_EQ(info["device"].toInt(), 0);
  EXPECT_EQ(info["product_id"].toInt(), 0x828);
  EXPECT_EQ(info["firmware_version"].toString(), "1.0.3.0");
  EXPECT_EQ(info["driver_version"].toString(), "4.0.2.0");
  EXPECT_EQ(info["library_version"].toString(), "4.0.1.2");
  EXPECT_EQ(info["library"].toString(), "C:\\Windows\\system32\\Zel7200dio.dll");
  EXPECT_EQ(info["input_ports"].toInt(), 4);
  EXPECT_EQ(info["output_ports"].toInt(), 4);
  // Four input ports of eight lines each.
  EXPECT_EQ(info["interrupt_lines"].toInt(), 32);
  EXPECT_TRUE(info["location"].toString().startsWith("Port_#"));

  set_input("ALPHA", 2, 0x81);
  ASSERT_EQ(run({"set", "0", "out3=200"}).status, OK);
  const QJsonObject get = parse(run({"get", "0", "in2", "in2.7", "out3", "--json"}).out).object();
  EXPECT_EQ(get["device"].toInt(), 0);
  const QJsonObject values = get["values"].toObject();
  // QJsonObject returns its keys sorted, so this checks which names are present and not the order
  // in which they were printed.
  EXPECT_EQ(values.keys(), (QStringList{"in2", "in2.7", "out3"}));
  EXPECT_EQ(values["in2"].toInt(), 0x81);
  EXPECT_EQ(values["in2.7"].toInt(), 1);
  EXPECT_EQ(values["out3"].toInt(), 200);
}

// A monitor running in the background, its output in files.
class Monitor {
 public:
  // Starts the monitor and returns at once. A test has to wait for the "monitoring device" message
  // before it changes an input, or the change may come before the monitor is watching.
  Monitor(const std::string& root, const std::vector<std::string>& args) : dir_("monitor") {
    std::vector<std::string> argv{"--root", root, "monitor"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = test_support::spawn_program(ZELDAQ_PATH, argv, dir_.path() + "/out", dir_.path() + "/err");
  }
  ~Monitor() {
    if (pid_ > 0) test_support::wait_child(pid_, 1ms);
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return test_support::slurp(dir_.path() + "/out"); }
  std::string err() const { return test_support::slurp(dir_.path() + "/err"); }
  // Waits (bounded) until standard error or output holds `text`.
  bool wait_for(const std::string& text, bool in_err) const {
    // Reads the whole file again every 10 ms until the text appears, for at most 30 seconds, so a
    // monitor that hangs fails the test instead of blocking it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((in_err ? err() : out()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Ends the monitor as Ctrl-C would and returns its exit status. The output is complete
  // afterwards, so tests that count lines call this first.
  int stop() {
    kill(pid_, SIGINT);
    const int status = test_support::wait_child(pid_, 30s);
    // Tells the destructor that this child has already been waited for.
    pid_ = -1;
    return status;
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_;
};

// Changes one line faster than the monitor may be able to follow. Events are allowed to merge, but
// a merged one has to say so, and the last one has to show the final level.
TEST_F(Configured, MonitorReportsEachEventOfABurstAndEndsAtTheLastLevel) {
  // The bare port in1 stands for its lines, which is why the message below goes on with in1.0 and
  // in1.1.
  Monitor monitor(daemon.root(), {"0", "in0.0", "in1", "--json"});
  ASSERT_TRUE(monitor.wait_for("monitoring device 0: in0.0 in1.0 in1.1", true)) << monitor.err();
  constexpr unsigned CHANGES = 40;
  // Writes 1, 0, 1, 0 and so on, so each write really changes the line. The fortieth writes 0.
  for (unsigned i = 1; i <= CHANGES; ++i) set_input("ALPHA", 0, i % 2);
  set_input("ALPHA", 1, 0x02);
  ASSERT_TRUE(monitor.wait_for("\"line\":\"in1.1\"", false)) << monitor.out();
  // The last change of in0.0 lands before in1.1 changes, so its event is out by now.
  EXPECT_EQ(monitor.stop(), OK) << monitor.err();

  // The level starts at 0 because no test step has raised the input before the burst.
  unsigned events = 0, level = 0;
  for (const std::string& line : lines_of(monitor.out())) {
    const QJsonObject e = parse(line).object();
    // Each line of the output has to be a complete JSON object by itself, so that it can be parsed
    // without the others.
    ASSERT_FALSE(e.isEmpty()) << line;
    if (e["line"].toString() != "in0.0") continue;
    ++events;
    EXPECT_EQ(e["event"].toInt(), 12);
    EXPECT_EQ(e["ports"].toObject().size(), 4);
    // Takes the level from the port values recorded in the event and then checks that the reported
    // edge agrees with it.
    const unsigned now = e["ports"].toObject()["in0"].toInt() & 1;
    EXPECT_EQ(e["edge"].toString(), now ? "rising" : "falling");
    // An event that finds the line where the last one left it swallowed a change, and says so.
    if (now == level) {
      // If the levels reported are 1, 0, 0, the line must have gone up and down again between the
      // last two, so the third event has to be marked.
      EXPECT_TRUE(e["coalesced"].toBool()) << line;
    }
    level = now;
  }
  // The number of events depends on timing, so it is only bounded: at least one, at most one for
  // each change. The final level does not depend on timing and is compared exactly, 40 % 2 being
  // 0.
  EXPECT_GE(events, 1u);
  EXPECT_LE(events, CHANGES);
  EXPECT_EQ(level, CHANGES % 2) << monitor.out();
  // The summary counts the events of all watched lines, in1.1 included, so it is compared with the
  // whole output and not with the in0.0 count.
  const std::string summary = "zeldaq: monitor: " + std::to_string(lines_of(monitor.out()).size()) + " events";
  EXPECT_NE(monitor.err().find(summary), std::string::npos) << monitor.err();
}

// Forces one merge instead of hoping for it: the monitor is stopped while the line goes up and
// down, then continued. The test follows the shared block to know when each change has landed.
TEST_F(Configured, MonitorSaysWhenTheLatchSwallowedAChange) {
  Monitor monitor(daemon.root(), {"0", "in0.0"});
  ASSERT_TRUE(monitor.wait_for("monitoring device 0: in0.0;", true)) << monitor.err();
  // Held still, the monitor cannot clear the latch: the second change only
  // rewrites the event's record. A reader of the block sees both land.
  e2e::Opened reader(0, 0);
  ASSERT_EQ(reader.status, 0u);
  const unsigned index = line_event_index(0);
  // Another process writes this record, so it is read with an atomic load each time. Its first
  // data byte follows input port 0 here: 1 after the first change, 0 after the second.
  auto captured = [&] { return __atomic_load_n(&event_record(*reader.block, index).data[0], __ATOMIC_SEQ_CST); };
  auto wait_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asks once more after the loop, so a condition that came true just as the time ran out still
    // counts.
    return done();
  };
  kill(monitor.pid(), SIGSTOP);
  set_input("ALPHA", 0, 1);
  // Waits until the first change is both latched and recorded. If the second were sent earlier,
  // the test could not be sure that two separate changes had met the same latch.
  ASSERT_TRUE(wait_until([&] { return load_latch(*reader.block, index) == 1 && captured() == 1; }));
  set_input("ALPHA", 0, 0);
  ASSERT_TRUE(wait_until([&] { return captured() == 0; }));
  // By now the record says 0 while the latch is still set from the rise, so the monitor wakes to
  // an event that shows the level it already knew.
  kill(monitor.pid(), SIGCONT);
  // The merged event must be out before the line moves again, or the third change could be
  // swallowed by the same latch.
  ASSERT_TRUE(monitor.wait_for("coalesced", false)) << monitor.out();
  set_input("ALPHA", 0, 1);
  ASSERT_TRUE(monitor.wait_for("rising", false)) << monitor.out();
  EXPECT_EQ(monitor.stop(), OK);

  const std::vector<std::string> lines = lines_of(monitor.out());
  // Three changes, two events: the rise and the fall became one, and the last rise stands alone.
  ASSERT_EQ(lines.size(), 2u) << monitor.out();
  // The merged event carries the level at the end of the pair, so it is reported as falling with
  // in0 at 0x00.
  EXPECT_NE(lines[0].find("  in0.0  falling  in0=0x00  in1=0x00  in2=0x00  in3=0x00  (coalesced: "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("  in0.0  rising   in0=0x01  in1=0x00  in2=0x00  in3=0x00"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("coalesced"), std::string::npos);
  EXPECT_NE(monitor.err().find("zeldaq: monitor: 2 events, 1 with coalesced changes; changes not seen on their own: at least 1\n"), std::string::npos);
  // The control handle and the trigger settings are given back.
  std::uint8_t triggers[32];
  std::memcpy(triggers, reader.block->trigger, sizeof triggers);
  for (std::uint8_t t : triggers) EXPECT_EQ(t, 1);
  // The get command opens the device for control, so it can succeed only after the monitor has let
  // go of the handle.
  EXPECT_EQ(run({"get", "0", "in0.0"}).out, "in0.0=1\n");
}

TEST_F(Configured, MonitorStopsAfterItsCountAndTheDeviceIsFreeAgain) {
  Monitor monitor(daemon.root(), {"0", "in3.7", "--edge", "rising", "--count", "1"});
  ASSERT_TRUE(monitor.wait_for("monitoring device 0: in3.7;", true)) << monitor.err();
  // The monitor holds the control handle while it runs, so a second command that needs it is
  // refused with this reason.
  EXPECT_EQ(run({"get", "0"}).err, "zeldaq: get: device 0 is in use: another program holds its control handle\n");
  set_input("ALPHA", 3, 0x80);
  // No signal is sent: the monitor has to end by itself when the count is reached.
  EXPECT_EQ(test_support::wait_child(monitor.pid(), 30s), OK);
  EXPECT_NE(monitor.out().find("  in3.7  rising   in0=0x00  in1=0x00  in2=0x00  in3=0x80\n"), std::string::npos);
  EXPECT_EQ(run({"get", "0", "in3"}).out, "in3=0x80\n");
}

// Tries the files that must be refused first and a good one last, so the final download also shows
// that the refusals left the device as it was.
TEST_F(Configured, FirmwareByCommandLine) {
  test_support::TempDir files("firmware");
  // An image of 600 bytes needs three blocks of 256: two full ones and one with the last 88 bytes.
  // The messages checked at the end depend on this.
  const std::string newer = e2e::firmware_file(files.path(), "MXR-7250", "1.0.4.0", 600);
  const std::string same = e2e::firmware_file(files.path(), "MXR-7250", "1.0.3.0", 600);
  const std::string other = e2e::firmware_file(files.path(), "MXR-7230", "2.0.0.0", 600);
  // The same model name in lower case, which has to be refused: the comparison takes case into
  // account.
  const std::string lower = e2e::firmware_file(files.path(), "mxr-7250", "2.0.0.0", 600);
  const std::string odd = e2e::firmware_file(files.path(), "MXR-7250", "1.0. .4", 600);  // a place below '0'
  const std::string huge = e2e::firmware_file(files.path(), "MXR-7250", "2.0.0.0", 600);
  std::filesystem::resize_file(huge, 0x1F0041);  // one byte past the flash from 0x10000
  const Case refused[] = {
      {{"firmware", "0", odd}, DEVICE, "the file's firmware 1.0. .4 cannot be compared with the device's 1.0.3.0; --yes"},
      {{"firmware", "0", huge}, DEVICE, ": not a valid firmware file (its image reaches past the module's flash)\n"},
      {{"firmware", "0", same}, DEVICE, "the file's firmware 1.0.3.0 is not newer than the device's 1.0.3.0; --yes"},
      {{"firmware", "0", other}, DEVICE, ": firmware for MXR-7230, not for the device's MXR-7250\n"},
      {{"firmware", "0", lower}, DEVICE, ": firmware for mxr-7250, not for the device's MXR-7250\n"},
      {{"firmware", "0", files.path()}, DEVICE, ": not a file that can be read\n"},
  };
  for (const Case& c : refused) expect_case(run(c.args), c);

  const e2e::Run r = run({"firmware", "0", newer});
  ASSERT_EQ(r.status, OK) << r.err;
  // Not a terminal: plain lines, nine erase steps of a small image, three blocks.
  const std::vector<std::string> lines = lines_of(r.out);
  // Sixteen lines: the heading, the block count, nine erased sectors, three programmed blocks,
  // "finishing" and "done".
  ASSERT_EQ(lines.size(), 16u) << r.out;
  EXPECT_EQ(lines[0], "device 0 (MXR-7250, firmware 1.0.3.0): downloading " + newer);
  EXPECT_EQ(lines[1], "3 blocks of 256 bytes to program");
  // The sectors advance by 0x10000 from 0x10000 to 0x90000, which makes nine lines, at indexes 2
  // to 10.
  EXPECT_EQ(lines[2], "erasing sector 0x10000");
  EXPECT_EQ(lines[10], "erasing sector 0x90000");
  EXPECT_EQ(lines[11], "programmed 1 of 3 blocks");
  EXPECT_EQ(lines[13], "programmed 3 of 3 blocks");
  EXPECT_EQ(lines[14], "finishing");
  EXPECT_EQ(lines[15], "done: the module confirmed the new image");
}

// Runs the page first with no display at all, then on Qt's offscreen platform, where a window
// needs no screen.
TEST_F(Configured, FirmwarePageNeedsADisplayAndEndsOnCtrlC) {
  test_support::RunOptions headless;
  // Empty values cancel whatever the test's own environment holds, since has_display treats an
  // empty variable like one that is not set.
  headless.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  const auto no_display =
      test_support::run_program(ZELDAQ_PATH, {"--root", daemon.root(), "firmware-page", "0"}, headless);
  EXPECT_EQ(no_display.exit_code, DEVICE);
  EXPECT_EQ(no_display.err, "zeldaq: firmware-page: no display: the page needs one (DISPLAY is not set)\n");

  test_support::TempDir dir("page");
  test_support::RunOptions offscreen;
  // Setting this variable also satisfies has_display, so the command goes on to build its window.
  offscreen.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  const pid_t page = test_support::spawn_program(ZELDAQ_PATH, {"--root", daemon.root(), "firmware-page", "0"},
                                                 dir.path() + "/out", dir.path() + "/err", offscreen);
  // The message may take a while to appear, so the file is polled; when the time runs out, the
  // check below fails and prints what was written.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (test_support::slurp(dir.path() + "/err").find("is shown") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Its window names the module it updates.
  EXPECT_NE(test_support::slurp(dir.path() + "/err")
                .find("the page of device 0 is shown in \"Firmware download: device 0, MXR-7250, serial ALPHA\""),
            std::string::npos)
      << test_support::slurp(dir.path() + "/err");
  // The page holds the device's control handle while it is shown.
  EXPECT_EQ(run({"get", "0"}).status, DEVICE);
  kill(page, SIGINT);
  // The signal has to lead to an orderly end with exit code 0, and the next command shows that the
  // device was released.
  EXPECT_EQ(test_support::wait_child(page, 30s), OK);
  EXPECT_EQ(run({"get", "0", "in0"}).status, OK);
}

// Returns the stored bytes as they are, a terminating NUL included, so the expected strings have
// to contain it. A missing key and a missing value give different marks, which tells the two
// failures apart.
std::string read_string(const std::string& key, const char* name) {
  char data[64] = {};
  // Holds the room in the buffer before the query and the number of bytes stored after it. A value
  // longer than 63 bytes makes the query fail and is reported as no value.
  DWORD size = sizeof data - 1;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  const LSTATUS rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

// Checks the numbering together with everything configure writes for a module: its store entry,
// the root path and its database row.
TEST_F(Zeldaq, ConfigureGivesEachNewModuleTheLowestFreeNumber) {
  // Device000 is taken by an entry of the store alone; "Device1" and "DeviceX"
  // are the entries of no number.
  for (const char* name : {"Device000", "Device1", "DeviceX"}) {
    HKEY taken = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\") + name).c_str(),
                            &taken),
              ERROR_SUCCESS);
    RegCloseKey(taken);
  }
  const e2e::Run first = run({"configure"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Number 0 is occupied, so the modules get 1 and 2. Device1 lacks the three-digit form and
  // therefore does not block number 1.
  EXPECT_EQ(first.out, "Device001: MXR-7250 ALPHA\nDevice002: MXR-7230 BETA\n");
  const std::string entry = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ\\Device002";
  // The length is given because a plain literal would end at the NUL: eleven characters and the
  // terminator make 12. The root path below is counted the same way, 14 and 1.
  EXPECT_EQ(read_string(entry, "KernelKey"), std::string("Zel7200dioS\0", 12));
  DWORD product = 0, size = sizeof product;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "ProductID", nullptr, nullptr, reinterpret_cast<BYTE*>(&product), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(product, 0x825u);
  EXPECT_EQ(read_string("SOFTWARE\\Torvelle\\Public", "RootPath"), std::string("C:\\ProgramData\0", 15));

  std::string why;
  // The second record of a device: besides the registry entry, configure adds a row to the
  // configuration database, found by the same number.
  auto db = configdb::Database::open(false, why);
  ASSERT_TRUE(db) << why;
  configdb::Row row;
  ASSERT_EQ(db->row(2, row), configdb::Result::Ok);
  EXPECT_EQ(row.description, "MXR-7230");
  EXPECT_EQ(row.driver_name, "zel7200dio");
  EXPECT_EQ(row.product_id, 0x825u);
  // The interface path is the node's instance ID with its backslashes turned into '#', followed by
  // the interface class in braces.
  EXPECT_EQ(row.device_path, "\\\\?\\USB#VID_2E7B&PID_7230&MI_00#BETA#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}");
  EXPECT_EQ(row.active, 1);

  // Configured modules are left as they are; a new one gets the next number.
  ASSERT_EQ(run({"sim", "plug", "0x7210@GAMMA"}).status, 0);
  const e2e::Run second = run({"configure"});
  // Only the new module is printed. It was plugged in by the ID 0x7210 and shows up under its
  // model name.
  EXPECT_EQ(second.out, "Device003: MXR-7210 GAMMA\n");
  // An unplugged module keeps its number; its state says where it is.
  ASSERT_EQ(run({"sim", "unplug", "ALPHA"}).status, 0);
  const e2e::Run list = run({"list"});
  EXPECT_EQ(list.status, 0);
  // ALPHA still has number 1 although it is gone, so plugging in another module cannot move it to
  // a different number.
  EXPECT_NE(list.out.find("\n1       MXR-7250  ALPHA         not attached  MXR-7250\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n3       MXR-7210  GAMMA         "), std::string::npos) << list.out;
}

// Stands apart from the Zeldaq fixture because its daemon member is built differently: the same
// two modules, attached while no driver package is installed.
class WithoutDriver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.log(); }
  e2e::Run run(const std::vector<std::string>& args) { return e2e::zeldaq(daemon.root(), args); }
  e2e::Daemon daemon{{"MXR-7250@ALPHA", "MXR-7230@BETA"}, e2e::Driver::none};
};

TEST_F(WithoutDriver, ListShowsEachModulesStateAndConfigureWaitsForTheDriver) {
  // Compared in full: modules without a number show a dash, and the description is empty, so each
  // row ends in the padding of the state column.
  EXPECT_EQ(run({"list"}).out,
            "DEVICE  MODEL     SERIAL        STATE         DESCRIPTION\n"
            "-       MXR-7250  ALPHA         no driver     \n"
            "-       MXR-7230  BETA          no driver     \n");
  // No number is handed out yet: after the package is installed, the same command starts at
  // Device000.
  EXPECT_EQ(run({"configure"}).out,
            "MXR-7250 ALPHA: no driver runs on it yet; install its driver package first\n"
            "MXR-7230 BETA: no driver runs on it yet; install its driver package first\n");
  ASSERT_TRUE(e2e::install_package());
  EXPECT_EQ(run({"configure"}).out, "Device000: MXR-7250 ALPHA\nDevice001: MXR-7230 BETA\n");
  // Disables ALPHA alone, so the list has to tell the state of each module separately.
  ASSERT_TRUE(e2e::set_node_enabled("USB\\VID_2E7B&PID_7250&MI_00\\ALPHA", false));
  const QJsonArray list = parse(run({"list", "--json"}).out).array();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toObject()["state"].toString(), "disabled");
  EXPECT_EQ(list[1].toObject()["state"].toString(), "running");
}

TEST_F(Zeldaq, SimulatorCommandsAndTheirErrors) {
  // The order matters here too: the fault and input cases need BETA and ALPHA attached, so BETA is
  // unplugged last. Clearing the fault with "beta" shows that the serial is found whatever its
  // case.
  const Case cases[] = {
      {{"sim", "unplug", "NOBODY"}, DEVICE, "zeldaq: sim unplug: no module with this serial is attached\n"},
      {{"sim", "plug", "MXR-7250@ALPHA"}, DEVICE, "zeldaq: sim plug: a module with this serial is attached\n"},
      {{"sim", "set-input", "BETA", "1", "0"}, DEVICE, "zeldaq: sim set-input: the model has no such input port\n"},
      {{"sim", "plug", "MXR-7999"}, USAGE, "zeldaq: sim plug: expected MXR-72x0 or 0xPPPP"},
      {{"sim", "set-input", "BETA", "0", "256"}, USAGE, "zeldaq: sim set-input: PORT is 0 to 3 and VALUE 0 to 255"},
      {{"sim", "fault", "BETA", "sparks"}, USAGE, "zeldaq: sim fault: KIND is unplugged, no-reply"},
      {{"sim", "wiggle", "BETA"}, USAGE, "zeldaq: sim wiggle: unknown command or wrong number of arguments\n"},
      {{"sim"}, USAGE, "zeldaq: sim: expected plug, unplug, set-input, fault or clear-fault\n"},
      {{"sim", "fault", "BETA", "no-reply"}, OK, ""},
      {{"sim", "clear-fault", "beta"}, OK, ""},
      {{"sim", "set-input", "ALPHA", "3", "0xA5"}, OK, ""},
      {{"sim", "plug", "MXR-7210@GAMMA"}, OK, "GAMMA\n"},
      {{"sim", "unplug", "BETA"}, OK, ""},
  };
  for (const Case& c : cases) expect_case(run(c.args), c);
}

TEST_F(Zeldaq, WithoutTheDaemonCommandsFail) {
  // Stopped before the first command, so both commands meet a root whose daemon has gone.
  daemon.stop(SIGTERM, std::chrono::seconds(5));
  for (const char* command : {"list", "configure"}) {
    const e2e::Run r = run({command});
    EXPECT_EQ(r.status, DEVICE);
    EXPECT_EQ(r.err.rfind(std::string("zeldaq: ") + command + ": zeldaqd is not running", 0), 0u) << r.err;
  }
}

}  // namespace

TEST_F(Configured, MonitorPrintsTheFieldsAskedForAndEndsWhenIdle) {
  {
    // Uses each field of the format once. With the line below it gives: %o 2, %l in0.2, %E rising,
    // %e 1, %c 0, %C a dash as nothing was merged, %p the ports and %% a percent sign.
    Monitor monitor(daemon.root(), {"ALPHA", "in0.2", "--format", "%o %l %E %e dev%c %C %p|%%", "--count", "1"});
    ASSERT_TRUE(monitor.wait_for("monitoring device 0: in0.2;", true)) << monitor.err();
    set_input("ALPHA", 0, 0x04);
    // A newline means that the whole event line has been written, so the exact comparison cannot
    // meet half a line.
    ASSERT_TRUE(monitor.wait_for("\n", false)) << monitor.err();
    EXPECT_EQ(monitor.out(), "2 in0.2 rising 1 dev0 - in0=0x04 in1=0x00 in2=0x00 in3=0x00|%\n");
    EXPECT_EQ(test_support::wait_child(monitor.pid(), 10s), OK);
  }
  // Quiet and idle: nothing printed, the end after the idle time.
  const auto start = std::chrono::steady_clock::now();
  const e2e::Run idle = run({"monitor", "0", "in0", "--quiet", "--idle-timeout", "300"});
  EXPECT_EQ(idle.status, OK) << idle.err;
  // With --quiet even the starting message and the summary on standard error are left out.
  EXPECT_EQ(idle.out + idle.err, "");
  // Shows that the command really waited for the idle time and did not simply end at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Unplugs the module under two monitors: the first has to end with an error, the second has to
// wait and go on once the module is back.
TEST_F(Configured, MonitorEndsWhenItsModuleLeavesOrWithFollowWaitsForItsReturn) {
  {
    Monitor monitor(daemon.root(), {"0", "in0.0"});
    ASSERT_TRUE(monitor.wait_for("monitoring device 0", true)) << monitor.err();
    ASSERT_EQ(run({"sim", "unplug", "ALPHA"}).status, OK);
    // Without --follow the loss of the module is a device failure, so the exit code is 1 although
    // nobody stopped the monitor.
    EXPECT_EQ(test_support::wait_child(monitor.pid(), 10s), DEVICE) << monitor.err();
    EXPECT_NE(monitor.err().find("zeldaq: monitor: device 0 left: its module was unplugged"), std::string::npos)
        << monitor.err();
    // Puts the module back under its old serial, so that device 0 can be opened again by the
    // second monitor.
    ASSERT_EQ(run({"sim", "plug", "MXR-7250@ALPHA"}).status, OK);
  }
  Monitor monitor(daemon.root(), {"0", "in0.0", "--follow", "--count", "1"});
  ASSERT_TRUE(monitor.wait_for("monitoring device 0", true)) << monitor.err();
  ASSERT_EQ(run({"sim", "unplug", "ALPHA"}).status, OK);
  // The monitor must have noticed the loss before the module returns; otherwise the test would not
  // exercise the waiting at all.
  ASSERT_TRUE(monitor.wait_for("waiting for it to come back", true)) << monitor.err();
  ASSERT_EQ(run({"sim", "plug", "MXR-7250@ALPHA"}).status, OK);
  // An input changed before this message could be missed, and the monitor, which ends after one
  // event, would then never finish.
  ASSERT_TRUE(monitor.wait_for("device 0 is back and watched again", true)) << monitor.err();
  set_input("ALPHA", 0, 0x01);
  EXPECT_EQ(test_support::wait_child(monitor.pid(), 10s), OK) << monitor.err();
  EXPECT_NE(monitor.out().find("in0.0  rising"), std::string::npos) << monitor.out();
}

// The completion as bash runs it on a line typed so far (the last word the one
// being completed): what it offers, sorted.
std::string completed(const std::string& root, const std::vector<std::string>& words) {
  // Builds the word array for bash, each word in single quotes. The --root option comes first so
  // that the completion asks this test's daemon about the device.
  std::string array = std::string("'") + ZELDAQ_PATH + "' --root '" + root + "'";
  for (const std::string& w : words) array += " '" + w + "'";
  // COMP_CWORD has to be the index of the last word. For get, 1 and an empty word the array has
  // six entries, so it is 5, and the empty word asks for everything that may follow.
  const std::string script = "source '" COMPLETION_PATH "'; COMP_WORDS=(" + array + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                             "COMP_LINE=\"${COMP_WORDS[*]}\"; _zeldaq; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  // Bash starts without the user's settings, so the result does not depend on them. The pipe in
  // the script joins the sorted offers with spaces, which leaves the trailing space in the
  // expected strings.
  return test_support::run_program("bash", {"--norc", "-c", script}).out;
}

TEST_F(Configured, CompletionOffersOnlyThePortsTheModelHas) {
  // Device 1 is an MXR-7230: one input port, one output port.
  EXPECT_EQ(completed(daemon.root(), {"get", "1", ""}), "--bits --json in0 out0 ");
  // Once the dot is typed, the eight lines of the port are offered; the device may be given by its
  // serial as well.
  EXPECT_EQ(completed(daemon.root(), {"get", "BETA", "in0."}), "in0.0 in0.1 in0.2 in0.3 in0.4 in0.5 in0.6 in0.7 ");
  EXPECT_EQ(completed(daemon.root(), {"get", "BETA", "out"}), "out0 ");
  // Toggle takes single lines only, so the whole port out0 is not among its offers.
  EXPECT_EQ(completed(daemon.root(), {"toggle", "1", ""}),
            "out0.0 out0.1 out0.2 out0.3 out0.4 out0.5 out0.6 out0.7 ");
  // Device 0 has four input ports, so the same kind of word gets four offers here where device 1
  // has one.
  EXPECT_EQ(completed(daemon.root(), {"monitor", "0", "in"}), "in0 in1 in2 in3 ");
  // For set the offer already ends in the equals sign, since a value has to follow the port.
  EXPECT_EQ(completed(daemon.root(), {"set", "1", "o"}), "out0= ");
}
