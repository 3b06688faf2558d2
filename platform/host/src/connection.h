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
#include "peer.h"
#include "tally.h"

class Connection {
 public:
  // `user_tally` is the peer's user's, whose connection this is already
  // counted in; null for a user without bounds (an administrator).
  Connection(wire::Fd socket, Modules& modules, unsigned id, Peer peer, const AccessPolicy& policy,
             std::shared_ptr<ClientTally> tally, std::shared_ptr<ClientTally> user_tally = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the client goes, sends something malformed, stays silent
  // while it holds no handle, or stop().
  void run();
  // Wakes run() from another thread; the socket stays open until destruction.
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  void serve_handle(const wire::Message& open);
  void serve_open(const std::string& path, std::uint32_t desired_access);
  void refuse_open(NTSTATUS status, const char* why);
  bool serve_request(kio::DeviceNode& node, kio::File* file, ClientProcess& process, wire::Message& message);
  bool reply_ioctl(NTSTATUS status, std::uint64_t information, std::size_t returned, std::vector<std::uint8_t>& reply);
  bool serve_control(const wire::Message& message);
  bool reply_sim(const wire::Message& message);
  NTSTATUS run_sim(const wire::SimRequest& request, std::string& serial, std::string& why);
  void malformed(const char* why);

  wire::Fd socket_;
  Modules& modules_;
  unsigned id_;
  Peer peer_;
  const AccessPolicy& policy_;
  std::shared_ptr<ClientTally> tally_;
  std::shared_ptr<ClientTally> user_tally_;
  std::atomic<bool> finished_{false};
};

// How long a connection that holds no handle may stay silent: for its first
// message, and between control messages.
inline constexpr int IDLE_BOUND_MS = 5000;
