#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.h"

namespace sim::test {
namespace {

// A module whose interrupt endpoint is configured and whose line masks are set.
void arm(SimModule& m, std::uint32_t enable, std::uint32_t polarity = 0, std::uint32_t both_edges = 0) {
  // ASSERT_EQ in a void helper leaves only the helper, so the calling test goes on after a failure
  // here. The enable mask goes last: no line can interrupt before its polarity and edge masks are
  // in place.
  configure_interrupts(m);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x05, polarity)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x06, both_edges)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x04, enable)), USBD_STATUS_SUCCESS);
}

TEST(Interrupts, PacketCarriesTheLineStatusAndTheRawInputOfEveryPort) {
  SimModule m(0x7240, "MXR0001");
  // These levels are set before arming, so they raise no packet of their own but must still show
  // up in the raw input bytes.
  m.set_input(0, 0x11);
  m.set_input(3, 0x44);
  arm(m, 1u << 10);  // line 10: port 1, bit 2
  ASSERT_TRUE(m.set_input(1, 0x04));
  const auto got = receive(m, EP_INTERRUPT_IN);
  ASSERT_EQ(got.status, USBD_STATUS_SUCCESS);
  // Line status starts at byte 2 with port 0, so port 1 is byte 3. Raw inputs start at byte 16, so
  // port 3 is byte 19.
  Bytes expected(INTERRUPT_PACKET_SIZE, 0);
  expected[3] = 0x04;
  expected[16] = 0x11;
  expected[17] = 0x04;
  expected[19] = 0x44;
  EXPECT_EQ(got.data, expected);
}

TEST(Interrupts, EnablePolarityAndBothEdgesDecideWhichChangesInterrupt) {
  struct Row {
    const char* what;
    std::uint32_t enable, polarity, both_edges;
    std::uint8_t before, after;
    std::uint8_t status;  // expected line status of port 0, 0 for no packet
  };
  const Row rows[] = {
      {"rising edge, rising polarity", 0x01, 0, 0, 0x00, 0x01, 0x01},
      {"falling edge, rising polarity", 0x01, 0, 0, 0x01, 0x00, 0},
      {"falling edge, falling polarity", 0x01, 0x01, 0, 0x01, 0x00, 0x01},
      {"rising edge, falling polarity", 0x01, 0x01, 0, 0x00, 0x01, 0},
      {"both edges, rising", 0x01, 0x01, 0x01, 0x00, 0x01, 0x01},
      {"both edges, falling", 0x01, 0, 0x01, 0x01, 0x00, 0x01},
      {"line not enabled", 0x02, 0, 0, 0x00, 0x01, 0},
      {"only enabled lines reported", 0x81, 0, 0, 0x00, 0xFF, 0x81},
      {"no change", 0x01, 0, 0x01, 0x01, 0x01, 0},
  };
  for (const auto& r : rows) {
    SimModule m(0x7210, "MXR0001");
    // The starting level is set before arming, so that getting there does not count as an edge.
    m.set_input(0, r.before);
    arm(m, r.enable, r.polarity, r.both_edges);
    m.set_input(0, r.after);
    // A row that expects no packet need not wait, because set_input has already queued whatever it
    // raises by the time it returns.
    const auto got = receive(m, EP_INTERRUPT_IN, r.status ? WAIT : 0ms, INTERRUPT_PACKET_SIZE);
    if (r.status == 0) {
      EXPECT_EQ(got.status, USBD_STATUS_TIMEOUT) << r.what;
    } else {
      ASSERT_EQ(got.status, USBD_STATUS_SUCCESS) << r.what;
      EXPECT_EQ(got.data[2], r.status) << r.what;
    }
  }
}

TEST(Interrupts, OnlyAConfiguredEndpointDeliversAndStoppingDropsWhatWaits) {
  SimModule m(0x7210, "MXR0001");
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x04, 0xFF)), USBD_STATUS_SUCCESS);
  m.set_input(0, 0x01);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 0u) << "not configured yet";

  configure_interrupts(m);
  m.set_input(0, 0x03);
  m.set_input(0, 0x07);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 2u);

  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(3, EP_INTERRUPT_IN, 3, 0)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 0u) << "operation 3 drops what waits";
  m.set_input(0, 0x0F);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 1u);
  ASSERT_EQ(send(m, EP_MANAGEMENT_OUT, management(4, EP_INTERRUPT_IN, 0, 0)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 0u) << "operation 0 forgets what was raised";
  m.set_input(0, 0x1F);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 0u) << "and stops new interrupts";
  EXPECT_EQ(receive(m, EP_INTERRUPT_IN, 0ms).status, USBD_STATUS_TIMEOUT);
}

