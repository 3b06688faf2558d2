// zeldaq-sparkplug's costs, measured in one run against a mosquitto of the
// benchmark's own: a line change of a simulated module reaching a subscriber
// on this host (the simulator's input set, the driver's event, the library,
// the edge node, the broker) beside a bare delivery of a payload of the same
// size from a connected publisher (QoS 0), as medians (goal: at most 2x); and
// 8 modules each changing a line 1,000 times a second for a second, where
// every change must show, either as an edge in a DDATA or in a Coalesced count.
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "e2e_support.h"
#include "host/control.h"
#include "host/wire.h"
#include "mqtt_support.h"
#include "ratio.h"
#include "sparkplug_b.pb.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace pb = org::eclipse::tahu::protobuf;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 1000;
constexpr int MODULES = 8;
constexpr int CHANGES = 1000;  // per module, one each millisecond

struct Arrival {
  Clock::time_point at;
  std::string topic;
  std::string payload;
};

// A libmosquitto client with its own network thread; what arrives is queued.
class Client {
 public:
  Client(unsigned port, const std::string& id) {
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto& c = *static_cast<Client*>(self);
      std::lock_guard lock(c.mutex_);
      c.arrived_.push_back({Clock::now(), m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen)});
      c.cv_.notify_all();
    });
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", static_cast<int>(port), 30) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  bool connected() const { return connected_; }
  void subscribe(const std::string& topic) { mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0); }
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  }
  // The next arrival on `topic` (others before it are dropped), within `bound`.
  std::optional<Arrival> next(const std::string& topic, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + bound;
    while (true) {
      while (!arrived_.empty()) {
        Arrival a = std::move(arrived_.front());
        arrived_.pop_front();
        if (a.topic == topic) return a;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && arrived_.empty()) return std::nullopt;
    }
  }
  std::deque<Arrival> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(arrived_, {});
  }

 private:
  mosquitto* mosq_;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Arrival> arrived_;
};

// The simulator's input set on one connection to zeldaqd kept for the run,
// so that the stimulus costs one message each way and no connection.
class Stimulus {
 public:
  explicit Stimulus(const std::string& root) : socket_(wire::connect(wire::socket_path(root))) {}
  bool set_input(const std::string& serial, unsigned port, unsigned value) {
    wire::SimRequest set{static_cast<std::uint32_t>(wire::SimOp::SetInput), 0, 0, port, value, {}};
    wire::put_text(set.serial, serial);
    wire::Message answer;
    wire::SimReply reply{};
    return socket_ && wire::send(socket_.get(), wire::Type::Sim, wire::bytes_of(set)) &&
           wire::receive(socket_.get(), answer, control::ANSWER_BOUND_MS) == wire::Received::Message &&
           answer.type == wire::Type::SimReply && wire::read_at(answer.payload, 0, reply) && reply.status == 0;
  }

 private:
  wire::Fd socket_;
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

pid_t start_node(const e2e::Daemon& daemon, const spark_test::Broker& broker, const std::string& log) {
  return test_support::spawn_program(SPARKPLUG_PATH,
                                     {"--root", daemon.root(), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                      "--group", "Bench", "--node", "Host"},
                                     "/dev/null", log);
}

bool latency(const e2e::Daemon& daemon, const spark_test::Broker& broker, Client& subscriber) {
  Client publisher(broker.port(), "bench-publisher");
  subscriber.subscribe("spBv1.0/Bench/DDATA/Host/M0");
  subscriber.subscribe("bench/bare");
  if (!publisher.connected()) return false;
  std::this_thread::sleep_for(200ms);
  subscriber.take();
  Stimulus stimulus(daemon.root());
  std::string bare;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto t0 = Clock::now();
    if (!stimulus.set_input("M0", 0, i % 2 ? 0 : 1)) return false;
    bench::samples()["stimulus"].push_back(us(Clock::now() - t0));
    const auto change = subscriber.next("spBv1.0/Bench/DDATA/Host/M0", 2s);
    if (!change) return false;
    bench::samples()["line change"].push_back(us(change->at - t0));
    if (bare.empty()) bare.assign(change->payload.size(), 'x');
    const auto t1 = Clock::now();
    publisher.publish("bench/bare", bare);
    const auto delivered = subscriber.next("bench/bare", 2s);
    if (!delivered) return false;
    bench::samples()["bare"].push_back(us(delivered->at - t1));
  }
  std::printf("payload %zu bytes, %d rounds; medians: line change %.0f us (of which the simulator's input set answered "
              "after %.0f us), bare delivery %.0f us\n",
              bare.size(), ROUNDS, bench::median_of("line change"), bench::median_of("stimulus"),
              bench::median_of("bare"));
  return bench::report_ratio("line change against a bare delivery (medians)", bench::median_of("line change"),
                             bench::median_of("bare"), 2.0, true);
}

