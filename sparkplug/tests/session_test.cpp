// The edge node's MQTT sessions against a real mosquitto of the test's own,
// read by mosquitto_sub and decoded by protoc and by the npm decoder, with
// commands written by protoc: births, commands, Rebirth, the Will on a kill,
// a broker restart, TLS with passwords and an ACL, the primary host's STATE.
// The modules are the test's own (the device side with the real stack is
// e2e_test.cpp); the node runs in a child process, as the service does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "mqtt_support.h"
#include "runner.h"
#include "test_support.h"

namespace {

using namespace spark;
using namespace spark_test;

// Two modules whose ports live in the child that runs the node.
struct StaticModule : Module {
  // `outputs` belongs to the plant and is only pointed to, so the plant has to outlive its
  // modules.
  StaticModule(ModuleInfo info, std::uint8_t* outputs) : info_(std::move(info)), outputs_(outputs) {}
  const ModuleInfo& info() const override { return info_; }
  // With no descriptor to wait on and no events to take, the module never reports an edge. That is
  // why the births expect 0 for Edges and Coalesced.
  int event_fd() const override { return -1; }
  Status take_events(std::vector<LineEvent>&) override { return 0; }
  Status read_inputs(std::uint8_t ports[4]) override {
    std::fill(ports, ports + 4, 0x11);
    return 0;
  }
  Status read_outputs(std::uint8_t ports[4]) override {
    std::copy(outputs_, outputs_ + 4, ports);
    return 0;
  }
  Status write_output_port(unsigned port, std::uint8_t value) override {
    outputs_[port] = value;
    return 0;
  }
  Status write_output_line(unsigned line, bool level) override {
    outputs_[line / 8] = static_cast<std::uint8_t>((outputs_[line / 8] & ~(1u << (line % 8))) | (unsigned(level) << (line % 8)));
    return 0;
  }
  ModuleInfo info_;
  std::uint8_t* outputs_;
};

struct StaticPlant : Plant {
  // Row 0 is ALPHA's and row 1 BETA's, all low at first. They are kept here and not in the module,
  // so written outputs survive a module being opened again.
  std::uint8_t outputs[2][4]{};
  int changes_fd() const override { return -1; }
  Status take_changes(std::vector<Change>&) override { return 0; }
  Status list(std::vector<Listed>& out) override {
    out = {{"ALPHA", "running", true}, {"BETA", "running", true}};
    return 0;
  }
  Status open(const std::string& serial, std::unique_ptr<Module>& module) override {
    const bool alpha = serial == "ALPHA";
    // ALPHA has four input and four output ports, BETA one of each. The different sizes let the
    // tests check the alias layout for both; a serial other than ALPHA opens as BETA.
    module = std::make_unique<StaticModule>(
        ModuleInfo{serial, alpha ? "MXR-7250" : "MXR-7230", "1.0.3.0", alpha ? 4u : 1u, alpha ? 4u : 1u},
        outputs[alpha ? 0 : 1]);
    return 0;
  }
  std::string describe(Status status) const override { return "code " + std::to_string(status); }
};

// The edge node in a child process, its log in a file.
class Node {
 public:
  Node(Config config, const std::string& log, const std::string& credentials_file = "") : log_(log) {
    pid_ = fork();
    // The parent leaves here, also when fork fails; pid_ is then -1 and end() does nothing but
    // return -1.
    if (pid_ != 0) return;
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error becomes the log file, which is where log() and logged() find the node's
    // messages. The codes 126 and 125 tell a failed setup apart from the exit codes of run() that
    // the tests expect, 0 and 1.
    if (err < 0 || dup2(err, 2) < 0) _exit(126);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before run() starts, SIGTERM and SIGINT stay pending instead of killing the child by
    // default, so a stop that arrives early is not lost and can still end in exit code 0.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    Credentials credentials;
    if (!credentials_file.empty() && !read_credentials(credentials_file, credentials).empty()) _exit(125);
    StaticPlant plant;
    // _exit leaves without running the destructors and exit handlers copied from the test process,
    // which would otherwise act on the parent's broker and temporary directory.
    _exit(run(config, credentials_file.empty() ? nullptr : &credentials, plant));
  }
  ~Node() { end(SIGKILL); }
  // Sends `signal`; the exit code (-1 when killed by a signal or not ended within 5 s).
  int end(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    const int status = test_support::wait_child(pid_, 5s);
    // Forgetting the pid makes a second end(), such as the destructor's, a no-op, so no signal
    // goes to a process that has already been waited for.
    pid_ = -1;
    return status;
  }
  // The exit code of a node that ends by itself (signal 0 sends nothing).
  int exited() { return end(0); }
  std::string log() const { return test_support::slurp(log_); }
  bool logged(const std::string& text) const {
    return eventually_holds([this] { return log(); }, text);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class SessionTest : public ::testing::Test {
 protected:
  Config config_for(const Broker& b) {
    Config c;
    c.group = "Plant1";
    c.node = "Hall4";
    c.port = b.port();
    c.keepalive = 5;
    return c;
  }
  // NBIRTH, then DBIRTH of ALPHA and BETA: the NBIRTH's bdSeq.
  std::string births(const Reader& reader, std::size_t& from) {
    // Each next() starts after the message found before, so this checks the order NBIRTH, ALPHA,
    // BETA and not only their presence. Afterwards `from` stands past BETA's birth, ready for what
    // follows. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    const auto nbirth = reader.next("spBv1.0/Plant1/NBIRTH/Hall4", from);
    if (!nbirth) return "none";
    const Decoded decoded = decode(nbirth->bytes);
    EXPECT_EQ(decoded.fields.at("seq"), "0");
    EXPECT_TRUE(reader.next("spBv1.0/Plant1/DBIRTH/Hall4/ALPHA", from));
    EXPECT_TRUE(reader.next("spBv1.0/Plant1/DBIRTH/Hall4/BETA", from));
    const auto* bdseq = decoded.metric("bdSeq");
    return bdseq ? bdseq->at("long_value") : "no bdSeq";
  }

  // Declared before the broker, which needs the path when it is built and is destroyed first,
  // while the directory is still there.
  test_support::TempDir dir{"spark-session"};
  Broker broker{dir.path()};
};

TEST_F(SessionTest, BirthsReadByTwoDecodersWeDidNotWrite) {
  ASSERT_TRUE(broker.start()) << broker.log();
  // The reader has to be subscribed before the node starts, or the births could go out before
  // anyone listens.
  Reader reader(broker);
  ASSERT_TRUE(reader.ready()) << broker.log();
  Node node(config_for(broker), dir.path() + "/node.log");
  std::size_t from = 0;
  const auto nbirth = reader.next("spBv1.0/Plant1/NBIRTH/Hall4", from);
  ASSERT_TRUE(nbirth) << node.log();
  const auto alpha = reader.next("spBv1.0/Plant1/DBIRTH/Hall4/ALPHA", from);
  const auto beta = reader.next("spBv1.0/Plant1/DBIRTH/Hall4/BETA", from);
  ASSERT_TRUE(alpha && beta) << node.log();

  const Decoded n = decode(nbirth->bytes);
  ASSERT_TRUE(n.ok) << n.text;
  EXPECT_EQ(n.fields.at("seq"), "0");
  ASSERT_EQ(n.metrics.size(), 2u);
  EXPECT_EQ(n.metric("bdSeq")->at("long_value"), "0");
  EXPECT_EQ(n.metric("bdSeq")->at("datatype"), "8");
  EXPECT_EQ(n.metric("Node Control/Rebirth")->at("boolean_value"), "false");
  EXPECT_EQ(n.metric("Node Control/Rebirth")->at("datatype"), "11");

  const Decoded a = decode(alpha->bytes);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.fields.at("seq"), "1");
  // Each input port has 1 metric for itself and 3 for each of its 8 lines, 25 in all; each output
  // port has 1 + 8 = 9. With three properties ALPHA gives 4 * 25 + 4 * 9 + 3 = 139.
  EXPECT_EQ(a.metrics.size(), 139u);
  // Aliases run on without gaps from 256: the inputs take 100, so the outputs start at 356; these
  // take 36, so the properties start at 392. The rows pick the first and last of the groups, so a
  // shift anywhere in between shows up.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected{
      {"Inputs/Port0", "256", "5", "int_value: 17"},
      {"Inputs/Port0/Line0", "257", "11", "boolean_value: true"},
      {"Inputs/Port0/Line0/Edges", "258", "8", "long_value: 0"},
      {"Inputs/Port0/Line0/Coalesced", "259", "8", "long_value: 0"},
      {"Inputs/Port3/Line7/Coalesced", "355", "8", "long_value: 0"},
      {"Outputs/Port0", "356", "5", "int_value: 0"},
      {"Outputs/Port3/Line7", "391", "11", "boolean_value: false"},
      {"Properties/Firmware Version", "392", "12", "string_value: 1.0.3.0"},
      {"Properties/Model", "393", "12", "string_value: MXR-7250"},
      {"Properties/Serial", "394", "12", "string_value: ALPHA"},
  };
  for (const auto& [name, alias, type, value] : expected) {
    const auto* m = a.metric(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->at("alias"), alias) << name;
    EXPECT_EQ(m->at("datatype"), type) << name;
    // The last column holds field and value together: "int_value: 17" is looked up as int_value
    // and compared with 17, which also checks the type of field that was used.
    const auto colon = value.find(": ");
    EXPECT_EQ(m->at(value.substr(0, colon)), value.substr(colon + 2)) << name;
  }
  const Decoded b = decode(beta->bytes);
  // One input and one output port: 25 + 9 + 3 = 37. BETA's aliases start at 512, not right after
  // ALPHA's last, 394.
  EXPECT_EQ(b.metrics.size(), 37u);
  EXPECT_EQ(b.metric("Inputs/Port0")->at("alias"), "512");
  EXPECT_EQ(b.metric("Inputs/Port1"), nullptr);

