// The edge node's decisions against a plant and a broker of the test's own:
// the session's numbers, births, deaths, data from events, commands, the
// primary host's STATE and the modules' handles.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>

#include "edge_node.h"

namespace {

using namespace spark;

// Keeps its state in a Shared that FakePlant owns, because the node destroys the module when it
// closes the handle. A test can so prepare inputs, events and failures from outside, and still
// read the writes and the open flag after the module is gone.
struct FakeModule : Module {
  struct Shared {
    std::uint8_t inputs[4]{};
    std::uint8_t outputs[4]{};
    std::vector<LineEvent> events;
    Status fail = 0;  // what every call answers once the module left
    std::vector<std::pair<unsigned, std::uint8_t>> port_writes, line_writes;
    bool open = false;
  };
  // Construction and destruction set and clear the flag, so shared.open tells whether the node
  // holds the handle at that moment.
  FakeModule(ModuleInfo info, Shared& shared) : info_(std::move(info)), shared_(shared) { shared_.open = true; }
  ~FakeModule() override { shared_.open = false; }
  const ModuleInfo& info() const override { return info_; }
  // A fixed number, not a real descriptor: the tests call events() themselves instead of waiting
  // on it.
  int event_fd() const override { return 100; }
  Status take_events(std::vector<LineEvent>& events) override {
    // The queued events are handed over even when fail is set, and cleared so that a second call
    // does not count them twice.
    events.insert(events.end(), shared_.events.begin(), shared_.events.end());
    shared_.events.clear();
    return shared_.fail;
  }
  Status read_inputs(std::uint8_t ports[4]) override {
    std::copy(shared_.inputs, shared_.inputs + 4, ports);
    return shared_.fail;
  }
  Status read_outputs(std::uint8_t ports[4]) override {
    std::copy(shared_.outputs, shared_.outputs + 4, ports);
    return shared_.fail;
  }
  Status write_output_port(unsigned port, std::uint8_t value) override {
    // The write is recorded and applied before fail is answered, so a failing status does not mean
    // the fake's outputs stayed as they were.
    shared_.port_writes.emplace_back(port, value);
    shared_.outputs[port] = value;
    return shared_.fail;
  }
  Status write_output_line(unsigned line, bool level) override {
    shared_.line_writes.emplace_back(line, level);
    shared_.outputs[line / 8] = static_cast<std::uint8_t>((shared_.outputs[line / 8] & ~(1u << (line % 8))) |
                                                          (unsigned(level) << (line % 8)));
    return shared_.fail;
  }
  ModuleInfo info_;
  // Points into FakePlant::modules. That works because std::map does not move its elements when
  // others are added; a container that relocates them would leave this dangling.
  Shared& shared_;
};

// A plant the test scripts by hand: it edits listed and queues changes, then calls scan() or
// changes() on the node. The two are independent, so a test that wants both to tell the same story
// must set both.
struct FakePlant : Plant {
  std::vector<Listed> listed;
  std::vector<Change> changes;
  // An entry appears when a module is first opened, or when a test indexes it with []. To ask
  // whether a serial was ever opened, use count(), which adds nothing.
  std::map<std::string, FakeModule::Shared> modules;
  std::map<std::string, Status> refuse;  // serial -> what open answers
  int opens = 0;
  int changes_fd() const override { return 101; }
  Status take_changes(std::vector<Change>& out) override {
    out = std::move(changes);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise a
    // change might be delivered again.
    changes.clear();
    return 0;
  }
  Status list(std::vector<Listed>& out) override {
    out = listed;
    return 0;
  }
  Status open(const std::string& serial, std::unique_ptr<Module>& module) override {
    // Counted before the refusal is looked up, so refused attempts count too.
    ++opens;
    if (refuse.count(serial)) return refuse[serial];
    auto& shared = modules[serial];
    // A newly opened module works again even if the last one was left failing, which the replug
    // test needs. Outputs, recorded writes and untaken events carry over from the earlier handle.
    shared.fail = 0;
    // Each fake has the same model and port counts whatever its serial. The tests build on this:
    // Outputs/Port0 exists, Outputs/Port1 is refused as no such metric, and the alias sums assume
    // one input port.
    module = std::make_unique<FakeModule>(ModuleInfo{serial, "MXR-7230", "1.0.3.0", 1, 1}, shared);
    return 0;
  }
  // The status is printed in decimal, so 0xE0000010 shows up in the log as "code 3758096400".
  std::string describe(Status status) const override { return "code " + std::to_string(status); }
};

struct Published {
  std::string topic;
  pb::Payload payload;
  int qos;
  std::string raw;
};

// Records what the node sends and parses each payload on arrival, so a malformed message fails the
// test that sent it, with its topic.
struct FakeBroker : Transport {
  std::vector<Published> published;
  std::vector<std::string> subscribed;
  int drops = 0;
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain) override {
    // Holds for each message of each test: the node never asks the broker to retain one.
    EXPECT_FALSE(retain);
    Published p{topic, {}, qos, payload};
    EXPECT_TRUE(p.payload.ParseFromString(payload)) << topic;
    published.push_back(std::move(p));
    return true;
  }
  bool subscribe(const std::string& topic, int) override {
    subscribed.push_back(topic);
    return true;
  }
  // Only counts. It does not call disconnected() on the node, so a state seen after a drop is the
  // node's own doing.
  void drop() override { ++drops; }
  std::vector<std::string> topics() const {
    std::vector<std::string> t;
    for (const auto& p : published) t.push_back(p.topic);
    return t;
  }
  // A payload without a seq reads as 0 here, like one that carries 0; has_seq() tells them apart.
  std::vector<std::uint64_t> seqs() const {
    std::vector<std::uint64_t> s;
    for (const auto& p : published) s.push_back(p.payload.seq());
    return s;
  }
};

