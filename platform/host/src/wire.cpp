/*
 * Sends and receives framed messages over a Unix socket, each one a header, a payload and optional
 * file descriptors in a single packet. The sender states the payload length in the header, and the
 * receiver checks it against the size that arrived before it fills a message. Both ends hold to
 * the same limits on payload and descriptors. The remaining functions set a receive timeout, find
 * and connect to the socket under a root, and read the text out of a refusal.
 */
#include "host/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wire {

void Fd::reset(int fd) {
  // A negative number means nothing is held, so there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool send(int socket, Type type, std::span<const std::uint8_t> payload, std::span<const int> fds) {
  if (payload.size() > MAX_PAYLOAD || fds.size() > MAX_FDS) return false;
  Header header{MAGIC, VERSION, static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(payload.size()), 0};
  iovec parts[2] = {{&header, sizeof header},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  // An empty payload leaves the second part out, and the header travels alone with length 0.
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  std::vector<std::uint8_t> control;
  if (!fds.empty()) {
    // CMSG_SPACE counts the padding after the data, while CMSG_LEN below does not. On 64-bit Linux
    // one descriptor takes 24 bytes of space with a length of 20.
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
  // process.
  while ((n = sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof header + payload.size());
}

namespace {
void take_descriptors(msghdr& msg, std::vector<Fd>& fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // Undoes the sender's CMSG_LEN: a length of 20 with a 16-byte header leaves 4 bytes, so one
    // descriptor.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
}

// 1 readable (or hung up), 0 time is up, -1 the socket failed.
int wait_readable(int socket, int timeout_ms) {
  pollfd p{socket, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return rc;
}
}  // namespace

Received receive(int socket, Message& message, int timeout_ms) {
  message.type = Type{};
  message.payload.clear();
  message.fds.clear();
  // A negative timeout skips the poll, and recvmsg then waits as long as the socket's own
  // SO_RCVTIMEO allows.
  if (timeout_ms >= 0)
    if (const int ready = wait_readable(socket, timeout_ms); ready <= 0)
      return ready == 0 ? Received::Timeout : Received::Closed;
  // One byte more than the largest message tells an oversized one apart; kept
  // per thread, since a round trip should not pay for clearing it.
  thread_local std::vector<std::uint8_t> buffer(sizeof(Header) + MAX_PAYLOAD + 1);
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
  iovec part{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // A peer that closed with a message of ours unread reports ECONNRESET once;
  // what it sent before it closed (a refusal, say) is still to be read.
  bool reset_seen = false;
  while ((n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (reset_seen ? MSG_DONTWAIT : 0))) < 0 &&
         (errno == EINTR || (errno == ECONNRESET && !std::exchange(reset_seen, true)))) {
  }
  // EAGAIN means the socket's bound ran out, except after a reset: that read does not wait, so
  // EAGAIN then says the closed peer left nothing more.
  if (n < 0) return errno == EAGAIN && !reset_seen ? Received::Timeout : Received::Closed;
  // Descriptors are taken before any check, so that those of a rejected message have an owner too.
  take_descriptors(msg, message.fds);
  if (n == 0) return Received::Closed;
  Header header;
  const bool whole = !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && static_cast<std::size_t>(n) >= sizeof header;
  if (whole) std::memcpy(&header, buffer.data(), sizeof header);
  if (!whole || header.magic != MAGIC || header.version != VERSION ||
      header.length != static_cast<std::size_t>(n) - sizeof header || header.length > MAX_PAYLOAD) {
    message.fds.clear();
    return Received::Malformed;
  }
  message.type = static_cast<Type>(header.type);
  message.payload.assign(buffer.begin() + sizeof header, buffer.begin() + n);
  return Received::Message;
}

bool set_receive_bound(int socket, int timeout_ms) {
  // 1500 ms becomes 1 s and 500000 us; 0 removes the bound.
  const timeval bound{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

std::string socket_path(const std::string& root) { return root + "/run/zeldaqd.sock"; }

Fd connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Fd{};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) socket.reset();
  return socket;
}

std::optional<std::string> refusal_of(const Message& message) {
  RefusedNotice notice{};
  // Only a payload of exactly the notice's size is read, so read_at stays within it.
  if (message.type != Type::Refused || message.payload.size() != sizeof notice || !message.fds.empty()) return std::nullopt;
  read_at(message.payload, 0, notice);
  return get_text(notice.text);
}

}  // namespace wire
