// zeldaqd's command line, who may do what, the names it shares with its front
// ends, and the message framing.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/ioctl.h"
#include "device_requests.h"
#include "host/control.h"
#include "host/names.h"
#include "host/wire.h"
#include "options.h"
#include "peer.h"
#include "pnp.h"
#include "server.h"
#include "test_support.h"
#include "win32/machine.h"

namespace {

// Names match in either case, while a number needs its 0x prefix, must fit 16 bits and may not be
// zero. That is why 0x7210 passes but 7250 and 0x12345 do not.
TEST(Names, ModelsByNameOrIdProduct) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  } cases[] = {{"MXR-7250", 0x7250}, {"mxr-7230", 0x7230}, {"0x7210", 0x7210}, {"0X1234", 0x1234},
               {"0x0", -1},          {"0x12345", -1},      {"7250", -1},       {"MXR-7270", -1},
               {"0xZZ", -1},         {"", -1}};
  for (const Case& c : cases) {
    const auto model = names::parse_model(c.text);
    // No valid id is negative, so -1 can stand for an empty result in the comparison.
    EXPECT_EQ(model ? *model : -1, c.expected) << c.text;
  }
}

TEST(Names, SerialsCannotBreakTheInterfacePath) {
  // The last serial has 31 characters, the longest accepted; the one with 32 in the list below is
  // refused.
  for (const char* good : {"A", "MXR0001", "sim-1_2.3", "1234567890123456789012345678901"})
    EXPECT_TRUE(names::valid_serial(good)) << good;
  for (const char* bad : {"", "a#b", "a\\b", "a b", "12345678901234567890123456789012", "é"})
    EXPECT_FALSE(names::valid_serial(bad)) << bad;
  // The # signs separate the fields of the path, which is why a serial may not contain one.
  EXPECT_EQ(names::device_interface_path(0x7250, "ABC", ZEL_DEVICE_INTERFACE_CLASS),
            "\\\\?\\USB#VID_2E7B&PID_7250&MI_00#ABC#{E6F63737-DF2D-4262-A14B-F2C238D4ECC7}");
}

// The same Options object goes through several parses, so the test also shows that a later parse
// does not add to the results of an earlier one.
TEST(Options, CommandLine) {
  Options options;
  const char* good[] = {"zeldaqd", "--root", "/tmp/r", "--simulate", "MXR-7250@X1", "--simulate", "0x7230",
                        "--group", "plugdev"};
  ASSERT_EQ(parse_options(9, good, options), "");
  EXPECT_EQ(options.root, "/tmp/r");
  EXPECT_EQ(options.group, "plugdev");
  ASSERT_EQ(options.modules.size(), 2u);
  EXPECT_EQ(options.modules[0].id_product, 0x7250);
  EXPECT_EQ(options.modules[0].serial, "X1");
  // A model without an @ part leaves the serial empty rather than failing.
  EXPECT_EQ(options.modules[1].serial, "");
  EXPECT_FALSE(options.usb);
  const char* both[] = {"zeldaqd", "--usb", "--simulate", "MXR-7250"};
  ASSERT_EQ(parse_options(4, both, options), "");
  EXPECT_TRUE(options.usb);
  // One module, not three: the two from the first command line are gone.
  EXPECT_EQ(options.modules.size(), 1u);
  const std::vector<std::vector<const char*>> bad = {{"zeldaqd", "--usb", "yes"},
      {"zeldaqd", "--root"}, {"zeldaqd", "--simulate", "MXR-9999"}, {"zeldaqd", "--simulate", "MXR-7250@a#b"},
      {"zeldaqd", "--verbose"}, {"zeldaqd", "--root", ""}, {"zeldaqd", "--group"}, {"zeldaqd", "--group", ""}};
  // Each line breaks one rule: a value after a plain flag, a missing or empty value, an unknown
  // model, a bad serial or an unknown flag. A non-empty return is the error text.
  for (const auto& argv : bad)
    EXPECT_NE(parse_options(static_cast<int>(argv.size()), argv.data(), options), "") << argv.back();
}

