// Event notification: what goes over the wire when events start and stop, how
// interrupt packets become records, latches and signals, registrations and their
// references, and the interrupt reader's life across stops, power and removal.
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/events.h"
#include "support.h"

namespace {

// A handle that may send write codes but is not the control handle.
constexpr ACCESS_MASK WRITER = GENERIC_READ | FILE_WRITE_DATA;

// Relative waits in 100 ns units: ample for a signal that is due, short for one that must not come.
constexpr LONGLONG kSignalBound = -10000LL * 2000;
constexpr LONGLONG kQuietBound = -10000LL * 100;

constexpr ULONG START = EVENT_CONTROL_START;
constexpr ULONG STOP = EVENT_CONTROL_STOP;
constexpr ULONG line_id(unsigned line) { return EVENT_ID_FIRST_LINE + line; }
constexpr ULONG port_id(unsigned port) { return EVENT_ID_FIRST_PORT + port; }

// Preparation starts the management sequence at 1 and the first D0 entry uses 1 to 8.
constexpr std::uint32_t kFirstSequenceAfterStart = 9;

bool wait_signalled(KProcess& process, HANDLE event, LONGLONG bound = kSignalBound) {
  return KeWaitForSingleObject(process.event(event), Executive, KernelMode, FALSE, &bound) == STATUS_SUCCESS;
}

bool is_set(KProcess& process, HANDLE event) { return KeReadStateEvent(process.event(event)) != 0; }

// Latches change under the driver's feet; read them as the library does, atomically.
std::uint32_t latch(SharedDeviceBlock& block, unsigned index) {
  auto* word = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(&block) +
                                                offsetof(SharedDeviceBlock, latches) + 4 * index);
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

std::vector<std::uint8_t> record_data(SharedDeviceBlock& block, unsigned index) {
  const EventRecord& r = event_record(block, index);
  return {r.data, r.data + 4};
}

// An interrupt packet: line status bits 0 to 31, raw input of ports 0 to 3.
std::vector<std::uint8_t> interrupt_packet(std::uint32_t lines, std::array<std::uint8_t, 4> inputs) {
  std::vector<std::uint8_t> p(INTERRUPT_PACKET_SIZE, 0);
  for (unsigned i = 0; i < 4; ++i) {
    p[2 + i] = static_cast<std::uint8_t>(lines >> (8 * i));
    p[16 + i] = inputs[i];
  }
  return p;
}

// What went out on the management (0x01) and command (0x02) pipes: endpoint and bytes.
using Wire = std::pair<std::uint8_t, std::vector<std::uint8_t>>;

class Expected {
 public:
  explicit Expected(std::uint32_t sequence) : sequence_(sequence) {}

  // A mask command carrying bytes 0 to `last_port` of `mask`.
  Expected& command(std::uint8_t code, std::uint32_t mask, unsigned last_port = 3) {
    std::vector<std::uint8_t> p(COMMAND_PACKET_SIZE, 0);
    p[0] = 10;
    p[3] = code;
    p[5] = 0x03;  // class 0x0300
    for (unsigned i = 0; i <= last_port; ++i) p[8 + i] = static_cast<std::uint8_t>(mask >> (8 * i));
    wires_.emplace_back(sim::EP_COMMAND_OUT, std::move(p));
    return *this;
  }

