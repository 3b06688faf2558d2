// Ports, lines and events of the digital-I/O module, against the exact
// records it sends.
#include "common/ioctl.h"
#include "common/status.h"
#include "fixture.h"
#include "win32/sync.h"

namespace {

// The E codes refuse a call. W_RANGE is a warning: the request is still sent with a corrected
// range.
constexpr DWORD E_RANGE = 0xE0000001;
constexpr DWORD E_NULL = 0xE0000005;
constexpr DWORD E_EVENT = 0xE0000009;
constexpr DWORD W_RANGE = 0xA0000001;

// Builds the 16-byte record expected for a port read: start, count, then the buffer's address as
// low and high halves. An address of 0x7FFF12345678 becomes 0x12345678 and 0x7FFF. Because the
// address is part of the record, the caller must pass the very buffer it gave to the read.
std::vector<std::uint8_t> port_range(std::uint32_t start, std::uint32_t count, const void* buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  return u32s({start, count, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address >> 32)});
}

// The start and count asked for stand beside those that must reach the driver, with the status the
// caller gets.
struct RangeCase {
  std::uint8_t ports;
  DWORD start, count;
  DWORD sent_start, sent_count, result;
};

// Input reads and output read-back fix their range alike, each against its own count.
struct ReadKind {
  // A kind ties a request code to the method that sends it and to the block field holding its port
  // count, so one test body serves both reads.
  DWORD ioctl;
  DWORD (DioModuleInterface::*read)(DWORD, DWORD, BYTE*);
  std::uint8_t SharedDeviceBlock::*ports;
};

class PortReads : public DeviceTest, public ::testing::WithParamInterface<std::tuple<ReadKind, RangeCase>> {};

TEST_P(PortReads, TheRangeIsWrappedOrCutAndTheWarningReturned) {
  const auto& [kind, c] = GetParam();
  // Both counts are first set to 4, then only the one this read should use is changed. A read that
  // consulted the other count would send a different range in cases such as 0, 3 with two ports.
  block().input_ports = block().output_ports = 4;
  block().*kind.ports = c.ports;
  BYTE buffer[16] = {};
  EXPECT_EQ((dio->*kind.read)(c.start, c.count, buffer), c.result);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, kind.ioctl);
  EXPECT_EQ(requests()[0].input, port_range(c.sent_start, c.sent_count, buffer));
  // The output length is 16 whatever the port count.
  EXPECT_EQ(requests()[0].output_length, 16u);
}

// Start and count are corrected separately. With two ports, 5 and 3 become 5 % 2 = 1 and min(3, 2)
// = 2, with the warning. Start 1 with count 2 goes through unchanged and without a warning, since
// neither number is too large by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortReads,
    ::testing::Combine(::testing::Values(ReadKind{IOCTL_DIO_READ_INPUT, &DioModuleInterface::ReadInputPorts,
                                                  &SharedDeviceBlock::input_ports},
                                         ReadKind{IOCTL_DIO_READ_OUTPUT, &DioModuleInterface::ReadBackOutputPorts,
                                                  &SharedDeviceBlock::output_ports}),
                       ::testing::Values(RangeCase{2, 0, 2, 0, 2, 0}, RangeCase{2, 5, 3, 1, 2, W_RANGE},
                                         RangeCase{2, 2, 1, 0, 1, W_RANGE}, RangeCase{2, 0, 3, 0, 2, W_RANGE},
                                         RangeCase{2, 1, 2, 1, 2, 0}, RangeCase{1, 0, 1, 0, 1, 0},
                                         RangeCase{4, 4, 4, 0, 4, W_RANGE}, RangeCase{4, 3, 1, 3, 1, 0})));

TEST_F(DeviceTest, AFailedPortReadIsReportedAndDeliversNothing) {
  // The reply carries data as well as a failure code, so an untouched 0xAA shows that the data of
  // a failed request is not copied out.
  answer(0xE0000023, {0x11, 0x22});
  BYTE buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(dio->ReadInputPorts(0, 2, buffer), 0xE0000023u);
  EXPECT_EQ(dio->ReadBackOutputPorts(5, 9, buffer), 0xE0000023u);  // the driver's code wins over the warning
  EXPECT_EQ(buffer[0], 0xAA);
  // A delivered bit is 0 or 1, so 0x55 can only mean that nothing was written.
  BYTE bit = 0x55;
  EXPECT_EQ(dio->ReadInputBit(0, 0, &bit), 0xE0000023u);
  EXPECT_EQ(dio->ReadBackOutputBit(0, 0, &bit), 0xE0000023u);
  EXPECT_EQ(bit, 0x55);
}