// Looks a metric up by name and widens its value to 64 bits, with a boolean as 0 or 1. A metric
// with neither a long nor a boolean value is read as an int, which is 0 when unset.
std::uint64_t metric_value(const pb::Payload& payload, const std::string& name) {
  for (const auto& m : payload.metrics())
    if (m.name() == name) return m.has_long_value() ? m.long_value() : m.has_boolean_value() ? m.boolean_value() : m.int_value();
  ADD_FAILURE() << "no metric " << name;
  // All ones rather than 0, since many callers expect 0 and would otherwise seem to match a metric
  // that is absent.
  return ~0ull;
}

// Drives the node by direct calls, without threads or sockets, so what a call sends or logs can be
// checked as soon as it returns. The clock passed in is fixed and gives the payload timestamps;
// next_scan() is measured against the real steady clock.
class EdgeNodeTest : public ::testing::Test {
 protected:
  EdgeNodeTest() {
    config.group = "G";
    config.node = "N";
    // The last field says whether the module has a device number. FREE has none, so it is running
    // but must not be published.
    plant.listed = {{"ALPHA", "running", true}, {"BETA", "running", true}, {"FREE", "running", false}};
  }
  // Built at first use, so that a test can still set config.modules or config.primary_host before
  // the node is constructed.
  EdgeNode& node() {
    if (!node_) node_ = std::make_unique<EdgeNode>(config, plant, broker, [this](const std::string& l) { log.push_back(l); },
                                                   [] { return std::uint64_t{1'700'000'000'000}; });
    return *node_;
  }
  // The order matters: scan() opens the modules, attempt() takes the session's bdSeq and makes the
  // Will, and connected() subscribes and sends the births for what is open by then.
  void start() {
    node().scan();
    node().attempt();
    node().connected();
  }
  // Sends a one-metric command and returns the newest log line. An accepted command may log
  // nothing, and the line is then an older one, so the result is of use only where a refusal is
  // expected.
  std::string dcmd(const std::string& serial, const std::function<void(pb::Payload_Metric&)>& fill) {
    pb::Payload p;
    fill(*p.add_metrics());
    node().message("spBv1.0/G/DCMD/N/" + serial, p.SerializeAsString());
    return log.empty() ? "" : log.back();
  }

