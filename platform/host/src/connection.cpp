#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device_requests.h"
#include "host/names.h"
#include "log.h"
#include "posix/eventfd.h"

Connection::Connection(wire::Fd socket, Modules& modules, unsigned id, Peer peer, const AccessPolicy& policy,
                       std::shared_ptr<ClientTally> tally)
    : socket_(std::move(socket)), modules_(modules), id_(id), peer_(std::move(peer)), policy_(policy),
      tally_(std::move(tally)) {}

// Shutting down wakes a receive blocked on this socket, so run() ends by its own path. The
// descriptor is not closed here, so its number cannot be reused while run() still works with it.
void Connection::stop() { shutdown(socket_.get(), SHUT_RDWR); }

// Only logs; the caller has to end the connection by leaving its loop or returning false.
void Connection::malformed(const char* why) {
  log_line("connection %u (pid %d): closed, %s", id_, peer_.pid, why);
}

void Connection::run() {
  wire::Message message;
  for (;;) {
    // A connection that holds no handle only holds a slot: it gives it back
    // when it stays silent.
    const wire::Received r = wire::receive(socket_.get(), message, IDLE_BOUND_MS);
    if (r == wire::Received::Timeout) malformed("nothing came within the bound");
    if (r == wire::Received::Malformed) malformed("malformed or oversized message");
    // Closed ends the loop without a log line, as a client that hangs up is no error.
    if (r != wire::Received::Message) break;
    if (message.type == wire::Type::Open) {
      serve_handle(message);
      break;
    }
    if (!serve_control(message)) break;
  }
  // The peer learns at once that the connection is over; the descriptor stays
  // until the server reaps this connection.
  shutdown(socket_.get(), SHUT_RDWR);
  // Set last, so whoever sees it finds the socket already shut down.
  finished_ = true;
}

void Connection::serve_handle(const wire::Message& open) {
  wire::OpenRequest request;
  // The size must match exactly: a path of 40 bytes makes a payload of 48. The read comes first
  // because the later checks use the request it fills.
  if (!wire::read_at(open.payload, 0, request) || request.path_length > wire::MAX_PATH_BYTES ||
      open.payload.size() != sizeof request + request.path_length || !open.fds.empty()) {
    malformed("malformed open");
    return;
  }
  const std::string path(open.payload.begin() + sizeof request, open.payload.end());
  if (!policy_.may_use(peer_)) return refuse_open(STATUS_ACCESS_DENIED, "its user is not a member of zeldaqd's group");
  // The slot is held for as long as serve_open runs, that is until the handle is closed, and goes
  // back right after it. Any new way out between the two would have to return it as well.
  if (!ClientTally::take(tally_->handles, 1, MAX_HANDLES_PER_PROCESS))
    return refuse_open(STATUS_TOO_MANY_OPENED_FILES, "its process holds the most handles one process may");
  serve_open(path, request.desired_access);
  tally_->handles.fetch_sub(1);
}

void Connection::refuse_open(NTSTATUS status, const char* why) {
  log_line("handle %u (pid %d, uid %u): open refused, %s", id_, peer_.pid, static_cast<unsigned>(peer_.uid), why);
  const wire::OpenedReply reply{status, 0};
  wire::send(socket_.get(), wire::Type::Opened, wire::bytes_of(reply));
}