TEST_F(DeviceTest, PortReadsWithoutABufferOrWithoutPortsSendNothing) {
  EXPECT_EQ(dio->ReadInputPorts(0, 1, nullptr), E_NULL);
  EXPECT_EQ(dio->ReadBackOutputPorts(0, 1, nullptr), E_NULL);
  // With no ports there is no range to wrap a start into, so the call is refused instead of
  // corrected. StartEvent takes its range from the input ports too and is refused alike.
  block().input_ports = 0;
  BYTE buffer[16];
  EXPECT_EQ(dio->ReadInputPorts(0, 1, buffer), E_RANGE);
  EXPECT_EQ(dio->StartEvent(12, 0, 1, nullptr), E_RANGE);
  EXPECT_TRUE(requests().empty());
}

struct BitCase {
  DWORD port, bit;
  DWORD result;
  BYTE value;  // 0x55: untouched
};

class BitReads : public DeviceTest, public ::testing::WithParamInterface<BitCase> {};

TEST_P(BitReads, OnlyAPlainReadDeliversABit) {
  const BitCase& c = GetParam();
  block().input_ports = block().output_ports = 2;
  answer(0, {0xA5});  // 1010 0101
  // Both methods have the same type, so the loop can run them through one member pointer.
  for (auto read : {&DioModuleInterface::ReadInputBit, &DioModuleInterface::ReadBackOutputBit}) {
    BYTE value = 0x55;
    EXPECT_EQ((dio->*read)(c.port, c.bit, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
  // One request per method is expected even for a port that is out of range: the read takes place
  // on the wrapped port, but its bit is withheld.
  ASSERT_EQ(requests().size(), 2u);
  // Only start and count are compared, since the rest of the record is a buffer address.
  for (const auto& request : requests())
    EXPECT_EQ(std::vector<std::uint8_t>(request.input.begin(), request.input.begin() + 8), u32s({c.port % 2, 1}));
}

// 0xA5 has bits 0 and 7 set and bit 1 clear. Bit numbers above 7 are not refused: 32 and 39 give
// what 0 and 7 give, and 9 gives 0. Ports 2 and 5 do not exist on a two-port module, so they
// return the warning and leave the value at 0x55.
INSTANTIATE_TEST_SUITE_P(Cases, BitReads,
                         ::testing::Values(BitCase{0, 0, 0, 1}, BitCase{0, 1, 0, 0}, BitCase{1, 7, 0, 1},
                                           BitCase{0, 9, 0, 0}, BitCase{0, 32, 0, 1}, BitCase{0, 39, 0, 1},
                                           BitCase{2, 0, W_RANGE, 0x55}, BitCase{5, 3, W_RANGE, 0x55}));

struct WriteCase {
  DWORD start, count;
  DWORD result;
};

class PortWrites : public DeviceTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PortWrites, ARangeBeyondTheOutputsIsRefusedWithoutWrapping) {
  const WriteCase& c = GetParam();
  block().output_ports = 2;
  const BYTE data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(dio->WriteOutputPorts(c.start, c.count, data), c.result);
  // A refused write sends nothing at all, unlike a read, whose range is corrected.
  if (c.result != 0) {
    EXPECT_TRUE(requests().empty());
    return;
  }
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DIO_WRITE_OUTPUT);
  std::vector<std::uint8_t> expected = u32s({c.start, c.count});
  // The record has room for four data bytes whatever the count. With count 1 it ends in 11 00 00
  // 00, so the caller's later bytes must not slip in.
  for (unsigned i = 0; i < 4; ++i) expected.push_back(i < c.count ? data[i] : 0);
  EXPECT_EQ(requests()[0].input, expected);
  EXPECT_FALSE(requests()[0].has_output);
}

// Start must be below 2 and count at most 2, each judged alone, so 1 with 2 passes. The last case
// guards against arithmetic on the sum: 0xFFFFFFFF + 1 wraps to 0 and would look small enough.
INSTANTIATE_TEST_SUITE_P(Cases, PortWrites,
                         ::testing::Values(WriteCase{0, 2, 0}, WriteCase{1, 1, 0}, WriteCase{1, 2, 0},
                                           WriteCase{2, 1, E_RANGE}, WriteCase{0, 3, E_RANGE},
                                           WriteCase{0xFFFFFFFF, 1, E_RANGE}));

TEST_F(DeviceTest, WritesPassTheDriversRefusalOnAndNeedTheirData) {
  answer(0xE000000F);
  const BYTE data[1] = {1};
  EXPECT_EQ(dio->WriteOutputPorts(0, 1, data), 0xE000000Fu);
  EXPECT_EQ(dio->WriteOutputBit(0, 0, 1), 0xE000000Fu);
  EXPECT_EQ(dio->WriteOutputPorts(0, 1, nullptr), E_NULL);
  // Only the two writes that had data reached the driver; the null pointer is refused before
  // sending.
  EXPECT_EQ(requests().size(), 2u);
}

struct BitWriteCase {
  DWORD port, bit;
  BYTE value;
  DWORD result;
  // The value is sent as a full 32-bit word. In refused rows it is not looked at.
  std::uint32_t sent_value;
};

class BitWrites : public DeviceTest, public ::testing::WithParamInterface<BitWriteCase> {};

TEST_P(BitWrites, OneLineWithAnyNonZeroValueForOne) {
  const BitWriteCase& c = GetParam();
  block().output_ports = 2;
  EXPECT_EQ(dio->WriteOutputBit(c.port, c.bit, c.value), c.result);
  if (c.result != 0) {
    EXPECT_TRUE(requests().empty());
    return;
  }
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DIO_WRITE_OUTPUT_BIT);
  EXPECT_EQ(requests()[0].input, u32s({c.port, c.bit, c.sent_value}));
}

