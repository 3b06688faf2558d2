// The edge node's settings: the command line, then the configuration file for
// the rest; what the command line gives wins over the file.
#pragma once
#include <string>
#include <vector>

namespace spark {

struct Config {
  std::string root;                  // empty: ZELDAQ_ROOT, else the library's default
  std::string host = "127.0.0.1";    // the broker
  unsigned port = 1883;
  std::string group;                 // Sparkplug group id
  std::string node;                  // edge node id
  std::vector<std::string> modules;  // serials to publish; empty: every configured module
  std::string primary_host;          // empty: births without waiting for a host's STATE
  std::string client_id;             // empty: zeldaq-sparkplug/GROUP/NODE
  unsigned keepalive = 30;           // seconds
  unsigned reconnect_min = 1;        // seconds, doubled after each failed attempt
  unsigned reconnect_max = 60;
  std::string ca_file;               // TLS when set
  std::string cert_file;             // optional client certificate, with key_file
  std::string key_file;
  std::string credentials_file;      // user name on line 1, password on line 2

  std::string effective_client_id() const;
};

struct Invocation {
  Config config;
  std::string config_file;
  bool help = false;
  bool version = false;
};

// Empty on success, else what is wrong (naming the option, or the file and line).
std::string parse_command_line(int argc, const char* const* argv, Invocation& invocation);
// Reads `path` into `config`, leaving alone what `keep` names (the command line's).
std::string read_config_file(const std::string& path, Config& config, const std::vector<std::string>& keep);
// The settings taken together: ids given, TLS files complete, bounds ordered.
std::string check_config(const Config& config);
// A Sparkplug id (group, node, device, host): 1 to 128 bytes, none of / + # nor a control character.
bool valid_id(const std::string& id);
// HOST:PORT, [V6]:PORT or HOST (port 1883).
bool parse_broker(const std::string& text, std::string& host, unsigned& port);

struct Credentials {
  std::string username;
  std::string password;
};
// Reads the credentials file: it must be a regular file that only its owner
// (this process's user or root) can read or write.
std::string read_credentials(const std::string& path, Credentials& credentials);
// A secret file's mode and owner: empty when only its owner may read it.
std::string check_secret_file(const std::string& path);

inline constexpr char USAGE[] =
    "usage: zeldaq-sparkplug [--root DIR] [--broker HOST:PORT] [--group ID] [--node ID] [--config FILE]\n"
    "       zeldaq-sparkplug -h | --version";

inline constexpr char HELP[] =
    "The Sparkplug B edge node of the MXR-7200DIO modules of one machine root: one\n"
    "Sparkplug device per published module, over MQTT. Runs in the foreground;\n"
    "SIGTERM or SIGINT end the session with NDEATH and close every handle.\n"
    "  --root DIR          the machine root (else ZELDAQ_ROOT, else the default root)\n"
    "  --broker HOST:PORT  the MQTT broker (else the file's broker, else 127.0.0.1:1883)\n"
    "  --group ID          the Sparkplug group id\n"
    "  --node ID           the edge node id\n"
    "  --config FILE       the configuration file for the rest (zeldaq-sparkplug.conf(5))\n"
    "Exit status: 0 after a stop, 1 when it cannot start, 2 a wrong command line or file.\n";

}  // namespace spark
