// Properties of both interfaces and the user data block, against the exact
// records sent and the bytes delivered.
#include <string>

#include "common/ioctl.h"
#include "common/status.h"
#include "fixture.h"

namespace {

// The framework passes these bits as numbers: bit 0 reads (clear: writes),
// bit 2 announces a written value.
constexpr DWORD READ = 0x1;
constexpr DWORD WRITE = 0;
constexpr DWORD ANNOUNCE = 0x4;
// Status codes as a caller sees them, spelled as numbers, so a renumbered code in the library
// fails the tests that expect it.
constexpr DWORD E_NULL = 0xE0000005;
constexpr DWORD E_SMALL = 0xE0000006;
constexpr DWORD E_LONG = 0xE0000007;
constexpr DWORD E_UNKNOWN = 0xE000000A;
constexpr DWORD E_READ_ONLY = 0xE000000B;
constexpr DWORD E_VALUE = 0xE000000E;

std::vector<std::uint8_t> wide(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Pads with zeros or cuts to `size`. The ten characters of "4, 0, 2, 0" with size 11 leave room
// for one NUL.
std::vector<std::uint8_t> ascii(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.resize(size);
  return bytes;
}

// A read into a buffer of `capacity` bytes with a canary behind it.
struct Read {
  DWORD status;
  // The capacity on the way in, replaced by whatever length the property reports.
  DWORD count;
  std::vector<std::uint8_t> bytes;  // the buffer up to the capacity
  bool canary_intact;
};

// The buffer is one byte longer than the property is told and starts as 0xCC throughout. Bytes the
// call leaves alone therefore stay recognisable, which the failure tests rely on. The canary has
// to be checked before the resize cuts it off.
Read read_property(ZDaqInterface* object, DWORD id, DWORD capacity) {
  std::vector<std::uint8_t> buffer(capacity + 1, 0xCC);
  Read read{};
  read.count = capacity;
  read.status = object->Property(id, &read.count, buffer.data(), READ);
  read.canary_intact = buffer[capacity] == 0xCC;
  buffer.resize(capacity);
  read.bytes = buffer;
  return read;
}

// A length beyond the end yields the whole vector, so a wrong count shows up as a failed
// comparison and not as a read out of bounds.
std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

// A null buffer with a count of zero is a question about the length: it succeeds, where a null
// buffer with a nonzero count gives E_NULL.
TEST_F(DeviceTest, ALengthQueryGetsTheLengthAndNothingElse) {
  const std::pair<ZDaqInterface*, DWORD> cases[] = {{device, 8}, {device, 9}, {device, 10}, {device, 12},
                                                    {dio, 124},  {dio, 126},  {dio, 354}};
  // Paired with `cases` by index. 14 is the six characters of "0 00-0" plus NUL at two bytes each,
  // and 32 is one byte per line for four ports of eight.
  const DWORD lengths[] = {4, 4, 14, 16, 32, 32, 4};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    DWORD count = 0;
    EXPECT_EQ(cases[i].first->Property(cases[i].second, &count, nullptr, READ), 0u) << cases[i].second;
    EXPECT_EQ(count, lengths[i]) << cases[i].second;
  }
  EXPECT_TRUE(requests().empty());
}

// Four bytes hold the first two characters, "4.", without a terminator. The count still comes back
// as the full 16, so a caller can allocate and ask again.
TEST_F(DeviceTest, AShortBufferGetsWhatFitsTheLengthAndTheCode) {
  const Read read = read_property(device, 12, 4);
  EXPECT_EQ(read.status, E_SMALL);
  EXPECT_EQ(read.count, 16u);
  EXPECT_EQ(read.bytes, prefix(wide(u"4.0.1.2"), 4));
  EXPECT_TRUE(read.canary_intact);
}

TEST_F(DeviceTest, TheLibraryVersionReadsWithPeriods) {
  const Read read = read_property(device, 12, 16);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.bytes, wide(u"4.0.1.2"));
}

