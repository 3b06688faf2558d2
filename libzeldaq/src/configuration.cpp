/*
 * Asks zeldaqd about the configuration through the control calls and turns its answers into
 * statuses. A request can fail at two levels: it gets no answer, which status_of translates, or it
 * is answered with a status and a text of its own. Changes keeps a subscription socket open and
 * remembers for good when that socket has failed.
 */
#include "configuration.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "framework.h"
#include "host/control.h"
#include "win32/machine.h"

const std::string& default_root() {
  // Set once, on the first call, so that call must come before the library changes the process's
  // root.
  static const std::string root = win32_root();
  return root;
}

std::string root_of(const char* root) {
  if (root != nullptr && *root != '\0') return root;
  default_root();  // settled before the process's root may change
  return win32_root();
}

zeldaq_status list_devices(const std::string& root, std::vector<wire::DeviceRecord>& records, std::string& why) {
  return status_of(control::devices(root, records, why));
}

zeldaq_status configure_devices(const std::string& root, std::vector<wire::ConfigureOutcome>& outcomes,
                                std::string& why) {
  wire::ConfigureReply head{};
  if (const auto outcome = control::configure(root, outcomes, head, why); outcome != control::Outcome::Answered)
    return status_of(outcome);
  if (head.status == 0) return ZELDAQ_OK;
  why = wire::get_text(head.text);
  return static_cast<zeldaq_status>(head.status);
}

zeldaq_status resolve_serial(const std::string& root, const std::string& serial, std::uint32_t& number,
                             std::string& why) {
  // Checked before put_text copies the serial into the request's fixed field.
  if (serial.empty() || serial.size() >= wire::SERIAL_BYTES) {
    why = "a serial is 1 to 31 characters";
    return ZELDAQ_E_BAD_ARGUMENT;
  }
  wire::ResolveRequest request{static_cast<std::uint32_t>(wire::ResolveBy::Serial), 0, {}};
  wire::put_text(request.serial, serial);
  wire::ResolveReply reply{};
  if (const auto outcome = control::resolve(root, request, reply, why); outcome != control::Outcome::Answered)
    return status_of(outcome);
  // No database, or none that can be read: no serial is configured, and the text says why.
  if (reply.status != 0) {
    why = wire::get_text(reply.text);
    return ZELDAQ_E_NOT_CONFIGURED;
  }
  number = reply.device.number;
  return ZELDAQ_OK;
}

zeldaq_status Changes::open(const std::string& root, Changes*& changes, std::string& why) {
  wire::Fd socket;
  if (const auto outcome = control::subscribe(root, socket, why); outcome != control::Outcome::Answered)
    return status_of(outcome);
  // Set on success only; the caller owns the object.
  changes = new Changes;
  changes->socket_ = std::move(socket);
  return ZELDAQ_OK;
}

zeldaq_status Changes::read(zeldaq_change* out, std::size_t capacity, std::size_t& count) {
  count = 0;
  wire::Message message;
  // Changes already taken are delivered before the loss is told. If two notices come and then the
  // socket closes, this call returns ZELDAQ_OK with count 2 and the next one ZELDAQ_E_NOT_RUNNING.
  while (count < capacity && !gone_) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
    wire::ChangeNotice notice{};
    // A closed socket also polls as ready, and the failed receive then ends the subscription.
    if (wire::receive(socket_.get(), message, 0) != wire::Received::Message || message.type != wire::Type::Change ||
        message.payload.size() != sizeof notice) {
      gone_ = true;
      break;
    }
    wire::read_at(message.payload, 0, notice);
    zeldaq_change& c = out[count++];
    c = {};
    c.kind = static_cast<int>(notice.kind);
    c.number = notice.number;
    wire::put_text(c.serial, wire::get_text(notice.serial));
    wire::put_text(c.state, wire::get_text(notice.state));
  }
  return count == 0 && gone_ ? ZELDAQ_E_NOT_RUNNING : ZELDAQ_OK;
}

zeldaq_status Changes::wait(int timeout_ms, zeldaq_change* out, std::size_t capacity, std::size_t& count) {
  pollfd p{socket_.get(), POLLIN, 0};
  // The result is not needed, since read() polls again. An interrupted wait may return early with
  // count 0.
  if (!gone_ && timeout_ms > 0) poll(&p, 1, timeout_ms);
  return read(out, capacity, count);
}
