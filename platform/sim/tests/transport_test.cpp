/*
 * Checks the module as a USB device: its descriptors, how transfers end, management messages,
 * injected faults, reset and settle, the packet log and locking. Packets go out through send,
 * answers come back through receive or query, and the effects are then read from snapshot,
 * endpoint_state or packets. Tests of blocked transfers use a second thread to end the wait. That
 * thread repeats its call where a single one could come before the reader has parked, and it is
 * joined before the final checks.
 */
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support.h"

namespace sim::test {
namespace {

// Keeps the order of the descriptor, so comparing the result checks the order of the pipes as well
// as their presence.
std::vector<std::uint8_t> addresses(const UsbInterfaceInfo& interface) {
  std::vector<std::uint8_t> result;
  for (const auto& e : interface.endpoints) result.push_back(e.address);
  return result;
}

TEST(Descriptors, EveryIdProductIsAcceptedAndReported) {
  // One id is tried in addition to those the model table supplies.
  std::vector<std::uint16_t> ids{0x1234};
  for (const auto& model : model_table()) ids.push_back(model.id_product);
  for (auto id : ids) {
    SimModule m(id, "MXR0001");
    const auto d = m.device_descriptor();
    EXPECT_EQ(d.idVendor, 0x2E7B);
    EXPECT_EQ(d.idProduct, id);
    EXPECT_EQ(d.bLength, 18);
    // Compares addresses: the module must refer to the very entry the lookup returns, not to an
    // equal copy.
    EXPECT_EQ(&m.model(), &model_for_id_product(id));
  }
}

TEST(Descriptors, StandardModuleHasTwoInterfacesWithTheirPipesInOrder) {
  SimModule m(0x7210, "MXR0001");
  const auto interfaces = m.interfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(addresses(interfaces[0]), (std::vector<std::uint8_t>{0x01, 0x81}));
  EXPECT_EQ(addresses(interfaces[1]), (std::vector<std::uint8_t>{0x02, 0x82, 0x03, 0x83, 0x04, 0x84, 0x05, 0x85}));
  // Index 3 is address 0x83 and index 6 below is 0x05, going by the order just checked.
  const auto& interrupt = interfaces[1].endpoints[3];
  EXPECT_EQ(interrupt.type, UsbEndpointType::Interrupt);
  EXPECT_EQ(interrupt.max_packet_size, 32);
  EXPECT_EQ(interfaces[1].endpoints[6].type, UsbEndpointType::Bulk);
}

TEST(Descriptors, ModulesForNegativeTestsReportOtherShapes) {
  EXPECT_EQ(SimModule(SimConfig{.interface_count = 1}).interfaces().size(), 1u);
  EXPECT_EQ(SimModule(SimConfig{.interface_count = 3}).interfaces().size(), 3u);
  // One extra pipe for the first interface makes 3, and two for the second make 8 + 2 = 10.
  const auto wide = SimModule(SimConfig{.extra_pipes = {1, 2}}).interfaces();
  EXPECT_EQ(addresses(wide[0]), (std::vector<std::uint8_t>{0x01, 0x81, 0x08}));
  EXPECT_EQ(wide[1].endpoints.size(), 10u);
  EXPECT_THROW(SimModule(SimConfig{.interface_count = 0}), std::invalid_argument);
  EXPECT_THROW(SimModule(SimConfig{.interface_count = 4}), std::invalid_argument);
  EXPECT_THROW(SimModule(SimConfig{.extra_pipes = {5, 4}}), std::invalid_argument);
}

TEST(Transfers, WaitingInTransferEndsByTimeoutAbortOrUnplug) {
  SimModule m(0x7210, "MXR0001");
  EXPECT_EQ(receive(m, EP_INTERRUPT_IN, 10ms).status, USBD_STATUS_TIMEOUT);

  // The other thread acts once the reader is parked for good (a 10 s timeout).
  for (const bool unplug : {false, true}) {
    // Abort comes before unplug in the loop because both passes share the module, and it stays
    // unplugged after the second.
    std::atomic<bool> done{false};
    std::thread other([&] {
      // An abort ends only a transfer that is already pending and is then forgotten. A single call
      // could come before the reader parks and leave it waiting for the full 10 s, so the call
      // repeats until the read has returned.
      while (!done) {
        if (unplug) m.set_fault(Fault::Unplugged, true);
        else m.abort_endpoint(EP_INTERRUPT_IN);
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto got = receive(m, EP_INTERRUPT_IN, 10s);
    done = true;
    // The thread uses m and done by reference and has to finish before either goes out of scope.
    other.join();
    EXPECT_EQ(got.status, unplug ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED);
  }
}

// A held packet answers its transfer with a failure at the bound or at an
// abort; only one that lands runs, and only it reaches the log.
TEST(Transfers, AHeldOutPacketFailsItsTransferAndRunsOnlyWhenItLands) {
  // Both fates are crossed with both ways of ending the transfer. The status depends only on how
  // the transfer ended, the effect on the module only on the fate.
  for (const Late fate : {Late::Lost, Late::Lands}) {
    for (const bool aborted : {false, true}) {
      SCOPED_TRACE(std::string(fate == Late::Lost ? "lost" : "lands") + (aborted ? ", aborted" : ", at the bound"));
      SimModule m(0x7250, "MXR0001");
      // The count is the number of packets to let through first: with 1, the first command runs
      // and the second is held.
      m.hold_out_packet(EP_COMMAND_OUT, 1, fate);
      Bytes first = port_command(0x10, 0, 0, 1), second = port_command(0x10, 0, 1, 1);
      // The value for port p sits at byte 10 + p, even when the command starts at a later port.
      // Port 0 therefore uses byte 10 and port 1 byte 11.
      first[10] = 0x11;
      second[11] = 0x22;
      ASSERT_EQ(send(m, EP_COMMAND_OUT, first), USBD_STATUS_SUCCESS) << "the skipped packet runs at once";
      std::atomic<bool> done{false};
      std::thread other([&] {
        // Without an abort to make, the loop ends at once and the thread does nothing.
        while (aborted && !done) {
          m.abort_endpoint(EP_COMMAND_OUT);
          std::this_thread::sleep_for(1ms);
        }
      });
      std::size_t n = 0;
      // The abort case gets a 10 s bound so that the abort, not the clock, ends the transfer; the
      // other case has to wait its 30 ms out.
      const USBD_STATUS status = m.transfer(EP_COMMAND_OUT, second, n, aborted ? 10s : 30ms);
      done = true;
      other.join();
      EXPECT_EQ(status, aborted ? USBD_STATUS_CANCELED : USBD_STATUS_TIMEOUT);
      // The transfer has failed either way, so the status alone does not tell the host whether its
      // write took effect.
      EXPECT_EQ(m.snapshot().outputs[1], fate == Late::Lands ? 0x22 : 0);
      // The first command is always logged, the held one only if it landed.
      EXPECT_EQ(m.packets().size(), fate == Late::Lands ? 2u : 1u);
      // The hold is used up by one packet, so the next command runs normally.
      EXPECT_EQ(send(m, EP_COMMAND_OUT, port_command(0x10, 0, 2, 1)), USBD_STATUS_SUCCESS) << "one packet only";
    }
  }
}

TEST(Transfers, AbortEndsOnlyTheTransfersPendingOnThatEndpoint) {
  SimModule m(0x7210, "MXR0001");
  // Nothing is pending here, so the abort has nothing to end and must leave no mark on the next
  // read.
  m.abort_endpoint(EP_REPLY_IN);
  ASSERT_TRUE(m.inject(EP_REPLY_IN, Bytes(32, 1)));
  EXPECT_EQ(receive(m, EP_REPLY_IN).status, USBD_STATUS_SUCCESS) << "an earlier abort does not linger";
}

TEST(Transfers, BadSizesAndUnknownEndpointsAreRefusedAndLoseNothing) {
  SimModule m(0x7250, "MXR0001");
  Bytes write = port_command(0x10, 0, 0, 1);
  write[10] = 0x42;
  // One byte short of a full command packet, with the value at byte 10 still in place, so running
  // it would show in the outputs.
  write.pop_back();
  EXPECT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(m.snapshot().outputs[0], 0) << "a short command does not run";
  EXPECT_EQ(send(m, EP_BULK_OUT, Bytes(100, 0)), USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(send(m, EP_MANAGEMENT_OUT, Bytes(21, 0)), USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(send(m, 0x09, Bytes(32, 0)), USBD_STATUS_INVALID_PARAMETER);
  // Address 0x03 exists in the descriptor but takes no particular packet size, unlike 0x09 just
  // above, which does not exist.
  EXPECT_EQ(send(m, 0x03, Bytes(7, 0)), USBD_STATUS_SUCCESS) << "an unused pipe swallows anything";

  m.inject(EP_REPLY_IN, Bytes(32, 9));
  // The 16-byte buffer cannot hold the 32-byte packet. The read fails without taking the packet
  // off the queue, so the next read gets it whole.
  EXPECT_EQ(receive(m, EP_REPLY_IN, WAIT, 16).status, USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(receive(m, EP_REPLY_IN, WAIT, 32).data, Bytes(32, 9)) << "the packet waited for a large enough read";
}

// A reset of either pipe of a request channel drops the replies waiting on it;
// the interrupt endpoint's reset keeps the events it holds.
TEST(Transfers, AResetRequestChannelDropsItsWaitingReplies) {
  const struct {
    // reset names the pipe to reset, in the queue to look at, and kept how many of its packets
    // should survive. A bulk reset with the command reply queue shows that one channel does not
    // touch the other.
    std::uint8_t reset;
    std::uint8_t in;
    std::size_t kept;
  } cases[] = {{EP_COMMAND_OUT, EP_REPLY_IN, 0}, {EP_REPLY_IN, EP_REPLY_IN, 0},   {EP_BULK_OUT, EP_BULK_IN, 0},
               {EP_BULK_IN, EP_BULK_IN, 0},      {EP_BULK_OUT, EP_REPLY_IN, 1},   {EP_INTERRUPT_IN, EP_INTERRUPT_IN, 1}};
  for (const auto& c : cases) {
    SimModule m(0x7250, "MXR0001");
    // The injected packet has the size that belongs to its endpoint.
    ASSERT_TRUE(m.inject(c.in, Bytes(c.in == EP_BULK_IN ? BULK_PACKET_SIZE : 32, 1)));
    m.reset_endpoint(c.reset);
    EXPECT_EQ(m.endpoint_state(c.in).queued, c.kept) << std::hex << int(c.reset) << " " << int(c.in);
  }
}

TEST(Transfers, RepliesComeBackInCommandOrder) {
  SimModule m(0x7250, "MXR0001");
  // Both commands go out before anything is read, so two replies wait together. Byte 3 of a reply
  // repeats the command code and tells them apart.
  ASSERT_EQ(send(m, EP_COMMAND_OUT, command(0x17, 1, DEVICE_CLASS, 10)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, port_command(0x12, 1, 0, 4)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(receive(m, EP_REPLY_IN).data[3], 0x17);
  EXPECT_EQ(receive(m, EP_REPLY_IN).data[3], 0x12);
}

TEST(Management, MessagesAreRecordedAndConfigureOrFlushTheirEndpoint) {
  SimModule m(0x7210, "MXR0001");
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(1, EP_COMMAND_OUT, 0, 0)), USBD_STATUS_SUCCESS);
  // Operation 2 configures the endpoint and stores the value as its transfer size.
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(2, EP_COMMAND_OUT, 2, 32)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(3, EP_BULK_IN, 2, 512)), USBD_STATUS_SUCCESS);
  EXPECT_TRUE(m.endpoint_state(EP_COMMAND_OUT).configured);
  EXPECT_EQ(m.endpoint_state(EP_COMMAND_OUT).transfer_size, 32u);
  EXPECT_EQ(m.endpoint_state(EP_BULK_IN).transfer_size, 512u);

  // Puts one reply in the queue so that the flush in the next message has something to drop.
  ASSERT_EQ(send(m, EP_COMMAND_OUT, command(0x17, 1, DEVICE_CLASS, 10)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(4, EP_REPLY_IN, 3, 0)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(receive(m, EP_REPLY_IN, 0ms).status, USBD_STATUS_TIMEOUT) << "the reply was flushed";
  // Operation 0 takes the configuration back. This is the fifth message, and the flush counts as
  // one too.
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(5, EP_COMMAND_OUT, 0, 0)), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(m.endpoint_state(EP_COMMAND_OUT).configured);

  const auto messages = m.management_messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2].sequence, 3u);
  EXPECT_EQ(messages[2].endpoint, EP_BULK_IN);
  EXPECT_EQ(messages[2].operation, 2);
  EXPECT_EQ(messages[2].value, 512u);
}

TEST(Faults, UnpluggedModuleFailsAtOnceAndDropsWhatWaits) {
  SimModule m(0x7210, "MXR0001");
  // This reply waits when the module is unplugged. It must be gone after replugging, which the 0
  // ms read further down checks.
  m.inject(EP_REPLY_IN, Bytes(32, 1));
  m.set_fault(Fault::Unplugged, true);
  EXPECT_FALSE(m.connected());
  EXPECT_EQ(send(m, EP_COMMAND_OUT, command(0x17, 1, DEVICE_CLASS, 10)), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(receive(m, EP_REPLY_IN, 10s).status, USBD_STATUS_DEVICE_GONE);
  std::size_t n = 0;
  Bytes record(VENDOR_RECORD_SIZE);
  EXPECT_EQ(m.control_transfer({0xC0, 0xCF, 1, 0, 152}, record, n, WAIT), USBD_STATUS_DEVICE_GONE);
  m.set_fault(Fault::Unplugged, false);
  EXPECT_TRUE(m.connected());
  EXPECT_EQ(receive(m, EP_REPLY_IN, 0ms).status, USBD_STATUS_TIMEOUT);
  // A full round trip shows that the module works again after replugging without a reset. A valid
  // reply has 1 in its direction byte.
  EXPECT_EQ(query(m, command(0x17, 1, DEVICE_CLASS, 10))[2], 1);
}

TEST(Faults, NoReplyRunsTheCommandButAnswersNothing) {
  SimModule m(0x7250, "MXR0001");
  m.set_fault(Fault::NoReply, true);
  Bytes write = port_command(0x10, 0, 0, 1);
  write[10] = 0x42;
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  // The write needs no answer, so a read follows it to show that a command expecting one gets
  // none.
  ASSERT_EQ(send(m, EP_COMMAND_OUT, port_command(0x12, 1, 0, 1)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(receive(m, EP_REPLY_IN).status, USBD_STATUS_TIMEOUT);
  EXPECT_EQ(m.snapshot().outputs[0], 0x42);
  m.set_fault(Fault::NoReply, false);
  // Code 0x12 reads the outputs back, with the first port's value at byte 8.
  EXPECT_EQ(query(m, port_command(0x12, 1, 0, 1))[8], 0x42);
}

TEST(Faults, InvalidReplyClearsTheDirectionByte) {
  SimModule m(0x7210, "MXR0001");
  m.set_fault(Fault::InvalidReply, true);
  const Bytes reply = query(m, command(0x19, 1, DEVICE_CLASS, 31));
  // Only the direction byte is spoiled. The packet still arrives at full length with the command
  // code in byte 3, so a host has to look at the contents to notice.
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(reply[3], 0x19);
}

TEST(Faults, TransferErrorHaltsTheEndpointUntilItIsReset) {
  SimModule m(0x7210, "MXR0001");
  m.set_fault(Fault::TransferError, true);
  EXPECT_EQ(send(m, EP_COMMAND_OUT, command(0x17, 1, DEVICE_CLASS, 10)), USBD_STATUS_STALL_PID);
  // The failed read halts its endpoint as well, which is why both need a reset further down.
  EXPECT_EQ(receive(m, EP_REPLY_IN).status, USBD_STATUS_STALL_PID);
  m.set_fault(Fault::TransferError, false);
  // Clearing the fault does not clear the halt; the endpoint keeps stalling until reset_endpoint.
  EXPECT_TRUE(m.endpoint_state(EP_COMMAND_OUT).halted);
  EXPECT_EQ(send(m, EP_COMMAND_OUT, command(0x17, 1, DEVICE_CLASS, 10)), USBD_STATUS_STALL_PID);
  // The bulk endpoint was not used while the fault was on, so it never halted.
  EXPECT_EQ(send(m, EP_BULK_OUT, bulk(3, 0x10000, 256, 0)), USBD_STATUS_SUCCESS) << "other endpoints work";
  m.reset_endpoint(EP_COMMAND_OUT);
  m.reset_endpoint(EP_REPLY_IN);
  EXPECT_EQ(query(m, command(0x17, 1, DEVICE_CLASS, 10))[2], 1);
}

TEST(Faults, TransferErrorEndsAWaitingInTransfer) {
  SimModule m(0x7210, "MXR0001");
  // One call is enough, unlike an abort: the fault stays on, so a reader that parks late fails
  // too.
  std::thread other([&] { m.set_fault(Fault::TransferError, true); });
  const auto got = receive(m, EP_INTERRUPT_IN, 10s);
  other.join();
  EXPECT_EQ(got.status, USBD_STATUS_STALL_PID);
}

// What a reset must take away: an input changed, a reply queued, a fault on
// (which stalls the command `write`).
void disturb(SimModule& m, const Bytes& write) {
  m.set_input(0, 0x5A);
  m.inject(EP_REPLY_IN, Bytes(32, 1));
  m.set_fault(Fault::TransferError, true);
  // The stalled command leaves EP_COMMAND_OUT halted as well, and the reset has to undo that.
  EXPECT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_STALL_PID);
}

TEST(Reset, ModuleIsAsMadeAgain) {
  SimModule m(0x7250, "MXR0042");
  // Taken before the first transfer, so it is the state that reset has to bring back.
  const ModuleSnapshot fresh = m.snapshot();
  Bytes write = port_command(0x10, 0, 0, 1);
  write[10] = 0x42;
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(1, EP_BULK_IN, 2, 512)), USBD_STATUS_SUCCESS);
  disturb(m, write);
  // A second fault on top of the one from disturb, so that reset has more than one to clear.
  m.set_fault(Fault::NoReply, true);

  m.reset();
  for (const Fault f : {Fault::Unplugged, Fault::NoReply, Fault::InvalidReply, Fault::TransferError,
                        Fault::ShortVendorRead})
    EXPECT_FALSE(m.fault(f));
  const ModuleSnapshot now = m.snapshot();
  EXPECT_EQ(now.inputs, fresh.inputs);
  EXPECT_EQ(now.outputs, fresh.outputs);
  EXPECT_EQ(now.identification, fresh.identification);
  EXPECT_EQ(now.firmware_version, fresh.firmware_version);
  EXPECT_EQ(now.user_block, fresh.user_block);
  EXPECT_EQ(now.vendor_record, fresh.vendor_record);
  for (const std::uint8_t e : {EP_COMMAND_OUT, EP_REPLY_IN, EP_BULK_IN}) {
    EXPECT_FALSE(m.endpoint_state(e).configured);
    EXPECT_FALSE(m.endpoint_state(e).halted);
    EXPECT_EQ(m.endpoint_state(e).queued, 0u);
  }
  // Must come before the query below, which puts packets of its own in the log.
  EXPECT_TRUE(m.packets().empty());
  EXPECT_EQ(query(m, port_command(0x12, 1, 0, 1))[8], 0) << "the output written before is gone";
}

// A rig settles a module once its host has started, so that a reset spares the
// start: what the host set up comes back, what happened since does not.
TEST(Reset, SettledModuleComesBackAsSettled) {
  SimModule m(0x7250, "MXR0042");
  Bytes write = port_command(0x10, 0, 0, 1);
  write[10] = 0x42;
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(1, EP_BULK_IN, 2, 512)), USBD_STATUS_SUCCESS);
  m.settle();
  // Taken after settling, so it holds output 0x42 and is the state reset has to return to.
  const ModuleSnapshot settled = m.snapshot();
  const EndpointState bulk_in = m.endpoint_state(EP_BULK_IN);

  // Changes what was settled: the output goes from 0x42 to 0x17 and the bulk endpoint loses its
  // configuration. Both must come back.
  write[10] = 0x17;
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(1, EP_BULK_IN, 0, 0)), USBD_STATUS_SUCCESS);
  disturb(m, write);