// 0x80 and 2 both go out as 1, so neither the raw byte nor its lowest bit is sent. Bit 8 is
// refused here, although the bit reads accept numbers above 7.
INSTANTIATE_TEST_SUITE_P(Cases, BitWrites,
                         ::testing::Values(BitWriteCase{0, 0, 0, 0, 0}, BitWriteCase{1, 7, 0x80, 0, 1},
                                           BitWriteCase{0, 3, 2, 0, 1}, BitWriteCase{0, 8, 1, E_RANGE, 0},
                                           BitWriteCase{2, 0, 1, E_RANGE, 0}));

TEST_F(DeviceTest, AnEventHandleIsCreatedOnceRegisteredOnceAndWaitableAutoReset) {
  HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(dio->EventHandle(12, &first), 0u);
  ASSERT_EQ(dio->EventHandle(12, &second), 0u);
  EXPECT_EQ(first, second);
  const auto registrations = recorder::sent(IOCTL_DAQ_REGISTER_EVENTS);
  ASSERT_EQ(registrations.size(), 1u);
  const auto handle = reinterpret_cast<std::uintptr_t>(first);
  // The registration holds the event id, a zero word and the handle split into low and high
  // halves. The second EventHandle call must not send another one.
  EXPECT_EQ(registrations[0].input,
            u32s({12, 0, static_cast<std::uint32_t>(handle), static_cast<std::uint32_t>(handle >> 32)}));
  // A timeout of 0 only polls. The event starts unsignalled, and after SetEvent the first wait
  // consumes the signal, so the next one times out again.
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(first));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(DeviceTest, ARefusedRegistrationStillHandsOutTheHandle) {
  // The driver's refusal is not passed on: the call still succeeds, and the caller gets a handle
  // it can wait on.
  answer(0xC0000008);
  HANDLE event = nullptr;
  EXPECT_EQ(device->EventHandle(2, &event), 0u);
  EXPECT_NE(event, nullptr);
}

struct HandleCase {
  DWORD id;
  bool module_has, device_has;
};

class EventHandles : public DeviceTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(EventHandles, EachInterfaceKnowsItsOwnEvents) {
  const HandleCase& c = GetParam();
  // The variable starts non-null, so a null afterwards shows that a refusal clears the caller's
  // handle.
  HANDLE event = reinterpret_cast<HANDLE>(std::uintptr_t{1});
  EXPECT_EQ(dio->EventHandle(c.id, &event), c.module_has ? 0u : E_EVENT);
  EXPECT_EQ(event != nullptr, c.module_has);
  event = reinterpret_cast<HANDLE>(std::uintptr_t{1});
  EXPECT_EQ(device->EventHandle(c.id, &event), c.device_has ? 0u : E_EVENT);
  EXPECT_EQ(event != nullptr, c.device_has);
  // Each accepted id registers once, and a refused id registers nothing.
  EXPECT_EQ(recorder::sent(IOCTL_DAQ_REGISTER_EVENTS).size(), unsigned{c.module_has} + unsigned{c.device_has});
}

