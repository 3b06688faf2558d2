// zeldaqd's life: the driver loaded, the modules plugged, the socket served
// with one thread per connection, and the orderly stop.
#pragma once
#include <condition_variable>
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
#include "usb/bus.h"

struct SimulatedModule {
  std::uint16_t id_product;
  std::string serial;  // empty: the host chooses
};

class Server {
 public:
  explicit Server(std::string root);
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
  void accept_one();
  void reap(bool all);
  // The Plug and Play manager's watch over the device tree: acts on what
  // other processes changed, and acknowledges it.
  void watch();
  void stop_watching();

  struct Slot {
    std::unique_ptr<Connection> connection;
    std::thread thread;
  };

  std::string root_;
  std::string socket_path_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<usb::Bus> bus_;  // with --usb
  std::thread watcher_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watching_ = false;
  wire::Fd listener_;
  std::list<Slot> slots_;
  unsigned next_id_ = 1;
};

// Connections served at once; more are turned away.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
