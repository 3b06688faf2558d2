/*
 * Wraps eventfd counters in calls that retry when a signal interrupts them, and turns a time limit
 * into successive poll() timeouts. The eventfd calls keep no state of their own; a Deadline fixes
 * its end once, so repeated waits share one budget.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "posix/deadline.h"
#include "posix/eventfd.h"

namespace zposix {

bool eventfd_signal(int fd) {
  const std::uint64_t one = 1;
  ssize_t n;
  while ((n = write(fd, &one, sizeof one)) < 0 && errno == EINTR) {
  }
  return n == sizeof one || errno == EAGAIN;
}

bool eventfd_take(int fd) {
  std::uint64_t count = 0;
  ssize_t n;
  while ((n = read(fd, &count, sizeof count)) < 0 && errno == EINTR) {
  }
  return n == sizeof count;
}

bool eventfd_is_set(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc == 1 && (p.revents & POLLIN);
}

bool is_eventfd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator; the spare zeroed byte supplies it for strcmp.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

bool set_nonblocking(int fd) {
  // The existing flags are read first, because F_SETFL replaces the whole set.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Deadline::Deadline(long long ms)
    : bounded_(ms >= 0), at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0LL))) {}

int Deadline::remaining_ms() const {
  if (!bounded_) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
  // Capped at INT_MAX, as poll() takes an int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace zposix