void Connection::serve_open(const std::string& path, std::uint32_t desired_access) {
  std::string serial;
  auto node = modules_.find(path, serial);
  // Outlives the file opened for it: it is destroyed only after node->close below.
  ClientProcess process("pid " + std::to_string(peer_.pid), socket_.get());
  kio::File* file = nullptr;
  const NTSTATUS status = node ? node->open(process, desired_access, &file) : STATUS_NO_SUCH_DEVICE;
  log_line("handle %u (pid %d): open of %s, access 0x%08X: 0x%08X", id_, peer_.pid, node ? serial.c_str() : path.c_str(),
           desired_access, static_cast<unsigned>(status));
  const wire::OpenedReply reply{status, 0};
  // A failed open leaves no file, so this path must not reach the close.
  if (!NT_SUCCESS(status)) {
    wire::send(socket_.get(), wire::Type::Opened, wire::bytes_of(reply));
    return;
  }
  // The open can succeed although the client failed its mapping exchange. Then no reply is sent
  // and the loop is skipped, but the file is still closed.
  bool serving = !process.broken() && wire::send(socket_.get(), wire::Type::Opened, wire::bytes_of(reply));
  wire::Message message;
  while (serving) {
    // An open handle may stay silent longer than IDLE_BOUND_MS, so this receive has no bound but
    // the socket's own.
    const wire::Received r = wire::receive(socket_.get(), message, -1);
    if (r == wire::Received::Malformed) malformed("malformed or oversized message");
    serving = r == wire::Received::Message && serve_request(*node, file, process, message);
  }
  node->close(file);
  log_line("handle %u (pid %d): closed%s", id_, peer_.pid,
           node->removed() && node->open_handles() == 0 ? ", the removed device is deleted" : "");
}

bool Connection::serve_request(kio::DeviceNode& node, kio::File* file, ClientProcess& process, wire::Message& message) {
  wire::IoctlRequest request;
  const auto& p = message.payload;
  // Tying handle_count to the descriptors received and capping both lengths comes before the
  // buffers are sized by them. The payload must then add up exactly: two events and 16 input bytes
  // make 16 + 16 + 16 = 48.
  if (message.type != wire::Type::Ioctl || !wire::read_at(p, 0, request) ||
      request.handle_count != message.fds.size() || request.input_length > wire::MAX_BUFFER ||
      request.output_length > wire::MAX_BUFFER ||
      p.size() != sizeof request + 8ull * request.handle_count + request.input_length) {
    malformed("malformed request");
    return false;
  }
  // Checked before anything is counted or entered in the table, so a rejected request leaves
  // nothing to undo.
  for (const wire::Fd& fd : message.fds)
    if (!zposix::is_eventfd(fd.get())) {
      malformed("a request carried a descriptor that is not an event");
      return false;
    }
  // The driver writes its output straight behind the room left for the head, which saves a copy.
  // The vector starts zeroed, so bytes the driver leaves alone go out as zero.
  std::vector<std::uint8_t> reply(sizeof(wire::IoctlReply) + request.output_length);
  // Each event descriptor counts against its process from here until the
  // event goes (at the end of this request, or when the driver lets it go).
  const auto count = static_cast<unsigned>(message.fds.size());
  if (count != 0 && !ClientTally::take(tally_->events, count, MAX_EVENTS_PER_PROCESS)) {
    log_line("handle %u (pid %d): request refused, its process holds the most events one process may (%u)", id_,
             peer_.pid, MAX_EVENTS_PER_PROCESS);
    // Unlike a malformed request, this one gets an answer and the handle stays open.
    return reply_ioctl(STATUS_TOO_MANY_OPENED_FILES, 0, 0, reply);
  }
  // The events are in the client's table for this request only: the driver
  // keeps its own references to those it registers.
  std::vector<HANDLE> entered;
  // Value i names descriptor i. The size check above guarantees that all values are there, so the
  // result of read_at needs no test. release() hands the descriptor to the event, and the charge
  // shares the tally, so it can still be settled if the driver keeps the event beyond this
  // connection.
  for (std::size_t i = 0; i < message.fds.size(); ++i) {
    std::uint64_t value = 0;
    wire::read_at(p, sizeof request + 8 * i, value);
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    process.insert_as(handle,
                      create_eventfd_event(SynchronizationEvent, message.fds[i].release(),
                                           std::make_shared<EventCharge>(tally_)),
                      EVENT_ALL_ACCESS);
    entered.push_back(handle);
  }
  const std::uint8_t* input = p.data() + sizeof request + 8 * request.handle_count;
  const kio::IoResult result = node.ioctl(file, request.code, request.input_length ? input : nullptr,
                                          request.input_length, reply.data() + sizeof(wire::IoctlReply),
                                          request.output_length);
  for (HANDLE handle : entered) process.close_handle(handle);
  // Only an error status drops the output; a warning still carries its data. The head reports
  // information uncut: with 100 reported and room for 64, 64 bytes follow a head that says 100.
  const std::size_t returned =
      NT_ERROR(result.status) ? 0 : std::min<std::uint64_t>(result.information, request.output_length);
  return reply_ioctl(result.status, result.information, returned, reply);
}