  // Lines come back in the order of the arguments: json[0] is the NBIRTH with seq 0, json[1] is
  // BETA's birth with seq 2, as ALPHA's took 1. An empty result means that node failed.
  const auto json = node_decode({nbirth->bytes, beta->bytes});
  ASSERT_EQ(json.size(), 2u) << "the npm decoder did not run (scripts/setup installs it)";
  EXPECT_NE(json[0].find(R"({"value":"0","type":"UInt64","name":"bdSeq")"), std::string::npos) << json[0];
  EXPECT_NE(json[0].find(R"("seq":"0")"), std::string::npos) << json[0];
  EXPECT_NE(json[1].find(R"({"value":17,"type":"UInt8","name":"Inputs/Port0")"), std::string::npos) << json[1];
  EXPECT_NE(json[1].find(R"("type":"Boolean","name":"Outputs/Port0/Line7")"), std::string::npos) << json[1];
  EXPECT_NE(json[1].find(R"({"value":"MXR-7230","type":"String","name":"Properties/Model")"), std::string::npos)
      << json[1];
  EXPECT_NE(json[1].find(R"("seq":"2")"), std::string::npos) << json[1];
}

TEST_F(SessionTest, CommandsFromAnIndependentEncoder) {
  ASSERT_TRUE(broker.start()) << broker.log();
  Reader reader(broker);
  ASSERT_TRUE(reader.ready());
  Node node(config_for(broker), dir.path() + "/node.log");
  std::size_t from = 0;
  ASSERT_EQ(births(reader, from), "0") << node.log();

  // Refused first: an input, a wrong type, an unknown metric. Then a good one,
  // whose DDATA must be the next message: the refused ones sent nothing.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"(metrics { name: "Inputs/Port0" int_value: 1 })", "refused DCMD for BETA: Inputs/Port0: not writable"},
      {R"(metrics { name: "Outputs/Port0" boolean_value: true datatype: 11 })",
       "refused DCMD for BETA: Outputs/Port0: datatype 11, expected 5"},
      {R"(metrics { alias: 600 int_value: 1 })", "refused DCMD for BETA: alias 600: no such metric"},
  };
  for (const auto& [text, line] : refused) {
    // encode() returns an empty string when protoc rejects the text, so a typing error in the
    // table fails here and is not taken for a refusal by the node.
    const std::string bytes = encode("timestamp: 1 " + text);
    ASSERT_FALSE(bytes.empty()) << text;
    ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/DCMD/Hall4/BETA", bytes));
    // Waiting for the log line proves that the node has handled this command before the next one
    // is sent.
    EXPECT_TRUE(node.logged(line)) << node.log();
  }
  ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/DCMD/Hall4/BETA",
                      encode(R"(timestamp: 2 metrics { name: "Outputs/Port0" int_value: 90 datatype: 5 })")));
  const auto ddata = reader.next("spBv1.0/Plant1/DDATA/Hall4/BETA", from);
  ASSERT_TRUE(ddata) << node.log();
  // The reader also sees the commands, as they are under spBv1.0/ too. Equality says that nothing
  // at all came after the DDATA.
  EXPECT_EQ(from, reader.messages().size());
  const Decoded d = decode(ddata->bytes);
  // The births used 0, 1 and 2, so 3 shows that the node published nothing in between, the refused
  // commands included.
  EXPECT_EQ(d.fields.at("seq"), "3");
  // 90 = 0b01011010: the port and the lines that changed, by alias.
  EXPECT_EQ(d.alias("537")->at("int_value"), "90");
  EXPECT_EQ(d.metrics.size(), 5u);
  // Output port 0 has alias 537 and its line n has 538 + n. Bits 1, 3, 4 and 6 of 90 are set,
  // which gives 539, 541, 542 and 544; with the port that makes five metrics.
  for (const std::string line : {"539", "541", "542", "544"}) EXPECT_EQ(d.alias(line)->at("boolean_value"), "true");
  // A line by alias: the DDATA gives the line and the port.
  ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/DCMD/Hall4/BETA",
                      encode(R"(timestamp: 3 metrics { alias: 538 boolean_value: true })")));
  const auto line = reader.next("spBv1.0/Plant1/DDATA/Hall4/BETA", from);
  ASSERT_TRUE(line);
  const Decoded l = decode(line->bytes);
  EXPECT_EQ(l.alias("537")->at("int_value"), "91");
  EXPECT_EQ(l.alias("538")->at("boolean_value"), "true");

  // Rebirth: the same session (bdSeq), births from seq 0, the outputs as written.
  ASSERT_TRUE(publish(broker, "spBv1.0/Plant1/NCMD/Hall4",
                      encode(R"(timestamp: 4 metrics { name: "Node Control/Rebirth" boolean_value: true datatype: 11 })")));
  // births() itself checks that seq is back at 0; the returned bdSeq of 0 shows that no new
  // session was opened.
  ASSERT_EQ(births(reader, from), "0") << node.log();
}