  Expected& management(std::uint8_t endpoint, std::uint8_t operation, std::uint32_t value) {
    std::vector<std::uint8_t> m(MANAGEMENT_MESSAGE_SIZE, 0);
    for (unsigned i = 0; i < 4; ++i) {
      m[i] = static_cast<std::uint8_t>(sequence_ >> (8 * i));
      m[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    m[4] = endpoint;
    m[5] = operation;
    ++sequence_;
    wires_.emplace_back(sim::EP_MANAGEMENT_OUT, std::move(m));
    return *this;
  }

  // The interrupt pipe's maximum packet size is 32.
  Expected& configure_interrupt() { return management(EP_INTERRUPT_IN, 0, 0).management(EP_INTERRUPT_IN, 2, 32); }
  Expected& reset_interrupt() { return management(EP_INTERRUPT_IN, 0, 0).management(EP_INTERRUPT_IN, 3, 0); }

  std::vector<Wire> take() { return std::exchange(wires_, {}); }

 private:
  std::uint32_t sequence_;
  std::vector<Wire> wires_;
};

class EventTest : public DriverTest {
 protected:
  using DriverTest::DriverTest;

  void SetUp() override {
    DriverTest::SetUp();
    control = open(READ_WRITE);
  }

  NTSTATUS event_control(ULONG operation, ULONG id, ULONG first = 0, ULONG count = 1) {
    return call(control, IOCTL_DIO_EVENT_CONTROL, u32s({operation, id, first, count})).status;
  }

  NTSTATUS line_config(ULONG kind, ULONG first, std::vector<std::uint8_t> data) {
    auto input = u32s({kind, first, static_cast<std::uint32_t>(data.size())});
    input.insert(input.end(), data.begin(), data.end());
    return call(control, IOCTL_DIO_SET_LINE_CONFIG, input).status;
  }

  void set_trigger(unsigned line, std::uint8_t trigger) { ASSERT_EQ(line_config(1, line, {trigger}), STATUS_SUCCESS); }

  NTSTATUS register_events(kio::File* file, std::initializer_list<std::pair<ULONG, HANDLE>> entries) {
    std::vector<std::uint8_t> input;
    for (const auto& [id, handle] : entries) {
      const EventRegistration r{id, 0, reinterpret_cast<std::uintptr_t>(handle)};
      const auto bytes = bytes_of(r);
      input.insert(input.end(), bytes.begin(), bytes.end());
    }
    return call(file, IOCTL_DAQ_REGISTER_EVENTS, input).status;
  }

  // A synchronization event of the app registered for `id` on `file`.
  HANDLE registered_event(kio::File* file, ULONG id) {
    HANDLE event = app.create_event(SynchronizationEvent, false, SYNCHRONIZE);
    EXPECT_EQ(register_events(file, {{id, event}}), STATUS_SUCCESS);
    return event;
  }

  NTSTATUS signal(ULONG id) { return call(control, IOCTL_DAQ_SIGNAL_EVENT, u32s({id})).status; }

  void inject(std::uint32_t lines, std::array<std::uint8_t, 4> inputs) {
    ASSERT_TRUE(module->inject(sim::EP_INTERRUPT_IN, interrupt_packet(lines, inputs)));
  }

  // Management and command packets sent since the last call.
  std::vector<Wire> sent() {
    std::vector<Wire> out;
    for (const auto& p : module->packets())
      if (p.direction == sim::PacketDirection::Out &&
          (p.endpoint == sim::EP_MANAGEMENT_OUT || p.endpoint == sim::EP_COMMAND_OUT))
        out.emplace_back(p.endpoint, p.data);
    module->clear_packets();
    return out;
  }

  kio::File* control = nullptr;
  Expected expected{kFirstSequenceAfterStart};
  // A second process; a fixture member, so that it outlives the handles it opens.
  KProcess other{"other"};
};

// ---- start and stop on the wire

struct LineStartCase {
  const char* name;
  unsigned line;
  std::uint8_t trigger;
  bool sends_polarity;
  std::uint32_t polarity, both_edges;  // the masks after the start
};
void PrintTo(const LineStartCase& c, std::ostream* os) { *os << c.name; }

class EventLineStart : public EventTest, public ::testing::WithParamInterface<LineStartCase> {};

TEST_P(EventLineStart, SendsTheLineConfigurationInOrder) {
  const LineStartCase& c = GetParam();
  set_trigger(c.line, c.trigger);
  ASSERT_EQ(event_control(START, line_id(c.line), 1, 2), STATUS_SUCCESS);
  const unsigned port = c.line / 8;
  if (c.sends_polarity) expected.command(CMD_LINE_POLARITY, c.polarity, port);
  expected.command(CMD_LINE_BOTH_EDGES, c.both_edges, port)
      .configure_interrupt()
      .command(CMD_LINE_ENABLE, 1u << c.line, port);
  EXPECT_EQ(sent(), expected.take());

  SharedDeviceBlock& block = block_of(control);
  EXPECT_EQ(block.enable_mask, 1u << c.line);
  EXPECT_EQ(block.polarity_mask, c.polarity);
  EXPECT_EQ(block.both_edges_mask, c.both_edges);
  EXPECT_EQ(block.pattern_mode, 0);
  const EventRecord& record = event_record(block, *event_id_to_index(line_id(c.line)));
  EXPECT_EQ(record.first_port, 1);
  EXPECT_EQ(record.count, 2);
  const auto module_state = module->snapshot();
  EXPECT_EQ(module_state.enable_mask, 1u << c.line);
  EXPECT_EQ(module_state.both_edges_mask, c.both_edges);
}

INSTANTIATE_TEST_SUITE_P(Events, EventLineStart,
                         ::testing::Values(LineStartCase{"line9_rising", 9, 1, true, 0, 0},
                                           LineStartCase{"line3_both_edges", 3, 3, false, 0, 1u << 3},
                                           LineStartCase{"line17_falling", 17, 2, true, 1u << 17, 0},
                                           LineStartCase{"line31_setting0", 31, 0, true, 1u << 31, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class EventCommands : public EventTest {};

// A mask command carries the bytes of ports 0 to the port of the line it starts,
// the rest zero, though the block's masks have lines of higher ports.
TEST_F(EventCommands, MaskCommandsCarryTheBytesUpToTheLinesPort) {
  set_trigger(20, 3);
  set_trigger(9, 2);
  set_trigger(1, 2);
  ASSERT_EQ(event_control(START, line_id(20)), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, line_id(9)), STATUS_SUCCESS);
  sent();
  expected = Expected(kFirstSequenceAfterStart + 4);  // two starts, two management messages each
  ASSERT_EQ(event_control(START, line_id(1)), STATUS_SUCCESS);
  expected.command(CMD_LINE_POLARITY, 1u << 9 | 1u << 1, 0)
      .command(CMD_LINE_BOTH_EDGES, 1u << 20, 0)
      .configure_interrupt()
      .command(CMD_LINE_ENABLE, 1u << 20 | 1u << 9 | 1u << 1, 0);
  EXPECT_EQ(sent(), expected.take());
  SharedDeviceBlock& block = block_of(control);
  EXPECT_EQ(block.enable_mask, 1u << 20 | 1u << 9 | 1u << 1);
  EXPECT_EQ(block.polarity_mask, 1u << 9 | 1u << 1);
  EXPECT_EQ(block.both_edges_mask, 1u << 20);
  // The simulated module takes the four bytes as the state of all four ports, so
  // to it the lines of ports 1 and 2 are off now.
  const auto module_state = module->snapshot();
  EXPECT_EQ(module_state.enable_mask, 1u << 1);
  EXPECT_EQ(module_state.polarity_mask, 1u << 1);
  EXPECT_EQ(module_state.both_edges_mask, 0u);
}

TEST_F(EventCommands, StoppingALineClearsEveryLinesMasksAndStopsTheReader) {
  kio::File* reader = open(READ_ONLY);
  HANDLE line3 = registered_event(reader, line_id(3));
  set_trigger(9, 2);
  set_trigger(3, 3);
  ASSERT_EQ(event_control(START, line_id(9)), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, line_id(3)), STATUS_SUCCESS);
  sent();
  expected = Expected(kFirstSequenceAfterStart + 4);  // two starts, two management messages each

  ASSERT_EQ(event_control(STOP, line_id(9)), STATUS_SUCCESS);
  // The line configuration runs before the masks are cleared; the enable command follows the clearing.
  expected.command(CMD_LINE_POLARITY, 1u << 9, 1)
      .command(CMD_LINE_BOTH_EDGES, 1u << 3, 1)
      .command(CMD_LINE_ENABLE, 1u << 3, 1)
      .reset_interrupt();
  EXPECT_EQ(sent(), expected.take());
  SharedDeviceBlock& block = block_of(reader);
  EXPECT_EQ(block.polarity_mask, 0u);
  EXPECT_EQ(block.both_edges_mask, 0u);
  EXPECT_EQ(block.enable_mask, 1u << 3);

  // Line 3 is still enabled, but nobody reads the interrupt pipe any more.
  inject(1u << 3, {0x08, 0, 0, 0});
  EXPECT_FALSE(wait_signalled(app, line3, kQuietBound));
  EXPECT_EQ(latch(block, line_event_index(3)), 0u);
  EXPECT_EQ(module->endpoint_state(sim::EP_INTERRUPT_IN).queued, 1u);
}

// The interrupt reader runs only while an event is started on the control
// handle: a plain handle's event requests are refused before anything runs.
TEST_F(EventCommands, TheReaderRunsOnlyWhileTheControlHandleHasAnEventStarted) {
  kio::File* plain = open(GENERIC_READ | FILE_WRITE_DATA);  // may write, is not the control handle
  const auto on = [&](kio::File* file, ULONG operation, ULONG id) {
    return call(file, IOCTL_DIO_EVENT_CONTROL, u32s({operation, id, 0, 1})).status;
  };
  struct Step {
    const char* what;
    std::function<NTSTATUS()> act;
    NTSTATUS status;
    long readers;
  };
  const Step steps[] = {
      {"plain start of a line", [&] { return on(plain, START, line_id(0)); }, ZEL_E_NEEDS_CONTROL_HANDLE, 0},
      {"plain start of a port", [&] { return on(plain, START, port_id(0)); }, ZEL_E_NEEDS_CONTROL_HANDLE, 0},
      {"control start", [&] { return on(control, START, line_id(0)); }, STATUS_SUCCESS, 1},
      {"plain stop", [&] { return on(plain, STOP, line_id(0)); }, ZEL_E_NEEDS_CONTROL_HANDLE, 1},
      {"control stop", [&] { return on(control, STOP, line_id(0)); }, STATUS_SUCCESS, 0},
      {"control starts again", [&] { return on(control, START, port_id(1)); }, STATUS_SUCCESS, 1},
      {"control closed", [&] { node->close(control); control = nullptr; return STATUS_SUCCESS; }, STATUS_SUCCESS, 0},
      {"plain start with no control handle", [&] { return on(plain, START, line_id(1)); }, ZEL_E_NEEDS_CONTROL_HANDLE,
       0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.act(), step.status) << step.what;
    EXPECT_EQ(kernel_counters().running_readers, step.readers) << step.what;
  }
}

struct PortStartCase {
  const char* name;
  std::uint8_t pattern;  // pattern mask of port 1
  std::uint32_t start_payload, stop_payload;  // of the enable command
  std::uint8_t pattern_mode;
};
void PrintTo(const PortStartCase& c, std::ostream* os) { *os << c.name; }

class EventPortStart : public EventTest, public ::testing::WithParamInterface<PortStartCase> {};

TEST_P(EventPortStart, SendsEnableOrPatternThenBothEdges) {
  const PortStartCase& c = GetParam();
  ASSERT_EQ(line_config(5, 1, {c.pattern}), STATUS_SUCCESS);
  set_trigger(2, 3);
  set_trigger(26, 3);
  ASSERT_EQ(event_control(START, line_id(26)), STATUS_SUCCESS);  // port 3: never in port 1's commands
  ASSERT_EQ(event_control(START, line_id(2)), STATUS_SUCCESS);
  sent();
  expected = Expected(kFirstSequenceAfterStart + 4);  // two starts, two management messages each

  ASSERT_EQ(event_control(START, port_id(1)), STATUS_SUCCESS);
  expected.configure_interrupt()
      .command(CMD_LINE_ENABLE, c.start_payload, 1)
      .command(CMD_LINE_BOTH_EDGES, 1u << 2, 1);
  EXPECT_EQ(sent(), expected.take());
  SharedDeviceBlock& block = block_of(control);
  EXPECT_EQ(block.enable_mask, 1u << 26 | 1u << 2 | 1u);
  EXPECT_EQ(block.pattern_mode, c.pattern_mode);

  ASSERT_EQ(event_control(STOP, port_id(1)), STATUS_SUCCESS);
  expected.command(CMD_LINE_ENABLE, c.stop_payload, 1).reset_interrupt();
  EXPECT_EQ(sent(), expected.take());
  EXPECT_EQ(block.pattern_mask[1], 0);
  EXPECT_EQ(block.both_edges_mask, 0u);
  EXPECT_EQ(block.enable_mask, 1u << 26 | 1u << 2);
}

INSTANTIATE_TEST_SUITE_P(Events, EventPortStart,
                         ::testing::Values(PortStartCase{"no_pattern", 0, 1u << 2 | 1u, 1u << 2, 0},
                                           // The stop sends the pattern masks, port 1's now cleared.
                                           PortStartCase{"pattern", 0x0F, 0x0F00, 0, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EventCommands, PortStartReportsAnEndpointFailureAndEnablesNothing) {
  SharedDeviceBlock& block = block_of(control);
  fail_urb_sends(STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(event_control(START, port_id(0)), STATUS_IO_TIMEOUT);
  EXPECT_EQ(block.enable_mask, 0u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(EventCommands, SecondPortEventIsRearmedThenRefused) {
  kio::File* reader = open(READ_ONLY);
  HANDLE event = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{300, event}}), STATUS_SUCCESS);
  SharedDeviceBlock& block = block_of(reader);
  ASSERT_EQ(signal(300), STATUS_SUCCESS);
  exchange_latch(block, 10, 1);
  ASSERT_TRUE(is_set(app, event));

  EXPECT_EQ(event_control(START, 300, 2, 1), ZEL_E_VALUE_NOT_ALLOWED);
  EXPECT_EQ(latch(block, 10), 0u);
  EXPECT_FALSE(is_set(app, event));
  EXPECT_EQ(event_record(block, 10).first_port, 2);
  EXPECT_EQ(event_record(block, 10).count, 1);
  EXPECT_TRUE(sent().empty());
}

// ---- interrupt decoding

class EventDecoding : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    reader = open(READ_ONLY);
    block = &block_of(reader);
  }

  kio::File* reader = nullptr;
  SharedDeviceBlock* block = nullptr;
};

TEST_F(EventDecoding, InputChangeFillsTheRecordLatchesAndSignalsOnce) {
  HANDLE line0 = registered_event(reader, line_id(0));
  HANDLE line1 = registered_event(reader, line_id(1));
  ASSERT_EQ(event_control(START, line_id(0), 0, 4), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, line_id(1)), STATUS_SUCCESS);
  block->input_inversion[1] = 0x0F;
  ASSERT_TRUE(module->set_input(1, 0x30));
  ASSERT_TRUE(module->set_input(2, 0x44));
  ASSERT_TRUE(module->set_input(0, 0x01));

  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_EQ(event_record(*block, 1).first_port, 0);
  EXPECT_EQ(event_record(*block, 1).count, 4);
  EXPECT_EQ(record_data(*block, 1), (std::vector<std::uint8_t>{0x01, 0x3F, 0x44, 0x00}));
  EXPECT_EQ(latch(*block, 1), 1u);

  // While the latch is set a new occurrence rewrites the record and signals nobody.
  // The packet for line 1 behind it tells when it has been decoded.
  inject(1u << 0, {0x81, 0, 0, 0});
  inject(1u << 1, {0x82, 0, 0, 0});
  ASSERT_TRUE(wait_signalled(app, line1));
  EXPECT_FALSE(is_set(app, line0));
  EXPECT_EQ(record_data(*block, 1)[0], 0x81);

  EXPECT_EQ(exchange_latch(*block, 1, 0), 1u);
  inject(1u << 0, {0x83, 0, 0, 0});
  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_EQ(record_data(*block, 1)[0], 0x83);
  EXPECT_EQ(latch(*block, 1), 1u);
}

TEST_F(EventDecoding, CapturedBytesAreInverted) {
  HANDLE line0 = registered_event(reader, line_id(0));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  const std::uint8_t inversion[4] = {0xFF, 0x00, 0x0F, 0xF0};
  std::memcpy(block->input_inversion, inversion, 4);
  inject(1u << 0, {0x0F, 0x12, 0x34, 0x56});
  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_EQ(record_data(*block, 1), (std::vector<std::uint8_t>{0xF0, 0x12, 0x3B, 0xA6}));
}

TEST_F(EventDecoding, LinesNotEnabledAreIgnored) {
  HANDLE line0 = registered_event(reader, line_id(0));
  HANDLE line8 = registered_event(reader, line_id(8));
  HANDLE line31 = registered_event(reader, line_id(31));
  ASSERT_EQ(event_control(START, line_id(31)), STATUS_SUCCESS);
  // Line 31 is decoded last, so its signal means the lines below it were looked at.
  inject(0xFFFFFFFF, {1, 2, 3, 4});
  ASSERT_TRUE(wait_signalled(app, line31));
  EXPECT_FALSE(is_set(app, line0));
  EXPECT_FALSE(is_set(app, line8));
  for (unsigned index = 1; index < EVENT_INDEX_COUNT; ++index) {
    if (index == line_event_index(31)) continue;
    EXPECT_EQ(latch(*block, index), 0u) << index;
    EXPECT_EQ(record_data(*block, index), std::vector<std::uint8_t>(4, 0)) << index;
  }
  EXPECT_EQ(latch(*block, line_event_index(31)), 1u);
}

// Only what arrived is decoded: a port byte that a short packet does not carry is
// not captured (as a zero), the record keeps the byte it had.
TEST_F(EventDecoding, AShortPacketCapturesOnlyTheBytesThatArrived) {
  HANDLE line0 = registered_event(reader, line_id(0));
  HANDLE line8 = registered_event(reader, line_id(8));
  ASSERT_EQ(event_control(START, line_id(0), 0, 4), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, line_id(8), 0, 4), STATUS_SUCCESS);
  const std::uint8_t before0[4] = {0xAA, 0xBB, 0xCC, 0xDD}, before8[4] = {0xA1, 0xB1, 0xC1, 0xD1};
  std::memcpy(event_record(*block, line_event_index(0)).data, before0, 4);
  std::memcpy(event_record(*block, line_event_index(8)).data, before8, 4);

  auto status_only = interrupt_packet(1u << 0, {0x55, 0x66, 0x77, 0x88});
  status_only.resize(3);  // the line status of port 0 and nothing after it
  ASSERT_TRUE(module->inject(sim::EP_INTERRUPT_IN, status_only));
  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_EQ(record_data(*block, line_event_index(0)), (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));

  auto two_ports = interrupt_packet(1u << 8, {0x55, 0x66, 0x77, 0x88});
  two_ports.resize(18);  // the input bytes of ports 0 and 1 only
  ASSERT_TRUE(module->inject(sim::EP_INTERRUPT_IN, two_ports));
  ASSERT_TRUE(wait_signalled(app, line8));
  EXPECT_EQ(record_data(*block, line_event_index(8)), (std::vector<std::uint8_t>{0x55, 0x66, 0xC1, 0xD1}));
}

TEST_F(EventDecoding, PatternModeSignalsThePortEventOfEveryMaskedPort) {
  HANDLE port0 = registered_event(reader, port_id(0));
  HANDLE port1 = registered_event(reader, port_id(1));
  HANDLE line0 = registered_event(reader, line_id(0));
  ASSERT_EQ(line_config(5, 1, {0x0F}), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, port_id(1), 0, 4), STATUS_SUCCESS);
  ASSERT_EQ(block->pattern_mode, 1);
  block->input_inversion[2] = 0xFF;
  ASSERT_TRUE(module->set_input(1, 0x01));