// The driver's comma-separated text is delivered with periods and widened. When the driver
// refuses, the read still succeeds and the library's own version takes its place, so the status
// does not tell the two apart.
TEST_F(DeviceTest, TheDriverVersionComesFromTheDriverOrFallsBackToTheLibrarys) {
  answer(0, ascii("4, 0, 2, 0", 11));
  Read read = read_property(device, 11, 64);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.count, 16u);
  EXPECT_EQ(prefix(read.bytes, 16), wide(u"4.0.2.0"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DAQ_GET_DRIVER_VERSION);
  EXPECT_TRUE(requests()[0].input.empty());
  EXPECT_EQ(requests()[0].output_length, 64u);
  answer(0xE0000015);
  read = read_property(device, 11, 64);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(prefix(read.bytes, 16), wide(u"4.0.1.2"));
}

TEST_F(DeviceTest, TheLocationFieldsShowAsOneText) {
  Read read = read_property(device, 10, 64);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.count, 14u);
  EXPECT_EQ(prefix(read.bytes, 14), wide(u"0 00-0"));
  // Bytes 0x7A and 0x7B form a little-endian word, 0x1B2C, shown first in upper case. Then come
  // 0x79 padded to two digits and 0x78 unpadded in lower case, giving "1B2C 05-a".
  raw_block()[0x78] = 0x0A;
  raw_block()[0x79] = 0x05;
  raw_block()[0x7A] = 0x2C;
  raw_block()[0x7B] = 0x1B;
  read = read_property(device, 10, 64);
  EXPECT_EQ(prefix(read.bytes, read.count), wide(u"1B2C 05-a"));
  EXPECT_TRUE(requests().empty());
}

// The driver is offered a fixed 512 bytes even though the caller has room for 600. A refusal is
// hidden from the caller, who gets status 0 and an empty string: a count of 2 for the NUL alone.
TEST_F(DeviceTest, TheLocationIsTheDriversTextUpToItsNulOrEmptyWhenRefused) {
  const std::vector<std::uint8_t> location = wide(u"Port_#0002.Hub_#0001");
  answer(0, location);
  Read read = read_property(device, 13, 600);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(prefix(read.bytes, read.count), location);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DAQ_GET_LOCATION);
  EXPECT_EQ(requests()[0].output_length, 512u);
  answer(0, std::vector<std::uint8_t>(512, 'A'));  // no NUL in all 512 bytes: 255 characters
  read = read_property(device, 13, 600);
  EXPECT_EQ(read.count, 512u);
  // Byte 508 belongs to the last of the 255 characters kept; the 256th gives way to the terminator
  // at 510.
  EXPECT_EQ(read.bytes[508], 'A');
  EXPECT_EQ(read.bytes[510], 0);
  answer(0xC0000010, location);
  read = read_property(device, 13, 600);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.count, 2u);
}

// The identification is set after the object was opened, so this passes only if the property reads
// the live block and not a copy taken at creation.
TEST_F(DeviceTest, BlockValuesAreReadFromTheBlock) {
  block().identification = 0x00ABCDEF;
  EXPECT_EQ(read_property(device, 8, 4).bytes, u32s({0x828}));
  EXPECT_EQ(read_property(device, 9, 4).bytes, u32s({0x00ABCDEF}));
}

// Ids 8 to 13 exist but cannot be written, which is told apart from ids with no writable property.
// The announce flag does not change the refusal, and neither the driver nor the property database
// is asked.
TEST_F(DeviceTest, ReadOnlyAndUnknownWritesAreRefusedWithoutARequest) {
  DWORD value = 0, count = sizeof value;
  for (DWORD id : {8u, 9u, 10u, 11u, 12u, 13u}) EXPECT_EQ(device->Property(id, &count, &value, WRITE), E_READ_ONLY) << id;
  for (DWORD id : {3u, 14u, 445u, 450u}) EXPECT_EQ(device->Property(id, &count, &value, WRITE), E_UNKNOWN) << id;
  for (DWORD id : {100u, 125u, 353u}) EXPECT_EQ(dio->Property(id, &count, &value, WRITE | ANNOUNCE), E_UNKNOWN) << id;
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(recorder::current().lookups.empty());
}

