/*
 * Exercises the driver's firmware download, user block and vendor record requests against a
 * simulated module. A test sends requests through one open handle, then checks three views of the
 * result: the reply, the state kept in that handle's block, and the packets the module recorded.
 * The running firmware sum lives in the block and carries from step to step, so the order of
 * erase, pages and finish matters within a test. Faults, injected replies and held packets drive
 * the failure paths.
 */
#include <algorithm>
#include <numeric>

#include "support.h"

namespace {

class Firmware : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    writer = open(GENERIC_READ | FILE_WRITE_DATA);
  }

  // Sends one record whose data bytes are all `fill`, so a page of 256 bytes adds 256 * fill to
  // the sum. The length of 999 is wrong on purpose: the tests expect 256 in the packet whatever
  // the caller claims.
  Reply step(std::uint32_t command, std::uint32_t address, std::uint8_t fill = 0) {
    FwTransferRecord record{command, address, 999, 0, {}};
    std::memset(record.data, fill, sizeof record.data);
    return call(writer, IOCTL_DAQ_FIRMWARE_TRANSFER, bytes_of(record));
  }

  // Copies the payloads in the order the module recorded them, leaving out control traffic and
  // replies. The result is a snapshot, so call it again after further steps.
  std::vector<std::vector<std::uint8_t>> bulk_out() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : module->packets())
      if (p.direction == sim::PacketDirection::Out && p.endpoint == EP_BULK_OUT) out.push_back(p.data);
    return out;
  }

  // Copying avoids a misaligned read. There is no bounds check: offset + 4 must lie within the
  // packet.
  static std::uint32_t word(const std::vector<std::uint8_t>& p, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, p.data() + offset, 4);
    return v;
  }

  // The four tag bytes come straight before the data in the input, with no length field; 124 data
  // bytes make an input of 128.
  Reply write_user_block(std::uint32_t tag, const std::vector<std::uint8_t>& data) {
    auto input = u32s({tag});
    input.insert(input.end(), data.begin(), data.end());
    return call(writer, IOCTL_DAQ_WRITE_USER_BLOCK, input);
  }

  kio::File* writer = nullptr;
};

TEST_F(Firmware, RunningSumAcrossCommands) {
  EXPECT_EQ(step(3, 0x10000).information, 2u);
  EXPECT_EQ(step(2, 0x10000, 0x01).status, STATUS_SUCCESS);
  EXPECT_EQ(step(2, 0x10100, 0x01).status, STATUS_SUCCESS);
  EXPECT_EQ(block_of(writer).firmware_sum, 512u);
  auto packets = bulk_out();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.size(), 512u);
    EXPECT_EQ(word(p, 8), 256u) << "the length field is always 256";
  }
  // Packet layout: command at byte 0, address at 4, length at 8, sum at 12, data from 16.
  EXPECT_EQ(word(packets[0], 0), 3u);
  EXPECT_EQ(word(packets[0], 12), 0u);
  EXPECT_EQ(word(packets[2], 0), 2u);
  EXPECT_EQ(word(packets[2], 4), 0x10100u);
  // A page's packet carries the sum with that page already added: 256 from the first page plus 256
  // from this one.
  EXPECT_EQ(word(packets[2], 12), 512u);
  EXPECT_EQ(packets[2][16], 1);
  EXPECT_EQ(packets[2][16 + 255], 1);
  // Data ends at byte 271; the rest of the 512-byte packet must be zero.
  EXPECT_EQ(packets[2][16 + 256], 0);

  // A command the driver does not know carries no data and the current sum.
  EXPECT_EQ(step(7, 0x1234, 0xFF).status, STATUS_SUCCESS);
  auto last = bulk_out().back();
  EXPECT_EQ(word(last, 0), 7u);
  EXPECT_EQ(word(last, 12), 512u);
  EXPECT_EQ(last[16], 0);
  // Had the 0xFF fill been counted, the sum would have grown by 65280.
  EXPECT_EQ(block_of(writer).firmware_sum, 512u);
}