  m.reset();
  EXPECT_FALSE(m.fault(Fault::TransferError));
  EXPECT_EQ(m.snapshot().inputs, settled.inputs);
  EXPECT_EQ(m.snapshot().outputs, settled.outputs);
  const EndpointState now = m.endpoint_state(EP_BULK_IN);
  EXPECT_TRUE(now.configured);
  EXPECT_EQ(now.transfer_size, bulk_in.transfer_size);
  EXPECT_EQ(now.last_timeout, bulk_in.last_timeout);
  EXPECT_FALSE(m.endpoint_state(EP_COMMAND_OUT).halted);
  EXPECT_EQ(m.endpoint_state(EP_REPLY_IN).queued, 0u);
  // The log is not part of the settled state: the packets sent before settle are gone too.
  EXPECT_TRUE(m.packets().empty());
  EXPECT_EQ(query(m, port_command(0x12, 1, 0, 1))[8], 0x42) << "the output written before settling is kept";
}

// A rig that reuses a module leaves one alone while its count stands still, so
// every call that can change the module must move it, and no read may.
TEST(Reset, ChangeCountMovesWithEveryChangeAndNoRead) {
  // changes tells whether the call must move the count. It is tested only for having moved, since
  // one call may move it by more than one.
  struct Case {
    const char* what;
    std::function<void(SimModule&)> call;
    bool changes;
  } cases[] = {
      {"a command", [](SimModule& m) { send(m, EP_COMMAND_OUT, port_command(0x10, 0, 0, 1)); }, true},
      {"an in transfer that finds nothing", [](SimModule& m) { receive(m, EP_REPLY_IN, 0ms); }, true},
      {"a vendor read",
       [](SimModule& m) {
         // The read alters nothing in the record, yet counts as a change because it is a transfer
         // like any other.
         Bytes record(VENDOR_RECORD_SIZE);
         std::size_t n = 0;
         m.control_transfer({0xC0, 0xCF, 1, 0, 152}, record, n, WAIT);
       },
       true},
      {"an abort", [](SimModule& m) { m.abort_endpoint(EP_INTERRUPT_IN); }, true},
      {"an endpoint reset", [](SimModule& m) { m.reset_endpoint(EP_COMMAND_OUT); }, true},
      {"an input", [](SimModule& m) { m.set_input(0, 1); }, true},
      {"an injection", [](SimModule& m) { m.inject(EP_REPLY_IN, Bytes(32, 1)); }, true},
      {"a fault", [](SimModule& m) { m.set_fault(Fault::NoReply, true); }, true},
      {"a hold", [](SimModule& m) { m.hold_out_packet(EP_COMMAND_OUT, 0, Late::Lost); }, true},
      {"a reset", [](SimModule& m) { m.reset(); }, true},
      {"clearing the log", [](SimModule& m) { m.clear_packets(); }, true},
      {"the reads",
       [](SimModule& m) {
         m.device_descriptor();
         m.interfaces();
         m.connected();
         m.fault(Fault::NoReply);
         m.packets();
         m.management_messages();
         m.endpoint_state(EP_COMMAND_OUT);
         m.snapshot();
         m.read_flash(0, 16);
         m.wait_for_packets(1, 0ms);
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh module for each case keeps one call's effects out of the next. The reset case also
    // shows that reset does not put the count back to its starting value.
    SimModule m(0x7250, "MXR0042");
    const std::uint64_t before = m.changes();
    c.call(m);
    EXPECT_EQ(m.changes() != before, c.changes) << c.what;
  }
}

TEST(Reset, WaitingInTransferEndsCancelled) {
  SimModule m(0x7210, "MXR0001");
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Resets until the reader is seen to have ended, however late it parks.
    while (!done) {
      m.reset();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto got = receive(m, EP_INTERRUPT_IN, 10s);
  done = true;
  other.join();
  // A reset ends a waiting read with the same status as an abort.
  EXPECT_EQ(got.status, USBD_STATUS_CANCELED);
}

TEST(PacketLog, RecordsEveryPacketInWireOrderWithExactBytes) {
  SimModule m(0x7210, "MXR0001");
  // Reads two ports, giving a command and its reply, so the log gets one entry for each direction
  // before the control transfer.
  const Bytes c = port_command(0x11, 1, 0, 2);
  const Bytes reply = query(m, c);
  std::size_t n = 0;
  Bytes record(VENDOR_RECORD_SIZE);
  ASSERT_EQ(m.control_transfer({0xC0, 0xCF, 1, 0, 152}, record, n, WAIT), USBD_STATUS_SUCCESS);

  const auto log = m.packets();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].direction, PacketDirection::Out);
  EXPECT_EQ(log[0].endpoint, EP_COMMAND_OUT);
  EXPECT_EQ(log[0].data, c);
  EXPECT_EQ(log[1].direction, PacketDirection::In);
  EXPECT_EQ(log[1].endpoint, EP_REPLY_IN);
  EXPECT_EQ(log[1].data, reply);
  // A control transfer is a single entry on endpoint 0 that holds both the setup packet and the
  // data returned.
  EXPECT_EQ(log[2].endpoint, 0);
  ASSERT_TRUE(log[2].setup.has_value());
  EXPECT_EQ(log[2].setup->request, 0xCF);
  EXPECT_EQ(log[2].data, record);

  m.clear_packets();
  EXPECT_TRUE(m.packets().empty());
  // Clearing also makes the wait start over: the packets logged earlier no longer satisfy it.
  EXPECT_FALSE(m.wait_for_packets(1, 0ms));
}

TEST(PacketLog, WaiterSeesPacketsFromAnotherThreadAndTheLimitKeepsTheNewest) {
  SimModule m(SimConfig{.packet_log_limit = 4});
  std::thread sender([&] {
    // Address 0x03 accepts packets of any size, so one byte is enough to number them.
    for (std::uint8_t i = 0; i < 6; ++i) send(m, 0x03, Bytes{i});
  });
  // The wait counts packets seen, not packets kept; otherwise a log limited to 4 could never
  // satisfy a wait for 6.
  EXPECT_TRUE(m.wait_for_packets(6, 10s));
  sender.join();
  const auto log = m.packets();
  ASSERT_EQ(log.size(), 4u);
  // Of packets 0 to 5 the two oldest were dropped, leaving 2 to 5.
  EXPECT_EQ(log.front().data, Bytes{2});
  EXPECT_EQ(log.back().data, Bytes{5});
}

// Request threads, a continuous reader and the test side all at once; run under
// ThreadSanitizer this is what proves the locking.
TEST(Concurrency, RequestsReaderInputsAndFaultsTogether) {
  SimModule m(0x7250, "MXR0001");
  // All 32 lines are enabled on both edges, so any change of level can interrupt once the endpoint
  // is configured.
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x04, 0xFFFFFFFF)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x06, 0xFFFFFFFF)), USBD_STATUS_SUCCESS);
  configure_interrupts(m);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> interrupts{0};
  std::thread reader([&] {
    while (!stop) {
      // The short bound lets the loop look at stop regularly even when no interrupts arrive.
      if (receive(m, EP_INTERRUPT_IN, 5ms, INTERRUPT_PACKET_SIZE).status == USBD_STATUS_SUCCESS) ++interrupts;
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Results are ignored on purpose: the three threads share one reply queue, so a thread may
        // take another's reply, or get none while the NoReply fault is on.
        send(m, EP_COMMAND_OUT, port_command(0x11, 1, 0, 4));
        receive(m, EP_REPLY_IN, 2ms);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    m.set_input(i % 4, static_cast<std::uint8_t>(i));
    // The fault is on from 25 to 30 in each block of 50, and the last window closes at 180, so the
    // run ends with replies enabled.
    if (i % 50 == 25) m.set_fault(Fault::NoReply, true);
    if (i % 50 == 30) m.set_fault(Fault::NoReply, false);
  }
  for (auto& t : requests) t.join();
  // The reader is stopped only after the request threads have finished, so it runs alongside them
  // throughout.
  stop = true;
  reader.join();
  // How many interrupts were read depends on timing, so those still queued are added and only a
  // nonzero total is required.
  EXPECT_GT(interrupts.load() + m.endpoint_state(EP_INTERRUPT_IN).queued, 0u);
}

}  // namespace
}  // namespace sim::test
