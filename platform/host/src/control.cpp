#include "host/control.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace control {

namespace {
// `socket` stays connected for what else the answer brings.
bool ask(const std::string& root, wire::Type type, std::span<const std::uint8_t> payload, wire::Type answer_type,
         wire::Message& answer, std::string& why, wire::Fd& socket) {
  const std::string path = wire::socket_path(root);
  socket = wire::connect(path);
  if (!socket) {
    why = "zeldaqd is not running (" + path + ": " + std::strerror(errno) + ")";
    return false;
  }
  // A refusal may be waiting already, and the send then fails: the answer is read all the same.
  wire::send(socket.get(), type, payload);
  const wire::Received received = wire::receive(socket.get(), answer, ANSWER_BOUND_MS);
  if (received == wire::Received::Message && answer.type == answer_type && answer.fds.empty()) return true;
  why = received == wire::Received::Timeout ? "zeldaqd did not answer" : "zeldaqd closed the connection";
  if (const auto refusal = wire::refusal_of(answer); received == wire::Received::Message && refusal) why = *refusal;
  return false;
}
}  // namespace

namespace {
// Appends one part's entries; false when the part is not what the parts
// before it announced.
bool take_part(const wire::Message& part, std::optional<std::uint32_t>& expected, std::vector<wire::ModuleEntry>& modules) {
  wire::ListReplyHeader header{};
  if (part.type != wire::Type::ListReply || !part.fds.empty() || !wire::read_at(part.payload, 0, header) ||
      part.payload.size() != sizeof header + std::size_t{header.count} * sizeof(wire::ModuleEntry) ||
      (expected && std::uint64_t{header.count} + header.following != *expected) ||
      (header.count == 0 && header.following != 0))
    return false;
  const std::size_t first = modules.size();
  modules.resize(first + header.count);
  for (std::uint32_t i = 0; i < header.count; ++i)
    wire::read_at(part.payload, sizeof header + i * sizeof(wire::ModuleEntry), modules[first + i]);
  expected = header.following;
  return true;
}
}  // namespace

bool list(const std::string& root, std::vector<wire::ModuleEntry>& modules, std::string& why) {
  modules.clear();
  wire::Message answer;
  wire::Fd socket;
  if (!ask(root, wire::Type::List, {}, wire::Type::ListReply, answer, why, socket)) return false;
  std::optional<std::uint32_t> expected;
  bool whole = take_part(answer, expected, modules);
  while (whole && *expected != 0) {
    const wire::Received received = wire::receive(socket.get(), answer, ANSWER_BOUND_MS);
    whole = received == wire::Received::Message && take_part(answer, expected, modules);
  }
  if (!whole) {
    modules.clear();
    why = "zeldaqd answered with a malformed list";
  }
  return whole;
}

bool sim(const std::string& root, const wire::SimRequest& request, wire::SimReply& reply, std::string& why) {
  wire::Message answer;
  wire::Fd socket;
  if (!ask(root, wire::Type::Sim, wire::bytes_of(request), wire::Type::SimReply, answer, why, socket)) return false;
  if (answer.payload.size() != sizeof reply) {
    why = "zeldaqd answered with a malformed reply";
    return false;
  }
  wire::read_at(answer.payload, 0, reply);
  return true;
}

}  // namespace control