TEST_F(Firmware, FinishIsConfirmedOnlyForAConsistentImage) {
  // The image's first 16 bytes are its record: version 2.1.0.0 and the model name.
  FwTransferRecord page{2, 0x10000, 256, 0, {}};
  const std::uint32_t version = 0x02010000;
  std::memcpy(page.data, &version, 4);
  // Exactly eight characters are copied, without a terminator; the bytes after them are zero from
  // the initializer.
  std::memcpy(page.data + 4, "MXR-7250", 8);
  ASSERT_EQ(step(3, 0x10000).status, STATUS_SUCCESS);
  // Sent directly because step() can only fill a page with one repeated byte.
  ASSERT_EQ(call(writer, IOCTL_DAQ_FIRMWARE_TRANSFER, bytes_of(page)).status, STATUS_SUCCESS);
  Reply finish = step(1, 0x10200);
  EXPECT_EQ(finish.status, STATUS_SUCCESS);
  EXPECT_EQ(finish.information, 2u);
  // After a cold reset the module runs the new image, and says so.
  module->set_fault(sim::Fault::Unplugged, true);
  module->set_fault(sim::Fault::Unplugged, false);
  ASSERT_EQ(call(writer, IOCTL_DAQ_GET_DESCRIPTION, {}, 148).status, STATUS_SUCCESS);
  EXPECT_EQ(block_of(writer).firmware_version, version);

  // A sum that no longer matches what was sent spoils the image.
  ASSERT_EQ(step(3, 0x10000).status, STATUS_SUCCESS);
  // The page below then carries 77 + 256 = 333, while the bytes sent since the erase add up to
  // 256.
  block_of(writer).firmware_sum = 77;
  ASSERT_EQ(step(2, 0x10000, 0x01).status, STATUS_SUCCESS);
  Reply refused = step(1, 0x10200);
  EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_REQUEST);
  // A refused finish still returns its two bytes, so callers must look at the status and not at
  // the count.
  EXPECT_EQ(refused.information, 2u);
}

TEST_F(Firmware, FinishWithoutAnswerOrWithBitSevenClear) {
  module->inject(EP_BULK_IN, std::vector<std::uint8_t>(512, 0x7F));
  // With the module's own answers silenced, a finish can only see what the test injects.
  module->set_fault(sim::Fault::NoReply, true);
  EXPECT_EQ(step(1, 0x10200).status, STATUS_INVALID_DEVICE_REQUEST);  // reads the injected 0x7F reply
  EXPECT_EQ(step(1, 0x10200).status, STATUS_INVALID_DEVICE_REQUEST);  // nothing comes back
  std::vector<std::uint8_t> yes(512, 0);
  // Bit seven of the first byte decides: 0x7F has it clear and is refused, 0x80 has it set and is
  // accepted even though the other bytes are zero.
  yes[0] = 0x80;
  module->inject(EP_BULK_IN, yes);
  EXPECT_EQ(step(1, 0x10200).status, STATUS_SUCCESS);
}

// The sum is 256 * 3 = 768 before the erase. The page after it must give 256, where a sum that was
// not reset would give 1024.
TEST_F(Firmware, CommandThreeResetsASumThatIsNotZero) {
  ASSERT_EQ(step(2, 0x10000, 0x03).status, STATUS_SUCCESS);
  ASSERT_EQ(block_of(writer).firmware_sum, 768u);
  ASSERT_EQ(step(3, 0x10000).status, STATUS_SUCCESS);
  EXPECT_EQ(block_of(writer).firmware_sum, 0u);
  EXPECT_EQ(word(bulk_out().back(), 12), 0u) << "the erase carries the sum after its reset";
  ASSERT_EQ(step(2, 0x10000, 0x01).status, STATUS_SUCCESS);
  EXPECT_EQ(word(bulk_out().back(), 12), 256u);
}

TEST_F(Firmware, AcknowledgementNeverRunsPastAShorterOutputBuffer) {
  FwTransferRecord record{3, 0x10000, 999, 0, {}};
  for (const std::size_t length : {0u, 1u, 4u}) {
    const Reply r = call(writer, IOCTL_DAQ_FIRMWARE_TRANSFER, bytes_of(record), length);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << "output of " << length;
    // The two-byte acknowledgement is cut to one byte for a one-byte buffer, but a request with no
    // output buffer still reports 2.
    EXPECT_EQ(r.information, length == 1 ? 1u : 2u) << "output of " << length;
  }
  const Reply w = call(writer, IOCTL_DAQ_WRITE_USER_BLOCK, u32s({0xC0FFEE, 0}), 1);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 1u);
}

