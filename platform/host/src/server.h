// zeldaqd's life: the driver loaded, the modules plugged, the socket served
// with one thread per connection, and the orderly stop.
#pragma once
#include <cstdint>
#include <mutex>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "kernel/iomgr.h"
#include "modules.h"
#include "peer.h"
#include "tally.h"
#include "usb/bus.h"

struct SimulatedModule {
  std::uint16_t id_product;
  std::string serial;  // empty: the host chooses
};

class Server {
 public:
  Server(std::string root, AccessPolicy policy);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the driver, plugs the modules (with `usb`, those on the USB buses
  // too) and starts listening; false with the reason when any of it fails.
  bool start(const std::vector<SimulatedModule>& modules, bool usb, std::string& why);
  // Serves until `stop_fd` becomes readable, then stops in order: no new
  // connections, every connection closed (so every handle's file close runs),
  // every module removed.
  void serve(int stop_fd);

  Modules* modules() { return modules_.get(); }

 private:
  bool listen(std::string& why);
  // False when the descriptor table is full: the listener then rests a while.
  bool accept_one();
  // Whether a connection is taken; `user` is the peer's user's tally, with
  // the connection counted, when its user is bounded.
  bool admit(int socket, const Peer& peer, bool known, std::shared_ptr<ClientTally>& user);
  void reap(bool all);
  // The Plug and Play manager's watch over the device tree: wakes when a
  // writer rings, acts on the nodes other processes changed, and
  // acknowledges them.
  void watch();
  void stop_watching();

  struct Slot {
    std::unique_ptr<Connection> connection;
    std::thread thread;
  };

  std::string root_;
  std::string socket_path_;
  AccessPolicy policy_;
  ClientTallies tallies_;
  UserTallies user_tallies_;
  bool table_full_ = false;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<usb::Bus> bus_;  // with --usb
  std::thread watcher_;
  wire::Fd watch_stop_;  // an eventfd: readable once the manager is to stop
  wire::Fd listener_;
  std::list<Slot> slots_;
  unsigned next_id_ = 1;
};

// Connections served at once; more are turned away. The last slot is kept
// for an administrator's connection.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// run/: zeldaqd's user writes, its group passes through to the socket.
inline constexpr unsigned RUN_FOLDER_MODE = 0750;
// The socket: its group may connect.
inline constexpr unsigned SOCKET_MODE = 0660;
// How long the listener rests when no descriptor is left to accept with.
inline constexpr int ACCEPT_REST_MS = 250;
// The descriptors zeldaqd may need at most: each connection's socket, the
// events its handle can register (one per event) and the descriptors one
// request carries, beside zeldaqd's own (hive, images, modules).
inline constexpr std::size_t OWN_DESCRIPTORS = 1024;
std::size_t descriptors_needed();