  ASSERT_TRUE(wait_signalled(app, port1));
  EXPECT_EQ(record_data(*block, port_event_index(1)), (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0x00}));
  EXPECT_EQ(latch(*block, port_event_index(1)), 1u);
  // Port 0 has no pattern mask and is looked at before port 1.
  EXPECT_FALSE(is_set(app, port0));
  EXPECT_EQ(latch(*block, port_event_index(0)), 0u);

  // In pattern mode the line status means nothing, though line 0's enable bit is set.
  ASSERT_EQ(block->enable_mask & 1u, 1u);
  exchange_latch(*block, port_event_index(1), 0);
  inject(1u << 0, {0, 0x02, 0, 0});
  ASSERT_TRUE(wait_signalled(app, port1));
  EXPECT_FALSE(is_set(app, line0));
  EXPECT_EQ(latch(*block, line_event_index(0)), 0u);
}

class EventSmallModel : public EventTest {
 protected:
  EventSmallModel() : EventTest(0x7230) {}
};

TEST_F(EventSmallModel, DecodesOnlyItsOwnLinesAndPorts) {
  kio::File* reader = open(READ_ONLY);
  SharedDeviceBlock& block = block_of(reader);
  HANDLE line0 = registered_event(reader, line_id(0));
  HANDLE line9 = registered_event(reader, line_id(9));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_EQ(event_control(START, line_id(9)), STATUS_SUCCESS);
  ASSERT_EQ(block.enable_mask, 1u << 9 | 1u);

  // The packet for line 0 behind the one for line 9 tells when both were decoded.
  inject(1u << 9, {0x11, 0x22, 0x33, 0x44});
  inject(1u << 0, {0x5A, 0x66, 0x77, 0x88});
  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_FALSE(is_set(app, line9));
  EXPECT_EQ(latch(block, line_event_index(9)), 0u);
  EXPECT_EQ(record_data(block, line_event_index(9)), std::vector<std::uint8_t>(4, 0));
  // One input port: one byte captured.
  EXPECT_EQ(record_data(block, line_event_index(0)), (std::vector<std::uint8_t>{0x5A, 0, 0, 0}));
}

