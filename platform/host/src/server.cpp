#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "pnp.h"
#include "real_modules.h"

Server::Server(std::string root) : root_(std::move(root)), socket_path_(wire::socket_path(root_)) {}

namespace {
// How often the tree is looked at for changes, and at the latest redone whole.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(100);
constexpr auto FULL_PERIOD = std::chrono::seconds(1);
}  // namespace

Server::~Server() {
  stop_watching();
  reap(true);
  if (listener_) unlink(socket_path_.c_str());
  bus_.reset();
  modules_.reset();
  pnp::end_session();
}

bool Server::start(const std::vector<SimulatedModule>& modules, bool usb, std::string& why) {
  // The session marks this process as the machine's Plug and Play manager;
  // the system ends it with the process, so no node outlives a crash.
  if (!pnp::begin_session()) {
    why = root_ + ": another zeldaqd is serving this root";
    return false;
  }
  modules_ = std::make_unique<Modules>();
  for (const SimulatedModule& wanted : modules) {
    std::string serial = wanted.serial;
    if (NTSTATUS status = modules_->plug(wanted.id_product, serial, why); !NT_SUCCESS(status)) {
      why = "module " + serial + ": " + why;
      return false;
    }
  }
  if (usb && !(bus_ = watch_bus(*modules_, why))) return false;
  {
    std::lock_guard lock(watch_mutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this] { watch(); });
  return listen(why);
}

void Server::watch() {
  std::uint32_t seen = pnp::changes();
  std::uint32_t found = pnp::reenumerations();
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(watch_mutex_);
  while (!watch_wake_.wait_for(lock, WATCH_PERIOD, [this] { return !watching_; })) {
    lock.unlock();
    const std::uint32_t changes = pnp::changes();
    const std::uint32_t reenumerations = pnp::reenumerations();
    const auto now = std::chrono::steady_clock::now();
    if (changes != seen || reenumerations != found || now - last >= FULL_PERIOD) {
      modules_->reconcile(reenumerations != found);
      pnp::acknowledge(changes);
      seen = changes;
      found = reenumerations;
      last = now;
    }
    lock.lock();
  }
}

void Server::stop_watching() {
  {
    std::lock_guard lock(watch_mutex_);
    watching_ = false;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool Server::listen(std::string& why) {
  const std::string run = root_ + "/run";
  if (mkdir(root_.c_str(), 0755) < 0 && errno != EEXIST) {
    why = root_ + ": " + std::strerror(errno);
    return false;
  }
  if (mkdir(run.c_str(), 0770) < 0 && errno != EEXIST) {
    why = run + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) {
    why = socket_path_ + ": the path is too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  // A socket left behind by a daemon that died is taken over; a live one is not.
  if (wire::connect(socket_path_)) {
    why = socket_path_ + ": another zeldaqd is serving this root";
    return false;
  }
  unlink(socket_path_.c_str());
  wire::Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      chmod(socket_path_.c_str(), 0660) < 0 || ::listen(listener.get(), 64) < 0) {
    why = socket_path_ + ": " + std::strerror(errno);
    return false;
  }
  listener_ = std::move(listener);
  log_line("ready, serving %s", socket_path_.c_str());
  return true;
}

void Server::serve(int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) accept_one();
    reap(false);
  }
  log_line("stopping");
  unlink(socket_path_.c_str());
  listener_.reset();
  reap(true);
  stop_watching();
  bus_.reset();
  modules_->remove_all();
  log_line("stopped");
}

void Server::accept_one() {
  wire::Fd socket(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) return;
  if (slots_.size() >= MAX_CONNECTIONS) {
    log_line("connection refused: %zu connections are open", slots_.size());
    return;
  }
  Slot& slot = slots_.emplace_back();
  slot.connection = std::make_unique<Connection>(std::move(socket), *modules_, next_id_++);
  slot.thread = std::thread([c = slot.connection.get()] { c->run(); });
}

void Server::reap(bool all) {
  if (all)
    for (Slot& slot : slots_) slot.connection->stop();
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!all && !it->connection->finished()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = slots_.erase(it);
  }
}
