#include "server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/shared_block.h"
#include "log.h"
#include "pnp.h"
#include "real_modules.h"
#include "tally.h"

Server::Server(std::string root, AccessPolicy policy)
    : root_(std::move(root)), socket_path_(wire::socket_path(root_)), policy_(policy) {}

std::size_t descriptors_needed() {
  return MAX_CONNECTIONS * (1 + EVENT_DESCRIPTORS * EVENT_INDEX_COUNT + wire::MAX_FDS) + OWN_DESCRIPTORS;
}

namespace {
// A writer rings when it changed the tree; the counters, the loaded images
// and the arrivals that met a busy hive are looked at this often all the same,
// for a writer that could not ring (a bell it may not use, or none).
constexpr int LOOK_PERIOD_MS = 1000;

// The soft open-files limit rises to what the connections may need, as far as
// the hard limit allows; a hard limit below that is said once.
void raise_descriptor_limit() {
  rlimit limit{};
  const rlim_t wanted = descriptors_needed();
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
    log_line("the open-files limit is %llu, below the %llu descriptors all connections may need",
             static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(wanted));
}
}  // namespace

Server::~Server() {
  stop_watching();
  reap(true);
  if (listener_) unlink(socket_path_.c_str());
  bus_.reset();
  modules_.reset();
  pnp::end_session();
}

namespace {
// run/ holds the socket: only zeldaqd's user writes there, so that nobody else
// can unlink the socket and bind one of their own in its place; the group
// passes through to the socket.
bool prepare_run_folder(const std::string& run, std::string& why) {
  struct stat st{};
  if ((mkdir(run.c_str(), RUN_FOLDER_MODE) != 0 && errno != EEXIST) || lstat(run.c_str(), &st) != 0) {
    why = run + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    why = run + ": not a folder of zeldaqd's user (uid " + std::to_string(geteuid()) + "); remove it";
    return false;
  }
  if ((st.st_mode & 07777) != RUN_FOLDER_MODE && chmod(run.c_str(), RUN_FOLDER_MODE) != 0) {
    why = run + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
}  // namespace

bool Server::start(const std::vector<SimulatedModule>& modules, bool usb, std::string& why) {
  if (!prepare_run_folder(root_ + "/run", why)) return false;
  // The session marks this process as the machine's Plug and Play manager;
  // the system ends it with the process, so no node outlives a crash.
  if (!pnp::begin_session()) {
    why = root_ + ": another zeldaqd is serving this root";
    return false;
  }
  raise_descriptor_limit();
  modules_ = std::make_unique<Modules>();
  for (const SimulatedModule& wanted : modules) {
    std::string serial = wanted.serial;
    if (NTSTATUS status = modules_->plug(wanted.id_product, serial, why); !NT_SUCCESS(status)) {
      why = "module " + serial + ": " + why;
      return false;
    }
  }
  if (usb && !(bus_ = watch_bus(*modules_, why))) return false;
  watch_stop_ = wire::Fd(eventfd(0, EFD_CLOEXEC));
  if (!watch_stop_) {
    why = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  watcher_ = std::thread([this] { watch(); });
  return listen(why);
}

void Server::watch() {
  std::uint32_t seen = pnp::changes();
  std::uint32_t found = pnp::reenumerations();
  const int bell = pnp::change_bell();
  for (;;) {
    pollfd fds[2] = {{watch_stop_.get(), POLLIN, 0}, {bell, POLLIN, 0}};
    const int ready = poll(fds, bell >= 0 ? 2 : 1, LOOK_PERIOD_MS);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    // Quieted before the counters are read: a ring that comes later wakes
    // the next round, so no change made meanwhile waits for the period.
    pnp::quiet_bell();
    const std::uint32_t changes = pnp::changes();
    const std::uint32_t reenumerations = pnp::reenumerations();
    if (changes == seen && reenumerations == found) {
      if (ready == 0) modules_->look_again();
      continue;
    }
    std::vector<std::string> ids;
    const bool every_node = reenumerations != found || !pnp::changed_nodes(seen, changes, ids);
    modules_->reconcile(every_node ? nullptr : &ids, reenumerations != found);
    pnp::acknowledge(changes);
    seen = changes;
    found = reenumerations;
  }
}

void Server::stop_watching() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  if (write(watch_stop_.get(), &one, sizeof one) < 0) log_line("the manager's stop cannot be signalled: %s", std::strerror(errno));
  watcher_.join();
}

bool Server::listen(std::string& why) {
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
  // Non-blocking: the listener is tried again after a rest without poll's word.
  wire::Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      chmod(socket_path_.c_str(), SOCKET_MODE) < 0 || ::listen(listener.get(), 64) < 0) {
    why = socket_path_ + ": " + std::strerror(errno);
    return false;
  }
  listener_ = std::move(listener);
  log_line("ready, serving %s", socket_path_.c_str());
  return true;
}

void Server::serve(int stop_fd) {
  bool resting = false;
  for (;;) {
    // While no descriptor is left the listener rests, and connections wait in its queue.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (poll(fds, resting ? 1 : 2, resting ? ACCEPT_REST_MS : -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    // Connections that ended give their slots back before the next is taken.
    reap(false);
    if (resting || (fds[1].revents & POLLIN)) resting = !accept_one();
  }
  log_line("stopping");
  unlink(socket_path_.c_str());
  listener_.reset();
  reap(true);
  stop_watching();
  bus_.reset();
  modules_->remove_all();
  // A clean stop leaves the hive whole in its file, its log folded back.
  pnp::flush_hive();
  log_line("stopped");
}

bool Server::accept_one() {
  wire::Fd socket(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
    if (!table_full_) log_line("no descriptor left to accept a connection with (%s): new connections wait", std::strerror(errno));
    table_full_ = true;
    return false;
  }
  if (table_full_) log_line("accepting connections again");
  table_full_ = false;
  Peer peer;
  std::shared_ptr<ClientTally> user;
  if (!admit(socket.get(), peer, peer_of(socket.get(), peer), user)) return true;
  Slot& slot = slots_.emplace_back();
  slot.connection = std::make_unique<Connection>(std::move(socket), *modules_, next_id_++, peer, policy_,
                                                 tallies_.of(peer.pid), std::move(user));
  slot.thread = std::thread([c = slot.connection.get()] { c->run(); });
  return true;
}

// A refused peer is told why before its connection closes, so that its
// client can say more than that the connection ended.
bool Server::admit(int socket, const Peer& peer, bool known, std::shared_ptr<ClientTally>& user) {
  const bool bounded = known && !policy_.administrator(peer);
  if (bounded) user = user_tallies_.of(peer.uid);
  const char* refused = !known                            ? "the system does not say who connected"
                        : slots_.size() >= MAX_CONNECTIONS ? "every connection slot is taken"
                        : slots_.size() + 1 == MAX_CONNECTIONS && !policy_.administrator(peer)
                            ? "the last slot is kept for an administrator"
                        : bounded && !ClientTally::take(user->connections, 1, MAX_CONNECTIONS_PER_USER)
                            ? "its user holds the most connections one user may"
                            : nullptr;
  if (refused == nullptr) return true;
  user.reset();
  log_line("connection of pid %d (uid %u) refused: %s (%zu open)", peer.pid, static_cast<unsigned>(peer.uid), refused,
           slots_.size());
  wire::RefusedNotice notice{STATUS_REQUEST_NOT_ACCEPTED, 0, {}};
  wire::put_text(notice.text, std::string("zeldaqd refused the connection: ") + refused);
  wire::send(socket, wire::Type::Refused, wire::bytes_of(notice));
  return false;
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
