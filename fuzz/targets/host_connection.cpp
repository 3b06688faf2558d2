// zeldaqd's side of one client connection: message framing and decoding, the
// open of a handle with its mapping exchange, I/O-control requests with the
// event descriptors they carry, and control messages (module list, simulator
// commands), all from arbitrary datagrams. The input is a mode byte, then
// datagrams: a flags byte (bits 0-1: events to attach, two
// descriptors each; bit 2: give the
// datagram a correct header), a 16-bit length and the bytes.
// Mode bit 0 opens a handle properly first (access from the next four bytes),
// so that the datagrams reach the requests of an open handle.
// The driver, the modules and the thread that serves are set up once; each run
// gets a connection of its own, and the modules are put back after it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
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
#include "peer.h"
#include "tally.h"

namespace {

constexpr std::uint16_t kModel = 0x7250;
constexpr char kSerial[] = "FUZZ0001";

// The interface path a client opens the module's device by.
const std::string& device_path() {
  static const std::string path = names::device_interface_path(kModel, kSerial, ZEL_DEVICE_INTERFACE_CLASS);
  return path;
}

// One thread serves each run's connection in turn, as a thread of zeldaqd
// would, so that its start and its receive buffer are paid once.
class Server {
 public:
  Server() : thread_([this] { loop(); }) {}
  ~Server() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The waiters are woken once the lock is free, so that none wakes only to
  // wait for it.
  void serve(Connection& connection) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      job_ = &connection;
    }
    changed_.notify_all();
  }
  // The connection ends once its client has shut its side; a run that has not
  // ended by then is a hang, which libFuzzer's own timeout reports sooner.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return job_ == nullptr; })) std::abort();
  }

 private:
  void loop() {
    for (;;) {
      Connection* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quitting_ || job_ != nullptr; });
        if (job_ == nullptr) return;
        job = job_;
      }
      job->run();
      {
        std::lock_guard<std::mutex> guard(mutex_);
        job_ = nullptr;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Connection* job_ = nullptr;
  bool quitting_ = false;
  std::thread thread_;
};

// Reads and drops whatever the host has answered so far.
void drain_ready(int socket) {
  for (wire::Message m; wire::receive(socket, m, 0) == wire::Received::Message;) {
  }
}

// Sends without ever blocking on a host that waits for its answers to be
// read: while the socket is full, the answers are drained. A datagram the
// host takes nothing of for a second is dropped.
void send_draining(int socket, const msghdr& msg) {
  for (;;) {
    if (sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno != EAGAIN) return;
    pollfd p{socket, POLLOUT | POLLIN, 0};
    if (poll(&p, 1, 1000) == 0) return;
    if (p.revents & POLLIN) drain_ready(socket);
  }
}

// Opens a handle the way zeldaqutil does, answering the mapping with an
// address the client would have chosen.
void open_properly(int socket, std::uint32_t access) {
  const std::string& path = device_path();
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
// payload, behind a header that frames it correctly. The bytes go from the
// input as they are: a datagram costs the fuzzing thread no copy.
void send_datagram(int socket, std::uint8_t flags, std::span<const std::uint8_t> bytes) {
  wire::Header header{};
  iovec parts[2] = {{nullptr, 0}, {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
  if ((flags & 4) && !bytes.empty()) {
    header = {wire::MAGIC, wire::VERSION, bytes[0], static_cast<std::uint32_t>(bytes.size() - 1), 0};
    parts[0] = {&header, sizeof header};
    parts[1] = {const_cast<std::uint8_t*>(bytes.data() + 1), bytes.size() - 1};
  }
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  std::array<wire::Fd, 6> events;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * events.size())] = {};
  if (const int count = 2 * (flags & 3)) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    for (int i = 0; i < count; i += 2) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
      events[i].reset(pair[0]);
      events[i + 1].reset(pair[1]);
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].get();
      std::memcpy(CMSG_DATA(c) + sizeof fd * i, &fd, sizeof fd);
    }
  }
  send_draining(socket, msg);
}

// Asks for the driver's version, as a client reading its device would.
void ask_version(int socket) {
  const wire::IoctlRequest request{IOCTL_DAQ_GET_DRIVER_VERSION, 0, 16, 0};
  wire::send(socket, wire::Type::Ioctl, wire::bytes_of(request));
}

struct Host {
  Host() {
    cap_stalls(1);
    cap_send_bounds_ms(2);
    // A simulator's generation of input changes is a run of paced steps.
    modules.limit_generation(std::chrono::milliseconds(2));
    // Twice: the first removal starts what the kernel layer then keeps for
    // the life of the process (its system worker), which would otherwise
    // count against the first input that removes a device.
    replug();
    replug();
  }

  // One connection, served on the server's thread while `talk` says the
  // client's part on the client's socket. Whatever the host still answers is
  // then read and dropped until it closes; a host silent for a minute hangs.
  // The socket keeps that bound, so that each answer costs one call.
  template <class Talk>
  void converse(Talk talk) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) std::abort();
    wire::Fd client(pair[0]);
    if (!wire::set_receive_bound(client.get(), 60000)) std::abort();
    Peer peer;
    if (!peer_of(pair[1], peer)) std::abort();
    Connection connection(wire::Fd(pair[1]), modules, 1, peer, policy, std::make_shared<ClientTally>());
    server.serve(connection);
    talk(client.get());
    shutdown(client.get(), SHUT_WR);
    wire::Received last;
    for (wire::Message m; (last = wire::receive(client.get(), m, -1)) != wire::Received::Closed;)
      if (last == wire::Received::Timeout) std::abort();
    server.wait();
  }

  // Back to the module of the set-up without faults, whatever the last input
  // plugged, unplugged or broke. The device is told by its object, not by its
  // serial: an input may unplug the module and plug another of that serial.
  // Any change to the modules plugs it anew, which takes away a device that
  // earlier inputs used: removing only the modules the input plugged would
  // leave that removal to inputs that unplug this module by its serial.
  void restore() {
    std::string serial;
    std::string why;
    const auto kept = device.lock();
    if (!kept || modules.list().size() != 1 || modules.find(device_path(), serial) != kept) replug();
    modules.clear_faults(kSerial, why);
  }

  // A module plugged anew is opened and asked once here: what its device
  // keeps from its first open and request on (room for its files, its
  // queue's requests) is then taken in the run that plugged it, and never
  // looks to libFuzzer like memory a later input took and kept.
  void replug() {
    modules.remove_all();
    std::string serial = kSerial;
    std::string why;
    if (!NT_SUCCESS(modules.plug(kModel, serial, why))) std::abort();
    device = modules.find(device_path(), serial);
    converse([](int socket) {
      open_properly(socket, GENERIC_READ);
      ask_version(socket);
    });
  }

  kio::LoadedDriver driver{DriverEntry};
  Modules modules{driver};
  // The client is this process's own user, whom zeldaqd lets do everything,
  // simulator commands included.
  AccessPolicy policy{getuid(), std::nullopt, true};
  Server server;
  // Held weakly, so that an unplugged device goes as it would in zeldaqd.
  std::weak_ptr<kio::DeviceNode> device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  fuzz::Input in(data, size);
  host.converse([&](int socket) {
    const auto mode = in.take<std::uint8_t>();
    if (mode & 1) open_properly(socket, in.take<std::uint32_t>());
    while (!in.empty()) {
      const auto flags = in.take<std::uint8_t>();
      const auto length = in.take<std::uint16_t>();
      send_datagram(socket, flags, in.bytes(length));
    }
  });
  host.restore();
  return 0;
}
