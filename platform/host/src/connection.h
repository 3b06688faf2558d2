// One client connection. Its first message decides what it is: an open makes
// it one handle of a device (requests follow until it goes); a list or a
// simulator command makes it a control connection.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "client_process.h"
#include "host/wire.h"
#include "modules.h"

class Connection {
 public:
  Connection(wire::Fd socket, Modules& modules, unsigned id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the client goes, sends something malformed, or stop().
  void run();
  // Wakes run() from another thread; the socket stays open until destruction.
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  void serve_handle(const wire::Message& open);
  bool serve_request(kio::DeviceNode& node, kio::File* file, ClientProcess& process, wire::Message& message);
  bool serve_control(const wire::Message& message);
  bool reply_sim(const wire::Message& message);
  void malformed(const char* why);

  wire::Fd socket_;
  Modules& modules_;
  unsigned id_;
  int pid_ = 0;
  std::atomic<bool> finished_{false};
};
