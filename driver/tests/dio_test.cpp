/*
 * Sends digital port, line-table and port-settings requests through the driver to a simulated
 * module and checks the status, the byte count, the 32-byte command packet on the wire and the
 * state left in the shared block. Each test goes through one control handle: a helper packs the
 * request, the driver answers, and the test compares that answer with what the module recorded.
 * Module faults stay on until switched off, while kernel failures are armed for a number of uses,
 * so tests clear or use up one failure before arming the next. The last test runs requests from
 * several handles in parallel threads.
 */
#include <atomic>
#include <thread>

#include "support.h"

namespace {

class DigitalIo : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    control = open(READ_WRITE);
  }

  // `out` is the size of the output buffer, not the number of ports: with the default 4, a read of
  // two ports still reports 2 in `information`. Bytes the driver doesn't write hold 0xEE.
  Reply read_ports(ULONG code, std::int32_t first, std::uint32_t count, std::size_t out = 4) {
    return call(control, code, bytes_of(PortRange{first, count, 0}), out);
  }

  // The count is taken from `data`, so header and data always agree. write_ports(1, {0x5A}) sends
  // nine bytes: the u32s 1 and 1, then 0x5A.
  Reply write_ports(std::uint32_t first, std::vector<std::uint8_t> data) {
    auto input = u32s({first, static_cast<std::uint32_t>(data.size())});
    input.insert(input.end(), data.begin(), data.end());
    return call(control, IOCTL_DIO_WRITE_OUTPUT, input);
  }

  // The 28-byte record (three u32s and a 16-byte block) is cut to `in` bytes, so `in` = 4 sends
  // the kind alone.
  Reply settings(PortSettingsRecord record, std::size_t in = 28, std::size_t out = 28) {
    auto input = bytes_of(record);
    input.resize(in);
    return call(control, IOCTL_DAQ_PORT_SETTINGS, input, out);
  }

  kio::File* control = nullptr;
};

// Bytes not listed are zero, so comparing with a whole packet also proves that the driver set
// nothing else. Offsets must lie in 0 to 31; nothing checks them here.
std::vector<std::uint8_t> packet(std::initializer_list<std::pair<int, std::uint8_t>> set) {
  std::vector<std::uint8_t> p(32, 0);
  for (auto [offset, value] : set) p[offset] = value;
  return p;
}

TEST_F(DigitalIo, WriteSendsDataAtThePortsFixedPlace) {
  Reply r = write_ports(1, {0x5A});
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 1u);
  ASSERT_EQ(sent_commands().size(), 1u);
  // Bytes 8 and 9 carry the first port and the count. The data of port 1 goes to byte 10 + 1 = 11;
  // it is not packed to the front.
  EXPECT_EQ(sent_commands()[0], packet({{0, 11}, {3, 0x10}, {5, 0x03}, {8, 1}, {9, 1}, {11, 0x5A}}));
  EXPECT_EQ(block_of(control).output_state[1], 0x5A);
  EXPECT_EQ(module->snapshot().outputs[1], 0x5A);
}

TEST_F(DigitalIo, ReadInputAppliesTheInversionMask) {
  module->set_input(0, 0x3C);
  module->set_input(1, 0x81);
  SharedDeviceBlock& block = block_of(control);
  // The mask is written straight into the shared block and takes effect on the next read. Port 0
  // gives 0x3C ^ 0xFF = 0xC3, port 1 with a zero mask keeps 0x81.
  block.input_inversion[0] = 0xFF;
  block.input_inversion[1] = 0x00;
  Reply r = read_ports(IOCTL_DIO_READ_INPUT, 0, 2);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 2u);
  EXPECT_EQ(r.output[0], 0x3C ^ 0xFF);
  EXPECT_EQ(r.output[1], 0x81);
  EXPECT_EQ(sent_commands()[0], packet({{0, 10}, {2, 1}, {3, 0x11}, {5, 0x03}, {9, 2}}));
  // The output starts with the first port asked for: port 1 comes from reply byte 9 but lands in
  // output[0].
  Reply upper = read_ports(IOCTL_DIO_READ_INPUT, 1, 1);
  EXPECT_EQ(upper.output[0], 0x81) << "data of port p sits at reply byte 8 + p";
}