// ---- registration

class EventRegistration : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    reader = open(READ_ONLY);
  }
  kio::File* reader = nullptr;
};

TEST_F(EventRegistration, UnknownIdStopsAtItsEntry) {
  HANDLE a = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE b = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  EXPECT_EQ(register_events(reader, {{line_id(0), a}, {44, a}, {line_id(1), b}}), ZEL_E_UNKNOWN_EVENT);
  ASSERT_EQ(signal(line_id(0)), STATUS_SUCCESS);
  ASSERT_EQ(signal(line_id(1)), STATUS_SUCCESS);
  EXPECT_TRUE(is_set(app, a));
  EXPECT_FALSE(is_set(app, b));
}

struct BadHandleCase {
  const char* name;
  NTSTATUS expected;
  HANDLE (*make)(KProcess& app, KProcess& other);
};
void PrintTo(const BadHandleCase& c, std::ostream* os) { *os << c.name; }

// Every process numbers its handles from 4; ten of them take the other process past the app's.
HANDLE foreign_event(KProcess&, KProcess& other) {
  HANDLE h = nullptr;
  for (int i = 0; i < 10; ++i) h = other.create_event(NotificationEvent, false, SYNCHRONIZE);
  return h;
}
HANDLE not_an_event(KProcess& app, KProcess&) { return app.create_other_object(); }
HANDLE without_synchronize(KProcess& app, KProcess&) {
  return app.create_event(NotificationEvent, false, EVENT_ALL_ACCESS & ~SYNCHRONIZE);
}