// Each peer lists its process, user, primary group and supplementary groups. Administrators are
// root and the service's own user; membership of the group grants use but not simulation.
TEST(Access, WhoMayDoWhat) {
  constexpr uid_t own = 4001;
  constexpr gid_t members = 5001;
  struct Case {
    const char* who;
    Peer peer;
    bool administrator, uses, simulates;
  } cases[] = {
      {"root", {1, 0, 0, {}}, true, true, true},
      {"zeldaqd's own user", {1, own, 7, {}}, true, true, true},
      {"a member by its primary group", {1, 4002, members, {}}, false, true, false},
      {"a member by a supplementary group", {1, 4003, 100, {27, members}}, false, true, false},
      {"anyone else", {1, 4004, 100, {27, 5002}}, false, false, false},
  };
  // The last argument says whether modules are simulated, and it is the only difference from the
  // policy named real below.
  const AccessPolicy simulating(own, members, true);
  for (const Case& c : cases) {
    EXPECT_EQ(simulating.administrator(c.peer), c.administrator) << c.who;
    EXPECT_EQ(simulating.may_use(c.peer), c.uses) << c.who;
    EXPECT_EQ(simulating.may_simulate(c.peer), c.simulates) << c.who;
  }
  // Serving real modules, nobody drives a simulator; without the members'
  // group, only root and the own user are served.
  const AccessPolicy real(own, members, false);
  const AccessPolicy groupless(own, std::nullopt, true);
  for (const Case& c : cases) {
    EXPECT_FALSE(real.may_simulate(c.peer)) << c.who;
    // With no members' group, use shrinks to the administrators, so both member rows must now be
    // refused.
    EXPECT_EQ(groupless.may_use(c.peer), c.administrator) << c.who;
  }
}

// The text may be a number or a group name, and an unknown name gives no value and fills in the
// reason.
TEST(Access, GroupsByNameOrNumber) {
  std::string why;
  EXPECT_EQ(find_group("54321", why), gid_t{54321});
  EXPECT_EQ(find_group("root", why), gid_t{0});
  EXPECT_FALSE(find_group("no-such-group-here", why).has_value());
  EXPECT_EQ(why, "no group no-such-group-here on this machine");
}

// Both ends of the pair belong to this process, so the credentials read from one end must be the
// test's own.
TEST(Access, APeerIsWhoTheKernelSays) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Peer peer;
  ASSERT_TRUE(peer_of(fds[0], peer));
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  // A size of 0 only asks for the number of groups; the second call fills the list and trims it to
  // what was returned.
  std::vector<gid_t> mine(static_cast<std::size_t>(getgroups(0, nullptr)));
  mine.resize(static_cast<std::size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
  // Neither list promises an order, so both are sorted before they are compared.
  std::sort(mine.begin(), mine.end());
  std::sort(peer.groups.begin(), peer.groups.end());
  EXPECT_EQ(peer.groups, mine);
  close(fds[0]);
  close(fds[1]);
}

// Ties the descriptor limit in the unit file to the number the code computes, so raising one
// without the other fails here.
TEST(Service, TheUnitLetsEveryConnectionHoldWhatItMay) {
  std::ifstream unit(ZELDAQD_UNIT);
  std::string line;
  // Stays 0 if the unit cannot be opened or has no such line, and the last comparison then fails.
  unsigned long limit = 0;
  while (std::getline(unit, line))
    if (line.rfind("LimitNOFILE=", 0) == 0) limit = std::stoul(line.substr(12));
  // The sum is 256 * 106 + 1024 = 28160.
  EXPECT_EQ(descriptors_needed(), 256u * (1 + 41 + 64) + 1024);
  EXPECT_GE(limit, descriptors_needed());
}