TEST_F(DigitalIo, BitWriteUsesOnlyBitZeroOfTheValue) {
  ASSERT_EQ(write_ports(0, {0x01}).status, STATUS_SUCCESS);
  // The words are port, bit and value. 3 has bit 0 set, so bit 7 goes on and 0x01 becomes 0x81.
  Reply r = call(control, IOCTL_DIO_WRITE_OUTPUT_BIT, u32s({0, 7, 3}));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(block_of(control).output_state[0], 0x81);
  // 2 is nonzero but its bit 0 is clear, so this clears bit 0 of the port: 0x81 becomes 0x80.
  EXPECT_EQ(call(control, IOCTL_DIO_WRITE_OUTPUT_BIT, u32s({0, 0, 2})).status, STATUS_SUCCESS);
  EXPECT_EQ(module->snapshot().outputs[0], 0x80);
}

TEST_F(DigitalIo, ReadBackReturnsTheModulesOutputs) {
  ASSERT_EQ(write_ports(2, {0x11, 0x22}).status, STATUS_SUCCESS);
  Reply r = read_ports(IOCTL_DIO_READ_OUTPUT, 2, 2);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 2u);
  EXPECT_EQ(r.output[0], 0x11);
  EXPECT_EQ(r.output[1], 0x22);
  // With inversion applied, 0x11 would come back as 0xEE.
  block_of(control).input_inversion[2] = 0xFF;
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_OUTPUT, 2, 1).output[0], 0x11) << "no inversion on read-back";
}

TEST_F(DigitalIo, ReadBackRefusesInvalidOrMissingReplies) {
  for (sim::Fault fault : {sim::Fault::InvalidReply, sim::Fault::NoReply}) {
    module->set_fault(fault, true);
    Reply r = read_ports(IOCTL_DIO_READ_OUTPUT, 0, 1);
    EXPECT_EQ(r.status, ZEL_E_TRANSFER);
    EXPECT_EQ(r.output[0], 0xEE) << "nothing copied on failure";
    // Each fault is lifted before the next round, so every case is tested alone and the read after
    // the loop shows that the pipes recovered.
    module->set_fault(fault, false);
  }
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_OUTPUT, 0, 1).status, STATUS_SUCCESS);
}

TEST_F(DigitalIo, SettingsBlocksRoundTrip) {
  // Parameter A is wider than a byte on purpose: only its low byte travels, in byte 30, so 0x1A5
  // is read back as 0xA5.
  PortSettingsRecord write1{0, 0x1A5, 0, {}};
  for (int i = 0; i < 16; ++i) write1.block[i] = static_cast<std::uint8_t>(i + 1);
  Reply w = settings(write1);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 28u);
  std::vector<std::uint8_t> expected = packet({{0, 31}, {3, 0x18}, {4, 0x02}, {30, 0xA5}});
  for (int i = 0; i < 16; ++i) expected[12 + i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(sent_commands().back(), expected);

  // Kind 4 reads back the block that kind 0 wrote; kinds 2 and 1 pair up the same way for the
  // second block.
  Reply r1 = settings(PortSettingsRecord{4, 0, 0, {}});
  ASSERT_EQ(r1.status, STATUS_SUCCESS);
  PortSettingsRecord read1;
  std::memcpy(&read1, r1.output.data(), sizeof read1);
  EXPECT_EQ(read1.parameter_a, 0xA5u);
  EXPECT_EQ(std::memcmp(read1.block, write1.block, 16), 0);

  EXPECT_EQ(sent_commands().back(), packet({{0, 31}, {2, 1}, {3, 0x19}, {4, 0x02}}));

  PortSettingsRecord write2{1, 0, 0, {}};
  std::memset(write2.block, 0x11, 16);
  ASSERT_EQ(settings(write2).status, STATUS_SUCCESS);
  EXPECT_EQ(sent_commands().back()[0], 30);
  // 0x77 is a marker in the field that this kind must leave alone; it has to come back unchanged.
  Reply r2 = settings(PortSettingsRecord{2, 0x77, 0, {}});
  ASSERT_EQ(r2.status, STATUS_SUCCESS);
  EXPECT_EQ(sent_commands().back(), packet({{0, 31}, {2, 1}, {3, 0x1B}, {4, 0x02}}));
  PortSettingsRecord read2;
  std::memcpy(&read2, r2.output.data(), sizeof read2);
  EXPECT_EQ(std::memcmp(read2.block, write2.block, 16), 0);
  EXPECT_EQ(read2.parameter_b, 0x10u) << "the module's byte 30: 16 bytes of 0x11 sum to 0x110";
  EXPECT_EQ(read2.parameter_a, 0x77u) << "kind 2 writes parameter B only";

  // The action takes just the 4-byte kind and returns no data, hence the lengths 4 and 0.
  Reply action = settings(PortSettingsRecord{3, 0, 0, {}}, 4, 0);
  EXPECT_EQ(action.status, STATUS_SUCCESS);
  EXPECT_EQ(sent_commands().back(), packet({{0, 8}, {3, 0x1C}, {4, 0x02}}));
}

