// The edge node: one Sparkplug edge node for the machine root, one device per
// published module. It turns the session's events (connected, messages,
// disconnected) and the device side's (changes, line events) into the
// messages it publishes; the MQTT loop (runner.cpp) drives it from one thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "plant.h"
#include "session.h"
#include "topics.h"

namespace spark {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
  virtual bool subscribe(const std::string& topic, int qos) = 0;
  // Ends the session (its NDEATH already sent); the loop connects again later.
  virtual void drop() = 0;
};

using Log = std::function<void(const std::string&)>;
using Clock = std::function<std::uint64_t()>;  // ms since the epoch

// The node's Rebirth metric's alias; devices' aliases start at 256.
inline constexpr std::uint64_t REBIRTH_ALIAS = 1;
// How long a module whose removal, disable or driver change waits for our
// handle stays closed without news of it.
inline constexpr std::chrono::seconds PENDING_BOUND{10};
// How often modules wanted but not open are tried again without news; one
// listed as running whose open failed (it may be starting still) sooner, from
// RETRY_FIRST doubled after each failure up to RETRY_INTERVAL.
inline constexpr std::chrono::seconds RETRY_INTERVAL{5};
inline constexpr std::chrono::milliseconds RETRY_FIRST{250};

class EdgeNode {
 public:
  EdgeNode(const Config& config, Plant& plant, Transport& transport, Log log, Clock clock);
  ~EdgeNode();

  // A connection attempt: the Will (NDEATH with the attempt's bdSeq) to register with it.
  std::string will_topic() const { return topics_.node(MessageType::ndeath); }
  std::string attempt();
  void connected();
  void disconnected();
  void message(const std::string& topic, const std::string& payload);
  // An orderly end: NDEATH while connected, every handle closed.
  void stop();

  // The device side: the modules listed and the wanted ones opened.
  void scan();
  void changes();
  void events(const std::string& serial);
  // Readable descriptors to watch: the changes, and each open module's events.
  std::vector<std::pair<int, std::string>> event_fds() const;
  // When scan() is due next without news (steady clock), or nothing.
  std::optional<std::chrono::steady_clock::time_point> next_scan() const;

  bool online() const { return born_; }
  std::size_t open_modules() const;

 private:
  struct Slot {
    std::uint64_t alias_base;
    std::unique_ptr<Module> module;
    std::unique_ptr<Device> device;
    bool born = false;
    std::optional<std::chrono::steady_clock::time_point> pending;  // since when
    Status last_failure = 0;
    std::chrono::milliseconds retry = RETRY_FIRST;  // after the next failed open
  };

  bool wanted(const Listed& listed) const;
  Slot& slot(const std::string& serial);
  void open(const std::string& serial, Slot& slot);
  void close(const std::string& serial, Slot& slot, const char* why);
  void births();
  void device_birth(const std::string& serial, Slot& slot);
  void device_death(const std::string& serial, Slot& slot);
  void node_command(const pb::Payload& payload);
  void device_command(const std::string& serial, const pb::Payload& payload);
  void host_state(const std::string& payload);
  bool send(const std::string& topic, pb::Payload& payload, bool seq = true);

  Config config_;
  Plant& plant_;
  Transport& transport_;
  Log log_;
  Clock clock_;
  Topics topics_;
  Session session_;
  bool connected_ = false;
  bool born_ = false;
  std::uint64_t host_timestamp_ = 0;
  std::map<std::string, Slot> slots_;
  std::set<std::string> unnumbered_;  // said once each: not published without a device number
  std::optional<std::chrono::steady_clock::time_point> scan_due_;
};

// An edge node's NDEATH payload: the session's bdSeq.
std::string node_death(std::uint64_t bdseq, std::uint64_t now);
// A STATE message's "online" (Sparkplug's JSON {"online":BOOL,"timestamp":MS}):
// false when the payload says neither.
bool parse_state(const std::string& payload, bool& online, std::uint64_t& timestamp);

}  // namespace spark
