// The MQTT client: libmosquitto driven from the edge node's own poll loop
// (no thread of its own), with TLS and credentials as configured.
#pragma once
#include <functional>
#include <string>

#include "config.h"
#include "edge_node.h"

struct mosquitto;
struct mosquitto_message;

namespace spark {

class Mqtt : public Transport {
 public:
  struct Handlers {
    std::function<void()> connected;
    std::function<void(int rc)> disconnected;  // rc 0: we asked for it
    std::function<void(const std::string& topic, const std::string& payload)> message;
  };
  Mqtt(const Config& config, Log log, Handlers handlers);
  ~Mqtt() override;
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // TLS and credentials set up; empty, or why not. The password is handed to
  // the library and wiped from `credentials`.
  std::string configure(Credentials* credentials);
  // Starts a connection attempt with this Will; false (logged) when it cannot start.
  bool connect(const std::string& will_topic, const std::string& will_payload);
  void disconnect();
  int fd() const;
  bool want_write() const;
  // The socket's work; each ends in the handlers.
  void read();
  void write();
  void misc();

  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
  bool subscribe(const std::string& topic, int qos) override;
  void drop() override { disconnect(); }

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  Config config_;
  Log log_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  bool started_ = false;  // connect called at least once
};

}  // namespace spark