// The lookup is keyed by the product id from the block. The device object asks with kind 2 and the
// module with kind 5, and the database's status is returned unchanged.
TEST_F(DeviceTest, OtherReadsGoToThePropertyDatabaseWithTheirKind) {
  recorder::current().lookup_status = 0xE000000A;
  DWORD count = 4;
  DWORD value = 0;
  EXPECT_EQ(device->Property(5, &count, &value, READ), 0xE000000Au);
  EXPECT_EQ(dio->Property(100, &count, &value, READ), 0xE000000Au);
  const auto& lookups = recorder::current().lookups;
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(std::make_tuple(lookups[0].first, lookups[0].kind, lookups[0].id), std::make_tuple(0x828u, 2u, 5u));
  EXPECT_EQ(std::make_tuple(lookups[1].first, lookups[1].kind, lookups[1].id), std::make_tuple(0x828u, 5u, 100u));
}

// Both directions use device number 7 as the key, unlike the other database properties, which use
// the product id 0x828.
TEST_F(DeviceTest, TheDescriptionBelongsToTheDeviceNumber) {
  DWORD count = 8;
  char16_t text[4] = {u'a'};
  recorder::current().lookup_status = 0xE0000017;
  EXPECT_EQ(device->Property(2, &count, text, READ), 0xE0000017u);
  EXPECT_EQ(device->Property(2, &count, text, WRITE), 0xE0000017u);
  const auto& lookups = recorder::current().lookups;
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].first, DEVICE_NUMBER);
  EXPECT_EQ(lookups[1].first, DEVICE_NUMBER);
}

// The settings caches live in the shared block, where every process sees them.
std::vector<std::uint8_t> cache(SharedDeviceBlock& block, std::size_t offset, std::size_t length) {
  // Raw offsets instead of field names: a field moved within the block then fails the comparison.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&block);
  return {raw + offset, raw + offset + length};
}

// The 28-byte settings record: kind, first parameter, a zero second parameter, then the block
// padded with zeros to 16 bytes.
std::vector<std::uint8_t> settings(std::uint32_t kind, std::uint32_t a, std::vector<std::uint8_t> block) {
  block.resize(16);
  return concat(u32s({kind, a, 0}), block);
}

// Properties 446 and 448 share one record, so writing either must resend the other's cached value.
// Without the cache, the second write would send zeros in place of 1, 2, 3, 4.
TEST_F(DeviceTest, EachHalfOfSettingsBlockOneIsSentWithTheOtherHalfLastWritten) {
  std::uint8_t data[5] = {1, 2, 3, 4, 5};
  DWORD count = 5;
  ASSERT_EQ(device->Property(446, &count, data, WRITE), 0u);
  std::uint8_t value = 7;
  count = 1;
  ASSERT_EQ(device->Property(448, &count, &value, WRITE), 0u);
  // Shorter than the first write: the rest of the half is zeroed, so 3, 4 is sent and cached
  // without the old third and fourth bytes.
  count = 2;
  ASSERT_EQ(device->Property(446, &count, data + 2, WRITE), 0u);
  const auto sent = recorder::sent(IOCTL_DAQ_PORT_SETTINGS);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].input, settings(0, 0, {1, 2, 3, 4}));  // four output ports: the fifth byte stays behind
  EXPECT_EQ(sent[1].input, settings(0, 7, {1, 2, 3, 4}));
  EXPECT_EQ(sent[2].input, settings(0, 7, {3, 4}));
  EXPECT_EQ(cache(block(), 0x298, 16), concat({3, 4}, std::vector<std::uint8_t>(14, 0)));
  // Written as one byte, but cached as a whole 32-bit word.
  EXPECT_EQ(cache(block(), 0x2B8, 4), u32s({7}));
  EXPECT_FALSE(sent[0].has_output);
}

// With two output ports the third byte is dropped. The parameter stays zero because this record
// has no second half to merge, and the cache sits directly behind that of block one.
TEST_F(DeviceTest, SettingsBlockTwoIsSentAloneAndCached) {
  block().output_ports = 2;
  std::uint8_t data[3] = {9, 8, 7};
  DWORD count = 3;
  ASSERT_EQ(device->Property(447, &count, data, WRITE), 0u);
  const auto sent = recorder::sent(IOCTL_DAQ_PORT_SETTINGS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input, settings(1, 0, {9, 8}));
  EXPECT_EQ(cache(block(), 0x2A8, 16), concat({9, 8}, std::vector<std::uint8_t>(14, 0)));
}

