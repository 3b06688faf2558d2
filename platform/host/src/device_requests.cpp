/*
 * Checks and answers the device requests of one connection and, for a subscriber, keeps sending
 * what has changed. Control enters at serve_device_request, which tests the payload's shape before
 * anything else, so the reply functions behind it read their fixed structures without testing
 * again. Each of them gets its answer from the functions in devices and packs it into a wire
 * message. A subscription does not return to the caller until it ends: it compares a fresh
 * snapshot of the devices with the last one and sends the differences. The bool passed back up
 * says whether the connection can go on.
 */
#include "device_requests.h"

#include <poll.h>

#include <chrono>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devices.h"
#include "log.h"

namespace {

// How often a subscription looks whether the devices moved (a counter's
// read); and how often it lists them all the same, for what no one announces
// to zeldaqd (a number an administrator's editor gave in the database).
constexpr int CHANGE_POLL_MS = 100;
constexpr auto CHANGE_RELIST = std::chrono::seconds(2);

// A failed listing is still answered: the reason goes to the log and the client gets an empty
// list. The result speaks only of the send, so a configuration that cannot be read does not end
// the connection.
bool reply_devices(int socket, const Modules& modules) {
  std::vector<wire::DeviceRecord> records;
  std::string why;
  if (!devices::listing(modules.list(), records, why)) {
    log_line("the device list cannot be read: %s", why.c_str());
    records.clear();
  }
  return send_devices(socket, records);
}

bool reply_resolve(int socket, const Modules& modules, const wire::Message& message) {
  wire::ResolveRequest request{};
  // The result is not looked at because serve_device_request lets a Resolve through only with a
  // payload of exactly this size.
  wire::read_at(message.payload, 0, request);
  wire::ResolveReply reply{};
  devices::resolve(modules.list(), request, reply);
  return wire::send(socket, wire::Type::ResolveReply, wire::bytes_of(reply));
}

bool reply_configure(int socket, unsigned id, const Modules& modules) {
  std::vector<wire::ConfigureOutcome> outcomes;
  wire::ConfigureReply head{};
  std::string why;
  if (!devices::configure(modules.list(), outcomes, head.remaining, why)) {
    head.status = static_cast<std::int32_t>(0xE0000017u);
    wire::put_text(head.text, why);
    // An error reply is the head alone, with status and text; dropping the outcomes also makes the
    // count below 0.
    outcomes.clear();
  }
  // An outcome with NO_NUMBER is a module that still waits for its interface, so it is sent to the
  // client but not logged as configured.
  for (const auto& o : outcomes)
    if (o.number != wire::NO_NUMBER)
      log_line("connection %u: %s configured as device %u", id, wire::get_text(o.serial).c_str(), o.number);
  if (!outcomes.empty()) modules.touch();
  // The count has to be in the head before it is appended, since the bytes are copied into the
  // reply and the client needs it to know how many outcomes follow.
  head.count = static_cast<std::uint32_t>(outcomes.size());
  std::vector<std::uint8_t> reply;
  wire::append(reply, head);
  for (const auto& o : outcomes) wire::append(reply, o);
  return wire::send(socket, wire::Type::ConfigureReply, reply);
}

bool reply_description(int socket, const wire::Message& message) {
  wire::DescriptionRequest request{};
  wire::read_at(message.payload, 0, request);
  // The length is in bytes and a UTF-16 unit takes two, so a length of 10 gives 5 units.
  // well_formed_description has already matched the length to the payload, which keeps the copy
  // below within it.
  std::u16string text(request.length / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), message.payload.data() + sizeof request, request.length);
  const auto op = static_cast<wire::DescriptionOp>(request.op);
  const std::int32_t status = devices::description(request.number, op, text);
  std::vector<std::uint8_t> reply;
  // Only a successful Get sends text back. A Set, or any failure, answers with the status and a
  // length of 0.
  const bool carries = status == 0 && op == wire::DescriptionOp::Get;
  wire::append(reply, wire::DescriptionReply{status, carries ? static_cast<std::uint32_t>(text.size() * 2) : 0});
  if (carries) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    reply.insert(reply.end(), bytes, bytes + text.size() * 2);
  }
  return wire::send(socket, wire::Type::DescriptionReply, reply);
}

