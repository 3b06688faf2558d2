// The command line, the configuration file, the ids, the broker address and
// the credentials file: what each takes and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config.h"
#include "test_support.h"

namespace {

using spark::Config;
using spark::Invocation;

// Runs the parser as main() would and returns its message, empty when the arguments were taken.
// The arguments come by value because the program name is put in front.
std::string parse(std::vector<std::string> args, Invocation& invocation) {
  args.insert(args.begin(), "zeldaq-sparkplug");
  // These pointers lead into the strings of args, so args must not change between here and the
  // call.
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return spark::parse_command_line(static_cast<int>(argv.size()), argv.data(), invocation);
}

std::string write_file(const test_support::TempDir& dir, const std::string& name, const std::string& text,
                       mode_t mode = 0644) {
  const std::string path = dir.path() + "/" + name;
  // The stream is a temporary, closed and flushed at the end of this statement, before the mode
  // changes. That is how even a 0400 file gets its text.
  std::ofstream(path) << text;
  // Set explicitly because the mode of a newly created file depends on the umask, and the
  // credentials test needs exact bits.
  chmod(path.c_str(), mode);
  return path;
}

// The file holds a comment, an empty line, an indented key and a serial given twice, all of which
// must be read without complaint.
TEST(SparkplugConfig, CommandLineWinsOverTheFile) {
  test_support::TempDir dir("spark-config");
  const std::string file = write_file(dir, "spark.conf",
                                      "# the plant's edge node\n"
                                      "group = Plant1\n"
                                      "node = Hall4\n"
                                      "broker = broker.example:8883\n"
                                      "  modules = ALPHA, BETA ALPHA\n"
                                      "primary_host = scada\n"
                                      "keepalive = 45\n"
                                      "reconnect_min = 2\n"
                                      "reconnect_max = 30\n"
                                      "tls_ca_file = /etc/ssl/ca.pem\n"
                                      "\n"
                                      "credentials_file = /etc/zeldaq/sparkplug.credentials\n");
  Invocation invocation;
  // --node stands before --config here, so it wins by its source and not by coming last.
  ASSERT_EQ(parse({"--node", "Line7", "--config", file, "--root", "/var/lib/zeldaq"}, invocation), "");
  const Config& c = invocation.config;
  EXPECT_EQ(c.group, "Plant1");
  EXPECT_EQ(c.node, "Line7");
  EXPECT_EQ(c.root, "/var/lib/zeldaq");
  EXPECT_EQ(c.host, "broker.example");
  EXPECT_EQ(c.port, 8883u);
  // The second ALPHA is dropped and the order of first mention kept; commas and spaces both
  // separate serials.
  EXPECT_EQ(c.modules, (std::vector<std::string>{"ALPHA", "BETA"}));
  EXPECT_EQ(c.primary_host, "scada");
  EXPECT_EQ(c.keepalive, 45u);
  EXPECT_EQ(c.reconnect_min, 2u);
  EXPECT_EQ(c.reconnect_max, 30u);
  EXPECT_EQ(c.ca_file, "/etc/ssl/ca.pem");
  EXPECT_EQ(c.credentials_file, "/etc/zeldaq/sparkplug.credentials");
  // Derived from the group of the file and the node of the command line, so it follows the merged
  // settings.
  EXPECT_EQ(c.effective_client_id(), "zeldaq-sparkplug/Plant1/Line7");
  EXPECT_EQ(spark::check_config(c), "");
}

// Only the two ids have no usable default; with them given, check_config() is content.
TEST(SparkplugConfig, DefaultsWithoutAFile) {
  Invocation invocation;
  ASSERT_EQ(parse({"--group", "G", "--node", "N"}, invocation), "");
  const Config& c = invocation.config;
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 1883u);
  EXPECT_TRUE(c.modules.empty());
  EXPECT_EQ(c.keepalive, 30u);
  EXPECT_EQ(c.reconnect_min, 1u);
  EXPECT_EQ(c.reconnect_max, 60u);
  EXPECT_EQ(spark::check_config(c), "");
}

