// zeldaq-sparkplug over the whole stack: a zeldaqd of the test's own with two
// simulated modules, the framework library, a real mosquitto of the test's
// own, mosquitto_sub reading, protoc and the npm decoder decoding, protoc
// encoding the commands. Births, a line change, a command and its read-back,
// a refused command, unplug and replug, a disable, a broker restart and a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "common/version.h"
#include "e2e_support.h"
#include "mqtt_support.h"
#include "test_support.h"

namespace {

using namespace spark_test;

constexpr char ALPHA_NODE[] = "USB\\VID_2E7B&PID_7250&MI_00\\ALPHA";

class EdgeNodeE2e : public e2e::ConfiguredTest {
 protected:
  EdgeNodeE2e() : e2e::ConfiguredTest({"MXR-7250@ALPHA", "MXR-7230@BETA"}) {}
  void SetUp() override {
    e2e::ConfiguredTest::SetUp();
    ASSERT_TRUE(broker.start()) << broker.log();
    reader = std::make_unique<Reader>(broker);
    ASSERT_TRUE(reader->ready()) << broker.log();
  }
  void TearDown() override { end(SIGKILL); }

  void start() {
    log_ = dir.path() + "/node" + std::to_string(starts_++) + ".log";
    pid_ = test_support::spawn_program(
        SPARKPLUG_PATH,
        {"--root", daemon.root(), "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--group", "Plant1", "--node",
         "Hall4"},
        "/dev/null", log_);
    ASSERT_GT(pid_, 0);
  }
  int end(int signal) {
    if (pid_ <= 0) return -2;
    kill(pid_, signal);
    const int status = test_support::wait_child(pid_, 5s);
    pid_ = -1;
    return status;
  }
  std::string log() const { return test_support::slurp(log_); }
  bool logged(const std::string& text) const {
    return eventually_holds([this] { return log(); }, text);
  }
  Decoded next(const std::string& type, const std::string& device = "") {
    const std::string topic = "spBv1.0/Plant1/" + type + "/Hall4" + (device.empty() ? "" : "/" + device);
    const auto message = reader->next(topic, from);
    if (!message) {
      ADD_FAILURE() << "no " << topic << "\n" << log();
      return {};
    }
    last_bytes = message->bytes;
    return decode(message->bytes);
  }

  test_support::TempDir dir{"spark-e2e"};
  Broker broker{dir.path()};
  std::unique_ptr<Reader> reader;
  std::size_t from = 0;
  std::string last_bytes;

 private:
  std::string log_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST_F(EdgeNodeE2e, TheWholeStory) {
  start();
  const Decoded nbirth = next("NBIRTH");
  ASSERT_EQ(nbirth.metric("bdSeq")->at("long_value"), "0");
  const Decoded alpha = next("DBIRTH", "ALPHA");
  const Decoded beta = next("DBIRTH", "BETA");
  ASSERT_EQ(alpha.metrics.size(), 139u);
  ASSERT_EQ(beta.metrics.size(), 37u);
  EXPECT_EQ(alpha.metric("Inputs/Port0/Line0")->at("boolean_value"), "false");
  EXPECT_EQ(alpha.metric("Properties/Model")->at("string_value"), "MXR-7250");
  EXPECT_EQ(beta.metric("Properties/Serial")->at("string_value"), "BETA");
  EXPECT_FALSE(alpha.metric("Properties/Firmware Version")->at("string_value").empty());

  // The edge node holds the control handles: others get "in use".
  const e2e::Run busy = e2e::zeldaq(daemon.root(), {"set", "1", "out0=1"});
  EXPECT_EQ(busy.status, 1) << busy.err;
  EXPECT_NE(busy.err.find("device 1 is in use"), std::string::npos) << busy.err;

  // A line change: one DDATA with the line's level, its port and its edge count.
  ASSERT_EQ(e2e::set_input(daemon.root(), "ALPHA", 0, 0x01), "");
  const Decoded change = next("DDATA", "ALPHA");
  ASSERT_TRUE(change.alias("256")) << change.text;
  EXPECT_EQ(change.alias("256")->at("int_value"), "1");
  EXPECT_EQ(change.alias("257")->at("boolean_value"), "true");
  EXPECT_EQ(change.alias("258")->at("long_value"), "1");
  const auto json = node_decode({last_bytes});
  ASSERT_EQ(json.size(), 1u);
  EXPECT_NE(json[0].find(R"({"value":true,"type":"Boolean")"), std::string::npos) << json[0];
  EXPECT_NE(json[0].find(R"("alias":"257")"), std::string::npos) << json[0];

  // A command written by protoc: the output changes and DDATA confirms it.
  ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/DCMD/Hall4/BETA",
                      encode(R"(metrics { name: "Outputs/Port0" int_value: 90 datatype: 5 })")));
  const Decoded written = next("DDATA", "BETA");
  ASSERT_TRUE(written.alias("537")) << written.text;
  EXPECT_EQ(written.alias("537")->at("int_value"), "90");