// A description request: a known operation, and an even length that is the rest of the payload.
bool well_formed_description(const wire::Message& message) {
  // The read comes first in the chain, so a payload too short for the structure is refused before
  // its fields are judged. Operation 0 must state length 0; operation 1 with 5 units states 10,
  // and the payload must then be the structure plus exactly 10 bytes.
  wire::DescriptionRequest request{};
  return wire::read_at(message.payload, 0, request) && request.op <= 1 && request.length % 2 == 0 &&
         request.length <= wire::MAX_DESCRIPTION_BYTES && (request.op == 1 || request.length == 0) &&
         message.payload.size() == sizeof request + request.length;
}

// What a subscription compares between two looks, by serial (or by number
// for a configured device without one).
struct Seen {
  std::uint32_t number;
  std::string state;
  bool pending;
  std::uint64_t arrival = 0;  // 0: not attached
};
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot(const Modules& modules) {
  std::vector<wire::DeviceRecord> records;
  std::string why;
  Snapshot seen;
  const auto arrivals = modules.arrivals();
  if (!devices::listing(modules.list(), records, why)) return seen;
  for (const auto& r : records) {
    const std::string serial = wire::get_text(r.serial);
    const auto arrival = arrivals.find(serial);
    // A device with serial ALPHA is kept under "ALPHA", one with number 3 and no serial under
    // "#3". notify relies on that first character to tell the two apart.
    seen[serial.empty() ? "#" + std::to_string(r.number) : serial] = {
        r.number, wire::get_text(r.state), (r.flags & wire::DEVICE_PENDING) != 0,
        arrival == arrivals.end() ? 0 : arrival->second};
  }
  return seen;
}

bool notify(int socket, wire::ChangeKind kind, const std::string& key, const Seen& seen) {
  wire::ChangeNotice notice{static_cast<std::uint32_t>(kind), seen.number, {}, {}};
  // A key made from a number is not sent as a serial: the field stays empty and the client goes by
  // the number.
  if (!key.starts_with("#")) wire::put_text(notice.serial, key);
  wire::put_text(notice.state, seen.state);
  return wire::send(socket, wire::Type::Change, wire::bytes_of(notice));
}

// States are compared as text, so this must stay the same wording as the constant in devices.cpp;
// otherwise an unplugged device would no longer be seen as removed.
constexpr char NOT_ATTACHED[] = "not attached";

// One notice per device that came, went or changed between two looks.
bool notify_changes(int socket, const Snapshot& before, const Snapshot& now) {
  for (const auto& [key, seen] : now) {
    const auto old = before.find(key);
    const bool attached = seen.state != NOT_ATTACHED;
    bool sent = true;
    // Unplugged and plugged again between two looks: it left, and came.
    const bool came_again = old != before.end() && old->second.arrival != 0 && seen.arrival != 0 &&
                            old->second.arrival != seen.arrival;
    // The first case that fits wins. A replug can show "running" in both snapshots and differ only
    // in its arrival, say 4 and then 7, so it is tested first. Pending comes before the general
    // State case, so a device that newly needs a restart is announced as such even if its number
    // changed too.
    if (came_again)
      sent = notify(socket, wire::ChangeKind::Removed, key, {old->second.number, NOT_ATTACHED, false}) &&
             notify(socket, wire::ChangeKind::Arrived, key, seen);
    else if (old == before.end() || (old->second.state == NOT_ATTACHED && attached))
      sent = notify(socket, attached ? wire::ChangeKind::Arrived : wire::ChangeKind::State, key, seen);
    else if (old->second.state != NOT_ATTACHED && !attached)
      sent = notify(socket, wire::ChangeKind::Removed, key, seen);
    else if (seen.pending && !old->second.pending)
      sent = notify(socket, wire::ChangeKind::Pending, key, seen);
    else if (old->second.state != seen.state || old->second.number != seen.number || old->second.pending != seen.pending)
      sent = notify(socket, wire::ChangeKind::State, key, seen);
    if (!sent) return false;
  }
  // Covers keys that are gone from the list, such as an unplugged module without a number. A
  // configured device stays listed as not attached when unplugged, so the first loop handles it.
  for (const auto& [key, seen] : before)
    if (!now.count(key) && !notify(socket, wire::ChangeKind::Removed, key, {seen.number, NOT_ATTACHED, false}))
      return false;
  return true;
}

