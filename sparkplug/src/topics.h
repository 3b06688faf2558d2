// Sparkplug B topics of one edge node: spBv1.0/GROUP/TYPE/NODE[/DEVICE], and
// the primary host's spBv1.0/STATE/HOST.
#pragma once
#include <optional>
#include <string>

namespace spark {

enum class MessageType { nbirth, ndeath, dbirth, ddeath, ndata, ddata, ncmd, dcmd, state };

class Topics {
 public:
  Topics(std::string group, std::string node) : group_(std::move(group)), node_(std::move(node)) {}
  std::string node(MessageType type) const;
  std::string device(MessageType type, const std::string& device) const;
  // What the edge node subscribes to for commands: its NCMD and its devices' DCMD.
  std::string node_commands() const { return node(MessageType::ncmd); }
  std::string device_commands() const { return device(MessageType::dcmd, "+"); }
  static std::string state(const std::string& host) { return "spBv1.0/STATE/" + host; }

  struct Parsed {
    MessageType type;
    std::string device;  // empty for node messages and STATE
  };
  // A topic addressed to this edge node (NCMD, DCMD/DEVICE) or the STATE of
  // `host`; nothing for any other.
  std::optional<Parsed> parse(const std::string& topic, const std::string& host) const;

 private:
  std::string group_;
  std::string node_;
};

const char* type_name(MessageType type);

}  // namespace spark
