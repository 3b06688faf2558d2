// Moving packets: transfers on the pipes, the default pipe, aborts, halts and the log.
#include <algorithm>
#include <optional>

#include "bytes.h"
#include "common/usb_protocol.h"
#include "firmware.h"
#include "sim/module.h"

namespace sim {
namespace {

// Keeps deadlines representable whatever the caller passes.
std::chrono::milliseconds bounded(std::chrono::milliseconds timeout) {
  return std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), std::chrono::hours(24));
}

bool is_in(std::uint8_t address) { return (address & 0x80) != 0; }

constexpr std::size_t fault_index(Fault f) { return static_cast<std::size_t>(f); }

// The in endpoint that answers on a request channel, by either of its pipes.
std::optional<std::uint8_t> reply_endpoint_of(std::uint8_t endpoint) {
  switch (endpoint) {
    case EP_COMMAND_OUT:
    case EP_REPLY_IN: return EP_REPLY_IN;
    case EP_BULK_OUT:
    case EP_BULK_IN: return EP_BULK_IN;
    default: return std::nullopt;
  }
}


}  // namespace

USBD_STATUS SimModule::transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                                std::chrono::milliseconds timeout) {
  transferred = 0;
  std::unique_lock lock(mutex_);
  ++changes_;
  Endpoint* e = find_endpoint(endpoint);
  if (e == nullptr) return USBD_STATUS_INVALID_PARAMETER;
  e->last_timeout = timeout;
  if (const auto status = link_status(*e); status != USBD_STATUS_SUCCESS) return status;
  if (is_in(endpoint)) return receive(lock, *e, buffer, transferred, timeout);
  if (held(*e)) return accept_late(lock, *e, buffer, timeout);
  const auto status = accept_out(*e, buffer);
  if (status == USBD_STATUS_SUCCESS) transferred = buffer.size();
  return status;
}

USBD_STATUS SimModule::link_status(Endpoint& endpoint) {
  if (faults_[fault_index(Fault::Unplugged)]) return USBD_STATUS_DEVICE_GONE;
  if (faults_[fault_index(Fault::TransferError)]) endpoint.halted = true;
  return endpoint.halted ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
}

USBD_STATUS SimModule::receive(std::unique_lock<std::mutex>& lock, Endpoint& e, std::span<std::uint8_t> buffer,
                               std::size_t& transferred, std::chrono::milliseconds timeout) {
  const auto unplugs = unplugs_;
  const auto aborts = e.aborts;
  std::optional<USBD_STATUS> outcome;
  const auto settled = [&] {
    if (unplugs_ != unplugs) outcome = USBD_STATUS_DEVICE_GONE;
    else if (e.aborts != aborts) outcome = USBD_STATUS_CANCELED;
    else if (const auto status = link_status(e); status != USBD_STATUS_SUCCESS) outcome = status;
    else if (!e.queue.empty()) outcome = USBD_STATUS_SUCCESS;
    return outcome.has_value();
  };
  if (!in_changed_.wait_for(lock, bounded(timeout), settled)) return USBD_STATUS_TIMEOUT;
  if (*outcome != USBD_STATUS_SUCCESS) return *outcome;
  // A buffer too small for the packet gets an error and the packet stays for the next read.
  if (e.queue.front().size() > buffer.size()) return USBD_STATUS_INVALID_PARAMETER;
  auto packet = std::move(e.queue.front());
  e.queue.pop_front();
  ++e.delivered;
  std::copy(packet.begin(), packet.end(), buffer.begin());
  transferred = packet.size();
  log({PacketDirection::In, e.info.address, std::nullopt, std::move(packet), USBD_STATUS_SUCCESS});
  return USBD_STATUS_SUCCESS;
}

bool SimModule::held(Endpoint& e) {
  if (!e.hold) return false;
  if (e.hold->skip > 0) {
    --e.hold->skip;
    return false;
  }
  return true;
}

// The host gives up on the held packet at its bound or by an abort; whether the
// module takes it then is the hold's. Either way the host hears of a failure.
USBD_STATUS SimModule::accept_late(std::unique_lock<std::mutex>& lock, Endpoint& e,
                                   std::span<const std::uint8_t> packet, std::chrono::milliseconds timeout) {
  const Late fate = e.hold->fate;
  e.hold.reset();
  const auto unplugs = unplugs_;
  const auto aborts = e.aborts;
  const bool ended =
      in_changed_.wait_for(lock, bounded(timeout), [&] { return unplugs_ != unplugs || e.aborts != aborts; });
  if (unplugs_ != unplugs) return USBD_STATUS_DEVICE_GONE;
  if (fate == Late::Lands) accept_out(e, packet);
  return ended ? USBD_STATUS_CANCELED : USBD_STATUS_TIMEOUT;
}

USBD_STATUS SimModule::accept_out(const Endpoint& endpoint, std::span<const std::uint8_t> packet) {
  const auto status = execute_out(endpoint.info.address, packet);
  log({PacketDirection::Out, endpoint.info.address, std::nullopt, {packet.begin(), packet.end()}, status});
  return status;
}

