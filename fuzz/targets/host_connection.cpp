// zeldaqd's side of one client connection: message framing and decoding, the
// open of a handle with its mapping exchange, I/O-control requests with the
// event descriptors they carry, and control messages (module list, simulator
// commands), all from arbitrary datagrams. The input is a mode byte, then
// datagrams: a flags byte (bits 0-1: eventfds to attach; bit 2: give the
// datagram a correct header), a 16-bit length and the bytes.
// Mode bit 0 opens a handle properly first (access from the next four bytes),
// so that the datagrams reach the requests of an open handle.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/ioctl.h"
#include "connection.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "host/names.h"
#include "host/wire.h"
#include "kernel/diagnostics.h"
#include "modules.h"

namespace {

constexpr std::uint16_t kModel = 0x7250;
constexpr char kSerial[] = "FUZZ0001";

struct Host {
  Host() {
    cap_stalls(1000);
    set_default_send_bound_ms(200);
    restore();
  }
  // Back to one module without faults, whatever the last input plugged,
  // unplugged or broke.
  void restore() {
    std::string why;
    const auto entries = modules.list();
    if (entries.size() != 1 || wire::get_text(entries[0].serial) != kSerial) {
      modules.remove_all();
      std::string serial = kSerial;
      if (!NT_SUCCESS(modules.plug(kModel, serial, why))) std::abort();
    }
    modules.clear_faults(kSerial, why);
  }
  kio::LoadedDriver driver{DriverEntry};
  Modules modules{driver};
};

// Opens a handle the way zeldaqutil does, answering the mapping with an
// address the client would have chosen.
void open_properly(int socket, std::uint32_t access) {
  const std::string path = names::device_interface_path(kModel, kSerial, ZEL_DEVICE_INTERFACE_CLASS);
  std::vector<std::uint8_t> payload;
  wire::append(payload, wire::OpenRequest{access, static_cast<std::uint32_t>(path.size())});
  payload.insert(payload.end(), path.begin(), path.end());
  if (!wire::send(socket, wire::Type::Open, payload)) return;
  for (wire::Message m; wire::receive(socket, m, 5000) == wire::Received::Message;) {
    if (m.type != wire::Type::Map) return;
    wire::send(socket, wire::Type::Mapped, wire::bytes_of(wire::MappedReply{0x7f0000001000}));
  }
}

// With flag bit 2 the first byte is the message type and the rest its
// payload, behind a header that frames it correctly.
void send_datagram(int socket, std::uint8_t flags, std::vector<std::uint8_t> bytes) {
  if ((flags & 4) && !bytes.empty()) {
    const wire::Header header{wire::MAGIC, wire::VERSION, bytes[0], static_cast<std::uint32_t>(bytes.size() - 1), 0};
    const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
    bytes.erase(bytes.begin());
    bytes.insert(bytes.begin(), h, h + sizeof header);
  }
  std::vector<wire::Fd> events;
  std::vector<int> fds;
  for (int i = 0; i < (flags & 3); ++i) {
    events.emplace_back(eventfd(0, EFD_CLOEXEC));
    fds.push_back(events.back().get());
  }
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * 3), 0);
  iovec part{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  sendmsg(socket, &msg, MSG_NOSIGNAL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  fuzz::Input in(data, size);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) std::abort();
  wire::Fd client(pair[0]);
  Connection connection(wire::Fd(pair[1]), host.modules, 1);
  std::thread server([&] { connection.run(); });

  const auto mode = in.take<std::uint8_t>();
  if (mode & 1) open_properly(client.get(), in.take<std::uint32_t>());
  // Whatever the host answers is read and dropped, so it never waits on a full socket.
  std::thread drain([&] {
    for (wire::Message m; wire::receive(client.get(), m, -1) != wire::Received::Closed;) {
    }
  });
  while (!in.empty()) {
    const auto flags = in.take<std::uint8_t>();
    const auto length = in.take<std::uint16_t>();
    const auto bytes = in.bytes(length);
    send_datagram(client.get(), flags, {bytes.begin(), bytes.end()});
  }
  shutdown(client.get(), SHUT_WR);
  server.join();
  drain.join();
  host.restore();
  return 0;
}
