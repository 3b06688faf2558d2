/*
 * Exercises the vendor record, a fixed-size block read and written by control transfers on
 * endpoint 0. The control helper sends one setup packet and cuts the buffer to the bytes moved, so
 * a test can check status, length and contents together. Snapshots confirm what the module really
 * holds after a write or a refused request.
 */
#include <cstring>

#include "support.h"

namespace sim::test {
namespace {

// Bit 7 of the first byte is the USB direction, set for device to host. The value field must match
// it: 1 for a read, 0 for a write.
constexpr UsbSetupPacket READ{0xC0, VENDOR_REQUEST, 1, 0, VENDOR_RECORD_SIZE};
constexpr UsbSetupPacket WRITE{0x40, VENDOR_REQUEST, 0, 0, VENDOR_RECORD_SIZE};

Received control(SimModule& m, const UsbSetupPacket& setup, Bytes buffer) {
  std::size_t n = 0;
  const auto status = m.control_transfer(setup, buffer, n, WAIT);
  buffer.resize(n);
  return {status, buffer};
}

TEST(VendorRecord, FactoryRecordNamesTheModule) {
  SimModule m(0x7240, "MXR0815");
  // The buffer is larger than the record, so the length of the result comes from the transfer and
  // not from the buffer.
  const auto got = control(m, READ, Bytes(200, 0xEE));
  ASSERT_EQ(got.status, USBD_STATUS_SUCCESS);
  ASSERT_EQ(got.data.size(), VENDOR_RECORD_SIZE);
  EXPECT_EQ(get_u16(got.data, 0), 1);
  EXPECT_EQ(get_u16(got.data, 2), 0);
  EXPECT_EQ(get_u32(got.data, 4), 0x827u);
  // The string comparison also needs the terminating zero within the field.
  EXPECT_STREQ(reinterpret_cast<const char*>(&got.data[8]), "MXR0815");
  EXPECT_STREQ(reinterpret_cast<const char*>(&got.data[40]), "MXR-7240");
  EXPECT_EQ(get_u32(got.data, 56), DEFAULT_FIRMWARE_VERSION);
}

TEST(VendorRecord, WrittenRecordReadsBack) {
  SimModule m(0x7210, "MXR0001");
  Bytes record = control(m, READ, Bytes(VENDOR_RECORD_SIZE)).data;
  // Changes both ends of the record, bytes 0, 1 and 151, so a write that stops early would show.
  record[0] = 0x34;
  record[1] = 0x12;
  record[151] = 0x99;
  const auto written = control(m, WRITE, record);
  EXPECT_EQ(written.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(control(m, READ, Bytes(VENDOR_RECORD_SIZE)).data, record);
  EXPECT_EQ(m.snapshot().vendor_record[151], 0x99);
}

TEST(VendorRecord, ShortReadFaultReturnsFewerBytes) {
  SimModule m(0x7210, "MXR0001");
  m.set_fault(Fault::ShortVendorRead, true);
  const auto got = control(m, READ, Bytes(VENDOR_RECORD_SIZE));
  // The short read still reports success; only the length gives it away.
  EXPECT_EQ(got.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(got.data.size(), SHORT_VENDOR_READ_SIZE);
}

TEST(VendorRecord, OtherRequestsAndPartialWritesStallAndChangeNothing) {
  SimModule m(0x7210, "MXR0001");
  const auto before = m.snapshot().vendor_record;
  // Each packet differs from a valid one in a single respect: the length, the request code, or a
  // value that does not fit the direction.
  const UsbSetupPacket short_write{0x40, VENDOR_REQUEST, 0, 0, 100};
  const UsbSetupPacket other_request{0xC0, 0xA0, 1, 0, 152};
  const UsbSetupPacket wrong_value{0x40, VENDOR_REQUEST, 1, 0, 152};
  EXPECT_EQ(control(m, short_write, Bytes(VENDOR_RECORD_SIZE, 0)).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(control(m, other_request, Bytes(VENDOR_RECORD_SIZE)).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(control(m, wrong_value, Bytes(VENDOR_RECORD_SIZE, 0)).status, USBD_STATUS_STALL_PID);
  // The refused writes carried zeros, so even a partly applied one would differ from the factory
  // record.
  EXPECT_EQ(std::memcmp(m.snapshot().vendor_record.data(), before.data(), VENDOR_RECORD_SIZE), 0);
}

TEST(VendorRecord, NoReplyFaultTimesTheReadOut) {
  SimModule m(0x7210, "MXR0001");
  m.set_fault(Fault::NoReply, true);
  EXPECT_EQ(control(m, READ, Bytes(VENDOR_RECORD_SIZE)).status, USBD_STATUS_TIMEOUT);
}

}  // namespace
}  // namespace sim::test
