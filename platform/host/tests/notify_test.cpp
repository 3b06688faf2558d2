// zeldaqd under a service manager: READY=1 on the notification socket once
// its own socket listens and its modules are attached, never from a zeldaqd
// that did not start.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "host/control.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket bound where NOTIFY_SOCKET will point, as a service manager binds it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram, or empty when none comes within `bound`.
  std::string next(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return {};
    char text[512];
    const ssize_t n = recv(fd_, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

bool socket_accepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

pid_t start_zeldaqd(const test_support::TempDir& dir, const NotifySocket& notify) {
  test_support::RunOptions options;
  options.env = {{"NOTIFY_SOCKET", notify.path()}};
  return test_support::spawn_program(ZELDAQD_PATH, {"--root", dir.path() + "/root", "--simulate", "MXR-7250@READY1"},
                                     dir.path() + "/out", dir.path() + "/err", options);
}

TEST(Notify, ReadyArrivesOnceTheSocketListensWithItsModules) {
  test_support::TempDir dir("notify");
  const NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  const pid_t daemon = start_zeldaqd(dir, notify);
  ASSERT_GT(daemon, 0);
  const std::string ready = notify.next(30s);
  // Checked the moment READY=1 is read: a notification sent before the listen
  // or the plug would find nothing here.
  const bool accepts = socket_accepts(dir.path() + "/root/run/zeldaqd.sock");
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  const bool listed = control::list(dir.path() + "/root", modules, why);
  EXPECT_EQ(ready, "READY=1") << test_support::slurp(dir.path() + "/err");
  EXPECT_TRUE(accepts);
  EXPECT_TRUE(listed) << why;
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(wire::get_text(modules[0].serial), "READY1");

  // A second zeldaqd on the same root cannot start, and says nothing of readiness.
  const pid_t second = start_zeldaqd(dir, notify);
  EXPECT_EQ(test_support::wait_child(second, 30s), 1);
  EXPECT_EQ(notify.next(0ms), "");

  kill(daemon, SIGTERM);
  EXPECT_EQ(test_support::wait_child(daemon, 30s), 0);
}

TEST(Notify, StartedByHandItNeedsNoManager) {
  test_support::TempDir dir("notify");
  test_support::RunOptions options;
  options.env = {{"NOTIFY_SOCKET", ""}};
  const pid_t daemon = test_support::spawn_program(ZELDAQD_PATH, {"--root", dir.path() + "/root"}, dir.path() + "/out",
                                                   dir.path() + "/err", options);
  ASSERT_GT(daemon, 0);
  const std::string socket_path = dir.path() + "/root/run/zeldaqd.sock";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!socket_accepts(socket_path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(socket_accepts(socket_path)) << test_support::slurp(dir.path() + "/err");
  kill(daemon, SIGTERM);
  EXPECT_EQ(test_support::wait_child(daemon, 30s), 0);
}

}  // namespace
