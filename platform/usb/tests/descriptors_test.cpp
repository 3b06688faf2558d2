// A module's descriptors are walked byte by byte; any length or count that
// lies refuses the module with a reason instead of a misread.
#include <gtest/gtest.h>

#include <initializer_list>

#include "descriptors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The endpoint count is written as the caller claims it, not derived from what follows, so a case
// can announce more endpoints than it lists. Byte 0 is the descriptor's length and byte 1 its
// type, as in every USB descriptor.
Bytes interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints) {
  return {9, 4, number, alternate, endpoints, 0xFF, 0, 0, 0};
}
// The packet size goes low byte first: 512 (0x0200) becomes 0x00, 0x02. Bit 7 of the address marks
// the direction, so 0x81 is endpoint 1 towards the host and 0x01 the same number away from it.
Bytes endpoint(std::uint8_t address, std::uint8_t type, std::uint16_t max_packet) {
  return {7, 5, address, type, static_cast<std::uint8_t>(max_packet), static_cast<std::uint8_t>(max_packet >> 8), 0};
}

// A configuration descriptor with its header counted from what follows it.
Bytes configuration(std::uint8_t interfaces, std::initializer_list<Bytes> parts) {
  // The total in bytes 2 and 3 stays zero until the parts are in; the interface count is the
  // caller's claim and may disagree with the parts.
  Bytes bytes{9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  // The total covers the header too and is stored low byte first: one interface and one endpoint
  // make 9 + 9 + 7 = 25.
  bytes[2] = static_cast<std::uint8_t>(bytes.size());
  bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
  return bytes;
}

// The module's two interfaces, reduced: management pair, then the command
// pair and the interrupt endpoint, with an alternate setting in between.
Bytes module_configuration() {
  // These parts and the header come to 83 bytes, and the offsets in the refusal cases are counted
  // from this layout. Endpoint 0x06 belongs to alternate setting 1 of interface 1 and must not
  // turn up among that interface's endpoints.
  return configuration(2, {interface(0, 0, 2), endpoint(0x01, 2, 512), endpoint(0x81, 2, 512),
                           {5, 0x24, 0, 1, 2},  // a class descriptor, passed over
                           interface(1, 0, 3), endpoint(0x02, 2, 512), endpoint(0x82, 2, 512),
                           endpoint(0x83, 3, 32), interface(1, 1, 1), endpoint(0x06, 2, 512)});
}

TEST(UsbDescriptors, TheInterfacesOfTheDefaultSettingComeInDescriptorOrder) {
  std::string why;
  const auto interfaces = usb::parse_configuration(module_configuration(), why);
  // Fatal, because the lines below dereference the result; the size checks are fatal for the same
  // reason.
  ASSERT_TRUE(interfaces) << why;
  ASSERT_EQ(interfaces->size(), 2u);
  ASSERT_EQ((*interfaces)[0].endpoints.size(), 2u);
  // Three, not four: the endpoint of the alternate setting is left out.
  ASSERT_EQ((*interfaces)[1].endpoints.size(), 3u);
  EXPECT_EQ((*interfaces)[0].endpoints[1].address, 0x81);
  const UsbEndpointInfo interrupt = (*interfaces)[1].endpoints[2];
  EXPECT_EQ(interrupt.address, 0x83);
  EXPECT_EQ(interrupt.type, UsbEndpointType::Interrupt);
  EXPECT_EQ(interrupt.max_packet_size, 32);
  EXPECT_EQ((*interfaces)[1].endpoints[0].max_packet_size, 512);
}

// Each case breaks one thing in an otherwise plausible configuration and expects the exact reason,
// so offsets and counts in the messages are part of what is tested.
TEST(UsbDescriptors, ALyingConfigurationIsRefusedWithWhatLied) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* why;
  };
  Bytes long_total = module_configuration();
  // Only the low byte of the total changes, 83 to 87, while the number of bytes stays 83.
  long_total[2] += 4;
  Bytes zero_length = module_configuration();
  // Offset 18 is the length byte of the first endpoint, after the 9-byte header and the 9-byte
  // interface. A walk that stepped on by a length of 0 would never advance.
  zero_length[9 + 9] = 0;  // the first endpoint
  Bytes past_end = module_configuration();
  // The last endpoint starts at 83 - 7 = 76; claiming 9 bytes there runs two past the end.
  past_end[past_end.size() - 7] = 9;  // the last endpoint
  // Four bytes are really present, so the descriptor stays inside the total, but it ends before
  // the packet size.
  Bytes short_endpoint = configuration(1, {interface(0, 0, 1), {4, 5, 0x81, 2}});
  const Case cases[] = {
      {"a total beyond the bytes sent", long_total, "its configuration claims 87 bytes but 83 came"},
      {"a descriptor of length 0", zero_length, "a descriptor at offset 18 claims 0 bytes"},
      {"a descriptor past the end", past_end, "a descriptor at offset 76 claims 9 bytes"},
      {"an endpoint too short", short_endpoint, "an endpoint descriptor at offset 18 is too short"},
      {"fewer endpoints than announced", configuration(1, {interface(0, 0, 2), endpoint(0x81, 2, 512)}),
       "interface 0 announces 2 endpoint(s) but lists 1"},
      {"more interfaces announced", configuration(2, {interface(0, 0, 1), endpoint(0x81, 2, 512)}),
       "its configuration announces 2 interface(s) but lists 1"},
      {"no interface at all", configuration(0, {}), "it has no usable interface"},
      {"interfaces out of order", configuration(2, {interface(1, 0, 0), interface(0, 0, 0)}),
       "interface 1 at offset 9 is out of order"},
      {"an endpoint before any interface", configuration(1, {endpoint(0x81, 2, 512), interface(0, 0, 0)}),
       "an endpoint descriptor at offset 9 precedes every interface"},
      {"not a configuration", Bytes{9, 4, 9, 0, 1, 1, 0, 0, 0}, "its configuration descriptor is not one"},
      {"a header cut short", Bytes{9, 2, 9}, "its configuration descriptor is not one"},
  };
  for (const Case& c : cases) {
    // A fresh reason for each case keeps one message from passing for the next; the checks are
    // non-fatal, so the remaining cases still run.
    std::string why;
    EXPECT_FALSE(usb::parse_configuration(c.bytes, why)) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST(UsbDescriptors, TheDeviceDescriptorMustBeOneWithAConfiguration) {
  libusb_device_descriptor good{};
  good.bLength = 18;
  good.bDescriptorType = 1;
  good.bNumConfigurations = 1;
  std::string why;
  EXPECT_TRUE(usb::check_device_descriptor(good, why)) << why;
  // Each refused descriptor is a copy of the accepted one with a single field changed, so that
  // field alone explains the refusal.
  libusb_device_descriptor wrong_length = good;
  wrong_length.bLength = 12;
  EXPECT_FALSE(usb::check_device_descriptor(wrong_length, why));
  EXPECT_EQ(why, "its device descriptor is not one (length 12, type 1)");
  libusb_device_descriptor unconfigured = good;
  unconfigured.bNumConfigurations = 0;
  EXPECT_FALSE(usb::check_device_descriptor(unconfigured, why));
  EXPECT_EQ(why, "it has no configuration");
}

TEST(UsbDescriptors, TheFamilyIsTheMakersVendorIdAndTheModelTablesProducts) {
  for (std::uint16_t product : {0x7210, 0x7220, 0x7230, 0x7240, 0x7250, 0x7260})
    EXPECT_TRUE(usb::is_family(0x2E7B, product)) << std::hex << product;
  // 0x7270 would continue the listed products in steps of 0x10, so this fails if the test for
  // membership becomes a range or a pattern.
  EXPECT_FALSE(usb::is_family(0x2E7B, 0x7270));
  EXPECT_FALSE(usb::is_family(0x2E7B, 0x0826));
  // A listed product under a neighbouring vendor id: both numbers have to match.
  EXPECT_FALSE(usb::is_family(0x2E7C, 0x7250));
  EXPECT_EQ(usb::bus_name(0x2E7B, 0x7250, 1, 5), "2E7B:7250 on bus 1, device 5");
}

}  // namespace

