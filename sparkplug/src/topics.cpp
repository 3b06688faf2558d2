/*
 * Builds the topic strings of one edge node from its group and node ids, and sorts an incoming
 * topic back into a command or the host's STATE. Parsing builds the same strings and compares
 * them, so both directions share one layout.
 */
#include "topics.h"

#include "config.h"

namespace spark {
namespace {
constexpr char NAMESPACE[] = "spBv1.0/";
}

const char* type_name(MessageType type) {
  switch (type) {
    case MessageType::nbirth: return "NBIRTH";
    case MessageType::ndeath: return "NDEATH";
    case MessageType::dbirth: return "DBIRTH";
    case MessageType::ddeath: return "DDEATH";
    case MessageType::ndata: return "NDATA";
    case MessageType::ddata: return "DDATA";
    case MessageType::ncmd: return "NCMD";
    case MessageType::dcmd: return "DCMD";
    case MessageType::state: return "STATE";
  }
  return "";
}

std::string Topics::node(MessageType type) const {
  return NAMESPACE + group_ + "/" + type_name(type) + "/" + node_;
}

std::string Topics::device(MessageType type, const std::string& device) const {
  return node(type) + "/" + device;
}

std::optional<Topics::Parsed> Topics::parse(const std::string& topic, const std::string& host) const {
  if (!host.empty() && topic == state(host)) return Parsed{MessageType::state, {}};
  if (topic == node(MessageType::ncmd)) return Parsed{MessageType::ncmd, {}};
  const std::string prefix = node(MessageType::dcmd) + "/";
  // The size check turns away a topic that ends right after the slash, so valid_id() is asked
  // about at least one byte. It also refuses a further level such as a/b.
  if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string device = topic.substr(prefix.size());
  if (!valid_id(device)) return std::nullopt;
  return Parsed{MessageType::dcmd, std::move(device)};
}

}  // namespace spark