class EventBadHandle : public EventRegistration, public ::testing::WithParamInterface<BadHandleCase> {};

TEST_P(EventBadHandle, FailsKeepingEarlierEntriesAndDroppingTheOldOne) {
  const BadHandleCase& c = GetParam();
  HANDLE old = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE earlier = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{line_id(0), old}}), STATUS_SUCCESS);
  HANDLE bad = c.make(app, other);

  EXPECT_EQ(register_events(reader, {{line_id(1), earlier}, {line_id(0), bad}}), c.expected);
  ASSERT_EQ(signal(line_id(0)), STATUS_SUCCESS);
  ASSERT_EQ(signal(line_id(1)), STATUS_SUCCESS);
  EXPECT_FALSE(is_set(app, old));
  EXPECT_TRUE(is_set(app, earlier));
}

INSTANTIATE_TEST_SUITE_P(Events, EventBadHandle,
                         ::testing::Values(BadHandleCase{"other_process", STATUS_INVALID_HANDLE, foreign_event},
                                           BadHandleCase{"not_an_event", STATUS_OBJECT_TYPE_MISMATCH, not_an_event},
                                           BadHandleCase{"no_synchronize", STATUS_ACCESS_DENIED, without_synchronize}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EventRegistration, RegisteringAgainReplacesAndReleases) {
  HANDLE first = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE second = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{line_id(4), first}}), STATUS_SUCCESS);
  ASSERT_EQ(register_events(reader, {{line_id(4), second}}), STATUS_SUCCESS);
  ASSERT_EQ(signal(line_id(4)), STATUS_SUCCESS);
  EXPECT_FALSE(is_set(app, first));
  EXPECT_TRUE(is_set(app, second));
  // The driver let go of the first object: closing the last handle frees it.
  EXPECT_TRUE(app.close_handle(first));
}