// Each case stops at a single wrong argument and compares the whole message, so a change of
// wording in the parser has to be made here too. The 129-byte id is one above the limit, and port
// 65536 one above the highest. An IPv6 address without brackets is refused because its last colon
// could belong to the address or the port.
TEST(SparkplugConfig, WrongCommandLines) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--group"}, "--group needs a value"},
      {{"--group", "a/b"}, "--group a/b: not a Sparkplug id: 1 to 128 bytes without / + # or control characters"},
      {{"--node", "n+"}, "--node n+: not a Sparkplug id: 1 to 128 bytes without / + # or control characters"},
      {{"--node", std::string(129, 'n')},
       "--node " + std::string(129, 'n') + ": not a Sparkplug id: 1 to 128 bytes without / + # or control characters"},
      {{"--broker", "host:0"}, "--broker host:0: needs HOST:PORT"},
      {{"--broker", "host:65536"}, "--broker host:65536: needs HOST:PORT"},
      {{"--broker", "::1:1883"}, "--broker ::1:1883: needs HOST:PORT"},
      {{"--root", ""}, "--root : needs a directory"},
      {{"--config", ""}, "--config needs a file"},
      {{"--config", "/nonexistent/spark.conf"}, "/nonexistent/spark.conf: cannot be read"},
  };
  for (const auto& [args, why] : cases) {
    // A new Invocation for each case, so nothing set by an earlier one carries over.
    Invocation invocation;
    EXPECT_EQ(parse(args, invocation), why) << args[0];
  }
}

// A missing port means 1883, and the brackets around an IPv6 address are not part of the host.
TEST(SparkplugConfig, BrokerAddresses) {
  const std::vector<std::tuple<std::string, std::string, unsigned>> cases{
      {"127.0.0.1:1884", "127.0.0.1", 1884}, {"broker", "broker", 1883}, {"[::1]:8883", "::1", 8883},
      {"[fe80::1]", "fe80::1", 1883},       {"b:65535", "b", 65535},
  };
  for (const auto& [text, host, port] : cases) {
    std::string h;
    unsigned p = 0;
    ASSERT_TRUE(spark::parse_broker(text, h, p)) << text;
    EXPECT_EQ(h, host);
    EXPECT_EQ(p, port);
  }
  for (const std::string bad : {"", ":1883", "[]:1", "[::1]x", "a b:1", "h:", "h:12x"}) {
    // Values no parse would leave by chance: a refused address must not touch either output, not
    // even when the host part alone was good, as in h:12x.
    std::string h = "kept";
    unsigned p = 7;
    EXPECT_FALSE(spark::parse_broker(bad, h, p)) << bad;
    EXPECT_EQ(h, "kept");
    EXPECT_EQ(p, 7u);
  }
}

// The message starts with the path and the number of the offending line, counted from 1. The
// keepalive cases lie just outside 5 to 3600, and 1x shows that digits followed by other text are
// no number. A lone comma is refused rather than read as an empty list, since an empty list stands
// for all modules.
TEST(SparkplugConfig, WrongFilesNameTheLine) {
  test_support::TempDir dir("spark-config");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"group = G\nnode\n", ":2: expected KEY = VALUE"},
      {"colour = blue\n", ":1: colour: unknown setting"},
      {"group = G\ngroup = H\n", ":2: group given twice"},
      {"keepalive = 4\n", ":1: keepalive: needs a number of seconds in range"},
      {"keepalive = 3601\n", ":1: keepalive: needs a number of seconds in range"},
      {"reconnect_max = 1x\n", ":1: reconnect_max: needs a number of seconds in range"},
      {"modules = ALPHA, bad/serial\n", ":1: modules: not a module serial: bad/serial"},
      {"modules = ,\n", ":1: modules: names no module (all, or serials)"},
      {"tls_ca_file = relative.pem\n", ":1: tls_ca_file: needs an absolute path"},
      {"client_id =\n", ":1: client_id: needs 1 to 128 bytes"},
  };
  for (const auto& [text, why] : cases) {
    // The same name is written again for each case, which replaces the text of the one before.
    const std::string file = write_file(dir, "bad.conf", text);
    Invocation invocation;
    EXPECT_EQ(parse({"--config", file}, invocation), file + why) << text;
  }
}