  // A refused command changes nothing and sends nothing: the next message is the unplug's.
  ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/DCMD/Hall4/BETA",
                      encode(R"(metrics { name: "Outputs/Port0/Line9" boolean_value: true })")));
  ASSERT_TRUE(logged("zeldaq-sparkplug: refused DCMD for BETA: Outputs/Port0/Line9: no such metric"));

  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "unplug", "ALPHA"}).status, 0);
  next("DDEATH", "ALPHA");
  EXPECT_EQ(from, reader->messages().size());
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "plug", "MXR-7250@ALPHA"}).status, 0);
  const Decoded reborn = next("DBIRTH", "ALPHA");
  EXPECT_EQ(reborn.metric("Inputs/Port0")->at("alias"), "256");

  // The broker restarted: reconnected, births again with a new bdSeq.
  reader.reset();
  broker.stop();
  ASSERT_TRUE(broker.start()) << broker.log();
  reader = std::make_unique<Reader>(broker);
  ASSERT_TRUE(reader->ready());
  from = 0;
  const std::string bdseq = next("NBIRTH").metric("bdSeq")->at("long_value");
  EXPECT_NE(bdseq, "0");
  next("DBIRTH", "ALPHA");
  EXPECT_EQ(next("DBIRTH", "BETA").metric("Outputs/Port0")->at("int_value"), "90");

  // Killed: the broker gives its Will, with the session's bdSeq.
  EXPECT_EQ(end(SIGKILL), -1);
  EXPECT_EQ(next("NDEATH").metric("bdSeq")->at("long_value"), bdseq);

  // Read back through the stack once the handle is free: the command's value,
  // and nothing of the refused one.
  const e2e::Run back = e2e::zeldaq(daemon.root(), {"get", "1", "out0"});
  EXPECT_EQ(back.out, "out0=0x5A\n") << back.err;
}

TEST_F(EdgeNodeE2e, ADisableClosesTheHandleWithDdeathAndAnEnableBringsDbirth) {
  start();
  next("NBIRTH");
  next("DBIRTH", "ALPHA");
  next("DBIRTH", "BETA");
  ASSERT_TRUE(e2e::set_node_enabled(ALPHA_NODE, false));
  next("DDEATH", "ALPHA");
  // Closed on whichever notice comes first: the disable pending on our
  // handle, the node disabled, or the device stopped under the watch.
  ASSERT_TRUE(logged("zeldaq-sparkplug: ALPHA: closed: ")) << log();
  const std::string closed = log().substr(log().find("zeldaq-sparkplug: ALPHA: closed: ") + 33);
  EXPECT_TRUE(closed.starts_with("its removal, disable or driver change is pending\n") ||
              closed.starts_with("disabled\n") || closed.starts_with("it left\n"))
      << closed;
  ASSERT_TRUE(e2e::set_node_enabled(ALPHA_NODE, true));
  next("DBIRTH", "ALPHA");
  EXPECT_EQ(end(SIGTERM), 0);
  next("NDEATH");
}

}  // namespace

namespace {

TEST(SparkplugProgram, CommandLinesAndFilesItRefuses) {
  test_support::TempDir dir("spark-program");
  const std::string loose = dir.path() + "/loose", conf = dir.path() + "/spark.conf", bad = dir.path() + "/bad.conf";
  std::ofstream(loose) << "edge\nsecret\n";
  chmod(loose.c_str(), 0644);
  std::ofstream(conf) << "group = G\nnode = N\ncredentials_file = " << loose << "\n";
  std::ofstream(bad) << "group = G\nnodes = N\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--bogus"}, 2, "zeldaq-sparkplug: unknown argument --bogus\nusage: zeldaq-sparkplug"},
      {{"--group", "G"}, 2, "zeldaq-sparkplug: no edge node id: --node, or node in the configuration file\n"},
      {{"--config", bad}, 2, "zeldaq-sparkplug: " + bad + ":2: nodes: unknown setting\n"},
      {{"--config", conf}, 1,
       "zeldaq-sparkplug: " + loose + ": others than its owner may read or write it (chmod 600)\n"},
  };
  for (const Case& c : cases) {
    const auto run = test_support::run_program(SPARKPLUG_PATH, c.args);
    EXPECT_EQ(run.exit_code, c.status) << c.args[0];
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.args[0];
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
  }
  const auto help = test_support::run_program(SPARKPLUG_PATH, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: zeldaq-sparkplug [--root DIR] [--broker HOST:PORT]", 0), 0u) << help.out;
  const auto version = test_support::run_program(SPARKPLUG_PATH, {"--version"});
  EXPECT_EQ(version.out, std::string("zeldaq-sparkplug ") + ZEL_PACKAGE_VERSION + "\n");
}

}  // namespace
