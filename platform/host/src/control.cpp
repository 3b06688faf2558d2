#include "host/control.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/permission.h"

namespace control {

namespace {
// `socket` stays connected for what else the answer brings.
bool ask(const std::string& root, wire::Type type, std::span<const std::uint8_t> payload, wire::Type answer_type,
         wire::Message& answer, std::string& why, wire::Fd& socket) {
  const std::string path = wire::socket_path(root);
  socket = wire::connect(path);
  if (!socket) {
    why = permission::is_denied_errno(errno) ? permission::denied(permission::Grant::Group) + ": " + path
                                             : "zeldaqd is not running (" + path + ": " + std::strerror(errno) + ")";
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

// One connection for a framework request, and what became of it.
class Session {
 public:
  Session(const std::string& root, std::string& why) : why_(why) {
    const std::string path = wire::socket_path(root);
    socket_ = wire::connect(path);
    if (socket_) return;
    const int error = errno;
    outcome_ = error == EACCES || error == EPERM ? Outcome::Refused : Outcome::NotRunning;
    why_ = outcome_ == Outcome::Refused ? permission::denied(permission::Grant::Group) + ": " + path
                                        : "zeldaqd is not running (" + path + ": " + std::strerror(error) + ")";
  }
  bool ask(wire::Type type, std::span<const std::uint8_t> payload, wire::Type answer_type, wire::Message& message) {
    if (!socket_) return false;
    // A refusal may be waiting already, and the send then fails: the answer is read all the same.
    wire::send(socket_.get(), type, payload);
    return answer(answer_type, message);
  }
  bool answer(wire::Type answer_type, wire::Message& message) {
    const wire::Received received = wire::receive(socket_.get(), message, ANSWER_BOUND_MS);
    if (received == wire::Received::Message && message.type == answer_type && message.fds.empty()) return true;
    if (const auto refusal = wire::refusal_of(message); received == wire::Received::Message && refusal) {
      why_ = *refusal;
      outcome_ = Outcome::Refused;
      return false;
    }
    if (received == wire::Received::Closed) return refused();
    malformed(received == wire::Received::Timeout ? "no answer" : "a malformed answer");
    return false;
  }
  Outcome malformed(const char* what) {
    why_ = std::string("zeldaqd answered with ") + what;
    return outcome_ = Outcome::Failed;
  }
  Outcome outcome() const { return outcome_; }
  wire::Fd release() { return std::move(socket_); }

 private:
  // zeldaqd closes a well-formed request's connection only for a peer outside its group.
  bool refused() {
    why_ = "zeldaqd closed the connection: " + permission::denied(permission::Grant::Group);
    outcome_ = Outcome::Refused;
    return false;
  }
  std::string& why_;
  wire::Fd socket_;
  Outcome outcome_ = Outcome::Failed;
};

// One part of the device list, appended; false when it does not fit the parts before it.
bool take_part(const wire::Message& message, std::vector<wire::DeviceRecord>& records, std::uint32_t& total) {
  wire::DevicesPart part{};
  if (!wire::read_at(message.payload, 0, part) || part.first != records.size() ||
      (!records.empty() && part.total != total) || part.count > part.total - part.first ||
      message.payload.size() != sizeof part + std::size_t{part.count} * sizeof(wire::DeviceRecord))
    return false;
  total = part.total;
  for (std::uint32_t i = 0; i < part.count; ++i) {
    records.emplace_back();
    wire::read_at(message.payload, sizeof part + i * sizeof(wire::DeviceRecord), records.back());
  }
  return true;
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

Outcome devices(const std::string& root, std::vector<wire::DeviceRecord>& records, std::string& why) {
  records.clear();
  Session session(root, why);
  wire::Message message;
  if (!session.ask(wire::Type::Devices, {}, wire::Type::DevicesReply, message)) return session.outcome();
  std::uint32_t total = 0;
  for (;;) {
    if (!take_part(message, records, total)) return session.malformed("a malformed list");
    if (records.size() == total) return Outcome::Answered;
    if (!session.answer(wire::Type::DevicesReply, message)) return session.outcome();
  }
}

Outcome resolve(const std::string& root, const wire::ResolveRequest& request, wire::ResolveReply& reply,
                std::string& why) {
  Session session(root, why);
  wire::Message answer;
  if (!session.ask(wire::Type::Resolve, wire::bytes_of(request), wire::Type::ResolveReply, answer))
    return session.outcome();
  if (answer.payload.size() != sizeof reply) return session.malformed("a malformed reply");
  wire::read_at(answer.payload, 0, reply);
  return Outcome::Answered;
}

Outcome configure(const std::string& root, std::vector<wire::ConfigureOutcome>& outcomes, wire::ConfigureReply& head,
                  std::string& why) {
  outcomes.clear();
  Session session(root, why);
  // Every answer but the first tells again of the modules that wait for a driver.
  for (bool first = true;; first = false) {
    wire::Message answer;
    if (!session.ask(wire::Type::Configure, {}, wire::Type::ConfigureReply, answer)) return session.outcome();
    if (!wire::read_at(answer.payload, 0, head) ||
        answer.payload.size() != sizeof head + std::size_t{head.count} * sizeof(wire::ConfigureOutcome))
      return session.malformed("a malformed reply");
    bool numbered = false;
    for (std::uint32_t i = 0; i < head.count; ++i) {
      wire::ConfigureOutcome o{};
      wire::read_at(answer.payload, sizeof head + i * sizeof o, o);
      numbered = numbered || o.number != wire::NO_NUMBER;
      if (first || o.number != wire::NO_NUMBER) outcomes.push_back(o);
    }
    // Each answer that leaves modules for the next one numbered some.
    if (head.status != 0 || head.remaining == 0 || !numbered) return Outcome::Answered;
  }
}

Outcome description(const std::string& root, std::uint32_t number, wire::DescriptionOp op, std::u16string& text,
                    std::int32_t& status, std::string& why) {
  const bool set = op == wire::DescriptionOp::Set;
  const std::size_t length = set ? text.size() * 2 : 0;
  if (length > wire::MAX_DESCRIPTION_BYTES) {
    why = "a description longer than a message carries";
    return Outcome::Failed;
  }
  std::vector<std::uint8_t> payload;
  wire::append(payload, wire::DescriptionRequest{number, static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(length), 0});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  payload.insert(payload.end(), bytes, bytes + length);
  Session session(root, why);
  wire::Message answer;
  if (!session.ask(wire::Type::Description, payload, wire::Type::DescriptionReply, answer)) return session.outcome();
  wire::DescriptionReply reply{};
  if (!wire::read_at(answer.payload, 0, reply) || reply.length % 2 != 0 ||
      answer.payload.size() != sizeof reply + reply.length)
    return session.malformed("a malformed reply");
  status = reply.status;
  if (!set) {
    text.assign(reply.length / 2, u'\0');
    if (reply.length) std::memcpy(text.data(), answer.payload.data() + sizeof reply, reply.length);
  }
  return Outcome::Answered;
}

Outcome subscribe(const std::string& root, wire::Fd& socket, std::string& why) {
  Session session(root, why);
  wire::Message message;
  if (!session.ask(wire::Type::Subscribe, {}, wire::Type::Change, message)) return session.outcome();
  wire::ChangeNotice notice{};
  if (message.payload.size() != sizeof notice || !wire::read_at(message.payload, 0, notice) ||
      notice.kind != static_cast<std::uint32_t>(wire::ChangeKind::Subscribed))
    return session.malformed("a malformed reply");
  socket = session.release();
  return Outcome::Answered;
}

}  // namespace control