  Config config;
  FakePlant plant;
  FakeBroker broker;
  std::vector<std::string> log;
  // Declared last and so destroyed first: closing its modules still writes to plant.modules, which
  // must be alive then.
  std::unique_ptr<EdgeNode> node_;
};

TEST_F(EdgeNodeTest, BirthsForEveryConfiguredModuleAndNotTheOthers) {
  start();
  EXPECT_EQ(broker.subscribed, (std::vector<std::string>{"spBv1.0/G/NCMD/N", "spBv1.0/G/DCMD/N/+"}));
  EXPECT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/ALPHA",
                                                       "spBv1.0/G/DBIRTH/N/BETA"}));
  // One counter runs over node and device messages alike, starting at 0 with NBIRTH.
  EXPECT_EQ(broker.seqs(), (std::vector<std::uint64_t>{0, 1, 2}));
  const pb::Payload& nbirth = broker.published[0].payload;
  EXPECT_EQ(metric_value(nbirth, "bdSeq"), 0u);
  EXPECT_EQ(metric_value(nbirth, "Node Control/Rebirth"), 0u);
  EXPECT_EQ(nbirth.metrics(1).alias(), REBIRTH_ALIAS);
  EXPECT_EQ(nbirth.timestamp(), 1'700'000'000'000u);
  // Aliases unique across the node: ALPHA from 256, BETA from 512.
  EXPECT_EQ(broker.published[1].payload.metrics(0).alias(), 256u);
  EXPECT_EQ(broker.published[2].payload.metrics(0).alias(), 512u);
  EXPECT_EQ(node().open_modules(), 2u);
  EXPECT_FALSE(plant.modules.count("FREE"));
  node().scan();
  EXPECT_EQ(std::count(log.begin(), log.end(), "FREE: no device number (zeldaq configure gives one): not published"), 1);
}

TEST_F(EdgeNodeTest, ConfiguredSerialsOnly) {
  config.modules = {"BETA", "GAMMA"};
  start();
  EXPECT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/BETA"}));
  // GAMMA is wanted but not there: a scan is due again within the retry interval.
  ASSERT_TRUE(node().next_scan());
  EXPECT_LE(*node().next_scan() - std::chrono::steady_clock::now(), RETRY_INTERVAL);
}

TEST_F(EdgeNodeTest, TheWillAndEachBirthCarryTheAttemptsBdSeq) {
  node().scan();
  for (std::uint64_t expected : {0u, 1u, 2u}) {
    pb::Payload will;
    ASSERT_TRUE(will.ParseFromString(node().attempt()));
    EXPECT_EQ(node().will_topic(), "spBv1.0/G/NDEATH/N");
    ASSERT_EQ(will.metrics_size(), 1);
    EXPECT_EQ(will.metrics(0).name(), "bdSeq");
    EXPECT_EQ(will.metrics(0).datatype(), static_cast<std::uint32_t>(pb::UInt64));
    EXPECT_EQ(will.metrics(0).long_value(), expected);
    // The Will is handed over before the session has sent anything, and carries no seq; bdSeq is
    // what ties it to its NBIRTH.
    EXPECT_FALSE(will.has_seq());
    // Emptied on each round so that the first message is this session's NBIRTH.
    broker.published.clear();
    node().connected();
    EXPECT_EQ(metric_value(broker.published.at(0).payload, "bdSeq"), expected);
    EXPECT_EQ(broker.published[0].payload.seq(), 0u);
    node().disconnected();
  }
  // 256 attempts later bdSeq is back at 0.
  for (int i = 0; i < 252; ++i) node().attempt();
  // The loop above took 0, 1 and 2, and the 252 attempts took 3 to 254, so the next one gets 255
  // and the one after it wraps to 0.
  pb::Payload will;
  ASSERT_TRUE(will.ParseFromString(node().attempt()));
  EXPECT_EQ(will.metrics(0).long_value(), 255u);
  ASSERT_TRUE(will.ParseFromString(node().attempt()));
  EXPECT_EQ(will.metrics(0).long_value(), 0u);
}

