/*
 * Drives the module's command channel from the host's side and checks the reply bytes and the
 * state left behind. A command runs within the transfer that sends it, and a reply it produces
 * waits on the reply pipe for a later read, so a successful send says nothing about the command's
 * effect. Replies have eight header bytes, with data from byte 8. Where a command brings no reply,
 * the tests look at a snapshot or a later read command.
 */
#include "support.h"

namespace sim::test {
namespace {

TEST(Commands, RepliesEchoTheCommandAndCarryTheValidMarks) {
  struct Row { std::uint8_t code; std::uint16_t cls; std::uint16_t length; };
  const Row rows[] = {{0x11, PORT_CLASS, 10}, {0x12, PORT_CLASS, 10}, {0x17, DEVICE_CLASS, 10},
                      {0x19, DEVICE_CLASS, 31}, {0x1B, DEVICE_CLASS, 31}};
  SimModule m(0x7210, "MXR0001");
  for (const auto& r : rows) {
    const Bytes reply = query(m, command(r.code, 1, r.cls, r.length));
    EXPECT_EQ(get_u16(reply, 0), r.length) << int(r.code);
    EXPECT_EQ(reply[2], 1) << int(r.code);
    EXPECT_EQ(reply[3], r.code);
    EXPECT_EQ(get_u16(reply, 4), r.cls) << int(r.code);
    EXPECT_EQ(get_u16(reply, 6), 2) << int(r.code);
  }
}

// The send succeeds whether or not a reply is made, so the missing reply shows only as a read that
// times out on an empty queue.
TEST(Commands, DirectionZeroQueuesNoReply) {
  SimModule m(0x7210, "MXR0001");
  ASSERT_EQ(send(m, EP_COMMAND_OUT, port_command(0x11, 0, 0, 2)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(receive(m, EP_REPLY_IN).status, USBD_STATUS_TIMEOUT);
}

TEST(Commands, OutputPortsSitAtAFixedPlacePerPort) {
  SimModule m(0x7250, "MXR0001");  // four output ports
  // A port's byte sits at 10 plus its number in a write and at 8 plus its number in a reply,
  // wherever the named range starts. This write names ports 1 and 2, so bytes 11 and 12 land; a
  // reply for port 2 alone carries it at byte 10 with zeros around it.
  Bytes write = port_command(0x10, 0, 1, 2);
  write[0] = 12;
  write[11] = 0x5A;
  write[12] = 0xC3;
  write[10] = 0x77;  // port 0 is not named by the command, so this byte must not land
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  EXPECT_EQ(m.snapshot().outputs, (std::array<std::uint8_t, 4>{0, 0x5A, 0xC3, 0}));

  const Bytes all = query(m, port_command(0x12, 1, 0, 4));
  EXPECT_EQ(Bytes(all.begin() + 8, all.begin() + 12), (Bytes{0, 0x5A, 0xC3, 0}));
  const Bytes one = query(m, port_command(0x12, 1, 2, 1));
  EXPECT_EQ(Bytes(one.begin() + 8, one.end()), (Bytes{0, 0, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Commands, InputPortsSitAtAFixedPlacePerPort) {
  SimModule m(0x7240, "MXR0001");  // four input ports
  for (unsigned p = 0; p < 4; ++p) ASSERT_TRUE(m.set_input(p, static_cast<std::uint8_t>(0x10 + p)));
  // Ports 1 and 2 must stay at bytes 9 and 10 rather than move up to byte 8. Ports 0 and 3 hold
  // 0x10 and 0x13 but read 0, being outside the range asked for.
  const Bytes reply = query(m, port_command(0x11, 1, 1, 2));
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), (Bytes{0, 0x11, 0x12, 0}));
}

TEST(Commands, PortsTheModelLacksReadAsZeroAndIgnoreWrites) {
  SimModule m(0x7230, "MXR0001");  // one port of each kind
  EXPECT_FALSE(m.set_input(1, 0xFF));
  EXPECT_TRUE(m.set_input(0, 0x81));
  Bytes write = port_command(0x10, 0, 0, 2);
  write[10] = 0x11;
  write[11] = 0x22;
  // The command names two ports where the model has one, yet the transfer succeeds: port 0 takes
  // 0x11 and the 0x22 is dropped.
  ASSERT_EQ(send(m, EP_COMMAND_OUT, write), USBD_STATUS_SUCCESS);
  EXPECT_EQ(m.snapshot().outputs, (std::array<std::uint8_t, 4>{0x11, 0, 0, 0}));
  const Bytes out = query(m, port_command(0x12, 1, 0, 4));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), (Bytes{0x11, 0, 0, 0}));
  const Bytes in = query(m, port_command(0x11, 1, 0, 4));
  EXPECT_EQ(Bytes(in.begin() + 8, in.begin() + 12), (Bytes{0x81, 0, 0, 0}));
}

TEST(Commands, DeviceInformationCarriesIdentificationVersionAndModel) {
  struct Row { const char* serial; std::uint8_t identification; };
  // The identification is the number at the end of the serial, kept to one byte: 0042 gives 42,
  // 300 gives 300 - 256 = 44, and 12x gives 0 because its digits are not at the end.
  const Row rows[] = {{"MXR-0042", 42}, {"MXR300", 300 % 256}, {"ABC", 0}, {"", 0}, {"12x", 0}};
  for (const auto& r : rows) {
    SimModule m(0x7220, r.serial);
    const Bytes reply = query(m, command(0x17, 1, DEVICE_CLASS, 10));
    EXPECT_EQ(reply[8], r.identification) << r.serial;
    EXPECT_EQ(get_u32(reply, 12), DEFAULT_FIRMWARE_VERSION);
    EXPECT_STREQ(reinterpret_cast<const char*>(&reply[16]), "MXR-7220");
  }
}

TEST(Commands, SettingsBlocksRoundTripAndTheActionRestoresFactorySettings) {
  SimModule m(0x7210, "MXR0001");
  Bytes block1 = command(0x18, 0, DEVICE_CLASS, 31);
  Bytes block2 = command(0x1A, 0, DEVICE_CLASS, 30);
  for (std::size_t i = 12; i < 28; ++i) {
    block1[i] = static_cast<std::uint8_t>(i);
    block2[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  block1[30] = 0x9E;
  block2[30] = 0x55;  // not part of block 2: the read reports a sum there instead
  ASSERT_EQ(send(m, EP_COMMAND_OUT, block1), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, block2), USBD_STATUS_SUCCESS);

  const Bytes read1 = query(m, command(0x19, 1, DEVICE_CLASS, 31));
  EXPECT_EQ(Bytes(read1.begin() + 12, read1.begin() + 28), Bytes(block1.begin() + 12, block1.begin() + 28));
  EXPECT_EQ(read1[30], 0x9E);
  const Bytes read2 = query(m, command(0x1B, 1, DEVICE_CLASS, 31));
  EXPECT_EQ(Bytes(read2.begin() + 12, read2.begin() + 28), Bytes(block2.begin() + 12, block2.begin() + 28));
  // Bytes 12 to 27 hold 0xFC to 0xFF and then 0x00 to 0x0B, which add up to 1014 + 66 = 1080, or
  // 0x438, so byte 30 must read 0x38.
  unsigned sum = 0;
  for (std::size_t i = 12; i < 28; ++i) sum += block2[i];
  EXPECT_EQ(read2[30], static_cast<std::uint8_t>(sum));

  ASSERT_EQ(send(m, EP_COMMAND_OUT, command(0x1C, 0, DEVICE_CLASS, 8)), USBD_STATUS_SUCCESS);
  for (std::uint8_t code : {0x19, 0x1B}) {
    const Bytes read = query(m, command(code, 1, DEVICE_CLASS, 31));
    EXPECT_EQ(Bytes(read.begin() + 8, read.end()), Bytes(24, 0)) << int(code);
  }
}

TEST(Commands, LineMaskCommandsSetTheModuleMasks) {
  SimModule m(0x7240, "MXR0001");
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x04, 0x01020304)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x05, 0x0000FF00)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, mask_command(0x06, 0x80000001)), USBD_STATUS_SUCCESS);
  const auto s = m.snapshot();
  EXPECT_EQ(s.enable_mask, 0x01020304u);
  EXPECT_EQ(s.polarity_mask, 0x0000FF00u);
  EXPECT_EQ(s.both_edges_mask, 0x80000001u);
}

TEST(Commands, UnknownCommandGetsAnInvalidReplyAndChangesNothing) {
  SimModule m(0x7210, "MXR0001");
  const auto before = m.snapshot();
  const Bytes reply = query(m, command(0x33, 1, DEVICE_CLASS, 10));
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(reply[3], 0x33);
  EXPECT_EQ(get_u16(reply, 6), 0);
  ASSERT_EQ(send(m, EP_COMMAND_OUT, command(0x33, 0, DEVICE_CLASS, 10)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(receive(m, EP_REPLY_IN).status, USBD_STATUS_TIMEOUT);
  EXPECT_EQ(m.snapshot().outputs, before.outputs);
}

}  // namespace
}  // namespace sim::test