TEST_F(EventRegistration, UnregisterEntriesOrEverything) {
  HANDLE a = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE b = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE c = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{line_id(0), a}, {line_id(1), b}, {port_id(2), c}}), STATUS_SUCCESS);

  // An unknown id is skipped, and the entries after it still count; an id given
  // twice is released once.
  EXPECT_EQ(call(reader, IOCTL_DAQ_UNREGISTER_EVENTS,
                 u32s({line_id(0), 0, 0, 0, 44, 0, 0, 0, line_id(1), 0, 0, 0, line_id(0), 0, 0, 0}))
                .status,
            STATUS_SUCCESS);
  for (ULONG id : {line_id(0), line_id(1), port_id(2)}) ASSERT_EQ(signal(id), STATUS_SUCCESS);
  EXPECT_FALSE(is_set(app, a));
  EXPECT_FALSE(is_set(app, b));
  EXPECT_TRUE(is_set(app, c));

  KeResetEvent(app.event(c));
  EXPECT_EQ(call(reader, IOCTL_DAQ_UNREGISTER_EVENTS).status, STATUS_SUCCESS);
  ASSERT_EQ(signal(port_id(2)), STATUS_SUCCESS);
  EXPECT_FALSE(is_set(app, c));
}

TEST_F(EventRegistration, DeviceEventSignalsEveryRegistrantAndTouchesNoLatch) {
  kio::File* theirs = open(READ_ONLY, &other);
  HANDLE mine = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE their_event = other.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE line_event = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{EVENT_ID_DEVICE_CHANGE, mine}, {line_id(0), line_event}}), STATUS_SUCCESS);
  ASSERT_EQ(register_events(theirs, {{EVENT_ID_DEVICE_CHANGE, their_event}}), STATUS_SUCCESS);
  SharedDeviceBlock& block = block_of(reader);
  exchange_latch(block, 0, 1);
  const SharedDeviceBlock before = block;

  EXPECT_EQ(signal(EVENT_ID_DEVICE_CHANGE), STATUS_SUCCESS);
  EXPECT_TRUE(is_set(app, mine));
  EXPECT_TRUE(is_set(other, their_event));
  EXPECT_FALSE(is_set(app, line_event));
  EXPECT_EQ(std::memcmp(&before, &block, sizeof before), 0);
}