TEST_F(EdgeNodeTest, SeqWrapsAfter255) {
  start();
  broker.published.clear();
  for (int i = 0; i < 300; ++i) {
    // The level alternates from 0, which the line already has at first; that event still gives a
    // message, as 300 are expected.
    plant.modules["ALPHA"].events.push_back({0, false, {std::uint8_t(i & 1)}, 5});
    node().events("ALPHA");
  }
  ASSERT_EQ(broker.published.size(), 300u);
  // The births used 0 to 2, so message i has seq (3 + i) mod 256: 252 gives 255, 253 gives 0, and
  // 299 gives 302 - 256 = 46.
  EXPECT_EQ(broker.published[0].payload.seq(), 3u);
  EXPECT_EQ(broker.published[252].payload.seq(), 255u);
  EXPECT_EQ(broker.published[253].payload.seq(), 0u);
  EXPECT_EQ(broker.published[299].payload.seq(), 46u);
}

TEST_F(EdgeNodeTest, EventsBecomeOneDataMessagePerBatch) {
  start();
  broker.published.clear();
  plant.modules["ALPHA"].events = {{1, false, {0x02}, 11}, {1, false, {0x00}, 12}, {1, true, {0x02}, 13}};
  node().events("ALPHA");
  ASSERT_EQ(broker.published.size(), 1u);
  EXPECT_EQ(broker.published[0].topic, "spBv1.0/G/DDATA/N/ALPHA");
  EXPECT_EQ(broker.published[0].qos, 0);
  // Port, line, edges and coalesced of line 1.
  EXPECT_EQ(broker.published[0].payload.metrics_size(), 4);
  // While not connected, events are taken (counts go on) but nothing is sent.
  node().disconnected();
  plant.modules["ALPHA"].events = {{1, false, {0x00}, 14}};
  node().events("ALPHA");
  EXPECT_EQ(broker.published.size(), 1u);
  EXPECT_TRUE(plant.modules["ALPHA"].events.empty());
  node().attempt();
  node().connected();
  // Index 0 is the earlier DDATA and 1 the new NBIRTH, so 2 is ALPHA's DBIRTH. Its count is the
  // three edges sent plus the one taken while offline; the counts are not reset by a new session.
  EXPECT_EQ(metric_value(broker.published.at(2).payload, "Inputs/Port0/Line1/Edges"), 4u);
  EXPECT_EQ(metric_value(broker.published.at(2).payload, "Inputs/Port0/Line1/Coalesced"), 1u);
}

TEST_F(EdgeNodeTest, ACommandWritesAndTheDataConfirmsIt) {
  start();
  broker.published.clear();
  dcmd("BETA", [](auto& m) { m.set_name("Outputs/Port0"), m.set_int_value(0x81); });
  EXPECT_EQ(plant.modules["BETA"].port_writes, (std::vector<std::pair<unsigned, std::uint8_t>>{{0, 0x81}}));
  ASSERT_EQ(broker.published.size(), 1u);
  EXPECT_EQ(broker.published[0].topic, "spBv1.0/G/DDATA/N/BETA");
  // The port and its lines 0 and 7.
  EXPECT_EQ(broker.published[0].payload.metrics_size(), 3);
  EXPECT_EQ(broker.published[0].payload.metrics(0).int_value(), 0x81u);
  dcmd("BETA", [](auto& m) { m.set_alias(512 + 25 + 1 + 7), m.set_boolean_value(false); });
  EXPECT_EQ(plant.modules["BETA"].line_writes, (std::vector<std::pair<unsigned, std::uint8_t>>{{7, 0}}));
  EXPECT_EQ(plant.modules["BETA"].outputs[0], 0x01);
}

