#include "host/control.h"

#include <cerrno>
#include <cstring>

#include "common/permission.h"

namespace control {

namespace {
bool ask(const std::string& root, wire::Type type, std::span<const std::uint8_t> payload, wire::Type answer_type,
         wire::Message& answer, std::string& why) {
  const std::string path = wire::socket_path(root);
  wire::Fd socket = wire::connect(path);
  if (!socket) {
    why = permission::is_denied_errno(errno) ? permission::denied(permission::Grant::Group) + ": " + path
                                             : "zeldaqd is not running (" + path + ": " + std::strerror(errno) + ")";
    return false;
  }
  const wire::Received received =
      wire::send(socket.get(), type, payload) ? wire::receive(socket.get(), answer, ANSWER_BOUND_MS) : wire::Received::Closed;
  if (received == wire::Received::Message && answer.type == answer_type && answer.fds.empty()) return true;
  why = received == wire::Received::Timeout ? "zeldaqd did not answer" : "zeldaqd closed the connection";
  return false;
}
}  // namespace

bool list(const std::string& root, std::vector<wire::ModuleEntry>& modules, std::string& why) {
  modules.clear();
  wire::Message answer;
  if (!ask(root, wire::Type::List, {}, wire::Type::ListReply, answer, why)) return false;
  wire::ListReplyHeader header{};
  if (!wire::read_at(answer.payload, 0, header) ||
      answer.payload.size() != sizeof header + header.count * sizeof(wire::ModuleEntry)) {
    why = "zeldaqd answered with a malformed list";
    return false;
  }
  modules.resize(header.count);
  for (std::uint32_t i = 0; i < header.count; ++i)
    wire::read_at(answer.payload, sizeof header + i * sizeof(wire::ModuleEntry), modules[i]);
  return true;
}

bool sim(const std::string& root, const wire::SimRequest& request, wire::SimReply& reply, std::string& why) {
  wire::Message answer;
  if (!ask(root, wire::Type::Sim, wire::bytes_of(request), wire::Type::SimReply, answer, why)) return false;
  if (answer.payload.size() != sizeof reply) {
    why = "zeldaqd answered with a malformed reply";
    return false;
  }
  wire::read_at(answer.payload, 0, reply);
  return true;
}

}  // namespace control
