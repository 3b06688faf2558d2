#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "posix/deadline.h"
#include "posix/event.h"
#include "posix/utf.h"

namespace {

using zposix::utf16_to_utf8;
using zposix::utf8_to_utf16;

// Closes its descriptor at the end of the scope, also when an ASSERT leaves the test early.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

struct Event {
  Event() { EXPECT_TRUE(zposix::make_event(ends, false)); }
  ~Event() {
    close(ends.wait);
    close(ends.signal);
  }
  zposix::EventEnds ends;
};

void make_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK), 0);
}

// Runs `call` in a child that SIGALRM ends after 2 s: an exit code of 0 means
// it returned `expected` without waiting; 128 + SIGALRM that it blocked.
template <class F>
int returns_in_child(F&& call, bool expected) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(2);
    _exit(call() == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(Event, SignalTakeAndCheck) {
  Event e;
  EXPECT_FALSE(zposix::event_is_set(e.ends.wait));
  EXPECT_FALSE(zposix::event_take(e.ends.wait));
  ASSERT_TRUE(zposix::event_signal(e.ends));
  ASSERT_TRUE(zposix::event_signal(e.ends));
  EXPECT_TRUE(zposix::event_is_set(e.ends.wait));
  EXPECT_TRUE(zposix::event_is_set(e.ends.wait)) << "checking must not take the signal";
  int queued = 0;
  ASSERT_EQ(ioctl(e.ends.wait, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 1) << "setting a set event changes nothing";
  EXPECT_TRUE(zposix::event_take(e.ends.wait));
  EXPECT_FALSE(zposix::event_is_set(e.ends.wait)) << "one take empties the event";
  zposix::EventEnds initially_set;
  ASSERT_TRUE(zposix::make_event(initially_set, true));
  EXPECT_TRUE(zposix::event_is_set(initially_set.wait));
  close(initially_set.wait);
  close(initially_set.signal);
}

// Another holder of the descriptions clears O_NONBLOCK on both, fills the
// signal end's buffer or keeps the wait end empty: no call may wait.
TEST(Event, NoCallWaitsWhateverAnotherHolderDoesToTheDescriptions) {
  Event e;
  make_blocking(e.ends.wait);
  make_blocking(e.ends.signal);
  EXPECT_EQ(returns_in_child([&] { return zposix::event_take(e.ends.wait); }, false), 0);
  EXPECT_EQ(returns_in_child([&] { return zposix::event_is_set(e.ends.wait); }, false), 0);
  // The other holder fills the stream: a set that cannot send must not wait
  // for room, and a take must stop at its bound while bytes keep coming.
  std::vector<char> filler(1 << 16, 7);
  long sent_total = 0;
  for (ssize_t n; (n = send(e.ends.signal, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;) sent_total += n;
  ASSERT_GT(sent_total, zposix::EVENT_TAKE_BOUND);
  zposix::EventEnds blind{eventfd(0, EFD_CLOEXEC), e.ends.signal};  // a wait end that never looks set
  EXPECT_EQ(returns_in_child([&] { return zposix::event_signal(blind); }, true), 0) << "a full buffer is set already";
  close(blind.wait);
  EXPECT_EQ(returns_in_child([&] { return zposix::event_take(e.ends.wait); }, true), 0);
  int queued = 0;
  ASSERT_EQ(ioctl(e.ends.wait, FIONREAD, &queued), 0);
  EXPECT_GE(queued, 1) << "a take reads at most its bound";
}

TEST(Event, AClosedWaitEndFailsTheSetWithoutASignal) {
  Event e;
  close(e.ends.wait);
  const int survivor = e.ends.signal;
  e.ends.wait = eventfd(0, EFD_CLOEXEC);  // never readable: the set must try to send
  errno = 0;
  EXPECT_FALSE(zposix::event_signal({e.ends.wait, survivor}));
  EXPECT_EQ(errno, EPIPE);
}

TEST(Event, TellsTheEndsOfPairsFromOtherDescriptors) {
  Event e;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
  Fd counter(eventfd(0, EFD_CLOEXEC));
  int datagrams[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  Fd first(datagrams[0]), second(datagrams[1]);
  // A stream connected to a listener: the host's set would write to that program.
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/zel-posix-test-%d", getpid());
  unlink(address.sun_path);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  Fd connected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(connected.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted(accept(listener.fd, nullptr, nullptr));
  unlink(address.sun_path);
  const struct {
    int wait, signal;
    bool pair;
  } cases[] = {
      {e.ends.wait, e.ends.signal, true},  {e.ends.signal, e.ends.wait, true}, {reader.fd, e.ends.signal, false},
      {e.ends.wait, writer.fd, false},     {counter.fd, e.ends.signal, false}, {e.ends.wait, first.fd, false},
      {e.ends.wait, connected.fd, false},  {accepted.fd, e.ends.signal, false}, {listener.fd, e.ends.signal, false},
      {-1, e.ends.signal, false},          {e.ends.wait, -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zposix::is_event_pair(c.wait, c.signal), c.pair) << c.wait << " " << c.signal;
}

TEST(Deadline, Remaining) {
  EXPECT_EQ(zposix::Deadline(-1).remaining_ms(), -1);
  EXPECT_EQ(zposix::Deadline(0).remaining_ms(), 0);
  const int left = zposix::Deadline(60000).remaining_ms();
  // The lower bound leaves ten seconds for a slow machine; the upper one holds because time only
  // runs down.
  EXPECT_GT(left, 50000);
  EXPECT_LE(left, 60000);
}

TEST(Text, Utf8AndUtf16) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xBC\xF0\x9F\x9A\x80"), u"aü\U0001F680");
  EXPECT_EQ(utf8_to_utf16("\xFF\xC3"), u"\uFFFD\uFFFD");          // stray and cut-off bytes
  EXPECT_EQ(utf8_to_utf16("\xE0\x80\x80"), u"\uFFFD");             // overlong
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD");             // an encoded surrogate
  EXPECT_EQ(utf16_to_utf8(u"aü\U0001F680"), "a\xC3\xBC\xF0\x9F\x9A\x80");
  // A low surrogate with no high one before it.
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t{0xDC00})));
}

}  // namespace