TEST_F(EdgeNodeTest, RefusedCommandsChangeNothingAndAreLogged) {
  start();
  broker.published.clear();
  const std::vector<std::pair<std::function<void(pb::Payload_Metric&)>, std::string>> cases{
      {[](auto& m) { m.set_name("Outputs/Port1"), m.set_int_value(1); }, "refused DCMD for BETA: Outputs/Port1: no such metric"},
      {[](auto& m) { m.set_name("Inputs/Port0"), m.set_int_value(1); }, "refused DCMD for BETA: Inputs/Port0: not writable"},
      {[](auto& m) { m.set_name("Outputs/Port0"), m.set_string_value("1"); },
       "refused DCMD for BETA: Outputs/Port0: needs a UInt8 value"},
  };
  for (const auto& [fill, line] : cases) EXPECT_EQ(dcmd("BETA", fill), line);
  EXPECT_EQ(dcmd("GAMMA", [](auto& m) { m.set_name("Outputs/Port0"), m.set_int_value(1); }),
            "refused DCMD for GAMMA: no such device is published");
  // Each byte says that another follows, so the first protobuf tag never ends and parsing fails.
  node().message("spBv1.0/G/DCMD/N/BETA", "\xff\xff\xff");
  EXPECT_EQ(log.back(), "refused DCMD for BETA: not a Sparkplug B payload");
  node().message("spBv1.0/G/DCMD/N/BETA", std::string(64 * 1024 + 1, '\0'));
  EXPECT_EQ(log.back(), "refused DCMD for BETA: not a Sparkplug B payload");
  // Checked once after the whole series: a write or message caused by one of the refused commands
  // above would still be here.
  EXPECT_TRUE(plant.modules["BETA"].port_writes.empty());
  EXPECT_TRUE(plant.modules["BETA"].line_writes.empty());
  EXPECT_TRUE(broker.published.empty());
}

TEST_F(EdgeNodeTest, RebirthOnNodeCommand) {
  start();
  broker.published.clear();
  pb::Payload ncmd;
  // Points into ncmd and is reused below, so each step changes only what it sets; a field not
  // cleared stays from the step before.
  auto* m = ncmd.add_metrics();
  m->set_name("Node Control/Rebirth");
  m->set_boolean_value(true);
  node().message("spBv1.0/G/NCMD/N", ncmd.SerializeAsString());
  EXPECT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/ALPHA",
                                                       "spBv1.0/G/DBIRTH/N/BETA"}));
  EXPECT_EQ(broker.seqs(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(metric_value(broker.published[0].payload, "bdSeq"), 0u);  // the same session
  // By alias too; false, another metric or another type ask nothing.
  broker.published.clear();
  m->clear_name();
  m->set_alias(REBIRTH_ALIAS);
  node().message("spBv1.0/G/NCMD/N", ncmd.SerializeAsString());
  EXPECT_EQ(broker.published.size(), 3u);
  broker.published.clear();
  m->set_boolean_value(false);
  node().message("spBv1.0/G/NCMD/N", ncmd.SerializeAsString());
  // The value is a oneof, so setting the int drops the boolean. The metric has only its alias by
  // now, yet the refusal gives its name.
  m->set_int_value(1);
  node().message("spBv1.0/G/NCMD/N", ncmd.SerializeAsString());
  EXPECT_EQ(log.back(), "refused NCMD: Node Control/Rebirth: needs a Boolean value");
  // The alias is still REBIRTH_ALIAS, so this also shows that the name decides when a metric
  // carries both.
  m->set_name("Node Control/Reboot");
  m->set_boolean_value(true);
  node().message("spBv1.0/G/NCMD/N", ncmd.SerializeAsString());
  EXPECT_EQ(log.back(), "refused NCMD: Node Control/Reboot: no such metric");
  EXPECT_TRUE(broker.published.empty());
}

TEST_F(EdgeNodeTest, BirthsWaitForThePrimaryHost) {
  config.primary_host = "scada";
  start();
  // STATE is subscribed before the command topics, and nothing is born until the host says it is
  // online.
  EXPECT_EQ(broker.subscribed.front(), "spBv1.0/STATE/scada");
  EXPECT_TRUE(broker.published.empty());
  node().message("spBv1.0/STATE/scada", R"({"online" : false, "timestamp": 5})");
  EXPECT_TRUE(broker.published.empty());
  node().message("spBv1.0/STATE/scada", R"({"online":true,"timestamp":10})");
  EXPECT_EQ(broker.published.size(), 3u);
  // An older message is no news; offline ends the session with NDEATH.
  node().message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":9})");
  EXPECT_EQ(broker.drops, 0);
  // 11 is newer than the 10 that brought the host online, so this one counts where 9 did not.
  node().message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":11})");
  EXPECT_EQ(broker.drops, 1);
  // Three births and the NDEATH: no DDEATH goes out for the modules, since the node's death covers
  // its devices.
  ASSERT_EQ(broker.published.size(), 4u);
  EXPECT_EQ(broker.published[3].topic, "spBv1.0/G/NDEATH/N");
  EXPECT_EQ(broker.published[3].qos, 1);
  EXPECT_EQ(metric_value(broker.published[3].payload, "bdSeq"), 0u);
  EXPECT_FALSE(node().online());
}