// Asking for the help or the version starts nothing, whatever else is on the line.
TEST(Options, HelpAndVersion) {
  Options options;
  // The unknown flag after --version would be an error on an ordinary command line; here it must
  // not be.
  const char* version[] = {"zeldaqd", "--root", "/tmp/r", "--version", "--bogus"};
  ASSERT_EQ(parse_options(5, version, options), "");
  EXPECT_TRUE(options.version);
  EXPECT_FALSE(options.help);
  for (const char* flag : {"-h", "--help"}) {
    const char* help[] = {"zeldaqd", flag};
    ASSERT_EQ(parse_options(2, help, options), "") << flag;
    EXPECT_TRUE(options.help) << flag;
    // The object still held version from the parse before, so this shows that each parse starts
    // from fresh values.
    EXPECT_FALSE(options.version) << flag;
  }
  const char* plain[] = {"zeldaqd"};
  ASSERT_EQ(parse_options(1, plain, options), "");
  EXPECT_FALSE(options.help || options.version);
}

// A connected pair of packet sockets that keep message boundaries, as the framing expects. Both
// ends are closed when the test leaves, including through a failed ASSERT.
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
  // The message in flight holds its own reference to the event, so the sender may close its copy
  // before the receiver reads.
  close(event);
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message, 1000), wire::Received::Message);
  EXPECT_EQ(message.type, wire::Type::Ioctl);
  EXPECT_EQ(message.payload, std::vector<std::uint8_t>(payload, payload + 3));
  ASSERT_EQ(message.fds.size(), 1u);
  const std::uint64_t one = 1;
  // An eventfd takes writes of 8 bytes, so success shows that the received number refers to a
  // working event and not just to some integer.
  EXPECT_EQ(write(message.fds[0].get(), &one, sizeof one), 8);
  // A timeout of 0 looks once without waiting, and the only message has already been read.
  EXPECT_EQ(wire::receive(pair.fds[1], message, 0), wire::Received::Timeout);
  close(pair.fds[0]);
  // Keeps the destructor from closing this number again, when it might by then belong to another
  // descriptor.
  pair.fds[0] = -1;
  EXPECT_EQ(wire::receive(pair.fds[1], message, 1000), wire::Received::Closed);
}

// A list longer than one payload comes in parts, and the client puts them
// back together in order; the framework's replies fit the payload.
TEST(Wire, TheDeviceListComesInPartsThatFitThePayload) {
  // This and the next two checks pin the part size from both sides: 189 records fit the payload
  // and 190 would not.
  EXPECT_EQ(wire::DEVICES_PER_PART, 189u);
  EXPECT_LE(sizeof(wire::DevicesPart) + wire::DEVICES_PER_PART * sizeof(wire::DeviceRecord), wire::MAX_PAYLOAD);
  EXPECT_GT(sizeof(wire::DevicesPart) + (wire::DEVICES_PER_PART + 1) * sizeof(wire::DeviceRecord), wire::MAX_PAYLOAD);
  EXPECT_LE(sizeof(wire::ConfigureReply) + 2 * wire::CONFIGURE_PER_REQUEST * sizeof(wire::ConfigureOutcome),
            wire::MAX_PAYLOAD);
  test_support::TempDir root("host-devices");
  // bind creates the socket file but not its directory.
  ASSERT_EQ(mkdir((root.path() + "/run").c_str(), 0750), 0);
  const std::string path = wire::socket_path(root.path());
  wire::Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before any client runs, so a connect succeeds even if the host thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The totals sit around the part size: none, one, exactly one full part, one record over, and
  // 400, which needs at least three parts (189 + 189 + 22).
  for (const std::size_t total : {0u, 1u, 189u, 190u, 400u}) {
    std::vector<wire::DeviceRecord> sent(total);
    for (std::size_t i = 0; i < total; ++i) {
      // Number and serial both follow the index, so a lost, repeated or misplaced record shows up
      // below.
      sent[i].number = static_cast<std::uint32_t>(i);
      wire::put_text(sent[i].serial, "SIM" + std::to_string(i));
    }
    // The client call below blocks until it is answered, so the other side runs in its own thread.
    // It borrows the list by reference and must be joined before the list goes away.
    std::thread host([&] {
      wire::Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      wire::Message request;
      if (wire::receive(peer.get(), request, 5000) == wire::Received::Message && request.type == wire::Type::Devices)
        send_devices(peer.get(), sent);
    });
    std::vector<wire::DeviceRecord> got;
    std::string why;
    EXPECT_EQ(control::devices(root.path(), got, why), control::Outcome::Answered) << why;
    // Joined before the next ASSERT, because a return from the test with the thread still joinable
    // would terminate the program.
    host.join();
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      EXPECT_EQ(got[i].number, i);
      EXPECT_EQ(wire::get_text(got[i].serial), "SIM" + std::to_string(i));
    }
  }
}

