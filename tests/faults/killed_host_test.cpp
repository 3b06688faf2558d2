// zeldaqd killed with SIGKILL under clients in requests and event waits: every
// client call returns the host-gone code promptly and nothing hangs; a zeldaqd
// started again on the same root takes over the stale socket and serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "campaign.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "host/wire.h"
#include "test_support.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kModule[] = "MXR-7250@PHOENIX";
// A dead host is seen at once (its sockets close); this allows for a loaded machine.
constexpr auto kPromptly = 3s;

// A zeldaqd started on an existing root, as an operator would after a crash.
class Restarted {
 public:
  explicit Restarted(const std::string& root) {
    pid_ = test_support::spawn_program(ZELDAQD_PATH, {"--root", root, "--simulate", kModule}, "/dev/null",
                                       root + "/zeldaqd-again.log");
    for (const auto deadline = Clock::now() + 10s; !ready_ && Clock::now() < deadline;) {
      ready_ = campaign::daemon_pid(root) == pid_;
      if (!ready_) std::this_thread::sleep_for(10ms);
    }
  }
  ~Restarted() { kill_now(); }
  bool ready() const { return ready_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    test_support::wait_child(pid_, 5s);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Clients busy with the host: each loops on its calls until one fails, and
// records that status and when it came.
class Clients {
 public:
  Clients() {
    loops_.emplace_back([this] { requests(); });
    loops_.emplace_back([this] { event_waits(); });
  }
  ~Clients() { join(); }
  void join() {
    for (auto& t : loops_)
      if (t.joinable()) t.join();
  }
  bool all_ended_by(Clock::time_point deadline) {
    while (ended_ < static_cast<int>(loops_.size()) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ended_ == static_cast<int>(loops_.size());
  }
  std::vector<DWORD> last() {
    join();
    return last_;
  }

 private:
  void end(DWORD status) {
    std::lock_guard<std::mutex> guard(mutex_);
    last_.push_back(status);
    ++ended_;
  }
  void requests() {
    e2e::Opened control(0, 1);
    DWORD status = control.status;
    for (int i = 0; status == 0; ++i) {
      const std::uint8_t block[8] = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8};
      const PortRange range{0, 2, 0};
      std::uint8_t bytes[2];
      status = i % 8 == 0 ? control.ioctl(IOCTL_DAQ_WRITE_USER_BLOCK, block, sizeof block)
                          : control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, sizeof bytes);
    }
    end(status);
  }
  void event_waits() {
    e2e::Opened reader(0, 0);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const EventRegistration r{EVENT_ID_DEVICE_CHANGE, 0, reinterpret_cast<std::uintptr_t>(event)};
    DWORD status = reader.status != 0 ? reader.status : reader.ioctl(IOCTL_DAQ_REGISTER_EVENTS, &r, sizeof r);
    while (status == 0) {
      WaitForSingleObject(event, 20);
      char name[256];
      status = reader.ioctl(IOCTL_DAQ_GET_LOCATION, nullptr, 0, name, sizeof name);
    }
    CloseHandle(event);
    end(status);
  }

  std::mutex mutex_;
  std::vector<DWORD> last_;
  std::atomic<int> ended_{0};
  std::vector<std::thread> loops_;
};

class KilledHost : public e2e::ConfiguredTest {
 protected:
  KilledHost() : ConfiguredTest({kModule}) {}

  // Clients at work, the host killed by `kill_host` at a random moment: every
  // client ends promptly with the host-gone code, and so does a new open.
  template <class KillHost>
  void kill_under_clients(KillHost kill_host) {
    Clients clients;
    std::this_thread::sleep_for(std::chrono::milliseconds(campaign::uniform(20, 300)));
    kill_host();
    const auto killed = Clock::now();
    EXPECT_TRUE(clients.all_ended_by(killed + kPromptly)) << "a client call hung after the host died";
    for (DWORD status : clients.last()) EXPECT_EQ(status, ZELDAQUTIL_HOST_GONE) << std::hex << status;
    const auto before = Clock::now();
    e2e::Opened late(0, 0);
    EXPECT_EQ(late.status, ZELDAQUTIL_HOST_GONE);
    EXPECT_LT(Clock::now() - before, kPromptly);
  }
};

TEST_F(KilledHost, ClientsGetHostGoneAndARestartedHostServes) {
  kill_under_clients([&] { daemon.stop(SIGKILL, 5s); });
  const int restarts = campaign::rounds(3, 1000);
  for (int i = 0; i < restarts && !HasFatalFailure(); ++i) {
    Restarted again(daemon.root());
    ASSERT_TRUE(again.ready()) << "restart " << i << ": " << test_support::slurp(daemon.root() + "/zeldaqd-again.log");
    {
      e2e::Opened control(0, 1);
      ASSERT_EQ(control.status, 0u);
      const PortRange range{0, 1, 0};
      std::uint8_t byte;
      EXPECT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &byte, 1), 0u);
    }
    kill_under_clients([&] { again.kill_now(); });
  }
  std::printf("zeldaqd killed %d times under clients\n", restarts + 1);
}

}  // namespace