TEST_F(EventRegistration, CloseWithoutUnregisterReleasesTheHandlesReferences) {
  kio::File* theirs = open(READ_ONLY, &other);
  HANDLE mine = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE gone_first = app.create_event(NotificationEvent, false, SYNCHRONIZE);
  HANDLE their_event = other.create_event(NotificationEvent, false, SYNCHRONIZE);
  ASSERT_EQ(register_events(reader, {{line_id(4), mine}, {line_id(5), gone_first}}), STATUS_SUCCESS);
  ASSERT_EQ(register_events(theirs, {{line_id(4), their_event}}), STATUS_SUCCESS);

  // The driver's reference keeps an object alive after the process closed its handle...
  ASSERT_TRUE(app.close_handle(gone_first));
  ASSERT_EQ(signal(line_id(5)), STATUS_SUCCESS);
  // ...and closing the driver handle drops it; the sanitizer builds see any leak or
  // use after free here.
  node->close(reader);
  ASSERT_TRUE(app.close_handle(mine));
  ASSERT_EQ(signal(line_id(4)), STATUS_SUCCESS);
  EXPECT_TRUE(is_set(other, their_event));
}

// ---- the interrupt reader's life

struct ReaderStopCase {
  const char* name;
  void (*stop)(kio::DeviceNode& node, kio::File* control);
};
void PrintTo(const ReaderStopCase& c, std::ostream* os) { *os << c.name; }

class EventReaderStop : public EventDecoding, public ::testing::WithParamInterface<ReaderStopCase> {};

TEST_P(EventReaderStop, NothingIsDecodedAfterwards) {
  HANDLE line0 = registered_event(reader, line_id(0));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x01));
  ASSERT_TRUE(wait_signalled(app, line0));
  exchange_latch(*block, 1, 0);
  ASSERT_TRUE(module->set_input(0, 0x00));

  GetParam().stop(*node, control);
  ASSERT_TRUE(module->set_input(0, 0x01));
  inject(1u << 0, {0x01, 0, 0, 0});
  EXPECT_FALSE(wait_signalled(app, line0, kQuietBound));
  EXPECT_EQ(latch(*block, 1), 0u);
  EXPECT_GE(module->endpoint_state(sim::EP_INTERRUPT_IN).queued, 1u) << "someone read the interrupt pipe";
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventReaderStop,
    ::testing::Values(ReaderStopCase{"d0_exit", [](kio::DeviceNode& n, kio::File*) { n.d0_exit(); }},
                      ReaderStopCase{"surprise_removal", [](kio::DeviceNode& n, kio::File*) { n.surprise_removal(); }},
                      ReaderStopCase{"control_closed", [](kio::DeviceNode& n, kio::File* c) { n.close(c); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EventDecoding, AfterAPowerCycleNothingArrivesUntilAnEventStarts) {
  HANDLE line0 = registered_event(reader, line_id(0));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_EQ(node->d0_exit(), STATUS_SUCCESS);
  ASSERT_EQ(node->d0_entry(), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x01));
  EXPECT_FALSE(wait_signalled(app, line0, kQuietBound));
  EXPECT_FALSE(module->endpoint_state(sim::EP_INTERRUPT_IN).configured);
  EXPECT_EQ(module->endpoint_state(sim::EP_INTERRUPT_IN).queued, 0u);

  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x00));
  ASSERT_TRUE(module->set_input(0, 0x01));
  EXPECT_TRUE(wait_signalled(app, line0));
}

