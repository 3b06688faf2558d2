/*
 * Events here are Unix socket pairs whose state is only the bytes queued in the kernel, so holders
 * of the descriptors share it without any memory in common. Setting first checks the wait end and
 * sends a byte only when nothing is queued; taking drains that end. Deadline turns a fixed end
 * time into a fresh poll() timeout at each call.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "posix/deadline.h"
#include "posix/event.h"

namespace zposix {

namespace {

// A socket of a pair: a connected Unix stream socket with no name of its own
// and none at its peer.
bool is_pair_end(int fd) {
  int domain = 0, type = 0, listening = 1;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof listening;
  // A listening socket passes both checks above, so it is ruled out separately.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) return false;
  sockaddr_un address{};
  length = sizeof address;
  // An unnamed Unix address comes back as the family field alone; a bound socket, or one accepted
  // from a named listener, reports a longer length.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof(sa_family_t))
    return false;
  length = sizeof address;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && length == sizeof(sa_family_t);
}

}  // namespace

bool make_event(EventEnds& ends, bool signalled) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends = {fds[0], fds[1]};
  if (!signalled || event_signal(ends)) return true;
  // close() may overwrite errno, and the caller is promised the send's error.
  const int saved = errno;
  close(fds[0]);
  close(fds[1]);
  errno = saved;
  return false;
}

bool event_signal(const EventEnds& ends) {
  // Two setters racing past the check leave two bytes: one take clears both.
  if (event_is_set(ends.wait)) return true;
  const char one = 1;
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would end the process.
  while ((n = send(ends.signal, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1 || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool event_take(int wait_fd) {
  char buffer[256];
  int taken = 0;
  while (taken < EVENT_TAKE_BOUND) {
    const ssize_t n = recv(wait_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the signal end was closed, a negative result usually that the queue is empty.
    if (n <= 0) break;
    taken += static_cast<int>(n);
  }
  return taken > 0;
}

bool event_is_set(int wait_fd) {
  pollfd p{wait_fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc == 1 && (p.revents & POLLIN);
}

bool is_event_pair(int wait_fd, int signal_fd) {
  return wait_fd >= 0 && signal_fd >= 0 && is_pair_end(wait_fd) && is_pair_end(signal_fd);
}

Deadline::Deadline(long long ms)
    : bounded_(ms >= 0), at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0LL))) {}

int Deadline::remaining_ms() const {
  if (!bounded_) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
  // Part milliseconds are cut off, so 0.9 ms left gives 0. With 3000000000 ms left the result is
  // 2147483647, so a poll() timeout alone does not prove the deadline passed.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace zposix
