// A module as a Sparkplug device: its metrics by model, the birth, line
// events into data, and which commands are taken or refused.
#include <gtest/gtest.h>

#include "device.h"
#include "topics.h"

namespace {

using namespace spark;

// One fixed identity for every test; only the port counts vary. The birth test expects these
// strings back as properties.
ModuleInfo info(unsigned in, unsigned out) { return ModuleInfo{"SIM1", "MXR-7250", "1.0.3.0", in, out}; }

// Data messages carry aliases and no names, so metrics are looked up this way. The pointer leads
// into the payload and is good only while that lives unchanged; null means the metric was not
// sent, which several tests check before use.
const pb::Payload_Metric* by_alias(const pb::Payload& payload, std::uint64_t alias) {
  for (const auto& m : payload.metrics())
    if (m.alias() == alias) return &m;
  return nullptr;
}

LineEvent event(unsigned line, std::uint8_t port0, bool coalesced = false, std::uint64_t time = 1000) {
  LineEvent e;
  e.line = line;
  e.coalesced = coalesced;
  e.ports[0] = port0;
  e.time_ms = time;
  return e;
}

TEST(SparkplugDevice, MetricsOnlyForThePortsTheModelHas) {
  // An input port makes 25 metrics: itself, and for each of eight lines the level, Edges and
  // Coalesced. An output port makes 9, itself and its lines, and three properties come on top. So
  // 4 in and 4 out give 100 + 36 + 3 = 139, and 0 in with 2 out give 18 + 3 = 21.
  const std::vector<std::tuple<unsigned, unsigned, std::size_t>> models{{4, 4, 139}, {1, 1, 37}, {0, 2, 21}, {2, 0, 53}};
  for (const auto& [in, out, count] : models) {
    Device device(info(in, out), 512);
    EXPECT_EQ(device.metrics().size(), count) << in << "/" << out;
    // Ports count from 0, so the port numbered by the count is the first that must not exist.
    EXPECT_EQ(device.find("Inputs/Port" + std::to_string(in)), -1);
    EXPECT_EQ(device.find("Outputs/Port" + std::to_string(out)), -1);
    // With no ports, in - 1 would wrap around, as the counts are unsigned.
    if (in) {
      EXPECT_GE(device.find("Inputs/Port" + std::to_string(in - 1) + "/Line7/Coalesced"), 0);
    }
    if (out) {
      EXPECT_GE(device.find("Outputs/Port" + std::to_string(out - 1) + "/Line7"), 0);
    }
  }
}

TEST(SparkplugDevice, NamesTypesAndAliases) {
  Device device(info(4, 4), 512);
  // For a line metric the last number counts through the ports: Port2/Line5 is 2 * 8 + 5 = 21. For
  // a port it is the port itself, and for a property its place among the three.
  const std::vector<std::tuple<std::string, pb::DataType, Metric::Kind, unsigned>> expected{
      {"Inputs/Port0", pb::UInt8, Metric::input_port, 0},
      {"Inputs/Port0/Line0", pb::Boolean, Metric::input_line, 0},
      {"Inputs/Port0/Line0/Edges", pb::UInt64, Metric::edges, 0},
      {"Inputs/Port0/Line0/Coalesced", pb::UInt64, Metric::coalesced, 0},
      {"Inputs/Port3/Line7", pb::Boolean, Metric::input_line, 31},
      {"Inputs/Port2/Line5/Edges", pb::UInt64, Metric::edges, 21},
      {"Outputs/Port1", pb::UInt8, Metric::output_port, 1},
      {"Outputs/Port3/Line7", pb::Boolean, Metric::output_line, 31},
      {"Properties/Firmware Version", pb::String, Metric::property, 0},
      {"Properties/Model", pb::String, Metric::property, 1},
      {"Properties/Serial", pb::String, Metric::property, 2},
  };
  for (const auto& [name, type, kind, port] : expected) {
    const long index = device.find(name);
    ASSERT_GE(index, 0) << name;
    const Metric& m = device.metrics()[index];
    EXPECT_EQ(m.type, type) << name;
    EXPECT_EQ(m.kind, kind) << name;
    EXPECT_EQ(m.port, port) << name;
    // The alias is the base given to the constructor plus the index, which is how the other tests
    // work out aliases from find().
    EXPECT_EQ(m.alias, 512u + index) << name;
  }
  EXPECT_EQ(device.find("Inputs/Port0/Line0/Edges"), 2);
  // Four input ports of 25 metrics each take the indexes 0 to 99, so the outputs start at 100.
  EXPECT_EQ(device.find("Outputs/Port0"), 100);
}

TEST(SparkplugDevice, BirthCarriesEveryMetricWithNameAliasTypeAndValue) {
  Device device(info(1, 1), 256);
  const std::uint8_t inputs[4]{0x81, 0, 0, 0}, outputs[4]{0x02, 0, 0, 0};
  device.set_ports(inputs, outputs);
  pb::Payload payload;
  device.birth(payload, 4242);
  ASSERT_EQ(payload.metrics_size(), 37);
  for (const auto& m : payload.metrics()) {
    EXPECT_TRUE(m.has_name() && m.has_alias() && m.has_datatype());
    EXPECT_EQ(m.timestamp(), 4242u);
  }
  // The birth lists the metrics in the order of device.metrics(), so an index from find() also
  // picks the entry in the payload.
  EXPECT_EQ(payload.metrics(0).name(), "Inputs/Port0");
  EXPECT_EQ(payload.metrics(0).int_value(), 0x81u);
  EXPECT_TRUE(payload.metrics(device.find("Inputs/Port0/Line0")).boolean_value());
  EXPECT_FALSE(payload.metrics(device.find("Inputs/Port0/Line1")).boolean_value());
  EXPECT_TRUE(payload.metrics(device.find("Inputs/Port0/Line7")).boolean_value());
  // set_ports() gives levels, not events, so the lines that are high at birth have counted no
  // edge.
  EXPECT_EQ(payload.metrics(device.find("Inputs/Port0/Line7/Edges")).long_value(), 0u);
  EXPECT_EQ(payload.metrics(device.find("Outputs/Port0")).int_value(), 2u);
  EXPECT_TRUE(payload.metrics(device.find("Outputs/Port0/Line1")).boolean_value());
  EXPECT_EQ(payload.metrics(device.find("Properties/Firmware Version")).string_value(), "1.0.3.0");
  EXPECT_EQ(payload.metrics(device.find("Properties/Model")).string_value(), "MXR-7250");
  EXPECT_EQ(payload.metrics(device.find("Properties/Serial")).string_value(), "SIM1");
}

TEST(SparkplugDevice, ALineEventBecomesItsLevelPortAndEdgeCount) {
  Device device(info(1, 1), 256);
  const std::uint8_t zero[4]{};
  device.set_ports(zero, zero);
  pb::Payload payload;
  ASSERT_TRUE(device.apply_events({event(3, 0x08, false, 777)}, payload));
  ASSERT_EQ(payload.metrics_size(), 3);
  const auto* port = by_alias(payload, 256 + device.find("Inputs/Port0"));
  const auto* line = by_alias(payload, 256 + device.find("Inputs/Port0/Line3"));
  const auto* edges = by_alias(payload, 256 + device.find("Inputs/Port0/Line3/Edges"));
  ASSERT_TRUE(port && line && edges);
  EXPECT_EQ(port->int_value(), 0x08u);
  EXPECT_TRUE(line->boolean_value());
  EXPECT_EQ(edges->long_value(), 1u);
  for (const auto& m : payload.metrics()) {
    // Data goes by alias alone, and its timestamp is the one of the event.
    EXPECT_FALSE(m.has_name());
    EXPECT_EQ(m.timestamp(), 777u);
  }
  // The datatype is still sent, although the birth already gave it.
  EXPECT_EQ(line->datatype(), static_cast<std::uint32_t>(pb::Boolean));
}

TEST(SparkplugDevice, ABurstIsOneBatchAndSwallowedOccurrencesAreCounted) {
  Device device(info(1, 1), 256);
  const std::uint8_t zero[4]{};
  device.set_ports(zero, zero);
  pb::Payload payload;
  // Up, down, up again with the latch found set: the level ends high, three
  // edges reported, one event that stood for more.
  ASSERT_TRUE(device.apply_events({event(0, 1, false, 10), event(0, 0, false, 11), event(0, 1, true, 12)}, payload));
  EXPECT_EQ(device.edges(0), 3u);
  EXPECT_EQ(device.coalesced(0), 1u);
  // Port, line, Edges and Coalesced once each: three events on one line do not repeat a metric.
  ASSERT_EQ(payload.metrics_size(), 4);
  EXPECT_EQ(by_alias(payload, 256 + device.find("Inputs/Port0/Line0/Edges"))->long_value(), 3u);
  EXPECT_EQ(by_alias(payload, 256 + device.find("Inputs/Port0/Line0/Coalesced"))->long_value(), 1u);
  EXPECT_TRUE(by_alias(payload, 256 + device.find("Inputs/Port0/Line0"))->boolean_value());
  // Down and up again within one batch: the level is as published, only the count moves.
  pb::Payload again;
  ASSERT_TRUE(device.apply_events({event(0, 0), event(0, 1)}, again));
  ASSERT_EQ(again.metrics_size(), 1);
  EXPECT_EQ(again.metrics(0).alias(), 256u + device.find("Inputs/Port0/Line0/Edges"));
  // The count runs on from the first batch: 3 + 2 = 5.
  EXPECT_EQ(again.metrics(0).long_value(), 5u);
  // A line the model does not have changes nothing.
  pb::Payload none;
  // With one input port the lines end at 7, so 8 is the first unknown one. False tells the caller
  // that there is nothing to publish.
  EXPECT_FALSE(device.apply_events({event(8, 0)}, none));
  EXPECT_EQ(none.metrics_size(), 0);
}

// A payload with a single metric, filled by the caller; what the caller leaves unset stays absent,
// which the refusal cases depend on.
pb::Payload command(const std::function<void(pb::Payload_Metric&)>& fill) {
  pb::Payload payload;
  fill(*payload.add_metrics());
  return payload;
}

// A metric may be addressed by name, by alias or by both, as long as both mean the same one. The
// value must fit the type of the metric, while the datatype may be left out.
TEST(SparkplugDevice, CommandsTakenAndRefused) {
  Device device(info(1, 2), 256);
  // One input port takes 25 metrics and Outputs/Port0 another 9, so Outputs/Port1 has index 34 and
  // alias 256 + 34 = 290, the number in the message for an alias and name that disagree. Line2 has
  // index 28.
  const long port1 = device.find("Outputs/Port1"), line = device.find("Outputs/Port0/Line2");
  struct Case {
    const char* what;
    std::function<void(pb::Payload_Metric&)> fill;
    std::string why;  // empty: taken
    std::uint8_t value;
  };
  // The lambdas that use port1 or line capture by reference, so the table must not outlive those
  // two. Refused cases leave value out, which makes it 0, and it is not looked at. Alias 5 lies
  // below the base of 256 and must not be taken for an index.
  const std::vector<Case> cases{
      {"port by name", [](auto& m) { m.set_name("Outputs/Port1"), m.set_int_value(0xA5); }, "", 0xA5},
      {"port by alias", [&](auto& m) { m.set_alias(256 + port1), m.set_int_value(7), m.set_datatype(pb::UInt8); }, "", 7},
      {"line by alias", [&](auto& m) { m.set_alias(256 + line), m.set_boolean_value(true); }, "", 1},
      {"unknown name", [](auto& m) { m.set_name("Outputs/Port2"), m.set_int_value(1); }, "Outputs/Port2: no such metric"},
      {"unknown alias", [](auto& m) { m.set_alias(9999), m.set_int_value(1); }, "alias 9999: no such metric"},
      {"alias below", [](auto& m) { m.set_alias(5), m.set_int_value(1); }, "alias 5: no such metric"},
      {"alias and name apart", [&](auto& m) { m.set_alias(256 + port1), m.set_name("Outputs/Port0"), m.set_int_value(1); },
       "alias 290 is not Outputs/Port0"},
      {"nameless", [](auto& m) { m.set_int_value(1); }, "a metric without a name or an alias"},
      {"an input", [](auto& m) { m.set_name("Inputs/Port0"), m.set_int_value(1); }, "Inputs/Port0: not writable"},
      {"an edge count", [](auto& m) { m.set_name("Inputs/Port0/Line0/Edges"), m.set_long_value(0); },
       "Inputs/Port0/Line0/Edges: not writable"},
      {"a property", [](auto& m) { m.set_name("Properties/Serial"), m.set_string_value("X"); },
       "Properties/Serial: not writable"},
      {"wrong datatype", [](auto& m) { m.set_name("Outputs/Port0"), m.set_datatype(pb::UInt16), m.set_int_value(1); },
       "Outputs/Port0: datatype 6, expected 5"},
      {"wrong value kind", [](auto& m) { m.set_name("Outputs/Port0"), m.set_boolean_value(true); },
       "Outputs/Port0: needs a UInt8 value"},
      {"too large", [](auto& m) { m.set_name("Outputs/Port0"), m.set_int_value(256); }, "Outputs/Port0: 256 is not a UInt8"},
      {"line as number", [](auto& m) { m.set_name("Outputs/Port0/Line2"), m.set_int_value(1); },
       "Outputs/Port0/Line2: needs a Boolean value"},
      {"null", [](auto& m) { m.set_name("Outputs/Port0"), m.set_is_null(true); }, "Outputs/Port0: a null value"},
      {"escaped name", [](auto& m) { m.set_name("Out\n\x01"), m.set_int_value(1); }, "Out\\x0a\\x01: no such metric"},
  };
  for (const Case& c : cases) {
    // A leftover entry from an earlier command: decode_command() has to clear it, both when it
    // takes a command and when it refuses one.
    std::vector<OutputWrite> writes{{0, 0}};
    const std::string why = device.decode_command(command(c.fill), writes);
    EXPECT_EQ(why, c.why) << c.what;
    if (c.why.empty()) {
      ASSERT_EQ(writes.size(), 1u) << c.what;
      EXPECT_EQ(writes[0].value, c.value) << c.what;
    } else {
      EXPECT_TRUE(writes.empty()) << c.what;
    }
  }
}

// The good metric comes first, so its write has already been decoded when the bad one is met. It
// must be thrown away, or half a command would reach the outputs.
TEST(SparkplugDevice, OneBadMetricRefusesTheWholeCommand) {
  Device device(info(1, 1), 256);
  pb::Payload payload;
  auto* good = payload.add_metrics();
  good->set_name("Outputs/Port0");
  good->set_int_value(1);
  auto* bad = payload.add_metrics();
  bad->set_name("Inputs/Port0/Line0");
  bad->set_boolean_value(true);
  std::vector<OutputWrite> writes;
  EXPECT_EQ(device.decode_command(payload, writes), "Inputs/Port0/Line0: not writable");
  EXPECT_TRUE(writes.empty());
  // An empty payload is refused as well, rather than taken as a command with nothing to do.
  EXPECT_EQ(device.decode_command(pb::Payload(), writes), "names no metric");
}

TEST(SparkplugDevice, OutputsReadBackGiveTheWrittenAndChangedMetrics) {
  Device device(info(1, 1), 256);
  const std::uint8_t zero[4]{};
  device.set_ports(zero, zero);
  const long port = device.find("Outputs/Port0");
  const std::uint8_t after[4]{0x05, 0, 0, 0};
  pb::Payload payload;
  // The first argument is what was read back from the module, the second what was asked for.
  // Metrics follow the read-back state, and the request only decides which ones are sent even
  // without a change.
  device.apply_outputs(after, {{static_cast<std::size_t>(port), 0x05}}, payload, 99);
  // The port, and lines 0 and 2 that changed with it.
  ASSERT_EQ(payload.metrics_size(), 3);
  EXPECT_EQ(by_alias(payload, 256 + port)->int_value(), 5u);
  EXPECT_TRUE(by_alias(payload, 256 + device.find("Outputs/Port0/Line0"))->boolean_value());
  EXPECT_TRUE(by_alias(payload, 256 + device.find("Outputs/Port0/Line2"))->boolean_value());
  // Written again with the same value: the written metric still answers.
  pb::Payload same;
  device.apply_outputs(after, {{static_cast<std::size_t>(port), 0x05}}, same, 100);
  // No line differs from the last state, so the port stands alone.
  ASSERT_EQ(same.metrics_size(), 1);
  EXPECT_EQ(same.metrics(0).int_value(), 5u);
}

TEST(SparkplugTopics, NamesAndWhatIsAddressedToTheNode) {
  Topics topics("Plant1", "Hall4");
  EXPECT_EQ(topics.node(MessageType::nbirth), "spBv1.0/Plant1/NBIRTH/Hall4");
  EXPECT_EQ(topics.node(MessageType::ndeath), "spBv1.0/Plant1/NDEATH/Hall4");
  EXPECT_EQ(topics.device(MessageType::dbirth, "SIM1"), "spBv1.0/Plant1/DBIRTH/Hall4/SIM1");
  EXPECT_EQ(topics.device(MessageType::ddata, "SIM1"), "spBv1.0/Plant1/DDATA/Hall4/SIM1");
  EXPECT_EQ(topics.device(MessageType::ddeath, "SIM1"), "spBv1.0/Plant1/DDEATH/Hall4/SIM1");
  EXPECT_EQ(topics.node_commands(), "spBv1.0/Plant1/NCMD/Hall4");
  EXPECT_EQ(topics.device_commands(), "spBv1.0/Plant1/DCMD/Hall4/+");
  // STATE has no group or node in its topic, so it can be built without a Topics object.
  EXPECT_EQ(Topics::state("scada"), "spBv1.0/STATE/scada");

  // An empty host means that no primary host is set, and then no STATE topic is recognised.
  const auto dcmd = topics.parse("spBv1.0/Plant1/DCMD/Hall4/SIM1", "");
  ASSERT_TRUE(dcmd);
  EXPECT_EQ(dcmd->type, MessageType::dcmd);
  EXPECT_EQ(dcmd->device, "SIM1");
  EXPECT_EQ(topics.parse("spBv1.0/Plant1/NCMD/Hall4", "")->type, MessageType::ncmd);
  EXPECT_EQ(topics.parse("spBv1.0/STATE/scada", "scada")->type, MessageType::state);
  // Near misses, each wrong in one place: STATE without a host set, an empty device, a device of
  // two levels, another node, another group, a level too many after NCMD, and a type that this
  // node sends and does not take.
  for (const std::string other : {"spBv1.0/STATE/scada", "spBv1.0/Plant1/DCMD/Hall4/", "spBv1.0/Plant1/DCMD/Hall4/a/b",
                                  "spBv1.0/Plant1/DCMD/Hall5/SIM1", "spBv1.0/Plant2/NCMD/Hall4",
                                  "spBv1.0/Plant1/NCMD/Hall4/x", "spBv1.0/Plant1/DDATA/Hall4/SIM1"})
    EXPECT_FALSE(topics.parse(other, "")) << other;
}

}  // namespace