TEST(SparkplugState, Payloads) {
  // Each case is the text, whether it parses, and the expected online and timestamp. Key order and
  // blanks do not matter and a missing timestamp is 0, but online must be there as a bare true or
  // false, and text after the object is refused.
  const std::vector<std::tuple<std::string, bool, bool, std::uint64_t>> cases{
      {R"({"online":true,"timestamp":1700000000000})", true, true, 1700000000000},
      {R"( { "timestamp" : 3 , "online" : false } )", true, false, 3},
      {R"({"online":true})", true, true, 0},
      {R"({"online":"true"})", false, false, 0},
      {R"({"timestamp":3})", false, false, 0},
      {R"({"online":true,"timestamp":-1})", false, false, 0},
      {R"({"online":true} x)", false, false, 0},
      {"ONLINE", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& [text, parsed, online, timestamp] : cases) {
    bool o = false;
    std::uint64_t t = 0;
    EXPECT_EQ(parse_state(text, o, t), parsed) << text;
    if (parsed) {
      EXPECT_EQ(o, online) << text;
      EXPECT_EQ(t, timestamp) << text;
    }
  }
}

TEST_F(EdgeNodeTest, APendingRemovalClosesTheHandleUntilTheModuleIsServedAgain) {
  start();
  broker.published.clear();
  // Only the change tells of the pending removal; plant.listed still says running, so the node has
  // to remember it across scans.
  plant.changes = {{Change::pending, "ALPHA", "running"}};
  node().changes();
  EXPECT_FALSE(plant.modules["ALPHA"].open);
  EXPECT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/DDEATH/N/ALPHA"}));
  EXPECT_EQ(broker.published[0].payload.metrics_size(), 0);
  EXPECT_EQ(broker.published[0].payload.seq(), 3u);
  // Still listed as running, but not opened again while the change waits.
  node().scan();
  EXPECT_FALSE(plant.modules["ALPHA"].open);
  // The driver changed and started again: served again, born again.
  plant.changes = {{Change::changed, "ALPHA", "running"}};
  node().changes();
  EXPECT_TRUE(plant.modules["ALPHA"].open);
  EXPECT_EQ(broker.topics().back(), "spBv1.0/G/DBIRTH/N/ALPHA");
}

TEST_F(EdgeNodeTest, UnplugAndReplug) {
  start();
  broker.published.clear();
  // The loss shows first as a failing call on the handle, and the node closes it there without
  // waiting for the plant's notice.
  plant.modules["ALPHA"].fail = 0xE0000015;
  node().events("ALPHA");
  EXPECT_FALSE(plant.modules["ALPHA"].open);
  EXPECT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/DDEATH/N/ALPHA"}));
  plant.listed[0].state = "not attached";
  plant.changes = {{Change::removed, "ALPHA", "not attached"}};
  node().changes();
  EXPECT_EQ(broker.published.size(), 1u);  // one DDEATH only
  plant.listed[0].state = "running";
  plant.changes = {{Change::arrived, "ALPHA", "running"}};
  node().changes();
  EXPECT_EQ(broker.topics().back(), "spBv1.0/G/DBIRTH/N/ALPHA");
  // The aliases stay the device's.
  EXPECT_EQ(broker.published.back().payload.metrics(0).alias(), 256u);
}

TEST_F(EdgeNodeTest, DisabledModulesAreClosedAndARefusedOpenIsLoggedOnce) {
  start();
  broker.published.clear();
  plant.listed[1].state = "disabled";
  plant.changes = {{Change::changed, "BETA", "disabled"}};
  node().changes();
  EXPECT_FALSE(plant.modules["BETA"].open);
  EXPECT_EQ(log.back(), "BETA: closed: disabled");
  plant.listed[1].state = "running";
  plant.refuse["BETA"] = 0xE0000010;
  const int before = plant.opens;
  node().scan();
  node().scan();
  // A direct scan() tries again at once, whatever next_scan() says, so two scans make two opens
  // but only one log line.
  EXPECT_EQ(plant.opens, before + 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "BETA: not published: code 3758096400"), 1);
  plant.refuse.clear();
  node().scan();
  EXPECT_TRUE(plant.modules["BETA"].open);
}