// Until the client goes (anything it sends ends the subscription) or the
// connection is shut down.
void serve_subscription(int socket, unsigned id, const Modules& modules) {
  Snapshot before = snapshot(modules);
  if (!notify(socket, wire::ChangeKind::Subscribed, "", {wire::NO_NUMBER, "", false})) return;
  log_line("connection %u: follows the devices' changes", id);
  std::uint64_t looked = modules.generation();
  auto listed = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    // Only 0, a timeout, keeps the loop going; data, a hang-up and an error all end it. The wait
    // also sets the pace of the looks.
    const int ready = poll(&p, 1, CHANGE_POLL_MS);
    if (ready != 0) break;
    // Listing reads the hive and the database for every module: only when
    // something moved, or now and then.
    const std::uint64_t generation = modules.generation();
    const auto now_time = std::chrono::steady_clock::now();
    // With a look every 100 ms and a relisting after 2 s, about 20 quiet looks pass before the
    // list is read again. The counter is read before the snapshot, so a change during the listing
    // still differs from looked at the next look.
    if (generation == looked && now_time - listed < CHANGE_RELIST) continue;
    looked = generation;
    listed = now_time;
    Snapshot now = snapshot(modules);
    if (!notify_changes(socket, before, now)) break;
    before = std::move(now);
  }
  log_line("connection %u: no longer follows the devices' changes", id);
}

}  // namespace

bool send_devices(int socket, const std::vector<wire::DeviceRecord>& records) {
  const auto total = static_cast<std::uint32_t>(records.size());
  std::vector<std::uint8_t> part;
  std::uint32_t first = 0;
  // An empty list is one part, so that the client always hears an answer.
  do {
    // If a part held 10 records, 23 would go out as first 0 count 10, first 10 count 10 and first
    // 20 count 3, each part stating the total of 23.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(wire::DEVICES_PER_PART, total - first));
    part.clear();
    wire::append(part, wire::DevicesPart{total, first, count, 0});
    for (std::uint32_t i = first; i < first + count; ++i) wire::append(part, records[i]);
    if (!wire::send(socket, wire::Type::DevicesReply, part)) return false;
    first += count;
  } while (first < total);
  return true;
}

// A type added here needs a case in serve_device_request as well; without one it falls to the
// default there and ends the connection.
bool is_device_request(wire::Type type) {
  return type == wire::Type::Devices || type == wire::Type::Resolve || type == wire::Type::Configure ||
         type == wire::Type::Subscribe || type == wire::Type::Description;
}

bool serve_device_request(int socket, unsigned id, const Modules& modules, const wire::Message& message) {
  const bool empty = message.payload.empty();
  // No device request may bring file descriptors, and the types other than Resolve and Description
  // must come without a payload.
  const bool well_formed =
      message.fds.empty() && (message.type == wire::Type::Resolve       ? message.payload.size() == sizeof(wire::ResolveRequest)
                              : message.type == wire::Type::Description ? well_formed_description(message)
                                                                        : empty);
  if (!well_formed) {
    log_line("connection %u: closed, malformed device request", id);
    return false;
  }
  switch (message.type) {
    case wire::Type::Devices: return reply_devices(socket, modules);
    case wire::Type::Resolve: return reply_resolve(socket, modules, message);
    case wire::Type::Configure: return reply_configure(socket, id, modules);
    case wire::Type::Description: return reply_description(socket, message);
    // The connection ends with the subscription, because whatever the client sent to stop it is
    // left unread on the socket.
    case wire::Type::Subscribe: serve_subscription(socket, id, modules); return false;
    default: return false;
  }
}