TEST_F(SessionTest, AKilledNodeLeavesItsWillAndAStoppedOneSaysSo) {
  ASSERT_TRUE(broker.start()) << broker.log();
  Reader reader(broker);
  ASSERT_TRUE(reader.ready());
  // Shared by both nodes: as it is already past the first NDEATH, the second search cannot find
  // that one again.
  std::size_t from = 0;
  {
    Node node(config_for(broker), dir.path() + "/node.log");
    ASSERT_EQ(births(reader, from), "0") << node.log();
    // SIGKILL leaves the node no chance to send anything, so the NDEATH that follows can only be
    // the Will published by the broker.
    EXPECT_EQ(node.end(SIGKILL), -1);
    const auto death = reader.next("spBv1.0/Plant1/NDEATH/Hall4", from);
    ASSERT_TRUE(death) << broker.log();
    const Decoded d = decode(death->bytes);
    EXPECT_EQ(d.metric("bdSeq")->at("long_value"), "0");
    // An NDEATH carries bdSeq but no seq, since the payload is fixed when the session is opened.
    EXPECT_EQ(d.fields.count("seq"), 0u);
  }
  Node node(config_for(broker), dir.path() + "/node2.log");
  ASSERT_EQ(births(reader, from), "0");
  // Exit code 0 means that the node ended by its own choice; a death by the signal would give -1.
  EXPECT_EQ(node.end(SIGTERM), 0);
  const auto death = reader.next("spBv1.0/Plant1/NDEATH/Hall4", from);
  ASSERT_TRUE(death);
  EXPECT_EQ(decode(death->bytes).metric("bdSeq")->at("long_value"), "0");
  EXPECT_NE(node.log().find("zeldaq-sparkplug: stopping on Terminated"), std::string::npos) << node.log();
}

