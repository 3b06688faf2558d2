/*
 * Runs mosquitto, its command-line clients, protoc and node as child processes and turns their
 * logs and output into values a test can compare. A Broker keeps its configuration and logs in the
 * caller's directory. A Reader writes there too and learns from the broker's log that it is
 * subscribed, so the broker has to be started before a Reader is made. Payloads travel as raw
 * bytes in strings: messages() recovers them from hex, while decode() and encode() pass them
 * through protoc by way of files. Broker::start(), Reader::next() and eventually_holds() poll
 * every 10 ms against a steady-clock deadline.
 */
#include "mqtt_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace spark_test {
namespace {

std::string hex_to_bytes(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "7b22" gives the two bytes 0x7b 0x22. Writing the bound as i + 1
  // < size keeps an empty string from wrapping the unsigned size, and drops a lone last digit. A
  // pair that does not start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

bool port_accepts(unsigned port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed TCP connect is the whole test; no MQTT is spoken. The kernel refuses at once while
  // nothing listens on the loopback port, so start() can call this in a tight loop.
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

test_support::ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
  test_support::RunOptions options;
  options.limit = 20s;
  return test_support::run_program(program, args, options);
}

// A shell line with its standard input from a file: protoc reads the payload there.
test_support::ProgramRun run_with_input(const std::string& command, const std::string& input) {
  test_support::TempDir dir("spark-io");
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The command goes to the shell as it stands, so callers quote their own paths. Output goes
  // through a file, and the exit code is that of the command.
  auto result = run("/bin/sh", {"-c", command + " < '" + in + "' > '" + out + "'"});
  result.out = test_support::slurp(out);
  return result;
}

std::string unquote(std::string value) {
  // Only the outer pair of quotes goes: "ALPHA" in quotes becomes ALPHA, 17 stays 17, and escapes
  // inside stay as protoc wrote them. The size check keeps a single quote character from counting
  // as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

bool eventually_holds(const std::function<std::string()>& text, const std::string& wanted,
                      std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The test comes before the clock, so even a zero bound looks once.
  do {
    if (text().find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

unsigned free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the zero initialisation, which asks the kernel to pick a free one;
  // getsockname then reads the choice back into the same structure.
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

bool make_certificates(const std::string& dir) {
  const std::string script =
      "set -e; cd '" + dir +
      "'\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=spark-test-ca -keyout ca.key -out ca.pem "
      ">/dev/null 2>&1\n"
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
      "for who in server client; do\n"
      "  openssl req -newkey rsa:2048 -nodes -subj /CN=$who -keyout $who.key -out $who.csr >/dev/null 2>&1\n"
      "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out $who.pem >/dev/null 2>&1\n"
      "done\n"
      "chmod 600 *.key\n";
  return run("/bin/sh", {"-c", script}).exit_code == 0;
}

// The port is chosen once, here, and kept over stop() and start(), so a client can reconnect to a
// restarted broker at the same address.
Broker::Broker(const std::string& dir, BrokerOptions options)
    : dir_(dir), options_(std::move(options)), port_(free_port()) {}

Broker::~Broker() { stop(); }

bool Broker::start() {
  if (pid_ > 0) return true;
  const passwd* me = getpwuid(geteuid());
  std::ofstream conf(dir_ + "/mosquitto.conf");
  // Tests and Reader wait for lines in this broker's log, such as "Received SUBSCRIBE from", so
  // log_type all is needed and not just handy. A mosquitto started by root changes to the
  // configured user; naming the current one keeps the directory readable to it.
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "user " << (me ? me->pw_name : "root") << "\n"
       << "log_dest stderr\nlog_type all\nconnection_messages true\n";
  if (options_.tls)
    conf << "cafile " << dir_ << "/ca.pem\ncertfile " << dir_ << "/server.pem\nkeyfile " << dir_ << "/server.key\n";
  if (options_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\nacl_file " << dir_ << "/acl\n";
    // mosquitto_passwd without -c updates an existing file, so an empty one has to be there first.
    // Truncating it also lets a restart build the list anew.
    std::ofstream(dir_ + "/passwords").close();
    for (const auto& [user, password] : options_.users)
      if (run("mosquitto_passwd", {"-b", dir_ + "/passwords", user, password}).exit_code != 0) return false;
    std::ofstream acl(dir_ + "/acl");
    for (const auto& [user, topics] : options_.acl) {
      acl << "user " << user << "\n";
      for (const auto& topic : topics) acl << "topic readwrite " << topic << "\n";
    }
  }
  // Closing flushes the configuration before mosquitto reads it. The ACL stream was already closed
  // at the end of its block.
  conf.close();
  // Each start gets its own file, broker0.log, then broker1.log, so a restart does not overwrite
  // what log() still has to return.
  const std::string log = dir_ + "/broker" + std::to_string(starts_++) + ".log";
  pid_ = test_support::spawn_program("mosquitto", {"-c", dir_ + "/mosquitto.conf"}, "/dev/null", log);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port_)) return true;
    // A broker that exits early, say over a bad configuration, is reaped here, and pid_ = -1 ends
    // the loop without waiting out the 10 s. At the deadline pid_ is kept, so stop() can still end
    // the process.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void Broker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  test_support::wait_child(pid_, 5s);
  pid_ = -1;
}

std::string Broker::log() const {
  std::string all;
  // Joins the logs of all starts in order, so text from before a restart still satisfies logged().
  for (int i = 0; i < starts_; ++i) all += test_support::slurp(dir_ + "/broker" + std::to_string(i) + ".log");
  return all;
}

bool Broker::logged(const std::string& text, std::chrono::milliseconds bound) const {
  return eventually_holds([this] { return log(); }, text, bound);
}

Reader::Reader(const Broker& broker, const std::string& user, const std::string& password) {
  static int readers = 0;
  // Process id and counter make the id unique: a broker drops an older client when a new one uses
  // its id, and logged() must not match an earlier reader's line. The id also names the output
  // files.
  const std::string id = "spark-reader-" + std::to_string(getpid()) + "-" + std::to_string(readers++);
  out_ = broker.dir() + "/" + id + ".out";
  // The format prints the topic, a space and the payload in hex, so a binary payload with newlines
  // in it still takes one line.
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i", id, "-q", "1",
                                "-t", "spBv1.0/#", "-F", "%t %x"};
  if (broker.options().tls) args.insert(args.end(), {"--cafile", broker.dir() + "/ca.pem"});
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  pid_ = test_support::spawn_program("mosquitto_sub", args, out_, broker.dir() + "/" + id + ".err");
  // Subscribed once the broker has logged its SUBSCRIBE.
  ready_ = pid_ > 0 && broker.logged("Received SUBSCRIBE from " + id);
  // The log line marks the arrival of the SUBSCRIBE; the pause gives the broker time to act on it
  // before a test publishes.
  if (ready_) std::this_thread::sleep_for(20ms);
}

Reader::~Reader() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  test_support::wait_child(pid_, 5s);
}

std::vector<Message> Reader::messages() const {
  std::vector<Message> messages;
  // Whole lines only: mosquitto_sub may be writing the last one as it is read.
  std::string text = test_support::slurp(out_);
  // Erases from just after the last newline, or everything when there is none yet.
  text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      messages.push_back({line, ""});
      continue;
    }
    messages.push_back({line.substr(0, space), hex_to_bytes(line.substr(space + 1))});
  }
  return messages;
}

