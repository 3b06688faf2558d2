/*
 * Turns the command line and a KEY = VALUE file into one Config, and reads the credentials kept in
 * a file of their own. Both sources go through apply(), which knows a setting by its file key, so
 * a value is judged alike wherever it was given. parse_command_line() stores its options first and
 * then passes their keys to read_config_file(), which leaves those settings alone. check_config()
 * looks at settings in combination, so it needs the merged result.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <string_view>

namespace spark {
namespace {

// A carriage return goes only from the tail: std::getline() leaves one on each line of a CRLF
// file, and it must not end up in the value. "node = a\r" gives "node = a".
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// std::from_chars takes no leading blank or sign for an unsigned, and reports overflow through ec.
// Comparing end with the end of the text refuses trailing characters, so "30s" fails although 30
// was parsed. value is written only on success, which keeps a caller's default when the text is
// refused.
bool parse_number(const std::string& text, unsigned low, unsigned high, unsigned& value) {
  unsigned parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Serials as zeldaqd names modules: 1 to 31 of A-Z a-z 0-9 - _ .
bool valid_serial(const std::string& serial) {
  return !serial.empty() && serial.size() <= 31 && std::all_of(serial.begin(), serial.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// An empty list stands for every module, so a value such as "," that yields no serial has to be an
// error and not an empty success. After an error modules may hold the serials that came before the
// bad one.
std::string parse_modules(const std::string& value, std::vector<std::string>& modules) {
  modules.clear();
  if (value == "all") return {};
  std::string word;
  // Runs one step past the last character, so that the end of the text closes the last word just
  // as a separator does. "A1,,A2 A1" gives A1 and A2: the empty word between the commas is skipped
  // and the repeat dropped.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') {
      word += value[i];
      continue;
    }
    if (word.empty()) continue;
    if (!valid_serial(word)) return "not a module serial: " + word;
    if (std::find(modules.begin(), modules.end(), word) == modules.end()) modules.push_back(word);
    word.clear();
  }
  return modules.empty() ? "names no module (all, or serials)" : std::string();
}

// One setting, from the file or the command line; empty when taken.
std::string apply(Config& config, const std::string& key, const std::string& value) {
  // The three helpers assign the field only once the value has passed, so a refused value leaves
  // the earlier one in place.
  const auto id = [&](std::string& field) {
    if (!valid_id(value)) return "not a Sparkplug id: 1 to 128 bytes without / + # or control characters";
    field = value;
    return "";
  };
  const auto file = [&](std::string& field) {
    if (value.empty() || value[0] != '/') return "needs an absolute path";
    field = value;
    return "";
  };
  const auto seconds = [&](unsigned& field, unsigned low, unsigned high) {
    return parse_number(value, low, high, field) ? "" : "needs a number of seconds in range";
  };
  if (key == "root") {
    if (value.empty()) return "needs a directory";
    config.root = value;
    return {};
  }
  if (key == "broker") return parse_broker(value, config.host, config.port) ? "" : "needs HOST:PORT";
  if (key == "group") return id(config.group);
  if (key == "node") return id(config.node);
  if (key == "primary_host") return id(config.primary_host);
  if (key == "modules") return parse_modules(value, config.modules);
  if (key == "client_id") {
    if (value.empty() || value.size() > 128) return "needs 1 to 128 bytes";
    config.client_id = value;
    return {};
  }
  if (key == "keepalive") return seconds(config.keepalive, 5, 3600);
  if (key == "reconnect_min") return seconds(config.reconnect_min, 1, 3600);
  if (key == "reconnect_max") return seconds(config.reconnect_max, 1, 3600);
  if (key == "tls_ca_file") return file(config.ca_file);
  if (key == "tls_cert_file") return file(config.cert_file);
  if (key == "tls_key_file") return file(config.key_file);
  if (key == "credentials_file") return file(config.credentials_file);
  return "unknown setting";
}

}  // namespace

std::string Config::effective_client_id() const {
  return client_id.empty() ? "zeldaq-sparkplug/" + group + "/" + node : client_id;
}

// '/' separates the levels of an MQTT topic, and + and # are its wildcards, so an id holding one
// would alter the topics built from it. The cast matters where char is signed: a UTF-8 byte such
// as 0xC3 would be negative there and count as below 0x20.
bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::none_of(id.begin(), id.end(), [](char c) {
    return c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// host and port are written only at the end, so a refused text changes neither. In "[::1]:8883"
// the bracket closes at 4, so name is "::1", colon is 5 and the port 8883. "[::1]" leaves colon at
// npos and the port at 1883.
bool parse_broker(const std::string& text, std::string& host, unsigned& port) {
  std::string name = text;
  unsigned number = 1883;
  std::size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    name = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else if ((colon = text.rfind(':')) != std::string::npos) {
    if (text.find(':') != colon) return false;  // an IPv6 address needs its brackets
    name = text.substr(0, colon);
  }
  // A colon with nothing behind it, as in "broker:", gives parse_number() an empty text and is
  // refused instead of falling back to 1883.
  if (colon != std::string::npos && !parse_number(text.substr(colon + 1), 1, 65535, number)) return false;
  if (name.empty() || name.size() > 253 ||
      std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '/' || c == '@'; }))
    return false;
  host = name;
  port = number;
  return true;
}

std::string parse_command_line(int argc, const char* const* argv, Invocation& invocation) {
  invocation = Invocation{};
  static const std::map<std::string_view, std::string> options{
      {"--root", "root"}, {"--broker", "broker"}, {"--group", "group"}, {"--node", "node"}, {"--config", ""}};
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Returns at once: arguments further right are not looked at, and no configuration file is
    // read even if --config came earlier.
    if (arg == "-h" || arg == "--help") {
      invocation.help = true;
      return {};
    }
    if (arg == "--version") {
      invocation.version = true;
      return {};
    }
    const auto option = options.find(arg);
    if (option == options.end()) return "unknown argument " + std::string(arg);
    if (i + 1 == argc) return std::string(arg) + " needs a value";
    const std::string value = argv[++i];
    // --config is no setting, so only its path is kept. The file is read after the loop, when
    // given also names the options that stood to the right of --config.
    if (option->second.empty()) {
      if (value.empty()) return "--config needs a file";
      invocation.config_file = value;
      continue;
    }
    const std::string why = apply(invocation.config, option->second, value);
    if (!why.empty()) return std::string(arg) + " " + value + ": " + why;
    given.push_back(option->second);
  }
  if (invocation.config_file.empty()) return {};
  return read_config_file(invocation.config_file, invocation.config, given);
}

// Settings are applied line by line, so after an error config keeps what the lines before it set.
std::string read_config_file(const std::string& path, Config& config, const std::vector<std::string>& keep) {
  std::ifstream in(path);
  if (!in) return path + ": cannot be read";
  std::vector<std::string> seen;
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string text = trim(line);
    // A # starts a comment only as the first character that is not blank; behind a value it
    // belongs to the value.
    if (text.empty() || text[0] == '#') continue;
    // The first = splits the line, so a value may contain further ones.
    const auto equals = text.find('=');
    if (equals == std::string::npos) return where + "expected KEY = VALUE";
    const std::string key = trim(std::string_view(text).substr(0, equals));
    const std::string value = trim(std::string_view(text).substr(equals + 1));
    // Tested before keep, so that a repeated key is reported even when the command line overrides
    // it.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return where + key + " given twice";
    seen.push_back(key);
    // The overridden value is not checked either, so a bad one goes unreported.
    if (std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
    const std::string why = apply(config, key, value);
    if (!why.empty()) return where + key + ": " + why;
  }
  // The loop ends in the same way at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) return path + ": cannot be read";
  return {};
}

std::string check_config(const Config& config) {
  if (config.group.empty()) return "no group id: --group, or group in the configuration file";
  if (config.node.empty()) return "no edge node id: --node, or node in the configuration file";
  // The defaults take part: reconnect_min = 120 on its own fails against the default maximum of
  // 60.
  if (config.reconnect_min > config.reconnect_max) return "reconnect_min is above reconnect_max";
  // The two differ when exactly one of the files is set.
  if (config.cert_file.empty() != config.key_file.empty())
    return "a client certificate needs both tls_cert_file and tls_key_file";
  if (!config.cert_file.empty() && config.ca_file.empty()) return "a client certificate needs tls_ca_file (TLS)";
  return {};
}

std::string check_secret_file(const std::string& path) {
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link is judged as itself and fails the regular
  // file test whatever it points to.
  if (lstat(path.c_str(), &st) != 0) return path + ": cannot be read";
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) return path + ": owned by another user";
  // The mask covers every group and other bit: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) return path + ": others than its owner may read or write it (chmod 600)";
  return {};
}

std::string read_credentials(const std::string& path, Credentials& credentials) {
  const std::string why = check_secret_file(path);
  if (!why.empty()) return why;
  std::ifstream in(path);
  std::string user, password;
  // The password line must exist but may be empty: a file of "user\n" fails, "user\n\n" passes.
  if (!in || !std::getline(in, user) || !std::getline(in, password)) return path + ": needs the user name, then the password";
  // Only the carriage return of a CRLF file is dropped. Blanks stay, since they may be part of the
  // password.
  if (!user.empty() && user.back() == '\r') user.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (user.empty() || user.size() > 256 || password.size() > 1024)
    return path + ": needs the user name (1 to 256 bytes), then the password (at most 1024)";
  credentials = Credentials{user, password};
  return {};
}

}  // namespace spark