TEST_F(Firmware, UserBlockWriteThenRead) {
  std::vector<std::uint8_t> data(124);
  std::iota(data.begin(), data.end(), 1);
  // The stall counter is compared as a difference, so stalls from before the write do not count.
  const ULONGLONG stalled = stalled_microseconds();
  Reply w = write_user_block(0xC0FFEE, data);
  EXPECT_EQ(stalled_microseconds() - stalled, 500000u) << "the module is given 500 ms to erase";
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 2u);
  auto packets = bulk_out();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(word(packets[0], 0), 3u);
  // The erase goes first, to the same packet layout as a firmware step but with length 64; the
  // write that follows has length 128, tag included.
  EXPECT_EQ(word(packets[0], 4), 0x00200000u);
  EXPECT_EQ(word(packets[0], 8), 64u);
  EXPECT_EQ(word(packets[1], 0), 2u);
  EXPECT_EQ(word(packets[1], 8), 128u);
  // The sum field stays zero here; the block's sum is kept on the handle instead.
  EXPECT_EQ(word(packets[1], 12), 0u);
  EXPECT_EQ(word(packets[1], 16), 0xC0FFEEu);
  EXPECT_EQ(packets[1][20], 1);
  // Data starts at byte 20, after the tag, so its 124th byte is at 20 + 123 = 143.
  EXPECT_EQ(packets[1][143], 124);
  // The tag's bytes count too: 685 for the tag plus 7750 for 1 to 124 gives 8435.
  const std::uint32_t sum = 0xEE + 0xFF + 0xC0 + std::accumulate(data.begin(), data.end(), 0u);
  EXPECT_EQ(block_of(writer).user_block_sum, sum);

  Reply whole = call(writer, IOCTL_DAQ_READ_USER_BLOCK, u32s({0xC0FFEE}), 200);
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  // The tag is checked but not returned, so 124 bytes come back and not 128. A shorter buffer gets
  // the leading part and still succeeds.
  EXPECT_EQ(whole.information, 124u);
  EXPECT_EQ(std::vector<std::uint8_t>(whole.output.begin(), whole.output.begin() + 124), data);
  Reply part = call(writer, IOCTL_DAQ_READ_USER_BLOCK, u32s({0xC0FFEE}), 10);
  EXPECT_EQ(part.information, 10u);
  EXPECT_EQ(part.output[9], 10);
  Reply wrong = call(writer, IOCTL_DAQ_READ_USER_BLOCK, u32s({0xC0FFEF}), 200);
  EXPECT_EQ(wrong.status, ZEL_E_TAG_MISMATCH);
  EXPECT_EQ(wrong.information, 0u);
}

TEST_F(Firmware, VendorRecordPatchKeepsTheRest) {
  const auto before = module->snapshot().vendor_record;
  ASSERT_EQ(call(writer, IOCTL_DAQ_PATCH_VENDOR_RECORD, {0x34, 0x12, 0xCD, 0xAB}).status, STATUS_SUCCESS);
  const auto after = module->snapshot().vendor_record;
  EXPECT_EQ(after[0], 0x34);
  EXPECT_EQ(after[1], 0x12);
  EXPECT_EQ(after[2], 0xCD);
  EXPECT_EQ(after[3], 0xAB);
  EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
  auto packets = module->packets();
  ASSERT_EQ(packets.size(), 2u);
  // The patch is a read followed by a write of the record: 0xC0 is a vendor request towards the
  // host, 0x40 one towards the device. Without the read, the bytes past the first four would be
  // lost.
  EXPECT_EQ(packets[0].setup->request_type, 0xC0);
  EXPECT_EQ(packets[0].setup->value, 1);
  EXPECT_EQ(packets[1].setup->request_type, 0x40);
  EXPECT_EQ(packets[1].setup->request, 0xCF);
  EXPECT_EQ(packets[1].setup->value, 0);
}

TEST_F(Firmware, VendorRecordNeverWritesBytesItDidNotRead) {
  set_default_send_bound_ms(100);  // the silent module's read runs into this bound
  const auto before = module->snapshot().vendor_record;
  for (sim::Fault fault : {sim::Fault::ShortVendorRead, sim::Fault::NoReply, sim::Fault::Unplugged}) {
    module->set_fault(fault, true);
    EXPECT_FALSE(NT_SUCCESS(call(writer, IOCTL_DAQ_PATCH_VENDOR_RECORD, {1, 2, 3, 4}).status));
    module->set_fault(fault, false);
  }
  // Testing the direction alone also catches a write on the control endpoint.
  for (const auto& p : module->packets()) EXPECT_NE(p.direction, sim::PacketDirection::Out) << "a record was written";
  EXPECT_EQ(module->snapshot().vendor_record, before);
}