// Writing 449 looks at neither count nor buffer, so null for both is valid. The record is just the
// three words without a block, and the driver's failure reaches the caller unchanged.
TEST_F(DeviceTest, TheSettingsActionIsSentWhateverTheBuffer) {
  answer(0xE0000023);
  EXPECT_EQ(device->Property(449, nullptr, nullptr, WRITE), 0xE0000023u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].input, u32s({3, 0, 0}));
}

// A null buffer with the oversized count of 17 gives E_NULL, so the pointer is checked before the
// count.
TEST_F(DeviceTest, SettingsWritesCheckBufferAndCountFirst) {
  std::uint8_t data[17] = {};
  DWORD count = 17;
  for (DWORD id : {446u, 447u, 448u}) {
    EXPECT_EQ(device->Property(id, &count, nullptr, WRITE), E_NULL) << id;
    EXPECT_EQ(device->Property(id, &count, data, WRITE), E_SMALL) << id;
  }
  count = 0;
  EXPECT_EQ(device->Property(448, &count, data, WRITE), E_SMALL);
  EXPECT_TRUE(requests().empty());
  // 40 bytes from 0x298 span both block caches and the parameter word at 0x2B8: a refused write
  // must leave no trace that a later write would send.
  EXPECT_EQ(cache(block(), 0x298, 40), std::vector<std::uint8_t>(40, 0));
}

struct SettingsReadCase {
  DWORD id;
  std::uint32_t kind;
  // Its size is also the count the read must report.
  std::vector<std::uint8_t> value;
};

class SettingsReads : public DeviceTest, public ::testing::WithParamInterface<SettingsReadCase> {};

// Two output ports limit the block to its first two bytes, and a parameter is delivered as its low
// byte: 0x1A2B3C41 gives 0x41. The second read is one byte short, which for the one-byte values
// means a capacity of zero.
TEST_P(SettingsReads, TheReplyIsDeliveredNeverPastTheCount) {
  const SettingsReadCase& c = GetParam();
  block().output_ports = 2;
  answer(0, concat(u32s({c.kind, 0x1A2B3C41, 0x5D6E7F52}), {0x91, 0x92, 0x93, 0x94}));
  Read read = read_property(device, c.id, 16);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.count, c.value.size());
  EXPECT_EQ(prefix(read.bytes, read.count), c.value);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].input, u32s({c.kind, 0, 0}));
  EXPECT_EQ(requests()[0].output_length, 28u);
  read = read_property(device, c.id, c.value.size() - 1);
  EXPECT_EQ(read.status, E_SMALL);
  EXPECT_TRUE(read.canary_intact);
}

// 446 and 448 take the block and the first parameter from the same kind of reply, 4; 447 and 449
// take the block and the second parameter from kind 2.
INSTANTIATE_TEST_SUITE_P(Ids, SettingsReads,
                         ::testing::Values(SettingsReadCase{446, 4, {0x91, 0x92}}, SettingsReadCase{447, 2, {0x91, 0x92}},
                                           SettingsReadCase{448, 4, {0x41}}, SettingsReadCase{449, 2, {0x52}}));

// The recorder copies no output for a failing status, so the intact 0xCC bytes show that the
// library does not pass on its own reply buffer either.
TEST_F(DeviceTest, AFailedSettingsReadIsReportedAndDeliversNothing) {
  answer(0xE0000023, std::vector<std::uint8_t>(28, 0x77));
  for (DWORD id : {446u, 447u, 448u, 449u}) {
    const Read read = read_property(device, id, 16);
    EXPECT_EQ(read.status, 0xE0000023u) << id;
    EXPECT_EQ(read.bytes, std::vector<std::uint8_t>(16, 0xCC)) << id;
  }
  DWORD count = 16;
  EXPECT_EQ(device->Property(446, &count, nullptr, READ), E_NULL);
}