// Line 1 of port 0 of each module (line 0 had the latency rounds); each
// DDATA's Edges and Coalesced of it, by the aliases its DBIRTH gave them
// (the device's base + 5 and + 6).
bool storm(const e2e::Daemon& daemon, Client& subscriber) {
  subscriber.take();
  std::vector<std::thread> writers;
  std::vector<int> failed(MODULES, 0);
  const auto start = Clock::now() + 50ms;
  for (int m = 0; m < MODULES; ++m)
    writers.emplace_back([&, m] {
      const std::string serial = "M" + std::to_string(m);
      Stimulus stimulus(daemon.root());
      for (int i = 0; i < CHANGES; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
        failed[m] += !stimulus.set_input(serial, 0, (i % 2) ? 0 : 2);
      }
    });
  for (auto& w : writers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;  // serial -> edges, coalesced
  std::map<std::string, int> messages;
  for (const Arrival& a : subscriber.take()) {
    pb::Payload p;
    const std::string serial = a.topic.substr(a.topic.rfind('/') + 1);
    if (a.topic.find("/DDATA/") == std::string::npos || !p.ParseFromString(a.payload)) continue;
    ++messages[serial];
    const std::uint64_t base = 256 * (std::stoul(serial.substr(1)) + 1);
    for (const auto& metric : p.metrics()) {
      if (metric.alias() == base + 5) counts[serial].first = std::max(counts[serial].first, metric.long_value());
      if (metric.alias() == base + 6) counts[serial].second = std::max(counts[serial].second, metric.long_value());
    }
  }
  bool none_lost = true;
  std::printf("%d modules x %d changes in %.3f s (%.0f changes/s in all)\n", MODULES, CHANGES, seconds,
              MODULES * CHANGES / seconds);
  for (int m = 0; m < MODULES; ++m) {
    const std::string serial = "M" + std::to_string(m);
    const auto [edges, coalesced] = counts[serial];
    const int made = CHANGES - failed[m];
    // Each coalesced event stands for at least one change more than itself.
    const auto total = static_cast<std::uint64_t>(made);
    const bool shown = edges == total ? coalesced == 0 : edges < total && coalesced > 0 && edges + coalesced <= total;
    none_lost &= shown;
    std::printf("  %s: %d changes made, %d DDATA, Edges %llu (%llu not reported), Coalesced %llu: %s\n",
                serial.c_str(), made, messages[serial], static_cast<unsigned long long>(edges),
                static_cast<unsigned long long>(total - std::min(total, edges)),
                static_cast<unsigned long long>(coalesced), shown ? "none lost silently" : "LOST SILENTLY");
  }
  return none_lost;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  std::vector<std::string> modules;
  for (int m = 0; m < MODULES; ++m) modules.push_back("MXR-7250@M" + std::to_string(m));
  e2e::Daemon daemon(modules);
  if (!daemon.ready() || e2e::zeldaq(daemon.root(), {"configure"}).status != 0) {
    std::fprintf(stderr, "zeldaqd did not start: %s\n", daemon.log().c_str());
    return 1;
  }
  test_support::TempDir dir("spark-bench");
  spark_test::Broker broker(dir.path());
  if (!broker.start()) return 1;
  Client subscriber(broker.port(), "bench-subscriber");
  subscriber.subscribe("spBv1.0/Bench/#");
  const pid_t node = start_node(daemon, broker, dir.path() + "/node.log");
  bool ok = subscriber.connected() && node > 0 && subscriber.next("spBv1.0/Bench/DBIRTH/Host/M7", 10s).has_value();
  if (!ok) std::fprintf(stderr, "no births: %s\n", test_support::slurp(dir.path() + "/node.log").c_str());
  ok = ok && latency(daemon, broker, subscriber);
  ok = storm(daemon, subscriber) && ok;
  std::printf("load average: %s", test_support::slurp("/proc/loadavg").c_str());
  kill(node, SIGTERM);
  test_support::wait_child(node, std::chrono::seconds(5));
  mosquitto_lib_cleanup();
  return ok ? 0 : 1;
}