// A packet of the wrong size for its pipe is refused whole: nothing of it runs.
USBD_STATUS SimModule::execute_out(std::uint8_t endpoint, std::span<const std::uint8_t> packet) {
  switch (endpoint) {
    case EP_MANAGEMENT_OUT:
      if (packet.size() != MANAGEMENT_MESSAGE_SIZE) return USBD_STATUS_INVALID_PARAMETER;
      run_management(packet);
      return USBD_STATUS_SUCCESS;
    case EP_COMMAND_OUT:
      if (packet.size() != COMMAND_PACKET_SIZE) return USBD_STATUS_INVALID_PARAMETER;
      if (auto reply = detail::execute_command(*firmware_, packet)) {
        if (faults_[fault_index(Fault::InvalidReply)]) (*reply)[2] = 0;
        queue_reply(EP_REPLY_IN, std::move(*reply));
      }
      return USBD_STATUS_SUCCESS;
    case EP_BULK_OUT:
      if (packet.size() != BULK_PACKET_SIZE) return USBD_STATUS_INVALID_PARAMETER;
      if (auto reply = detail::execute_bulk(*firmware_, packet)) queue_reply(EP_BULK_IN, std::move(*reply));
      return USBD_STATUS_SUCCESS;
    default:
      return USBD_STATUS_SUCCESS;  // the unused out pipes swallow what they get
  }
}

void SimModule::run_management(std::span<const std::uint8_t> message) {
  Endpoint* e = find_endpoint(message[4]);
  if (e == nullptr) return;
  switch (message[5]) {
    case MGMT_OP_SELECT:
      // The interrupt endpoint forgets what it raised while nobody listened, so a
      // host that starts reading again is not handed stale events.
      e->configured = false;
      if (e->info.address == EP_INTERRUPT_IN) e->queue.clear();
      break;
    case MGMT_OP_SET_TRANSFER_SIZE:
      e->configured = true;
      e->transfer_size = detail::get_u32(message, 8);
      break;
    case MGMT_OP_RESET_IN:
      if (is_in(e->info.address)) e->queue.clear();
      break;
    default: break;
  }
}

void SimModule::queue_reply(std::uint8_t endpoint, std::vector<std::uint8_t> packet) {
  if (faults_[fault_index(Fault::NoReply)] || faults_[fault_index(Fault::Unplugged)]) return;
  if (Endpoint* e = find_endpoint(endpoint)) enqueue(*e, std::move(packet));
}

void SimModule::enqueue(Endpoint& endpoint, std::vector<std::uint8_t> packet) {
  if (endpoint.queue.size() >= IN_QUEUE_LIMIT) {
    endpoint.queue.pop_front();
    ++endpoint.dropped;
  }
  ++endpoint.made;
  endpoint.queue.push_back(std::move(packet));
  in_changed_.notify_all();
}

void SimModule::log(PacketRecord record) {
  log_.add(std::move(record));
  log_changed_.notify_all();
}

USBD_STATUS SimModule::control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                                        std::size_t& transferred, std::chrono::milliseconds timeout) {
  transferred = 0;
  std::unique_lock lock(mutex_);
  ++changes_;
  if (faults_[fault_index(Fault::Unplugged)]) return USBD_STATUS_DEVICE_GONE;
  if (faults_[fault_index(Fault::TransferError)]) return USBD_STATUS_STALL_PID;
  const bool in = is_in(setup.request_type);
  if (in && faults_[fault_index(Fault::NoReply)]) {
    const auto unplugs = unplugs_;
    const bool gone = in_changed_.wait_for(lock, bounded(timeout), [&] { return unplugs_ != unplugs; });
    return gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_TIMEOUT;
  }
  const auto data = buffer.first(std::min<std::size_t>(setup.length, buffer.size()));
  const auto status =
      detail::vendor_request(*firmware_, setup, data, transferred, faults_[fault_index(Fault::ShortVendorRead)]);
  const auto moved = in ? data.first(transferred) : data;
  log({in ? PacketDirection::In : PacketDirection::Out, 0, setup, {moved.begin(), moved.end()}, status});
  return status;
}

void SimModule::abort_endpoint(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (Endpoint* e = find_endpoint(endpoint)) {
    ++e->aborts;
    in_changed_.notify_all();
  }
}

// A host resets a request channel's pipe only after an exchange on it failed,
// so a reply still waiting there is that exchange's: handed to the next request
// it would answer the wrong one, and leave every later one a reply behind.
void SimModule::reset_endpoint(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (Endpoint* e = find_endpoint(endpoint)) e->halted = false;
  if (const auto reply = reply_endpoint_of(endpoint))
    if (Endpoint* e = find_endpoint(*reply)) e->queue.clear();
}

bool SimModule::wait_for_packets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return log_changed_.wait_for(lock, bounded(timeout), [&] { return log_.count() >= count; });
}

}  // namespace sim