// Ids 11, 44 and 304 lie just outside accepted ones, and 272 falls between the accepted 268 and
// 303, so the module's ids do not form one run.
INSTANTIATE_TEST_SUITE_P(Ids, EventHandles,
                         ::testing::Values(HandleCase{2, false, true}, HandleCase{12, true, false},
                                           HandleCase{43, true, false}, HandleCase{268, true, false},
                                           HandleCase{303, true, false}, HandleCase{11, false, false},
                                           HandleCase{44, false, false}, HandleCase{304, false, false},
                                           HandleCase{272, false, false}));

struct LatchCase {
  DWORD id;
  unsigned index;
};

class Latches : public DeviceTest, public ::testing::WithParamInterface<LatchCase> {};

TEST_P(Latches, StatusReadsAndClearResetsOnlyThatEventsLatch) {
  // Every latch is set first, so clearing a wrong or additional one shows up as a stray 0.
  for (unsigned i = 0; i < EVENT_INDEX_COUNT; ++i) block().latches[i] = 1;
  ZDaqEventStatus status{0xAB, 0};
  ASSERT_EQ(dio->EventStatus(GetParam().id, &status), 0u);
  EXPECT_EQ(status.latched, 1u);
  // Only the latched field is written; the caller's other field must survive.
  EXPECT_EQ(status.reserved, 0xABu);
  ASSERT_EQ(dio->ClearEventStatus(GetParam().id), 0u);
  for (unsigned i = 0; i < EVENT_INDEX_COUNT; ++i) EXPECT_EQ(block().latches[i], i == GetParam().index ? 0u : 1u) << i;
  ASSERT_EQ(dio->EventStatus(GetParam().id, &status), 0u);
  EXPECT_EQ(status.latched, 0u);
  EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Ids, Latches,
                         ::testing::Values(LatchCase{2, 0}, LatchCase{12, 1}, LatchCase{19, 8}, LatchCase{268, 9},
                                           LatchCase{300, 10}, LatchCase{20, 11}, LatchCase{43, 38},
                                           LatchCase{271, 39}, LatchCase{303, 40}));

// The module does answer for event 2 here, as the latch cases show, while its EventHandle,
// StartEvent and StopEvent refuse it.
TEST_F(DeviceTest, StatusOfAnUnknownEventIsRefused) {
  ZDaqEventStatus status{};
  EXPECT_EQ(dio->EventStatus(44, &status), E_EVENT);
  EXPECT_EQ(dio->ClearEventStatus(3), E_EVENT);
}

TEST_F(DeviceTest, StartingAnEventSendsTheFixedRangeAndPointsAtItsCapturedData) {
  block().input_ports = 2;
  BYTE* data = nullptr;
  EXPECT_EQ(dio->StartEvent(303, 5, 3, &data), W_RANGE);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].code, IOCTL_DIO_EVENT_CONTROL);
  // Start 5 with count 3 becomes 1 and 2 on two ports. The event is started despite the warning.
  EXPECT_EQ(requests()[0].input, u32s({0, 303, 1, 2}));
  // Captured data lies in 6-byte entries from offset 0xEA, numbered one below the latch index.
  // Event 303 has latch 40, so entry 39, at 234 + 6 * 39 = 468. Event 12 has entry 0.
  EXPECT_EQ(data, raw_block() + 0xEA + 6 * 39);
  EXPECT_EQ(dio->StartEvent(12, 1, 1, &data), 0u);
  EXPECT_EQ(data, raw_block() + 0xEA);
  // The data pointer is optional; the event starts without it.
  EXPECT_EQ(dio->StartEvent(12, 1, 1, nullptr), 0u);
}

TEST_F(DeviceTest, StartAndStopKnowOnlyTheModulesEvents) {
  // A non-null start value shows that a refused start sets the pointer to null.
  BYTE* data = reinterpret_cast<BYTE*>(std::uintptr_t{1});
  EXPECT_EQ(dio->StartEvent(2, 0, 1, &data), E_EVENT);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(dio->StopEvent(2), E_EVENT);
  EXPECT_EQ(dio->StopEvent(304), E_EVENT);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(dio->StopEvent(268), 0u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].input, u32s({1, 268, 0, 0}));
}

TEST_F(DeviceTest, ARefusedStartIsReturnedWithoutData) {
  answer(0xE000000E);
  BYTE* data = reinterpret_cast<BYTE*>(std::uintptr_t{1});
  // The driver's code is returned as it is, and no data pointer is handed out for an event that
  // did not start.
  EXPECT_EQ(dio->StartEvent(12, 9, 9, &data), 0xE000000Eu);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