// `reply` holds room for the head and the output; `returned` bytes of the output go.
bool Connection::reply_ioctl(NTSTATUS status, std::uint64_t information, std::size_t returned,
                             std::vector<std::uint8_t>& reply) {
  const wire::IoctlReply head{status, 0, information};
  std::memcpy(reply.data(), &head, sizeof head);
  // Only ever shrinks the buffer, since `returned` is at most the output length it was made for.
  reply.resize(sizeof head + returned);
  return wire::send(socket_.get(), wire::Type::IoctlReply, reply);
}

bool Connection::serve_control(const wire::Message& message) {
  if (message.type == wire::Type::Sim) return reply_sim(message);
  if (is_device_request(message.type)) {
    if (policy_.may_use(peer_)) return serve_device_request(socket_.get(), id_, modules_, message);
    log_line("connection %u (pid %d, uid %u): closed, its user is not a member of zeldaqd's group", id_, peer_.pid,
             static_cast<unsigned>(peer_.uid));
    return false;
  }
  if (message.type != wire::Type::List || !message.payload.empty() || !message.fds.empty()) {
    malformed("not a control message");
    return false;
  }
  if (!policy_.may_use(peer_)) {
    log_line("connection %u (pid %d, uid %u): closed, its user is not a member of zeldaqd's group", id_, peer_.pid,
             static_cast<unsigned>(peer_.uid));
    return false;
  }
  const auto entries = modules_.list();
  std::vector<std::uint8_t> reply;
  wire::append(reply, wire::ListReplyHeader{static_cast<std::uint32_t>(entries.size()), 0});
  for (const auto& e : entries) wire::append(reply, e);
  return wire::send(socket_.get(), wire::Type::ListReply, reply);
}

bool Connection::reply_sim(const wire::Message& message) {
  wire::SimRequest request;
  // An exact size means the read below cannot fail and leave the request unset.
  if (message.payload.size() != sizeof request || !message.fds.empty()) {
    malformed("malformed simulator command");
    return false;
  }
  wire::read_at(message.payload, 0, request);
  std::string serial = wire::get_text(request.serial);
  std::string why;
  // The missing simulator is tested first, so even root is told of it when real modules are
  // served.
  const char* refused = !policy_.simulating()         ? "zeldaqd serves real modules: there is no simulator"
                        : !policy_.may_simulate(peer_) ? "simulator commands are for root and zeldaqd's own user"
                                                       : nullptr;
  NTSTATUS status = STATUS_ACCESS_DENIED;
  if (refused) {
    why = refused;
    log_line("connection %u (pid %d, uid %u): simulator command refused, %s", id_, peer_.pid,
             static_cast<unsigned>(peer_.uid), refused);
  } else {
    status = run_sim(request, serial, why);
  }
  wire::SimReply reply{status, 0, {}, {}};
  wire::put_text(reply.serial, serial);
  wire::put_text(reply.text, why);
  // The result tells only whether the reply went out: a refused or failed command leaves the
  // connection open for the next one.
  return wire::send(socket_.get(), wire::Type::SimReply, wire::bytes_of(reply));
}

// `serial` goes in as the client's choice and comes back as the module concerned, which matters
// for Plug, where an empty one lets the host choose.
NTSTATUS Connection::run_sim(const wire::SimRequest& request, std::string& serial, std::string& why) {
  switch (static_cast<wire::SimOp>(request.op)) {
    case wire::SimOp::Plug:
      return modules_.plug(request.id_product, serial, why);
    case wire::SimOp::Unplug:
      return modules_.unplug(serial, why);
    case wire::SimOp::SetInput:
      return modules_.set_input(serial, request.a, request.b, why);
    case wire::SimOp::Fault:
      return modules_.set_fault(serial, request.a, why);
    case wire::SimOp::ClearFault:
      return modules_.clear_faults(serial, why);
  }
  // The operation comes unchecked from the client, so a value outside the enumeration matches no
  // case and ends here.
  why = "unknown simulator command";
  return STATUS_INVALID_PARAMETER;
}
