/*
 * Runs the whole edge node on one thread around a single poll(). Each pass waits for a stop
 * signal, plant changes, the MQTT socket or module events, handles what is ready, then looks at
 * the timers. The connection moves between idle, connecting and connected: attempt() starts it,
 * the MQTT handlers report its outcome, and the backoff sets when the next attempt is due. A stop
 * signal or a failed poll ends the loop, and finish() closes the session.
 */
#include "runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

#include "edge_node.h"
#include "mqtt.h"

namespace spark {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

void log_line(const std::string& line) {
  const std::string text = "zeldaq-sparkplug: " + line + "\n";
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

// Wall clock, since these stamps count from the epoch. The loop's own deadlines use the steady
// clock, so setting the system time does not shift them.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class Loop {
 public:
  Loop(const Config& config, Plant& plant)
      : plant_(plant),
        mqtt_(config, log_line, {[this] { connected(); }, [this](int rc) { disconnected(rc); },
                                 [this](const std::string& t, const std::string& p) { node_.message(t, p); }}),
        node_(config, plant, mqtt_, log_line, now_ms),
        backoff_(std::chrono::seconds(config.reconnect_min), std::chrono::seconds(config.reconnect_max)) {}

  std::string configure(Credentials* credentials) { return mqtt_.configure(credentials); }

  int run(int signal_fd) {
    // Scanned before the first attempt, so modules can already be open when the session starts.
    node_.scan();
    reconnect_at_ = steady::now();
    while (!stopping_) {
      step(signal_fd);
    }
    finish();
    return 0;
  }

 private:
  enum class State { idle, connecting, connected };

  void connected() {
    // Set before the node is told: should the connection end during that call, disconnected() must
    // see this state to pass it on.
    state_ = State::connected;
    backoff_.connected();
    node_.connected();
  }

  // Safe to repeat: once idle, a second call neither tells the node again nor advances the
  // backoff. A requested end (rc 0) also schedules a reconnect, just without the log line, unless
  // the loop is stopping.
  void disconnected(int rc) {
    if (state_ == State::connected) node_.disconnected();
    if (state_ != State::idle && !stopping_) {
      const milliseconds delay = backoff_.failed();
      if (rc != 0) log_line("connection to the broker lost; again in " + std::to_string(delay.count()) + " ms");
      reconnect_at_ = steady::now() + delay;
    }
    state_ = State::idle;
  }

  void attempt() {
    // Cleared so that the timer cannot start a second attempt while this one is under way.
    reconnect_at_.reset();
    const std::string will = node_.attempt();
    if (mqtt_.connect(node_.will_topic(), will)) {
      state_ = State::connecting;
      connect_deadline_ = steady::now() + milliseconds(CONNECT_BOUND_MS);
    } else {
      reconnect_at_ = steady::now() + backoff_.failed();
    }
  }

  // Milliseconds until the earliest deadline, from 0 to 1000. With a reconnect due in 400 ms and a
  // scan in 700, poll waits about 400; an overdue deadline gives 0, where a negative value would
  // make poll wait forever.
  int timeout() const {
    auto wake = steady::now() + milliseconds(1000);  // keepalive pings
    if (reconnect_at_) wake = std::min(wake, *reconnect_at_);
    if (state_ == State::connecting) wake = std::min(wake, connect_deadline_);
    if (const auto scan = node_.next_scan()) wake = std::min(wake, *scan);
    const auto left = std::chrono::duration_cast<milliseconds>(wake - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  void step(int signal_fd) {
    // The first three places are fixed and the modules follow from index 3. POLLOUT is asked for
    // only when output waits, as a writable socket would otherwise wake every poll at once.
    std::vector<pollfd> fds{{signal_fd, POLLIN, 0}, {plant_.changes_fd(), POLLIN, 0},
                            {mqtt_.fd(), static_cast<short>(POLLIN | (mqtt_.want_write() ? POLLOUT : 0)), 0}};
    const auto modules = node_.event_fds();
    for (const auto& [fd, serial] : modules) fds.push_back({fd, POLLIN, 0});
    // An interrupted poll leaves every revents at its initial 0, so the pass falls through to
    // misc() and the timers.
    if (poll(fds.data(), fds.size(), timeout()) < 0 && errno != EINTR) {
      log_line(std::string("poll: ") + strerror(errno));
      stopping_ = true;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info)
        log_line(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      stopping_ = true;
      return;
    }
    // Errors and hangups are read too: that is how the library discovers the loss and reports it.
    if (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) mqtt_.read();
    if (fds[2].revents & POLLOUT) mqtt_.write();
    mqtt_.misc();
    if (fds[1].revents & POLLIN) node_.changes();
    for (std::size_t i = 0; i < modules.size(); ++i)
      if (fds[3 + i].revents & (POLLIN | POLLERR | POLLHUP)) node_.events(modules[i].second);
    timers();
  }

  void timers() {
    const auto now = steady::now();
    if (state_ == State::connecting && now >= connect_deadline_) {
      log_line("the broker did not answer within " + std::to_string(CONNECT_BOUND_MS) + " ms");
      mqtt_.disconnect();
      // Called directly so the state returns to idle even if the library reports nothing; if it
      // already has, this changes nothing.
      disconnected(-1);
    }
    if (state_ == State::idle && reconnect_at_ && now >= *reconnect_at_) attempt();
    if (const auto scan = node_.next_scan(); scan && now >= *scan) node_.scan();
  }

  // NDEATH and the DISCONNECT leave before the socket closes, within a bound.
  void finish() {
    // The NDEATH must be handed over before the DISCONNECT, because a broker discards the Will on
    // a clean disconnect. When idle, stop() still closes the module handles.
    node_.stop();
    if (state_ == State::idle) return;
    mqtt_.disconnect();
    const auto deadline = steady::now() + milliseconds(STOP_BOUND_MS);
    // The descriptor turns negative once the library has closed the socket. Each poll waits at
    // most 100 ms, so the deadline is checked regularly.
    while (mqtt_.fd() >= 0 && steady::now() < deadline) {
      pollfd fd{mqtt_.fd(), static_cast<short>(POLLIN | (mqtt_.want_write() ? POLLOUT : 0)), 0};
      if (poll(&fd, 1, 100) < 0 && errno != EINTR) break;
      if (fd.revents & POLLOUT) mqtt_.write();
      if (fd.revents & (POLLIN | POLLERR | POLLHUP)) mqtt_.read();
      mqtt_.misc();
    }
  }

  Plant& plant_;
  Mqtt mqtt_;
  // Declared after mqtt_ because it keeps a reference to it, and so is destroyed first. The
  // handlers given to mqtt_ name node_ before it exists, but they are called only once the loop
  // runs.
  EdgeNode node_;
  Backoff backoff_;
  State state_ = State::idle;
  bool stopping_ = false;
  std::optional<steady::time_point> reconnect_at_;
  steady::time_point connect_deadline_;
};

}  // namespace

// The caller must have blocked SIGTERM and SIGINT already. Returns 1 when the signalfd or the MQTT
// setup fails, 0 after the loop has ended.
int run(const Config& config, Credentials* credentials, Plant& plant) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    log_line(std::string("signalfd: ") + strerror(errno));
    return 1;
  }
  int status = 1;
  {
    Loop loop(config, plant);
    const std::string why = loop.configure(credentials);
    if (!why.empty())
      log_line(why);
    else
      status = loop.run(signal_fd);
  }
  ::close(signal_fd);
  return status;
}

}  // namespace spark
