/*
 * Sends device control requests to the driver through handles with different access rights and
 * checks the status, the reported byte count and the side effects. The table-driven part holds one
 * request per row, mostly just past a limit, and a refused one must leave the shared block
 * unchanged and send no command to the module. The remaining tests cover what a table row cannot
 * express: the contents of replies, access rights checked from the control code, a module that
 * does not reply, and callers at raised interrupt level. Each test gets a fresh fixture, so none
 * depends on another having run.
 */
#include <string>

#include "support.h"

namespace {

// A handle that may send write codes but is not the control handle.
constexpr ACCESS_MASK WRITER = GENERIC_READ | FILE_WRITE_DATA;

// Selects which of the three open handles sends the request: READ_ONLY for Reader, WRITER for
// Writer, READ_WRITE for Control.
enum HandleKind { Reader, Writer, Control };

// One request and its outcome. The expected status also decides how much is checked: a failure
// code turns on the checks for side effects, a success code leaves only the status comparison.
struct CheckCase {
  const char* name;
  ULONG code;
  HandleKind handle;
  std::vector<std::uint8_t> input;
  std::size_t output_length;
  NTSTATUS expected;
};

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// Takes the head by value, so the resize works on a copy. It builds inputs of an exact odd length:
// with_tail(u32s({0}), 23) is 4 + 23 = 27 bytes.
std::vector<std::uint8_t> with_tail(std::vector<std::uint8_t> head, std::size_t extra) {
  head.resize(head.size() + extra, 0);
  return head;
}

// Each row should break just one rule, so that the status tells which check refused it. "port
// config data short" announces 2 data bytes after a 12-byte header but brings 13 bytes in all;
// "port config range" brings the full 14, leaving first 3 plus count 2 = 5 as the reason. Two rows
// guard against 32-bit wraparound: in "write count wraps" the 8-byte header plus 0xFFFFFFF8 is 0,
// and in "read input negative first" 0xFFFFFFFF + 1 is 0, so a plain 32-bit sum would let both
// through.
const CheckCase kChecks[] = {
    {"register empty", IOCTL_DAQ_REGISTER_EVENTS, Reader, {}, 0, ZEL_E_BUFFER_TOO_SMALL},
    {"register 15 bytes", IOCTL_DAQ_REGISTER_EVENTS, Reader, zeros(15), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"register unknown id", IOCTL_DAQ_REGISTER_EVENTS, Reader, u32s({3, 0, 0, 0}), 0, ZEL_E_UNKNOWN_EVENT},
    {"unregister 8 bytes", IOCTL_DAQ_UNREGISTER_EVENTS, Reader, zeros(8), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"unregister everything", IOCTL_DAQ_UNREGISTER_EVENTS, Reader, {}, 0, STATUS_SUCCESS},
    {"unregister unknown id", IOCTL_DAQ_UNREGISTER_EVENTS, Reader, u32s({3, 0, 0, 0}), 0, STATUS_SUCCESS},
    {"signal empty", IOCTL_DAQ_SIGNAL_EVENT, Writer, {}, 0, STATUS_BUFFER_TOO_SMALL},
    {"signal 3 bytes", IOCTL_DAQ_SIGNAL_EVENT, Writer, zeros(3), 0, STATUS_BUFFER_TOO_SMALL},
    {"signal unknown id", IOCTL_DAQ_SIGNAL_EVENT, Writer, u32s({44}), 0, ZEL_E_UNKNOWN_EVENT},
    {"signal device event", IOCTL_DAQ_SIGNAL_EVENT, Writer, u32s({2}), 0, STATUS_SUCCESS},
    {"location no output", IOCTL_DAQ_GET_LOCATION, Reader, {}, 0, ZEL_E_NULL_POINTER},
    {"firmware 271 bytes", IOCTL_DAQ_FIRMWARE_TRANSFER, Writer, zeros(271), 0, STATUS_BUFFER_TOO_SMALL},
    {"user read empty", IOCTL_DAQ_READ_USER_BLOCK, Reader, {}, 10, STATUS_BUFFER_TOO_SMALL},
    {"user read 3 bytes", IOCTL_DAQ_READ_USER_BLOCK, Reader, zeros(3), 10, ZEL_E_BUFFER_TOO_SMALL},
    {"user read no output", IOCTL_DAQ_READ_USER_BLOCK, Reader, zeros(4), 0, STATUS_BUFFER_TOO_SMALL},
    {"user write empty", IOCTL_DAQ_WRITE_USER_BLOCK, Writer, {}, 0, STATUS_BUFFER_TOO_SMALL},
    {"user write 497 bytes", IOCTL_DAQ_WRITE_USER_BLOCK, Writer, zeros(497), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"shared block 3 bytes", IOCTL_DAQ_GET_SHARED_BLOCK, Reader, {}, 3, ZEL_E_BUFFER_TOO_SMALL},
    {"version 10 bytes", IOCTL_DAQ_GET_DRIVER_VERSION, Reader, {}, 10, ZEL_E_BUFFER_TOO_SMALL},
    {"settings nothing", IOCTL_DAQ_PORT_SETTINGS, Writer, {}, 0, ZEL_E_BUFFER_TOO_SMALL},
    {"settings kind 0 short", IOCTL_DAQ_PORT_SETTINGS, Writer, with_tail(u32s({0}), 23), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"settings kind 3 in 4", IOCTL_DAQ_PORT_SETTINGS, Writer, u32s({3}), 0, STATUS_SUCCESS},
    {"settings unknown kind", IOCTL_DAQ_PORT_SETTINGS, Writer, with_tail(u32s({9}), 24), 28, ZEL_E_UNKNOWN_KIND},
    {"settings unknown kind in 4", IOCTL_DAQ_PORT_SETTINGS, Writer, u32s({5}), 0, ZEL_E_UNKNOWN_KIND},
    {"settings kind 2 short", IOCTL_DAQ_PORT_SETTINGS, Writer, with_tail(u32s({2}), 23), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"settings kind 4 short", IOCTL_DAQ_PORT_SETTINGS, Writer, u32s({4}), 27, ZEL_E_BUFFER_TOO_SMALL},
    {"description 147", IOCTL_DAQ_GET_DESCRIPTION, Reader, {}, 147, ZEL_E_BUFFER_TOO_SMALL},
    {"port config not control", IOCTL_DIO_SET_PORT_CONFIG, Writer, {}, 0, ZEL_E_NEEDS_CONTROL_HANDLE},
    {"port config 11 bytes", IOCTL_DIO_SET_PORT_CONFIG, Control, zeros(11), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"port config kind 2 short", IOCTL_DIO_SET_PORT_CONFIG, Control, with_tail(u32s({2, 0, 0}), 3), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"port config kind 2", IOCTL_DIO_SET_PORT_CONFIG, Control, with_tail(u32s({2, 0, 0}), 4), 0, STATUS_SUCCESS},
    {"port config data short", IOCTL_DIO_SET_PORT_CONFIG, Control, with_tail(u32s({1, 0, 2}), 1), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"port config range", IOCTL_DIO_SET_PORT_CONFIG, Control, with_tail(u32s({1, 3, 2}), 2), 0, ZEL_E_OUT_OF_RANGE},
    {"port config unknown kind", IOCTL_DIO_SET_PORT_CONFIG, Control, u32s({9, 0, 0}), 0, ZEL_E_UNKNOWN_KIND},
    {"read input not control", IOCTL_DIO_READ_INPUT, Reader, {}, 0, ZEL_E_NEEDS_CONTROL_HANDLE},
    {"read input empty", IOCTL_DIO_READ_INPUT, Control, {}, 4, STATUS_BUFFER_TOO_SMALL},
    {"read input 15 bytes", IOCTL_DIO_READ_INPUT, Control, zeros(15), 4, ZEL_E_BUFFER_TOO_SMALL},
    {"read input first 5", IOCTL_DIO_READ_INPUT, Control, u32s({5, 0, 0, 0}), 4, ZEL_E_OUT_OF_RANGE},
    {"read input count 5", IOCTL_DIO_READ_INPUT, Control, u32s({0, 5, 0, 0}), 8, ZEL_E_OUT_OF_RANGE},
    {"read input sum 5", IOCTL_DIO_READ_INPUT, Control, u32s({3, 2, 0, 0}), 4, ZEL_E_OUT_OF_RANGE},
    {"read input negative first", IOCTL_DIO_READ_INPUT, Control, u32s({0xFFFFFFFF, 1, 0, 0}), 4, ZEL_E_OUT_OF_RANGE},
    {"read input output short", IOCTL_DIO_READ_INPUT, Control, u32s({0, 2, 0, 0}), 1, ZEL_E_OUT_OF_RANGE},
    {"read back sum 5", IOCTL_DIO_READ_OUTPUT, Control, u32s({4, 1, 0, 0}), 4, ZEL_E_OUT_OF_RANGE},
    {"write 7 bytes", IOCTL_DIO_WRITE_OUTPUT, Control, zeros(7), 0, STATUS_BUFFER_TOO_SMALL},
    {"write data short", IOCTL_DIO_WRITE_OUTPUT, Control, with_tail(u32s({0, 2}), 1), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"write count wraps", IOCTL_DIO_WRITE_OUTPUT, Control, u32s({0, 0xFFFFFFF8}), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"write range", IOCTL_DIO_WRITE_OUTPUT, Control, with_tail(u32s({3, 2}), 2), 0, ZEL_E_OUT_OF_RANGE},
    {"bit empty", IOCTL_DIO_WRITE_OUTPUT_BIT, Control, {}, 0, ZEL_E_BUFFER_TOO_SMALL},
    {"bit 11 bytes", IOCTL_DIO_WRITE_OUTPUT_BIT, Control, zeros(11), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"bit port 4", IOCTL_DIO_WRITE_OUTPUT_BIT, Control, u32s({4, 0, 1}), 0, ZEL_E_OUT_OF_RANGE},
    {"bit 8", IOCTL_DIO_WRITE_OUTPUT_BIT, Control, u32s({0, 8, 1}), 0, ZEL_E_OUT_OF_RANGE},
    {"line empty", IOCTL_DIO_SET_LINE_CONFIG, Control, {}, 0, STATUS_BUFFER_TOO_SMALL},
    {"line 11 bytes", IOCTL_DIO_SET_LINE_CONFIG, Control, zeros(11), 0, ZEL_E_OUT_OF_RANGE},
    {"line announces more", IOCTL_DIO_SET_LINE_CONFIG, Control, u32s({1, 0, 1}), 0, ZEL_E_OUT_OF_RANGE},
    {"line past 32", IOCTL_DIO_SET_LINE_CONFIG, Control, with_tail(u32s({1, 30, 3}), 3), 0, ZEL_E_OUT_OF_RANGE},
    {"line unknown kind", IOCTL_DIO_SET_LINE_CONFIG, Control, u32s({2, 0, 0}), 0, ZEL_E_UNKNOWN_KIND},
    {"event control 15", IOCTL_DIO_EVENT_CONTROL, Control, zeros(15), 0, STATUS_BUFFER_TOO_SMALL},
    {"event control first 4", IOCTL_DIO_EVENT_CONTROL, Control, u32s({0, 12, 4, 1}), 0, ZEL_E_OUT_OF_RANGE},
    {"event control 5 ports", IOCTL_DIO_EVENT_CONTROL, Control, u32s({0, 12, 0, 5}), 0, ZEL_E_OUT_OF_RANGE},
    {"event control no index", IOCTL_DIO_EVENT_CONTROL, Control, u32s({0, 1, 0, 1}), 0, ZEL_E_VALUE_NOT_ALLOWED},
    {"event control device id", IOCTL_DIO_EVENT_CONTROL, Control, u32s({0, 2, 0, 1}), 0, ZEL_E_VALUE_NOT_ALLOWED},
    {"vendor empty", IOCTL_DAQ_PATCH_VENDOR_RECORD, Writer, {}, 0, STATUS_BUFFER_TOO_SMALL},
    {"vendor 3 bytes", IOCTL_DAQ_PATCH_VENDOR_RECORD, Writer, zeros(3), 0, ZEL_E_BUFFER_TOO_SMALL},
    {"unknown function", CTL_CODE(0x9C40, 0xB08, METHOD_BUFFERED, FILE_READ_ACCESS), Control, zeros(16), 4,
     STATUS_INVALID_DEVICE_REQUEST},
    {"other device type", CTL_CODE(0x9C41, 0xB02, METHOD_BUFFERED, FILE_READ_ACCESS), Control, zeros(16), 4,
     STATUS_INVALID_DEVICE_REQUEST},
};

class Checks : public DriverTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, FailAtTheFirstCheckNotPassed) {
  const CheckCase& c = GetParam();
  // All three handles are open in every row, whichever one is used. A row expecting
  // ZEL_E_NEEDS_CONTROL_HANDLE therefore shows that the request came through the wrong handle, not
  // that no control handle existed.
  kio::File* reader = open(READ_ONLY);
  kio::File* writer = open(WRITER);
  kio::File* control = open(READ_WRITE);
  kio::File* handle = c.handle == Reader ? reader : c.handle == Writer ? writer : control;
  // This must be a copy, since block_of gives access to the live block. It is taken after the
  // opens, so that only changes made by the request can show up in the comparison.
  SharedDeviceBlock before = block_of(reader);
  Reply r = call(handle, c.code, c.input, c.output_length);
  EXPECT_EQ(r.status, c.expected) << status_name(r.status);
  // Tests the expected status, not the returned one, so a request that wrongly succeeds is still
  // checked for side effects.
  if (!NT_SUCCESS(c.expected)) {
    // The settings request reports its output length whatever the outcome.
    if (c.code != IOCTL_DAQ_PORT_SETTINGS) {
      EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(std::memcmp(&before, &block_of(reader), sizeof before), 0) << "a refused request changed the block";
    EXPECT_TRUE(sent_commands().empty()) << "a refused request reached the module";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Checks, ::testing::ValuesIn(kChecks), [](const auto& param_info) {
  std::string name = param_info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "register 15 bytes"
  // becomes "register_15_bytes". The results must also be unique: two rows whose names differ only
  // in punctuation would collide. The cast is needed because isalnum is undefined for negative
  // char values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

class Dispatcher : public DriverTest {};

// Denial has to come from the access bits within the control code. The 300 input bytes exceed
// every too-short length the table lists for these four codes, so a size error cannot be the
// cause.
TEST_F(Dispatcher, AccessFieldIsEnforcedBeforeTheDriver) {
  kio::File* reader = open(READ_ONLY);
  // FILE_WRITE_ATTRIBUTES includes neither FILE_READ_DATA nor FILE_WRITE_DATA, so codes requiring
  // read access and codes requiring write access are both denied on this handle.
  kio::File* attributes_only = open(FILE_WRITE_ATTRIBUTES);
  for (ULONG code : {IOCTL_DAQ_SIGNAL_EVENT, IOCTL_DIO_WRITE_OUTPUT, IOCTL_DAQ_PORT_SETTINGS, IOCTL_DAQ_FIRMWARE_TRANSFER})
    EXPECT_EQ(call(reader, code, zeros(300)).status, STATUS_ACCESS_DENIED) << ioctl_name(code);
  // The control handle opened without read-data access cannot read.
  EXPECT_EQ(call(attributes_only, IOCTL_DIO_READ_INPUT, zeros(16), 1).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(call(attributes_only, IOCTL_DIO_WRITE_OUTPUT, zeros(9)).status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(sent_commands().empty());
}

// The reply is 10 characters and a terminating zero, 11 bytes. A buffer of exactly 11 is enough,
// and one of 64 still reports 11; the table has the refusal at 10.
TEST_F(Dispatcher, DriverVersion) {
  kio::File* reader = open(READ_ONLY);
  for (std::size_t length : {11u, 64u}) {
    Reply r = call(reader, IOCTL_DAQ_GET_DRIVER_VERSION, {}, length);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 11u);
    // Both strings are given the length 11 so that the terminating zero is compared too. Without
    // it the literal would end at the zero and the terminator would go unchecked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.output.data()), 11), std::string("4, 0, 2, 0\0", 11));
  }
}

// The reply is the block's address, 8 bytes when the buffer has room. A 4-byte buffer is served
// only if the address fits in 32 bits: 0xFFFFFFFF would, 0x100000000 would not. Where the block
// lies can differ between runs, so the test picks the expected outcome from the address it just
// received.
TEST_F(Dispatcher, SharedBlockAddressBySize) {
  kio::File* reader = open(READ_ONLY);
  Reply full = call(reader, IOCTL_DAQ_GET_SHARED_BLOCK, {}, 16);
  ASSERT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 8u);
  std::uint64_t address = 0;
  std::memcpy(&address, full.output.data(), 8);
  EXPECT_NE(address, 0u);
  Reply low = call(reader, IOCTL_DAQ_GET_SHARED_BLOCK, {}, 4);
  if (address <= 0xFFFFFFFFu) {
    EXPECT_EQ(low.status, STATUS_SUCCESS);
    EXPECT_EQ(low.information, 4u);
  } else {
    EXPECT_EQ(low.status, ZEL_E_BUFFER_TOO_SMALL);
  }
}

// The request does more than fill the caller's record: it sends one device info command, and the
// answer also ends up in the shared block. The test compares both places with the simulated
// module's own state.
TEST_F(Dispatcher, DescriptionQueriesTheModule) {
  kio::File* reader = open(READ_ONLY);
  Reply r = call(reader, IOCTL_DAQ_GET_DESCRIPTION, {}, 200);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 148u);
  DeviceDescription d;
  std::memcpy(&d, r.output.data(), sizeof d);
  EXPECT_EQ(d.marker, 0xFFFFFFFFu);
  EXPECT_EQ(d.product_id, 0x828u);
  EXPECT_EQ(d.identification, module->snapshot().identification);
  EXPECT_EQ(d.zero, 0u);
  EXPECT_EQ(d.four, 4u);
  // Building the strings from the arrays stops at the first zero, so both names must be terminated
  // inside the record.
  EXPECT_EQ(std::u16string(d.driver_name), u"zel7200dio");
  EXPECT_EQ(std::u16string(d.model_name), u"MXR-7250");
  // Index 148 is the first byte after the record. The check relies on the output buffer being
  // filled with 0xEE before the request.
  EXPECT_EQ(r.output[148], 0xEE) << "nothing past the record";
  const SharedDeviceBlock& block = block_of(reader);
  EXPECT_EQ(block.firmware_version, module->snapshot().firmware_version);
  EXPECT_EQ(block.info_byte12, module->snapshot().firmware_version & 0xFF);
  // Has to be an ASSERT, because the next line indexes the first command. Byte 3 of a command
  // packet holds the command code.
  ASSERT_EQ(sent_commands().size(), 1u);
  EXPECT_EQ(sent_commands()[0][3], CMD_DEVICE_INFO);
}

// A silent module must not fail the request. The caller still gets success, and the zeros in the
// shared block show that no identification or version was made up.
TEST_F(Dispatcher, DescriptionWithoutAModuleStillAnswers) {
  kio::File* reader = open(READ_ONLY);
  module->set_fault(sim::Fault::NoReply, true);
  Reply r = call(reader, IOCTL_DAQ_GET_DESCRIPTION, {}, 148);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(block_of(reader).identification, 0u);
  EXPECT_EQ(block_of(reader).firmware_version, 0u);
}

TEST_F(Dispatcher, LocationAtPassiveAndFromAWorkItem) {
  kio::File* reader = open(READ_ONLY);
  const std::u16string expected = u"Port_#0002.Hub_#0001";
  // The size counts UTF-16 bytes including the terminator: 20 characters plus one, times 2, is 42.
  const std::size_t bytes = (expected.size() + 1) * 2;
  for (KIRQL level : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
    Reply r = call(reader, IOCTL_DAQ_GET_LOCATION, {}, 100, {level});
    ASSERT_EQ(r.status, STATUS_SUCCESS) << int(level);
    EXPECT_EQ(r.information, bytes);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.output.data())), expected);
  }
  // Six bytes hold only three characters. The text is not cut to fit: the request fails and
  // reports 0 bytes. With no output buffer at all the status is a different one, as the table
  // shows.
  Reply small = call(reader, IOCTL_DAQ_GET_LOCATION, {}, 6);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.information, 0u);
}

// Four input bytes get past both lengths the table shows as too short, 0 and 3, which leaves the
// interrupt level as the reason for refusal. The last check looks at all packets of the module,
// not just commands, so traffic on any other endpoint would fail it as well.
TEST_F(Dispatcher, VendorPatchRefusedAtRaisedLevel) {
  kio::File* writer = open(WRITER);
  EXPECT_EQ(call(writer, IOCTL_DAQ_PATCH_VENDOR_RECORD, zeros(4), 0, {DISPATCH_LEVEL}).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(module->packets().empty());
}

}  // namespace