namespace {

// A module answering GET_DESCRIPTOR from fixed bytes: string 0 its languages,
// any other string `text`, the configuration `config`; a negative `error`
// fails every read.
usb::DescriptorReader module_sending(Bytes languages, Bytes text, Bytes config = {}, int error = 0) {
  // Captures by copy, so the reader stays usable after the vectors it was made from are gone.
  return [=](std::uint8_t type, std::uint8_t index, std::uint16_t, std::span<std::uint8_t> into) {
    if (error < 0) return error;
    // Type 2 asks for the configuration whatever the index; for other types, index 0 picks the
    // languages and any other index the text.
    const Bytes& answer = type == 2 ? config : index == 0 ? languages : text;
    // An answer longer than the buffer is cut to it and the count copied is returned, which lets a
    // caller read a header first and the whole afterwards.
    const std::size_t n = std::min(answer.size(), into.size());
    std::copy_n(answer.begin(), n, into.begin());
    return static_cast<int>(n);
  };
}

// The serial comes from its string descriptor in the module's first language,
// every length and type checked; characters outside ASCII read as '?'.
TEST(Serial, ReadFromItsStringDescriptorWithItsLengthsChecked) {
  // Length 4, type 3 (string), then one language id, 0x0409, low byte first.
  const Bytes english{4, 3, 0x09, 0x04};
  // A string's length byte counts its two header bytes and two for each character: "SN01" takes 2
  // + 4 * 2 = 10. An empty serial is a valid answer, which is why refusal is marked by a null
  // `serial` and not by "".
  const struct {
    const char* what;
    Bytes languages, text;
    int error;
    std::uint8_t index;
    const char* serial;  // null: refused with `why`
    const char* why;
  } cases[] = {
      {"a serial", english, {10, 3, 'S', 0, 'N', 0, '0', 0, '1', 0}, 0, 3, "SN01", ""},
      {"outside ASCII", english, {6, 3, 'A', 0, 0xE9, 0x00}, 0, 3, "A?", ""},
      {"empty", english, {2, 3}, 0, 3, "", ""},
      {"no index", english, {4, 3, 'A', 0}, 0, 0, nullptr, "it reports no serial number"},
      {"longer than sent", english, {20, 3, 'A', 0}, 0, 3, nullptr, "its string descriptor 3 is malformed"},
      {"odd length", english, {5, 3, 'A', 0, 'B'}, 0, 3, nullptr, "its string descriptor 3 is malformed"},
      {"not a string", english, {4, 4, 'A', 0}, 0, 3, nullptr, "its string descriptor 3 is malformed"},
      {"length below 2", english, {1, 3}, 0, 3, nullptr, "its string descriptor 3 is malformed"},
      {"no language", {2, 3}, {4, 3, 'A', 0}, 0, 3, nullptr, "it lists no language for its strings"},
      {"a read that fails", english, {}, LIBUSB_ERROR_PIPE, 3, nullptr,
       "its string descriptor 0 cannot be read: LIBUSB_ERROR_PIPE (Pipe error)"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto serial = usb::read_serial(module_sending(c.languages, c.text, {}, c.error), c.index, why);
    EXPECT_EQ(serial.has_value(), c.serial != nullptr) << c.what;
    if (serial && c.serial) EXPECT_EQ(*serial, c.serial) << c.what;
    // Checked on success as well, where the reason must have stayed empty.
    EXPECT_EQ(why, c.why) << c.what;
  }
}

// The configuration is read as libusb reads it: its header, then as many
// bytes as the header's total says; what came is what is walked.
TEST(Configuration, ReadByItsHeaderThenItsTotal) {
  const Bytes whole = configuration(1, {interface(0, 0, 1), endpoint(0x81, 2, 64)});
  std::string why;
  const auto read = usb::read_configuration(module_sending({}, {}, whole), why);
  ASSERT_TRUE(read) << why;
  ASSERT_EQ(read->size(), 1u);
  ASSERT_EQ((*read)[0].endpoints.size(), 1u);
  EXPECT_EQ((*read)[0].endpoints[0].max_packet_size, 64);
  // Five of the header's nine bytes: the total is there, but the header is not complete.
  Bytes short_header(whole.begin(), whole.begin() + 5);
  EXPECT_FALSE(usb::read_configuration(module_sending({}, {}, short_header), why));
  // The reader fails at once, so the reason must carry libusb's name and text for the error.
  EXPECT_FALSE(usb::read_configuration(module_sending({}, {}, {}, LIBUSB_ERROR_TIMEOUT), why));
  EXPECT_EQ(why, "its configuration descriptor cannot be read: LIBUSB_ERROR_TIMEOUT (Operation timed out)");
}

}  // namespace