TEST_F(DigitalIo, UnpluggedModule) {
  module->set_fault(sim::Fault::Unplugged, true);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, ZEL_E_NOT_CONNECTED);
  EXPECT_EQ(write_ports(0, {1}).status, ZEL_E_NOT_CONNECTED);
  // The write before this sets output_state[0] to 0x01, and setting bit 1 makes it 0x03, the value
  // checked at the end, though neither reached the module.
  EXPECT_EQ(call(control, IOCTL_DIO_WRITE_OUTPUT_BIT, u32s({0, 1, 1})).status, ZEL_E_NOT_CONNECTED);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_OUTPUT, 0, 1).status, ZEL_E_TRANSFER);
  EXPECT_EQ(settings(PortSettingsRecord{2, 0, 0, {}}).status, ZEL_E_TRANSFER);
  EXPECT_EQ(settings(PortSettingsRecord{4, 0, 0, {}}).status, ZEL_E_TRANSFER);
  // Settings writes and the action report success even when the transfer fails; only the settings
  // reads above tell the caller.
  EXPECT_EQ(settings(PortSettingsRecord{0, 0, 0, {}}).status, STATUS_SUCCESS);
  EXPECT_EQ(settings(PortSettingsRecord{1, 0, 0, {}}).status, STATUS_SUCCESS);
  EXPECT_EQ(settings(PortSettingsRecord{3, 0, 0, {}}, 4, 0).status, STATUS_SUCCESS);
  // The output state is taken before the transfer, whatever its outcome.
  EXPECT_EQ(block_of(control).output_state[0], 0x03);
}

TEST_F(DigitalIo, FailedTransferAbortsAndResetsThePipe) {
  module->set_fault(sim::Fault::TransferError, true);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, ZEL_E_TRANSFER);
  module->set_fault(sim::Fault::TransferError, false);
  EXPECT_FALSE(module->endpoint_state(EP_COMMAND_OUT).halted) << "the driver reset the halted pipe";
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, STATUS_SUCCESS);
}

// A command that lands as its 30 ms bound runs out still makes its reply; the
// driver gives up and resets the pipe, and that reply must answer no later
// command: read by the next one, it would leave every one after a reply behind.
TEST_F(DigitalIo, AReplyTheDriverGaveUpOnAnswersNoLaterCommand) {
  ASSERT_TRUE(module->set_input(0, 0x11));
  module->hold_out_packet(EP_COMMAND_OUT, 0, sim::Late::Lands);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, ZEL_E_TRANSFER);
  // The input changes after the abandoned command, so a stale reply shows up as 0x11 and a fresh
  // one as 0x22.
  ASSERT_TRUE(module->set_input(0, 0x22));
  for (int i = 0; i < 3; ++i) {
    const Reply r = read_ports(IOCTL_DIO_READ_INPUT, 0, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], 0x22) << "read " << i;
  }
}

TEST_F(DigitalIo, NoReplyIsATransferErrorNotAHang) {
  // The wait ends through the time limit on the reply pipe, which
  // EveryCommandTransferIsBoundedAt30Milliseconds checks.
  module->set_fault(sim::Fault::NoReply, true);
  Reply r = read_ports(IOCTL_DIO_READ_INPUT, 0, 2);
  EXPECT_EQ(r.status, ZEL_E_TRANSFER);
  EXPECT_EQ(block_of(control).identification, 0u);
}