TEST_F(SessionTest, ABrokerRestartedGetsBirthsWithANewBdSeq) {
  ASSERT_TRUE(broker.start()) << broker.log();
  std::size_t from = 0;
  auto reader = std::make_unique<Reader>(broker);
  ASSERT_TRUE(reader->ready());
  Node node(config_for(broker), dir.path() + "/node.log");
  ASSERT_EQ(births(*reader, from), "0");
  // The reader goes first, as its client belongs to the broker about to stop. A new one is made
  // after the restart, with a new output file.
  reader.reset();
  broker.stop();
  // Waits until the node has noticed the loss, so the births looked for below belong to a new
  // connection.
  ASSERT_TRUE(node.logged("zeldaq-sparkplug: connection to the broker lost; again in 1000 ms")) << node.log();
  ASSERT_TRUE(broker.start()) << broker.log();
  reader = std::make_unique<Reader>(broker);
  ASSERT_TRUE(reader->ready());
  // The new reader's messages count from zero again.
  from = 0;
  const std::string bdseq = births(*reader, from);
  // births() answers "none" when no NBIRTH came, which would also differ from "0"; hence the
  // second check.
  EXPECT_NE(bdseq, "0") << node.log();
  EXPECT_NE(bdseq, "none") << node.log();
  // The Will the broker now holds names the same bdSeq.
  EXPECT_EQ(node.end(SIGKILL), -1);
  const auto death = reader->next("spBv1.0/Plant1/NDEATH/Hall4", from);
  ASSERT_TRUE(death);
  EXPECT_EQ(decode(death->bytes).metric("bdSeq")->at("long_value"), bdseq);
}