TEST_F(DeviceTest, TriggerSettingsReadForTheInterruptLinesOnly) {
  block().interrupt_ports = 2;
  for (unsigned i = 0; i < 32; ++i) block().trigger[i] = static_cast<std::uint8_t>(i % 4);
  const Read read = read_property(dio, 124, 32);
  EXPECT_EQ(read.status, 0u);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(read.bytes[i], i < 16 ? i % 4 : 0) << i;
}

TEST_F(DeviceTest, TriggerSettingsAreCheckedThenSentForTheInterruptLines) {
  block().interrupt_ports = 2;
  std::vector<std::uint8_t> values(32, 0);
  for (unsigned i = 0; i < 16; ++i) values[i] = static_cast<std::uint8_t>(3 - i % 4);
  values[20] = 9;  // beyond the device's lines: not checked, not sent
  DWORD count = 32;
  ASSERT_EQ(dio->Property(124, &count, values.data(), WRITE), 0u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DIO_SET_LINE_CONFIG);
  std::vector<std::uint8_t> sent(values.begin(), values.begin() + 16);
  sent.resize(32);
  // The count says 16, yet the data part is the full 32 bytes with zeros behind the device's
  // lines.
  EXPECT_EQ(requests()[0].input, concat(u32s({1, 0, 16}), sent));
  values[15] = 4;
  EXPECT_EQ(dio->Property(124, &count, values.data(), WRITE), E_VALUE);
  count = 15;
  values[15] = 0;
  EXPECT_EQ(dio->Property(124, &count, values.data(), WRITE), E_SMALL);
  EXPECT_EQ(dio->Property(124, &count, nullptr, WRITE), E_NULL);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(DeviceTest, ThePatternMaskIsOneByteperLine) {
  block().pattern_mask[0] = 0x81;
  block().pattern_mask[3] = 0x02;
  const Read read = read_property(dio, 126, 32);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(read.bytes[i], i == 0 || i == 7 || i == 25 ? 1 : 0) << i;
  std::vector<std::uint8_t> lines(32, 0);
  lines[0] = 1;
  lines[7] = 0xFF;
  lines[9] = 2;
  lines[31] = 1;
  DWORD count = 32;
  ASSERT_EQ(dio->Property(126, &count, lines.data(), WRITE), 0u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].input, concat(u32s({5, 0, 4}), {0x81, 0x02, 0x00, 0x80}));
  count = 31;
  EXPECT_EQ(dio->Property(126, &count, lines.data(), WRITE), E_SMALL);
}

// `driver` is the status the recorder answers with, `result` what the caller must see, and
// `signals` the number of event requests expected.
struct AnnounceCase {
  DWORD id;
  DWORD flags;
  DWORD driver;
  DWORD result;
  std::size_t signals;
};