// Transfer buffers are framework memory tagged "USBS": a fault of that tag
// fails the request, one of any other tag does not touch it.
TEST_F(DigitalIo, TransferBuffersCarryTheirPoolTag) {
  struct Case {
    ULONG tag;
    NTSTATUS expected;
  };
  // The first tag is spelled as a number, so the test doesn't rest on make_pool_tag alone: its
  // bytes from the lowest up are 55 53 42 53, "USBS". The other two differ in the last letter and
  // in the byte order.
  for (const Case& c : {Case{0x53425355, STATUS_INSUFFICIENT_RESOURCES}, Case{make_pool_tag("USBT"), STATUS_SUCCESS},
                        Case{make_pool_tag("SBSU"), STATUS_SUCCESS}}) {
    fail_pool_allocations(c.tag, 1);
    EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, c.expected) << std::hex << c.tag;
    // A failure armed for a tag that the request never allocates is not used up and would
    // otherwise stay armed for the next case.
    clear_kernel_faults();
  }
}

TEST_F(DigitalIo, AllocationFailures) {
  fail_pool_allocations(make_pool_tag("BarU"), 1);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, ZEL_E_NO_RESOURCES);
  // The same failed creation gives two codes: a port read returns STATUS_INSUFFICIENT_RESOURCES,
  // the settings requests below return ZEL_E_NO_RESOURCES.
  fail_memory_creates(1);
  EXPECT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, STATUS_INSUFFICIENT_RESOURCES);
  fail_memory_creates(1);
  EXPECT_EQ(settings(PortSettingsRecord{0, 0, 0, {}}).status, ZEL_E_NO_RESOURCES);
  fail_memory_creates(1);
  EXPECT_EQ(settings(PortSettingsRecord{4, 0, 0, {}}).status, ZEL_E_NO_RESOURCES);
}

