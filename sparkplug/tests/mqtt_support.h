// What the edge node's tests against a real broker share: a mosquitto of the
// test's own on a free loopback port (plain, or TLS with passwords and an
// ACL), mosquitto_sub as the independent reader, protoc as the independent
// decoder and encoder, mosquitto_pub to send commands, the npm decoder.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spark_test {

using namespace std::chrono_literals;

// Whether `text()` comes to hold `wanted` within `bound`, looking every 10 ms.
bool eventually_holds(const std::function<std::string()>& text, const std::string& wanted,
                      std::chrono::milliseconds bound = 10s);

// A loopback port nobody listens on now.
unsigned free_port();

// A CA, a broker certificate for 127.0.0.1 and a client certificate, made
// with openssl in `dir`: ca.pem, server.pem, server.key, client.pem, client.key.
bool make_certificates(const std::string& dir);

struct BrokerOptions {
  bool tls = false;
  // user -> password, with an ACL per user (topic patterns it may write and read).
  std::map<std::string, std::string> users;
  std::map<std::string, std::vector<std::string>> acl;
};

class Broker {
 public:
  Broker(const std::string& dir, BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  bool start();  // true once the port accepts (bounded)
  void stop();   // SIGTERM, waited for (bounded)
  bool running() const { return pid_ > 0; }
  unsigned port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const BrokerOptions& options() const { return options_; }
  std::string log() const;
  // Waits until the log holds `text` (bounded).
  bool logged(const std::string& text, std::chrono::milliseconds bound = 5s) const;

 private:
  std::string dir_;
  BrokerOptions options_;
  unsigned port_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

struct Message {
  std::string topic;
  std::string bytes;
};

// mosquitto_sub on spBv1.0/# at QoS 1, ready when the broker logged it.
class Reader {
 public:
  Reader(const Broker& broker, const std::string& user = "", const std::string& password = "");
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ready() const { return ready_; }
  std::vector<Message> messages() const;
  // The first message at or after `from` whose topic is `topic` (and that
  // `accept` takes), waited for up to `bound`; `from` moves past it.
  std::optional<Message> next(const std::string& topic, std::size_t& from, std::chrono::milliseconds bound = 10s,
                              const std::function<bool(const Message&)>& accept = {}) const;

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// protoc's reading of a payload, with our .proto: the payload's fields and its metrics' fields.
struct Decoded {
  bool ok = false;
  std::string text;  // protoc's text format
  std::map<std::string, std::string> fields;
  std::vector<std::map<std::string, std::string>> metrics;
  // The metric with that name (births), or with that alias.
  const std::map<std::string, std::string>* metric(const std::string& name) const;
  const std::map<std::string, std::string>* alias(const std::string& alias) const;
};
Decoded decode(const std::string& bytes);
// protoc --encode of a text-format payload; empty when protoc refuses it.
std::string encode(const std::string& text);
// mosquitto_pub of `bytes` to `topic` (QoS 1); true when it was sent.
bool publish(const Broker& broker, const std::string& topic, const std::string& bytes, const std::string& user = "",
             const std::string& password = "");
// The npm decoder's JSON of each payload, one line each; empty when node fails.
std::vector<std::string> node_decode(const std::vector<std::string>& payloads);

}  // namespace spark_test