// A step whose packet the module holds past the 30 ms bound fails with the
// transfer error and is not sent again, whether the packet is lost or lands
// late: the module then confirms the image only when it is whole, so a
// download that reports success always leaves the image it sent.
TEST_F(Firmware, AStepPastItsBoundIsSentOnceAndOnlyAWholeImageIsConfirmed) {
  constexpr std::size_t kErases = 9, kPages = 3;
  struct Case {
    const char* what;
    // Zero-based and counted from the hold_out_packet call: erases are 0 to 8, pages 9 to 11, so
    // the middle page is kErases + 1 = 10.
    std::size_t held;  // among the bulk out packets of the download
    sim::Late fate;
  } cases[] = {
      {"the first erase, lost", 0, sim::Late::Lost},
      {"the first erase, landing late", 0, sim::Late::Lands},
      {"the middle page, lost", kErases + 1, sim::Late::Lost},
      {"the middle page, landing late", kErases + 1, sim::Late::Lands},
      {"the last page, lost", kErases + 2, sim::Late::Lost},
      {"the last page, landing late", kErases + 2, sim::Late::Lands},
  };
  // Pages unlike the factory's record, so one programmed over it cannot read back as sent.
  std::vector<FwTransferRecord> pages(kPages, FwTransferRecord{2, 0, 256, 0, {}});
  for (std::size_t i = 0; i < kPages; ++i) {
    pages[i].address = 0x10000 + 0x100 * static_cast<std::uint32_t>(i);
    // Values wrap at 256 and start one higher on each page, so the pages differ from one another
    // and a swapped page shows up.
    for (std::size_t b = 0; b < sizeof pages[i].data; ++b) pages[i].data[b] = static_cast<std::uint8_t>(0x5A + i + b);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The packet counts below are per case, so each case needs an empty record; the hold must then
    // be armed before the first erase.
    module->reset();
    module->hold_out_packet(EP_BULK_OUT, c.held, c.fate);
    std::vector<NTSTATUS> statuses;
    // Runs from 0x10000 to 0x90000, which is nine erases. One status is stored per packet, so an
    // index into statuses matches c.held.
    for (std::uint32_t a = 0x10000; a < 0x9FFFF; a += 0x10000) statuses.push_back(step(3, a).status);
    for (const FwTransferRecord& page : pages)
      statuses.push_back(call(writer, IOCTL_DAQ_FIRMWARE_TRANSFER, bytes_of(page)).status);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      EXPECT_EQ(statuses[i], i == c.held ? ZEL_E_TRANSFER : STATUS_SUCCESS) << "step " << i;

    std::size_t sent_again = 0;
    const auto out = bulk_out();
    // Each packet is compared with the later ones. Writing i + 1 < size keeps an empty list from
    // wrapping round, as size - 1 would.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      sent_again += static_cast<std::size_t>(std::count(out.begin() + i + 1, out.end(), out[i]));
    EXPECT_EQ(sent_again, 0u) << "no packet reached the module twice";
    EXPECT_EQ(out.size(), kErases + kPages - (c.fate == sim::Late::Lost ? 1 : 0));

    // A late packet still reached the module, so the image is complete although the driver
    // reported that step as failed.
    const bool whole = c.fate == sim::Late::Lands;
    EXPECT_EQ(step(1, 0x10200).status, whole ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    if (!whole) continue;
    for (const FwTransferRecord& page : pages)
      EXPECT_EQ(module->read_flash(page.address, 256), std::vector<std::uint8_t>(page.data, page.data + 256));
  }
}

// A finish that lands as its bound runs out is confirmed by the module while
// the driver reports the failure; that confirmation must not answer the
// finish of a later download, which would then pass for confirmed.
TEST_F(Firmware, AConfirmationTheDriverGaveUpOnConfirmsNoLaterFinish) {
  ASSERT_EQ(step(3, 0x10000).status, STATUS_SUCCESS);
  ASSERT_EQ(step(2, 0x10000, 0x5A).status, STATUS_SUCCESS);
  // Index 0 is the finish, since the erase and the page were sent before the hold was armed.
  module->hold_out_packet(EP_BULK_OUT, 0, sim::Late::Lands);
  EXPECT_EQ(step(1, 0x10200).status, STATUS_INVALID_DEVICE_REQUEST);

  ASSERT_EQ(step(3, 0x10000).status, STATUS_SUCCESS);
  // The second image must fail on its own account: its page carries 77 + 23040 against 23040 sent.
  // A success could then only come from the leftover confirmation.
  block_of(writer).firmware_sum = 77;
  ASSERT_EQ(step(2, 0x10000, 0x5A).status, STATUS_SUCCESS);
  EXPECT_EQ(step(1, 0x10200).status, STATUS_INVALID_DEVICE_REQUEST) << "a spoiled image";
}

TEST_F(Firmware, UnplugDuringEachRequestKind) {
  module->set_fault(sim::Fault::Unplugged, true);
  Reply fw = step(2, 0x10000, 1);
  EXPECT_EQ(fw.status, ZEL_E_NOT_CONNECTED);
  EXPECT_EQ(fw.information, 2u);
  // A finish reports a missing module with the same status as a refused image, unlike the other
  // requests here, which return the not-connected error.
  EXPECT_EQ(step(1, 0x10200).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(write_user_block(1, {1, 2}).status, ZEL_E_NOT_CONNECTED);
  EXPECT_EQ(call(writer, IOCTL_DAQ_READ_USER_BLOCK, u32s({1}), 16).status, ZEL_E_NOT_CONNECTED);
}

}  // namespace