TEST(Interrupts, QueueKeepsTheNewestAndCountsTheDropped) {
  SimModule m(0x7210, "MXR0001");
  arm(m, 0x01, 0, 0x01);
  const unsigned changes = IN_QUEUE_LIMIT + 6;
  // The level alternates 1, 0, 1 and so on from a low start, and both edges are enabled, so every
  // call raises exactly one packet.
  for (unsigned i = 1; i <= changes; ++i) m.set_input(0, static_cast<std::uint8_t>(i & 1));
  const auto state = m.endpoint_state(EP_INTERRUPT_IN);
  EXPECT_EQ(state.queued, IN_QUEUE_LIMIT);
  EXPECT_EQ(state.dropped, 6u);
  // Change 7 is the oldest kept; odd changes leave line 0 high.
  EXPECT_EQ(receive(m, EP_INTERRUPT_IN).data[16], 1);
  EXPECT_EQ(receive(m, EP_INTERRUPT_IN).data[16], 0);
}

TEST(Interrupts, InjectedPacketIsDeliveredAsIs) {
  SimModule m(0x7210, "MXR0001");
  Bytes packet(INTERRUPT_PACKET_SIZE);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The endpoint was never configured here: injection bypasses the conditions that apply to real
  // input changes.
  ASSERT_TRUE(m.inject(EP_INTERRUPT_IN, packet));
  const auto got = receive(m, EP_INTERRUPT_IN);
  EXPECT_EQ(got.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(got.data, packet);
  // Only an existing IN endpoint takes an injected packet. An OUT endpoint and an unknown address
  // are both refused.
  EXPECT_FALSE(m.inject(EP_COMMAND_OUT, packet));
  EXPECT_FALSE(m.inject(0x8F, packet));
}

TEST(Interrupts, BlockedReaderWakesForAnInputChange) {
  SimModule m(0x7210, "MXR0001");
  arm(m, 0x0100);
  std::thread changer([&] { m.set_input(1, 0x01); });
  const auto got = receive(m, EP_INTERRUPT_IN, 5s, INTERRUPT_PACKET_SIZE);
  changer.join();
  EXPECT_EQ(got.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(got.data[3], 0x01);
}

TEST(Interrupts, NoReplyFaultSuppressesInterrupts) {
  SimModule m(0x7210, "MXR0001");
  arm(m, 0x01);
  m.set_fault(Fault::NoReply, true);
  m.set_input(0, 0x01);
  EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, 0u);
  EXPECT_EQ(m.snapshot().inputs[0], 0x01) << "the line levels still change";
}

// The module's own steps: one packet per step on line 0 (both edges), each
// stamped in ports 1 to 3 with the low 24 bits of when it was made; what
// nobody takes is counted as dropped beyond the queue's 64.
TEST(Interrupts, GeneratedStepsMakeOneStampedPacketEach) {
  struct Row {
    const char* what;
    std::uint32_t enable;
    std::uint64_t steps, made, delivered, dropped;
  };
  const Row rows[] = {
      {"taken as they come", 0x01, 200, 200, 200, 0},
      {"nobody reads", 0x01, 100, 100, 0, 36},
      {"line 0 not enabled", 0x02, 50, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SimModule m(0x7250, "MXR0001");
    arm(m, r.enable, 0, r.enable);
    std::vector<Bytes> taken;
    std::atomic<bool> reading{r.delivered > 0};
    std::thread reader([&] {
      while (reading && taken.size() < r.delivered) {
        const auto got = receive(m, EP_INTERRUPT_IN, 100ms, INTERRUPT_PACKET_SIZE);
        if (got.status == USBD_STATUS_SUCCESS) taken.push_back(got.data);
      }
    });
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const GenerationCounts c = m.generate(8000, r.steps);
    reading = false;
    reader.join();
    EXPECT_EQ(c.steps, r.steps) << r.what;
    EXPECT_EQ(c.made, r.made) << r.what;
    EXPECT_EQ(c.delivered, r.delivered) << r.what;
    EXPECT_EQ(c.dropped, r.dropped) << r.what;
    EXPECT_EQ(m.endpoint_state(EP_INTERRUPT_IN).queued, r.made - r.delivered - r.dropped) << r.what;
    const std::uint32_t first = static_cast<std::uint32_t>(start.tv_sec * 1000000 + start.tv_nsec / 1000) & 0xFFFFFF;
    std::uint32_t last = first;
    for (const Bytes& packet : taken) {
      EXPECT_EQ(packet[2], 0x01) << r.what;
      const std::uint32_t stamp = packet[17] | (packet[18] << 8) | (packet[19] << 16);
      // In order, and after the start: at most the run's length apart (mod 2^24).
      EXPECT_LT((stamp - last) & 0xFFFFFF, 1000000u) << r.what;
      last = stamp;
    }
  }
}

}  // namespace
}  // namespace sim::test