TEST_F(EventDecoding, ANewControlHandleIsNotHandedEventsRaisedBeforeItStarted) {
  HANDLE line0 = registered_event(reader, line_id(0));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  node->close(control);  // the module is told nothing and goes on raising
  ASSERT_TRUE(module->set_input(0, 0x01));
  ASSERT_TRUE(module->set_input(0, 0x00));
  ASSERT_GE(module->endpoint_state(sim::EP_INTERRUPT_IN).queued, 1u);

  control = open(READ_WRITE);
  module->clear_packets();
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x01));
  ASSERT_TRUE(wait_signalled(app, line0));
  int delivered = 0;
  for (const auto& p : module->packets())
    if (p.direction == sim::PacketDirection::In && p.endpoint == sim::EP_INTERRUPT_IN) ++delivered;
  EXPECT_EQ(delivered, 1) << "interrupts raised before the start reached the new handle";
}

// ---- everything at once

class EventStress : public EventTest {};

TEST_F(EventStress, ConcurrentUseLeavesTheDeviceSane) {
  using namespace std::chrono_literals;
  kio::File* writer = open(WRITER);
  std::atomic<bool> done{false};
  const ULONG ids[] = {EVENT_ID_DEVICE_CHANGE, line_id(0), line_id(9), port_id(1), 300};

  auto control_loop = [&] {
    for (std::uint8_t round = 0; !done; ++round) {
      set_trigger(9, static_cast<std::uint8_t>(round % 4));
      EXPECT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
      EXPECT_EQ(event_control(START, line_id(9), 0, 2), STATUS_SUCCESS);
      EXPECT_EQ(event_control(START, 300), ZEL_E_VALUE_NOT_ALLOWED);
      EXPECT_EQ(event_control(START, port_id(1)), STATUS_SUCCESS);
      // The pattern changes while interrupts are being decoded, in pattern mode every other round.
      EXPECT_EQ(line_config(5, 1, {static_cast<std::uint8_t>(round & 1 ? 0 : 0x0F)}), STATUS_SUCCESS);
      // Any stop stops the reader; give the interrupts a moment to flow first.
      std::this_thread::sleep_for(1ms);
      for (ULONG id : {port_id(1), line_id(9), line_id(0)}) EXPECT_EQ(event_control(STOP, id), STATUS_SUCCESS);
    }
  };
  auto reader_loop = [&](KProcess& process) {
    for (unsigned round = 0; !done; ++round) {
      kio::File* file = open(READ_ONLY, &process);
      SharedDeviceBlock& block = block_of(file);
      std::vector<HANDLE> events;
      for (ULONG id : ids) {
        events.push_back(process.create_event(round % 2 ? NotificationEvent : SynchronizationEvent, false, SYNCHRONIZE));
        EXPECT_EQ(register_events(file, {{id, events.back()}}), STATUS_SUCCESS);
      }
      LONGLONG poll = 0;
      for (HANDLE h : events) KeWaitForSingleObject(process.event(h), Executive, KernelMode, FALSE, &poll);
      for (unsigned index = 0; index < EVENT_INDEX_COUNT; ++index) exchange_latch(block, index, 0);
      // Half the handles go first, half after the driver handle, some never unregistered.
      if (round % 3 == 0) call(file, IOCTL_DAQ_UNREGISTER_EVENTS, u32s({line_id(0), 0, 0, 0}));
      if (round % 3 == 1) call(file, IOCTL_DAQ_UNREGISTER_EVENTS);
      for (std::size_t i = 0; i < events.size(); i += 2) process.close_handle(events[i]);
      node->close(file);
      for (std::size_t i = 1; i < events.size(); i += 2) process.close_handle(events[i]);
    }
  };
  auto signal_loop = [&] {
    while (!done)
      for (ULONG id : ids) call(writer, IOCTL_DAQ_SIGNAL_EVENT, u32s({id}));
  };
  auto input_loop = [&] {
    // Every port swings between all lines low and all high; now and then a made-up
    // packet for the lines the control thread starts.
    for (unsigned step = 0; !done; ++step) {
      const auto level = static_cast<std::uint8_t>(step / 4 % 2 ? 0xFF : 0x00);
      module->set_input(step % 4, level);
      if (step % 8 == 0) module->inject(sim::EP_INTERRUPT_IN, interrupt_packet(1u | 1u << 9, {level, 0, 0, 0}));
      std::this_thread::sleep_for(200us);
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(control_loop);
  threads.emplace_back(reader_loop, std::ref(app));
  threads.emplace_back(reader_loop, std::ref(other));
  threads.emplace_back(signal_loop);
  threads.emplace_back(input_loop);
  std::this_thread::sleep_for(300ms);
  done = true;
  for (auto& t : threads) t.join();
  node->close(writer);

  // A stop drops whatever the input thread left queued; then one clean start and edge.
  kio::File* reader = open(READ_ONLY);
  SharedDeviceBlock& block = block_of(reader);
  HANDLE line0 = registered_event(reader, line_id(0));
  set_trigger(0, 1);
  ASSERT_EQ(event_control(STOP, line_id(0)), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x00));
  ASSERT_EQ(event_control(START, line_id(0)), STATUS_SUCCESS);
  ASSERT_TRUE(module->set_input(0, 0x01));
  ASSERT_TRUE(wait_signalled(app, line0));
  EXPECT_EQ(record_data(block, 1)[0], 0x01);
  EXPECT_EQ(latch(block, 1), 1u);
}

}  // namespace