TEST_F(EdgeNodeTest, AModuleListedRunningThatCannotBeOpenedIsTriedSoonThenLessOften) {
  plant.listed = {{"ALPHA", "running", true}};
  plant.refuse["ALPHA"] = 0xE0000015;
  start();
  using std::chrono::milliseconds;
  // The refusal in start() sets the first wait of 250 ms, and the scan ending each round doubles
  // it: 4000 would become 8000 and is held at 5000.
  for (const long expected : {250, 500, 1000, 2000, 4000, 5000, 5000}) {
    ASSERT_TRUE(node().next_scan());
    const auto left = std::chrono::duration_cast<milliseconds>(*node().next_scan() - std::chrono::steady_clock::now());
    EXPECT_LE(left.count(), expected);
    // Time passes between the scan and this reading, so the remainder is a little short of the
    // full wait; 100 ms is the slack allowed for it.
    EXPECT_GT(left.count(), expected - 100);
    node().scan();
  }
  plant.refuse.clear();
  node().scan();
  EXPECT_TRUE(plant.modules["ALPHA"].open);
  // With each wanted module open there is nothing to retry, so no scan is due.
  EXPECT_FALSE(node().next_scan());
  // Lost and refused again: soon again.
  plant.modules["ALPHA"].fail = 0xE0000015;
  node().events("ALPHA");
  plant.refuse["ALPHA"] = 0xE0000015;
  node().scan();
  const auto left = std::chrono::duration_cast<milliseconds>(*node().next_scan() - std::chrono::steady_clock::now());
  // The successful open put the wait back to 250 ms; without that it would still be 5000 here.
  EXPECT_GT(left.count(), 150);
  EXPECT_LE(left.count(), 250);
}

TEST_F(EdgeNodeTest, StopSendsNdeathAndClosesEveryHandle) {
  start();
  broker.published.clear();
  node().stop();
  ASSERT_EQ(broker.topics(), (std::vector<std::string>{"spBv1.0/G/NDEATH/N"}));
  EXPECT_EQ(broker.published[0].qos, 1);
  EXPECT_EQ(metric_value(broker.published[0].payload, "bdSeq"), 0u);
  // The module objects are gone by now; the flag is read from the plant's Shared, which their
  // destructors cleared.
  EXPECT_FALSE(plant.modules["ALPHA"].open);
  EXPECT_FALSE(plant.modules["BETA"].open);
}

}  // namespace

namespace {

TEST(SparkplugBackoff, DoublesUpToItsBoundAndStartsAgainWhenConnected) {
  using std::chrono::milliseconds;
  spark::Backoff backoff(milliseconds(1000), milliseconds(60000));
  std::vector<long> delays;
  // Each call returns the current delay and doubles it for the next one, so the first failure
  // already waits 1000. After 32000 comes 64000, cut to 60000.
  for (int i = 0; i < 9; ++i) delays.push_back(backoff.failed().count());
  EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  backoff.connected();
  EXPECT_EQ(backoff.failed().count(), 1000);
  // With the start equal to the bound, doubling has no room and the delay stays constant.
  spark::Backoff flat(milliseconds(5000), milliseconds(5000));
  EXPECT_EQ(flat.failed().count(), 5000);
  EXPECT_EQ(flat.failed().count(), 5000);
}

}  // namespace
