// zeldaqd's command line, the names it shares with its front ends, and the
// message framing.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ioctl.h"
#include "host/names.h"
#include "host/wire.h"
#include "options.h"
#include "pnp.h"
#include "test_support.h"
#include "win32/machine.h"

namespace {

TEST(Names, ModelsByNameOrIdProduct) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  } cases[] = {{"MXR-7250", 0x7250}, {"mxr-7230", 0x7230}, {"0x7210", 0x7210}, {"0X1234", 0x1234},
               {"0x0", -1},          {"0x12345", -1},      {"7250", -1},       {"MXR-7270", -1},
               {"0xZZ", -1},         {"", -1}};
  for (const Case& c : cases) {
    const auto model = names::parse_model(c.text);
    EXPECT_EQ(model ? *model : -1, c.expected) << c.text;
  }
}

TEST(Names, SerialsCannotBreakTheInterfacePath) {
  for (const char* good : {"A", "MXR0001", "sim-1_2.3", "1234567890123456789012345678901"})
    EXPECT_TRUE(names::valid_serial(good)) << good;
  for (const char* bad : {"", "a#b", "a\\b", "a b", "12345678901234567890123456789012", "é"})
    EXPECT_FALSE(names::valid_serial(bad)) << bad;
  EXPECT_EQ(names::device_interface_path(0x7250, "ABC", ZEL_DEVICE_INTERFACE_CLASS),
            "\\\\?\\USB#VID_2E7B&PID_7250&MI_00#ABC#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}");
}

TEST(Options, CommandLine) {
  Options options;
  const char* good[] = {"zeldaqd", "--root", "/tmp/r", "--simulate", "MXR-7250@X1", "--simulate", "0x7230"};
  ASSERT_EQ(parse_options(7, good, options), "");
  EXPECT_EQ(options.root, "/tmp/r");
  ASSERT_EQ(options.modules.size(), 2u);
  EXPECT_EQ(options.modules[0].id_product, 0x7250);
  EXPECT_EQ(options.modules[0].serial, "X1");
  EXPECT_EQ(options.modules[1].serial, "");
  const std::vector<std::vector<const char*>> bad = {
      {"zeldaqd", "--root"}, {"zeldaqd", "--simulate", "MXR-9999"}, {"zeldaqd", "--simulate", "MXR-7250@a#b"},
      {"zeldaqd", "--verbose"}, {"zeldaqd", "--root", ""}};
  for (const auto& argv : bad)
    EXPECT_NE(parse_options(static_cast<int>(argv.size()), argv.data(), options), "") << argv.back();
}

struct Pair {
  Pair() { socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

TEST(Wire, MessagesCarryTheirDescriptors) {
  Pair pair;
  const int event = eventfd(0, EFD_CLOEXEC);
  const std::uint8_t payload[3] = {7, 8, 9};
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Type::Ioctl, payload, {&event, 1}));
  close(event);
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message, 1000), wire::Received::Message);
  EXPECT_EQ(message.type, wire::Type::Ioctl);
  EXPECT_EQ(message.payload, std::vector<std::uint8_t>(payload, payload + 3));
  ASSERT_EQ(message.fds.size(), 1u);
  const std::uint64_t one = 1;
  EXPECT_EQ(write(message.fds[0].get(), &one, sizeof one), 8);
  EXPECT_EQ(wire::receive(pair.fds[1], message, 0), wire::Received::Timeout);
  close(pair.fds[0]);
  pair.fds[0] = -1;
  EXPECT_EQ(wire::receive(pair.fds[1], message, 1000), wire::Received::Closed);
}

TEST(Wire, TooManyDescriptorsMakeAMessageMalformed) {
  Pair pair;
  std::vector<int> many(wire::MAX_FDS + 1, eventfd(0, EFD_CLOEXEC));
  EXPECT_FALSE(wire::send(pair.fds[0], wire::Type::Ioctl, {}, many));  // the sender refuses
  // A peer that sends them anyway gets its message refused and the descriptors closed.
  wire::Header header{wire::MAGIC, wire::VERSION, 5, 0, 0};
  iovec part{&header, sizeof header};
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * many.size()));
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * many.size());
  std::memcpy(CMSG_DATA(c), many.data(), sizeof(int) * many.size());
  ASSERT_GT(sendmsg(pair.fds[0], &msg, 0), 0);
  wire::Message message;
  EXPECT_EQ(wire::receive(pair.fds[1], message, 1000), wire::Received::Malformed);
  EXPECT_TRUE(message.fds.empty());
  close(many[0]);
}

// An image path in the hive that leaves the folders installation writes is
// never loaded, whoever wrote it there.
TEST(Images, OnlyFilesInTheDriverFoldersAreLoaded) {
  test_support::TempDir root("zelhost");
  ASSERT_TRUE(win32_set_root(root.path()));
  for (const char* path : {"/tmp/zelhost-evil.so", "D:\\evil.sys", "evil.sys", "C:\\Windows\\System32\\evil.sys",
                           "C:\\Windows\\System32\\drivers\\..\\evil.sys", "C:\\Windows\\System32\\drivers/../../evil.sys",
                           "C:\\Windows\\System32\\drivers\\", "C:\\Windows\\System32\\DriverStore\\FileRepository\\..\\..\\x.sys"}) {
    void* entry = nullptr;
    std::string why;
    EXPECT_EQ(pnp::load_image(path, &entry, why), nullptr) << path;
    EXPECT_NE(why.find("outside system32\\drivers"), std::string::npos) << path << ": " << why;
  }
  for (const char* path : {"C:\\Windows\\System32\\drivers\\missing.sys",
                           "c:\\windows\\system32\\driverstore\\filerepository\\x.inf_oem0\\missing.sys"}) {
    void* entry = nullptr;
    std::string why;
    EXPECT_EQ(pnp::load_image(path, &entry, why), nullptr) << path;
    EXPECT_NE(why.find("does not load"), std::string::npos) << path << ": " << why;
  }
  win32_set_root("");
}

}  // namespace
