/*
 * Exercises the eventfd helpers on real descriptors, the deadline arithmetic and the text
 * conversions, including the inputs each must refuse or replace. The tests share nothing but the
 * Fd guard.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "posix/deadline.h"
#include "posix/eventfd.h"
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

TEST(Eventfd, SignalTakeAndCheck) {
  Fd e(eventfd(0, EFD_CLOEXEC));
  // Needed before the first take: reading an empty blocking eventfd would hang.
  ASSERT_TRUE(zposix::set_nonblocking(e.fd));
  EXPECT_FALSE(zposix::eventfd_is_set(e.fd));
  EXPECT_FALSE(zposix::eventfd_take(e.fd));
  ASSERT_TRUE(zposix::eventfd_signal(e.fd));
  ASSERT_TRUE(zposix::eventfd_signal(e.fd));
  EXPECT_TRUE(zposix::eventfd_is_set(e.fd));
  EXPECT_TRUE(zposix::eventfd_is_set(e.fd)) << "checking must not take the count";
  EXPECT_TRUE(zposix::eventfd_take(e.fd));
  EXPECT_FALSE(zposix::eventfd_is_set(e.fd)) << "one take empties the counter";
}

TEST(Eventfd, AFullCounterCountsAsSet) {
  Fd e(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The largest count an eventfd holds, so adding one more fails with EAGAIN.
  const std::uint64_t almost_full = 0xFFFFFFFFFFFFFFFEull;
  ASSERT_EQ(write(e.fd, &almost_full, sizeof almost_full), static_cast<ssize_t>(sizeof almost_full));
  EXPECT_TRUE(zposix::eventfd_signal(e.fd));
  EXPECT_TRUE(zposix::eventfd_is_set(e.fd));
}

TEST(Eventfd, TellsAnEventfdFromOtherDescriptors) {
  Fd e(eventfd(0, EFD_CLOEXEC));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
  EXPECT_TRUE(zposix::is_eventfd(e.fd));
  EXPECT_FALSE(zposix::is_eventfd(reader.fd));
  EXPECT_FALSE(zposix::is_eventfd(-1));
  EXPECT_FALSE(zposix::set_nonblocking(-1));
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