class Announce : public DeviceTest, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(Announce, OnlyASuccessfulWriteWithTheFlagSignalsTheChangeEvent) {
  const AnnounceCase& c = GetParam();
  answer(c.driver);
  // Ones are valid for each property in the table, and 32 bytes are enough for each, so neither
  // value nor length causes a refusal here.
  std::vector<std::uint8_t> value(32, 1);
  DWORD count = 32;
  EXPECT_EQ(dio->Property(c.id, &count, value.data(), c.flags), c.result);
  const auto signals = recorder::sent(IOCTL_DAQ_SIGNAL_EVENT);
  ASSERT_EQ(signals.size(), c.signals);
  if (c.signals) {
    EXPECT_EQ(signals[0].input, u32s({2}));
    // The signal goes out after the setting itself, so whoever it wakes finds the new value in
    // place.
    EXPECT_EQ(requests().back().code, IOCTL_DAQ_SIGNAL_EVENT);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Announce,
                         ::testing::Values(AnnounceCase{124, WRITE, 0, 0, 0}, AnnounceCase{124, ANNOUNCE, 0, 0, 1},
                                           AnnounceCase{126, ANNOUNCE, 0, 0, 1}, AnnounceCase{354, ANNOUNCE, 0, 0, 1},
                                           AnnounceCase{354, WRITE, 0, 0, 0},
                                           AnnounceCase{124, ANNOUNCE, 0xE000000F, 0xE000000F, 0},
                                           AnnounceCase{126, ANNOUNCE, 0xE000000F, 0xE000000F, 0},
                                           AnnounceCase{125, ANNOUNCE, 0, E_UNKNOWN, 0}));

// Four bytes are required, one per port; three are refused. The write goes straight to offset 0x90
// of the shared block, so no driver status can make it fail.
TEST_F(DeviceTest, TheInputInversionIsWrittenIntoTheBlockWithoutARequest) {
  const std::uint8_t mask[4] = {0xFF, 0x00, 0x0F, 0xF0};
  DWORD count = 3;
  EXPECT_EQ(dio->Property(354, &count, const_cast<std::uint8_t*>(mask), WRITE), E_SMALL);
  count = 4;
  EXPECT_EQ(dio->Property(354, &count, const_cast<std::uint8_t*>(mask), WRITE), 0u);
  EXPECT_EQ(cache(block(), 0x90, 4), std::vector<std::uint8_t>(mask, mask + 4));
  EXPECT_TRUE(requests().empty());
}

// The caller offers 200 bytes but the request is cut to 124, and byte 124 must stay untouched. The
// reply counts up from 1, so after a ten-byte read `buffer[9]` is 10. On failure the caller's
// buffer keeps its contents.
TEST_F(DeviceTest, AUserBlockReadAsksForAtMost124BytesAndCopiesOnlyOnSuccess) {
  std::vector<std::uint8_t> reply(124);
  for (unsigned i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 1);
  answer(0, reply);
  std::vector<std::uint8_t> buffer(201, 0xCC);
  EXPECT_EQ(device->ReadUserBlock(0x1234, 200, buffer.data()), 0u);
  EXPECT_EQ(prefix(buffer, 124), reply);
  EXPECT_EQ(buffer[124], 0xCC);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].input, u32s({0x1234}));
  EXPECT_EQ(requests()[0].output_length, 124u);
  std::fill(buffer.begin(), buffer.end(), 0xCC);
  EXPECT_EQ(device->ReadUserBlock(0x1234, 10, buffer.data()), 0u);
  EXPECT_EQ(buffer[9], 10);
  EXPECT_EQ(buffer[10], 0xCC);
  answer(0xE000001D, reply);
  std::fill(buffer.begin(), buffer.end(), 0xCC);
  EXPECT_EQ(device->ReadUserBlock(0x1234, 10, buffer.data()), 0xE000001Du);
  EXPECT_EQ(buffer[0], 0xCC);
}

// A zero length and a null buffer are treated alike: the tag is still sent, and the refusal comes
// from the driver, not from a check in the library.
TEST_F(DeviceTest, AUserBlockReadWithoutRoomIsSentWithoutOutputAndTheRefusalReturned) {
  answer(0xC0000023);
  std::uint8_t buffer[4];
  EXPECT_EQ(device->ReadUserBlock(5, 0, buffer), 0xC0000023u);
  EXPECT_EQ(device->ReadUserBlock(5, 4, nullptr), 0xC0000023u);
  ASSERT_EQ(requests().size(), 2u);
  for (const auto& r : requests()) {
    EXPECT_EQ(r.input, u32s({5}));
    EXPECT_FALSE(r.has_output);
  }
}

// 125 bytes are refused outright, not cut as a read would be. A null buffer or a zero length sends
// the tag alone, even when a length of 3 was given with the null.
TEST_F(DeviceTest, AUserBlockWriteCarriesTheTagAndAtMost124Bytes) {
  std::vector<std::uint8_t> data(125, 0x42);
  EXPECT_EQ(device->WriteUserBlock(1, 125, data.data()), E_LONG);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(device->WriteUserBlock(1, 124, data.data()), 0u);
  EXPECT_EQ(device->WriteUserBlock(2, 3, nullptr), 0u);
  EXPECT_EQ(device->WriteUserBlock(3, 0, data.data()), 0u);
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[0].input, concat(u32s({1}), std::vector<std::uint8_t>(124, 0x42)));
  EXPECT_EQ(requests()[1].input, u32s({2}));
  EXPECT_EQ(requests()[2].input, u32s({3}));
  EXPECT_EQ(requests()[0].code, IOCTL_DAQ_WRITE_USER_BLOCK);
}

}  // namespace