// 0xE0000004 means a buffer that could not be created, whatever the transfer said.
TEST_F(DigitalIo, SettingsTellABufferFailureFromATransferFailure) {
  struct Case {
    std::uint32_t kind;
    std::size_t length;
    NTSTATUS transfer_failed, buffer_failed;
  } cases[] = {
      {SETTINGS_WRITE_BLOCK1, 28, STATUS_SUCCESS, ZEL_E_NO_RESOURCES},
      {SETTINGS_WRITE_BLOCK2, 28, STATUS_SUCCESS, ZEL_E_NO_RESOURCES},
      {SETTINGS_READ_BLOCK2, 28, ZEL_E_TRANSFER, ZEL_E_NO_RESOURCES},
      {SETTINGS_ACTION, 4, STATUS_SUCCESS, ZEL_E_NO_RESOURCES},
      {SETTINGS_READ_BLOCK1, 28, ZEL_E_TRANSFER, ZEL_E_NO_RESOURCES},
  };
  for (const Case& c : cases) {
    // The send fails with the very code a lack of memory would give, so a driver that judged by
    // the status value alone would report a buffer failure here.
    fail_urb_sends(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(settings(PortSettingsRecord{c.kind, 0, 0, {}}, c.length, c.length).status, c.transfer_failed) << c.kind;
    clear_kernel_faults();
    fail_memory_creates(1, STATUS_UNSUCCESSFUL);  // not only the one code
    EXPECT_EQ(settings(PortSettingsRecord{c.kind, 0, 0, {}}, c.length, c.length).status, c.buffer_failed) << c.kind;
    clear_kernel_faults();
  }
}

TEST_F(DigitalIo, EveryCommandTransferIsBoundedAt30Milliseconds) {
  ASSERT_EQ(read_ports(IOCTL_DIO_READ_INPUT, 0, 1).status, STATUS_SUCCESS);
  // Both directions are checked, as either the command or its reply could block the request.
  EXPECT_EQ(module->endpoint_state(EP_COMMAND_OUT).last_timeout, std::chrono::milliseconds(30));
  EXPECT_EQ(module->endpoint_state(sim::EP_REPLY_IN).last_timeout, std::chrono::milliseconds(30));
}

// A validated reply needs byte 2 = 1 and the u16 at offset 6 = 2, both of its bytes.
TEST_F(DigitalIo, ARepliesMarkIsTheWholeU16AtOffsetSix) {
  // The module answers nothing itself: the injected reply is the one the driver reads.
  module->set_fault(sim::Fault::NoReply, true);
  struct Case {
    std::uint16_t mark;
    // 0x0102 is the telling case: its low byte is 2, so a check of byte 6 alone would accept it.
    // Byte 7 holds 0x01 and must make the reply invalid.
    NTSTATUS expected;
  } cases[] = {{3, ZEL_E_TRANSFER}, {0x0102, ZEL_E_TRANSFER}, {0, ZEL_E_TRANSFER}, {2, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    const auto reply =
        packet({{2, 1}, {6, static_cast<std::uint8_t>(c.mark)}, {7, static_cast<std::uint8_t>(c.mark >> 8)}});
    ASSERT_TRUE(module->inject(sim::EP_REPLY_IN, reply));
    EXPECT_EQ(settings(PortSettingsRecord{SETTINGS_READ_BLOCK1, 0, 0, {}}).status, c.expected) << c.mark;
    // The settings request has already read the first injected reply, so the second request needs
    // its own.
    ASSERT_TRUE(module->inject(sim::EP_REPLY_IN, reply));
    EXPECT_EQ(read_ports(IOCTL_DIO_READ_OUTPUT, 0, 1).status, c.expected) << c.mark;
  }
}

TEST_F(DigitalIo, SendFailureWithoutUsbStatusIsPassedOn) {
  fail_urb_sends(STATUS_INVALID_DEVICE_STATE, 1);
  EXPECT_EQ(write_ports(0, {1}).status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DigitalIo, LineAndPortTables) {
  struct Row {
    ULONG code;
    std::uint32_t kind, first;
    std::vector<std::uint8_t> data;
    std::size_t offset;
  };
  const Row rows[] = {
      {IOCTL_DIO_SET_LINE_CONFIG, 1, 30, {3, 2}, 0x09C + 30},
      {IOCTL_DIO_SET_LINE_CONFIG, 5, 0, {0xF0, 0x0F, 1, 2}, 0x1D8},
      {IOCTL_DIO_SET_LINE_CONFIG, 6, 1, {7}, 0x1E1 + 1},
      {IOCTL_DIO_SET_LINE_CONFIG, 7, 3, {9}, 0x1DD + 3},
      {IOCTL_DIO_SET_PORT_CONFIG, 1, 2, {5, 6}, 0x08C + 2},
  };
  const auto* block = reinterpret_cast<const std::uint8_t*>(&block_of(control));
  for (const Row& row : rows) {
    // Three words precede the data here, kind, first and count, where write_ports sends two.
    auto input = u32s({row.kind, row.first, static_cast<std::uint32_t>(row.data.size())});
    input.insert(input.end(), row.data.begin(), row.data.end());
    ASSERT_EQ(call(control, row.code, input).status, STATUS_SUCCESS) << row.kind;
    EXPECT_EQ(std::vector<std::uint8_t>(block + row.offset, block + row.offset + row.data.size()), row.data);
  }
  EXPECT_TRUE(sent_commands().empty()) << "tables never reach the module";
}

TEST_F(DigitalIo, RequestsFromManyHandlesAtOnceAllComplete) {
  std::vector<kio::File*> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(open(GENERIC_READ | FILE_WRITE_DATA));
  // Threads only count surprises; the main thread checks the total after joining them.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      NTSTATUS s = write_ports(0, {static_cast<std::uint8_t>(i)}).status;
      NTSTATUS t = read_ports(IOCTL_DIO_READ_INPUT, 0, 4).status;
      // Exchanges of concurrent requests are not serialised, so a reply may be lost to another request.
      if ((s != STATUS_SUCCESS && s != ZEL_E_TRANSFER) || (t != STATUS_SUCCESS && t != ZEL_E_TRANSFER)) ++unexpected;
    }
  });
  // `w` is captured by value because the loop variable changes while the threads run. What they
  // hold by reference outlives them, since they are joined below.
  for (kio::File* w : writers)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        NTSTATUS s = call(w, IOCTL_DAQ_GET_DESCRIPTION, {}, 148).status;
        NTSTATUS t = call(w, IOCTL_DAQ_GET_DRIVER_VERSION, {}, 11).status;
        if (s != STATUS_SUCCESS || t != STATUS_SUCCESS) ++unexpected;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Once the traffic is over the pipes are usable again.
  module->set_input(3, 0x77);
  // With no other request running, a lost reply is no longer excused: this read must succeed and
  // return the new input.
  Reply r = read_ports(IOCTL_DIO_READ_INPUT, 3, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output[0], 0x77);
}

}  // namespace