TEST(Wire, UnboundedReceiveKeepsTheSocketsOwnBoundAndWakesForAShutdown) {
  Pair pair;
  wire::Message message;
  ASSERT_TRUE(wire::set_receive_bound(pair.fds[1], 50));
  // With -1 there is no poll, so the 50 ms set on the socket end the wait and are reported as a
  // timeout.
  EXPECT_EQ(wire::receive(pair.fds[1], message, -1), wire::Received::Timeout);
  const std::uint8_t payload[1] = {1};
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Type::Ioctl, payload));
  EXPECT_EQ(wire::receive(pair.fds[1], message, -1), wire::Received::Message);
  EXPECT_EQ(message.payload.size(), 1u);

  // Without a bound of its own the receive waits until another thread shuts the socket.
  ASSERT_TRUE(wire::set_receive_bound(pair.fds[1], 0));
  std::thread stopper([&] {
    // Gives the main thread time to block in receive first; if the shutdown came earlier, the
    // result would still be Closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // shutdown wakes a blocked receive with end of stream and leaves the descriptor open for the
    // pair to close.
    shutdown(pair.fds[1], SHUT_RDWR);
  });
  EXPECT_EQ(wire::receive(pair.fds[1], message, -1), wire::Received::Closed);
  stopper.join();
  EXPECT_TRUE(message.payload.empty()) << "nothing of the earlier message is left";
}

TEST(Wire, TooManyDescriptorsMakeAMessageMalformed) {
  Pair pair;
  // One eventfd repeated in each slot, so the single close at the end releases the sender's side.
  std::vector<int> many(wire::MAX_FDS + 1, eventfd(0, EFD_CLOEXEC));
  EXPECT_FALSE(wire::send(pair.fds[0], wire::Type::Ioctl, {}, many));  // the sender refuses
  // A peer that sends them anyway gets its message refused and the descriptors closed.
  wire::Header header{wire::MAGIC, wire::VERSION, 5, 0, 0};
  iovec part{&header, sizeof header};
  // Builds the control data by hand as wire::send does, but without its limit on the count.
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
  // The receiver's control buffer is sized for MAX_FDS, so the kernel cuts the list and sets
  // MSG_CTRUNC, which receive treats as malformed.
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
    // An empty result means refused. The cases cover a host path, another drive, a bare name, a
    // folder outside the two allowed, climbing out with either slash, and a folder with no file
    // name.
    EXPECT_EQ(pnp::host_path(path), "") << path;
  }
  for (const char* path : {"C:\\Windows\\System32\\drivers\\missing.sys",
                           "c:\\windows\\system32\\driverstore\\filerepository\\x.inf_oem0\\missing.sys"}) {
    // Mapping does not need the file to exist, and the lower-case path shows that the folders
    // match in any case.
    const std::string host = pnp::host_path(path);
    // Searching backwards from position 0 finds only a match at the very start, so this checks
    // that the path lies under the test's root.
    EXPECT_EQ(host.rfind(root.path(), 0), 0u) << path << " maps to " << host;
    void* entry = nullptr;
    std::string why;
    // The path is allowed but the file is absent, so the failure comes from loading and carries
    // its own reason.
    EXPECT_EQ(pnp::load_image(host, &entry, why), nullptr) << path;
    EXPECT_NE(why.find("does not load"), std::string::npos) << path << ": " << why;
  }
  // Clears the root before the temporary directory goes away, so later tests do not inherit it.
  win32_set_root("");
}

}  // namespace