TEST_F(SessionTest, BirthsWaitForThePrimaryHostsOnlineState) {
  ASSERT_TRUE(broker.start()) << broker.log();
  Reader reader(broker);
  ASSERT_TRUE(reader.ready());
  Config config = config_for(broker);
  config.primary_host = "scada";
  Node node(config, dir.path() + "/node.log");
  ASSERT_TRUE(node.logged("zeldaq-sparkplug: waiting for the primary host scada to be online")) << node.log();
  // The STATE message is published without the retain flag, so it reaches the node only if its
  // subscription is already with the broker.
  ASSERT_TRUE(broker.logged("Received SUBSCRIBE from zeldaq-sparkplug/Plant1/Hall4"));
  std::size_t from = 0;
  // The reader receives this message as well; next() passes over it because its topic is not the
  // one asked for.
  ASSERT_TRUE(publish(broker, "spBv1.0/STATE/scada", R"({"online":true,"timestamp":1700000000000})"));
  ASSERT_EQ(births(reader, from), "0") << node.log();
  // Offline: NDEATH, then a new session that waits again.
  ASSERT_TRUE(publish(broker, "spBv1.0/STATE/scada", R"({"online":false,"timestamp":1700000000001})"));
  const auto death = reader.next("spBv1.0/Plant1/NDEATH/Hall4", from);
  ASSERT_TRUE(death) << node.log();
  EXPECT_EQ(decode(death->bytes).metric("bdSeq")->at("long_value"), "0");
}

class SecureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates have to exist before the broker starts, because its configuration names
    // them. A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(make_certificates(dir.path()));
    options.tls = true;
    options.users = {{"edge", "right-password"}, {"admin", "admin-password"}};
    // The edge user may use only Plant1, while admin may read the whole namespace, so a reader
    // logged in as admin would also see messages that the node should not have been able to send.
    options.acl = {{"edge", {"spBv1.0/Plant1/#"}}, {"admin", {"spBv1.0/#"}}};
    // Built here and not as a plain member, because the options have to be complete when the
    // Broker is constructed.
    broker = std::make_unique<Broker>(dir.path(), options);
    ASSERT_TRUE(broker->start()) << broker->log();
  }
  Config config(const std::string& credentials) {
    Config c;
    c.group = "Plant1";
    c.node = "Hall4";
    c.port = broker->port();
    c.ca_file = dir.path() + "/ca.pem";
    c.cert_file = dir.path() + "/client.pem";
    c.key_file = dir.path() + "/client.key";
    c.credentials_file = dir.path() + "/" + credentials;
    // The argument serves as password and as file name: config("wrong-password") writes the lines
    // edge and wrong-password to a file of that name. The search of the log for the password
    // therefore also finds a logged path.
    std::ofstream(c.credentials_file) << "edge\n" << credentials << "\n";
    chmod(c.credentials_file.c_str(), 0600);
    return c;
  }
  test_support::TempDir dir{"spark-tls"};
  BrokerOptions options;
  std::unique_ptr<Broker> broker;
};

TEST_F(SecureSessionTest, AWrongPasswordIsRefusedAndLoggedAndNothingIsPublished) {
  Reader reader(*broker, "admin", "admin-password");
  ASSERT_TRUE(reader.ready()) << broker->log();
  {
    // The inner block ends this node before the second one starts, so the two never compete for
    // the same client id.
    const Config c = config("wrong-password");
    Node node(c, dir.path() + "/wrong.log", c.credentials_file);
    EXPECT_TRUE(node.logged("zeldaq-sparkplug: the broker 127.0.0.1:" + std::to_string(broker->port()) +
                            " refused the connection: Connection Refused: not authorised."))
        << node.log();
    // CONNACK code 5, not authorised: the broker took no session from it.
    EXPECT_TRUE(broker->logged("Sending CONNACK to 127.0.0.1 (0, 5)\n"))
        << broker->log();
    EXPECT_TRUE(broker->logged("Client <unknown> disconnected, not authorised."))
        << broker->log();
    EXPECT_EQ(node.log().find("wrong-password"), std::string::npos);
  }
  // Checked after the broker has logged the refusal, so an empty list does not just mean that it
  // was read too early.
  EXPECT_TRUE(reader.messages().empty());
  // The right password over the same TLS: births, so the refusal was the password's.
  const Config c = config("right-password");
  Node node(c, dir.path() + "/right.log", c.credentials_file);
  std::size_t from = 0;
  ASSERT_TRUE(reader.next("spBv1.0/Plant1/NBIRTH/Hall4", from)) << node.log();
  EXPECT_TRUE(reader.next("spBv1.0/Plant1/DBIRTH/Hall4/BETA", from));
  EXPECT_EQ(node.log().find("right-password"), std::string::npos);
}

TEST_F(SecureSessionTest, TlsThatCannotBeSetUpStopsTheStart) {
  Config c = config("right-password");
  c.ca_file = dir.path() + "/no-such-ca.pem";
  Node node(c, dir.path() + "/node.log", c.credentials_file);
  EXPECT_TRUE(node.logged("zeldaq-sparkplug: TLS cannot be set up: Invalid function arguments provided.")) << node.log();
  // The value 1 comes from run() itself; a failure to read the credentials would have given 125,
  // and a node still running after 5 s gives -1.
  EXPECT_EQ(node.exited(), 1);
}

TEST_F(SecureSessionTest, TheAclKeepsAnotherGroupOut) {
  Reader reader(*broker, "admin", "admin-password");
  ASSERT_TRUE(reader.ready());
  Config c = config("right-password");
  c.group = "Plant2";
  Node node(c, dir.path() + "/node.log", c.credentials_file);
  // The node logs its birth although the broker drops it: an MQTT 3.1.1 broker does not report a
  // denied publish to the client. The denial is therefore looked for in the broker's log.
  ASSERT_TRUE(node.logged("zeldaq-sparkplug: NBIRTH (bdSeq 0)")) << node.log();
  ASSERT_TRUE(broker->logged("Denied PUBLISH from zeldaq-sparkplug/Plant2/Hall4")) << broker->log();
  // The admin reader may read Plant2 as well, so an empty list means that the broker passed
  // nothing on, not that the reader was barred.
  EXPECT_TRUE(reader.messages().empty());
}

}  // namespace