// These rules span several settings, so they are checked on the finished configuration and not
// while a line or an argument is read.
TEST(SparkplugConfig, SettingsThatDoNotGoTogether) {
  // Starts from a configuration that passes, so the message can only come from the change made to
  // it.
  const auto with = [](auto change) {
    Config c;
    c.group = "G";
    c.node = "N";
    change(c);
    return spark::check_config(c);
  };
  EXPECT_EQ(with([](Config& c) { c.group.clear(); }), "no group id: --group, or group in the configuration file");
  EXPECT_EQ(with([](Config& c) { c.node.clear(); }), "no edge node id: --node, or node in the configuration file");
  // 61 is one above the default reconnect_max of 60, which is left alone here.
  EXPECT_EQ(with([](Config& c) { c.reconnect_min = 61; }), "reconnect_min is above reconnect_max");
  EXPECT_EQ(with([](Config& c) { c.cert_file = "/c.pem"; }),
            "a client certificate needs both tls_cert_file and tls_key_file");
  // Certificate and key are complete here, so the check gets as far as the missing CA file.
  EXPECT_EQ(with([](Config& c) { c.cert_file = "/c.pem", c.key_file = "/k.pem"; }),
            "a client certificate needs tls_ca_file (TLS)");
  EXPECT_EQ(with([](Config& c) { c.ca_file = "/a.pem", c.cert_file = "/c.pem", c.key_file = "/k.pem"; }), "");
}

// The word leaves the list empty, the same state as when the setting is not given at all.
TEST(SparkplugConfig, ModulesAllMeansEveryConfiguredOne) {
  test_support::TempDir dir("spark-config");
  Invocation invocation;
  ASSERT_EQ(parse({"--config", write_file(dir, "all.conf", "modules = all\n")}, invocation), "");
  EXPECT_TRUE(invocation.config.modules.empty());
}

// The first line is the user name and the second the password; spaces inside the password are
// kept, and a line may end in CR LF. Mode 0400 shows that the owner needs no write permission.
TEST(SparkplugConfig, CredentialsOnlyFromAFileOnlyItsOwnerReads) {
  test_support::TempDir dir("spark-config");
  spark::Credentials credentials;
  const std::string good = write_file(dir, "good", "edge\ns3cret pass\n", 0600);
  ASSERT_EQ(spark::read_credentials(good, credentials), "");
  EXPECT_EQ(credentials.username, "edge");
  EXPECT_EQ(credentials.password, "s3cret pass");
  const std::string crlf = write_file(dir, "crlf", "edge\r\npw\r\n", 0400);
  ASSERT_EQ(spark::read_credentials(crlf, credentials), "");
  EXPECT_EQ(credentials.password, "pw");

  // One extra read bit, for the group or for others, is enough to be refused although the text is
  // good. The last two have a fitting mode and fail on their content: a missing second line and an
  // empty user name.
  const std::vector<std::tuple<std::string, std::string, mode_t, std::string>> refused{
      {"group", "edge\npw\n", 0640, ": others than its owner may read or write it (chmod 600)"},
      {"world", "edge\npw\n", 0604, ": others than its owner may read or write it (chmod 600)"},
      {"short", "edge\n", 0600, ": needs the user name, then the password"},
      {"nouser", "\npw\n", 0600, ": needs the user name (1 to 256 bytes), then the password (at most 1024)"},
  };
  for (const auto& [name, text, mode, why] : refused) {
    const std::string path = write_file(dir, name, text, mode);
    // Filled beforehand to show that a refused file leaves the caller's credentials alone.
    spark::Credentials kept{"kept", "kept"};
    EXPECT_EQ(spark::read_credentials(path, kept), path + why) << name;
    EXPECT_EQ(kept.username, "kept");
  }
  EXPECT_EQ(spark::read_credentials(dir.path(), credentials), dir.path() + ": not a regular file");
  // The target is the good file from above, so the refusal is due to the link itself: it is not
  // followed.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(spark::read_credentials(link, credentials), link + ": not a regular file");
  EXPECT_EQ(spark::read_credentials(dir.path() + "/none", credentials), dir.path() + "/none: cannot be read");
}

}  // namespace