std::optional<Message> Reader::next(const std::string& topic, std::size_t& from, std::chrono::milliseconds bound,
                                    const std::function<bool(const Message&)>& accept) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    // The output file only grows, so indexes from an earlier pass stay valid. A match moves `from`
    // past the skipped messages too; a timeout leaves it unchanged.
    const auto all = messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].topic != topic || (accept && !accept(all[i]))) continue;
      from = i + 1;
      return all[i];
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// The pointer leads into `metrics`, so it is valid only as long as this Decoded lives and its
// vector is not changed.
const std::map<std::string, std::string>* Decoded::metric(const std::string& name) const {
  for (const auto& m : metrics)
    if (m.count("name") && m.at("name") == name) return &m;
  return nullptr;
}

const std::map<std::string, std::string>* Decoded::alias(const std::string& alias) const {
  for (const auto& m : metrics)
    if (m.count("alias") && m.at("alias") == alias) return &m;
  return nullptr;
}

Decoded decode(const std::string& bytes) {
  Decoded decoded;
  const auto result = run_with_input(std::string("'") + PROTOC + "' --decode=org.eclipse.tahu.protobuf.Payload -I '" +
                                         SPARK_PROTO_DIR + "' sparkplug_b.proto",
                                     bytes);
  decoded.ok = result.exit_code == 0;
  decoded.text = result.out;
  std::istringstream in(result.out);
  std::string line;
  // Tracks the nesting of the text format: "seq: 3" at depth 0 goes to `fields`, "alias: 537"
  // inside "metrics {" at depth 1 goes to the newest metric, and anything deeper is only counted
  // through. A string value ends in a quote, so one that contains a brace does not open a level.
  int depth = 0;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    if (text.back() == '{') {
      if (depth++ == 0 && text.rfind("metrics", 0) == 0) decoded.metrics.emplace_back();
      continue;
    }
    if (text == "}") {
      --depth;
      continue;
    }
    const auto colon = text.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = text.substr(0, colon), value = unquote(text.substr(colon + 2));
    if (depth == 0) decoded.fields[key] = value;
    if (depth == 1 && !decoded.metrics.empty()) decoded.metrics.back()[key] = value;
  }
  return decoded;
}

std::string encode(const std::string& text) {
  const auto result = run_with_input(std::string("'") + PROTOC + "' --encode=org.eclipse.tahu.protobuf.Payload -I '" +
                                         SPARK_PROTO_DIR + "' sparkplug_b.proto",
                                     text);
  return result.exit_code == 0 ? result.out : std::string();
}

bool publish(const Broker& broker, const std::string& topic, const std::string& bytes, const std::string& user,
             const std::string& password) {
  test_support::TempDir dir("spark-pub");
  // The payload goes through a file because a command-line argument cannot carry zero bytes.
  std::ofstream(dir.path() + "/payload", std::ios::binary) << bytes;
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t", topic,
                                "-f", dir.path() + "/payload"};
  if (broker.options().tls) args.insert(args.end(), {"--cafile", broker.dir() + "/ca.pem"});
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  return run("mosquitto_pub", args).exit_code == 0;
}

std::vector<std::string> node_decode(const std::vector<std::string>& payloads) {
  test_support::TempDir dir("spark-node");
  std::vector<std::string> args{SPARK_NODE_DECODER};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string path = dir.path() + "/" + std::to_string(i);
    // Files are named by index and passed in that order, so the output lines can be matched to the
    // payloads by position.
    std::ofstream(path, std::ios::binary) << payloads[i];
    args.push_back(path);
  }
  test_support::RunOptions options;
  options.env = {{"NODE_PATH", SPARK_NODE_MODULES}};
  const auto result = test_support::run_program("node", args, options);
  if (result.exit_code != 0) return {};
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace spark_test
