/*
 * Drives one opened USB device through libusb and gives blocking calls on top of asynchronous
 * transfers. A call copies its data into a shared record, submits it and sleeps; libusb's
 * completion fills in the outcome and wakes it, and the result is translated to a USBD status.
 * Records in flight are listed under the device's mutex together with the flag that says the
 * device has left, so aborts, departure and destruction can find and cancel them. Opening checks
 * the descriptors before any interface is claimed, and destruction undoes the claims.
 */
#include "device.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "descriptors.h"
#include "status.h"

namespace usb {

// How long a cancelled transfer may take to come back from libusb; beyond
// it the transfer is left to its completion, which owns everything it uses.
constexpr auto LANDING_BOUND = std::chrono::seconds(2);

// One submitted transfer. It owns its buffer, so a caller that stops waiting
// leaves libusb nothing of the caller's to write into.
struct Pending {
  Pending(std::uint8_t endpoint_address, std::size_t size)
      : endpoint(endpoint_address), transfer(libusb_alloc_transfer(0)), data(size) {}
  ~Pending() { libusb_free_transfer(transfer); }
  // Returns at once if the transfer has already landed, since `done` is tested before sleeping;
  // false means the bound passed first.
  bool wait(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex);
    return landed.wait_for(lock, bound, [this] { return done; });
  }

  // Control transfers carry 0 here, so abort_endpoint(0) is what reaches them.
  const std::uint8_t endpoint;
  libusb_transfer* const transfer;
  std::vector<std::uint8_t> data;
  std::mutex mutex;
  std::condition_variable landed;
  bool done = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
};

namespace {

// Called by libusb on a thread that is handling its events, normally the Context's. It takes only
// the record's mutex, never the device's, so a thread holding the device's mutex cannot block it.
void LIBUSB_CALL on_landed(libusb_transfer* transfer) {
  // The completion's own reference keeps the record alive until it has landed.
  std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(transfer->user_data));
  const std::shared_ptr<Pending> pending = *holder;
  {
    std::lock_guard lock(pending->mutex);
    pending->done = true;
    pending->status = transfer->status;
    pending->actual = transfer->actual_length;
  }
  pending->landed.notify_all();
}

// Zero and negative timeouts become 1 ms, and long ones are capped at a day, 86,400,000 ms, which
// fits libusb's unsigned argument.
unsigned libusb_timeout(std::chrono::milliseconds timeout) {
  // libusb reads 0 as no bound at all.
  return static_cast<unsigned>(std::clamp<std::int64_t>(timeout.count(), 1, 24 * 3600 * 1000));
}

// What the module sends, read through libusb's requests.
DescriptorReader reader_of(libusb_device_handle* handle) {
  return [handle](std::uint8_t type, std::uint8_t index, std::uint16_t language, std::span<std::uint8_t> into) {
    // The request value carries the type in its high byte and the index in its low one: string 2
    // is 0x0302. The handle is borrowed, so the reader must not be used after it is closed.
    return libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                   static_cast<std::uint16_t>(type << 8 | index), language, into.data(),
                                   static_cast<std::uint16_t>(std::min<std::size_t>(into.size(), 0xFFFF)), 1000);
  };
}

}  // namespace

std::shared_ptr<Device> Device::open(std::shared_ptr<Context> context, libusb_device* device, std::string& serial,
                                     std::string& why) {
  libusb_device_descriptor descriptor{};
  // The descriptor starts zeroed, so one left unfilled fails the check below with length 0.
  libusb_get_device_descriptor(device, &descriptor);
  if (!check_device_descriptor(descriptor, why)) return nullptr;
  libusb_device_handle* handle = nullptr;
  if (int error = libusb_open(device, &handle); error != LIBUSB_SUCCESS) {
    why = "it cannot be opened: " + error_text(error);
    if (error == LIBUSB_ERROR_ACCESS) why += "; is the udev rule installed and zeldaqd running as the user zeldaq (or root)?";
    return nullptr;
  }
  const DescriptorReader read = reader_of(handle);
  auto interfaces = read_configuration(read, why);
  // The serial is asked for only once the configuration has parsed, so `why` keeps the first
  // reason and one test of `found` covers both failures.
  auto found = interfaces ? read_serial(read, descriptor.iSerialNumber, why) : std::nullopt;
  if (!found) {
    libusb_close(handle);
    return nullptr;
  }
  serial = *found;
  // From here the Device owns the handle. If claim fails, dropping `opened` closes it and gives
  // back the interfaces taken so far.
  std::shared_ptr<Device> opened(new Device(std::move(context), handle, to_backend(descriptor), std::move(*interfaces)));
  return opened->claim(why) ? opened : nullptr;
}

Device::Device(std::shared_ptr<Context> context, libusb_device_handle* handle, const USB_DEVICE_DESCRIPTOR& descriptor,
               std::vector<UsbInterfaceInfo> interfaces)
    : context_(std::move(context)), handle_(handle), descriptor_(descriptor), interfaces_(std::move(interfaces)) {}

// The order matters: pending transfers are cancelled and waited for while the handle is open, and
// an interface must be released before its kernel driver can bind again. The context member is let
// go after this body, so it outlives the close.
Device::~Device() {
  cancel_where([](const Pending&, std::uint8_t) { return true; }, 0);
  for (int interface : claimed_) libusb_release_interface(handle_, interface);
  for (int interface : detached_) libusb_attach_kernel_driver(handle_, interface);
  libusb_close(handle_);
}

bool Device::claim(std::string& why) {
  for (int interface = 0; interface < static_cast<int>(interfaces_.size()); ++interface) {
    // Only 1 means a driver is bound; 0 and errors, such as a platform without this call, go
    // straight to the claim.
    if (libusb_kernel_driver_active(handle_, interface) == 1) {
      if (int error = libusb_detach_kernel_driver(handle_, interface); error != LIBUSB_SUCCESS) {
        why = "interface " + std::to_string(interface) + " keeps its kernel driver: " + error_text(error);
        return false;
      }
      // Noted before the claim is tried, so the driver is reattached even when that claim fails.
      detached_.push_back(interface);
    }
    if (int error = libusb_claim_interface(handle_, interface); error != LIBUSB_SUCCESS) {
      why = "interface " + std::to_string(interface) + " cannot be claimed: " + error_text(error);
      return false;
    }
    claimed_.push_back(interface);
  }
  return true;
}

bool Device::connected() {
  std::lock_guard lock(mutex_);
  return !gone_;
}

USBD_STATUS Device::transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                             std::chrono::milliseconds timeout) {
  transferred = 0;
  const UsbEndpointInfo* info = nullptr;
  for (const auto& interface : interfaces_)
    for (const auto& e : interface.endpoints)
      if (e.address == endpoint) info = &e;
  // The address is matched with its direction bit, so 0x81 and 0x01 are different endpoints.
  // Unknown addresses and control or isochronous endpoints are refused before anything is
  // allocated.
  if (info == nullptr || (info->type != UsbEndpointType::Bulk && info->type != UsbEndpointType::Interrupt))
    return USBD_STATUS_INVALID_PARAMETER;
  const bool in = endpoint & LIBUSB_ENDPOINT_IN;
  auto pending = std::make_shared<Pending>(endpoint, buffer.size());
  if (!in) std::copy(buffer.begin(), buffer.end(), pending->data.begin());
  auto* fill = info->type == UsbEndpointType::Bulk ? libusb_fill_bulk_transfer : libusb_fill_interrupt_transfer;
  fill(pending->transfer, handle_, endpoint, pending->data.data(), static_cast<int>(pending->data.size()), on_landed,
       nullptr, libusb_timeout(timeout));
  const USBD_STATUS status = run(pending, timeout);
  if (in && USBD_SUCCESS(status)) {
    transferred = std::min<std::size_t>(static_cast<std::size_t>(pending->actual), buffer.size());
    std::copy_n(pending->data.begin(), transferred, buffer.begin());
  }
  return status;
}

USBD_STATUS Device::control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                                     std::size_t& transferred, std::chrono::milliseconds timeout) {
  transferred = 0;
  // The setup packet's length field has 16 bits.
  if (buffer.size() > 0xFFFF) return USBD_STATUS_INVALID_PARAMETER;
  const bool in = setup.request_type & LIBUSB_ENDPOINT_IN;
  auto pending = std::make_shared<Pending>(0, LIBUSB_CONTROL_SETUP_SIZE + buffer.size());
  // The record holds the 8-byte setup packet followed by the data, 72 bytes for a 64-byte buffer.
  // The setup must be written before libusb_fill_control_transfer, which takes the transfer's
  // length from it.
  libusb_fill_control_setup(pending->data.data(), setup.request_type, setup.request, setup.value, setup.index,
                            static_cast<std::uint16_t>(buffer.size()));
  if (!in) std::copy(buffer.begin(), buffer.end(), pending->data.begin() + LIBUSB_CONTROL_SETUP_SIZE);
  libusb_fill_control_transfer(pending->transfer, handle_, pending->data.data(), on_landed, nullptr,
                               libusb_timeout(timeout));
  const USBD_STATUS status = run(pending, timeout);
  if (USBD_SUCCESS(status)) {
    // For a control transfer libusb's actual length leaves out the setup packet, so it is compared
    // with the caller's buffer directly.
    transferred = std::min<std::size_t>(static_cast<std::size_t>(pending->actual), buffer.size());
    if (in) std::copy_n(pending->data.begin() + LIBUSB_CONTROL_SETUP_SIZE, transferred, buffer.begin());
  }
  return status;
}

USBD_STATUS Device::run(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout) {
  if (pending->transfer == nullptr) return USBD_STATUS_DEV_NOT_RESPONDING;
  {
    // One lock spans the test, the submit and the listing. A concurrent disconnect therefore
    // either comes first and is seen here, or finds the transfer in pending_ and cancels it.
    std::lock_guard lock(mutex_);
    if (gone_) return USBD_STATUS_DEVICE_GONE;
    auto* holder = new std::shared_ptr<Pending>(pending);
    pending->transfer->user_data = holder;
    if (int error = libusb_submit_transfer(pending->transfer); error != LIBUSB_SUCCESS) {
      // A refused submit brings no completion, so the reference made for on_landed is deleted
      // here.
      delete holder;
      if (error == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
      return status_of_error(error);
    }
    pending_.push_back(pending);
  }
  // libusb ends the transfer at `timeout`; the wait only guards against a
  // completion that never comes.
  bool expired = !pending->wait(timeout + LANDING_BOUND);
  if (expired) {
    libusb_cancel_transfer(pending->transfer);
    // On this return the record stays in pending_ and with its completion, so libusb's buffer
    // outlives the call. A timeout of 1000 ms can take 5 s to get here: 3 s of waiting, then 2 s
    // after the cancel.
    if (!pending->wait(LANDING_BOUND)) return USBD_STATUS_DEV_NOT_RESPONDING;
  }
  std::lock_guard lock(mutex_);
  pending_.remove(pending);
  std::lock_guard landed(pending->mutex);
  // Set before the translation below, which reads a cancelled transfer as a departure when gone_
  // is true.
  if (pending->status == LIBUSB_TRANSFER_NO_DEVICE) gone_ = true;
  // The cancel came from this wait, so the caller is told of a timeout and not of an abort.
  if (expired) return USBD_STATUS_TIMEOUT;
  return status_of_transfer(pending->status, gone_);
}

// Cancelling only asks; the transfer ends when its completion runs. The matches are copied so the
// waits happen without the mutex, which run needs to unlist them, and so the records live until
// waited for. Waits follow one another, each up to LANDING_BOUND. `match` is a plain function
// pointer, so the endpoint is passed beside it.
void Device::cancel_where(bool (*match)(const Pending&, std::uint8_t), std::uint8_t endpoint) {
  std::vector<std::shared_ptr<Pending>> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& pending : pending_)
      if (match(*pending, endpoint)) {
        libusb_cancel_transfer(pending->transfer);
        cancelled.push_back(pending);
      }
  }
  for (const auto& pending : cancelled) pending->wait(LANDING_BOUND);
}

void Device::abort_endpoint(std::uint8_t endpoint) {
  cancel_where([](const Pending& p, std::uint8_t e) { return p.endpoint == e; }, endpoint);
}

void Device::reset_endpoint(std::uint8_t endpoint) {
  // connected() has released the mutex before this blocking request starts, so other transfers can
  // be submitted meanwhile.
  if (connected()) libusb_clear_halt(handle_, endpoint);
}

void Device::disconnect() {
  {
    std::lock_guard lock(mutex_);
    // Set before cancelling: run then refuses new transfers, and the cancelled ones read as
    // DEVICE_GONE instead of CANCELED. The inner scope frees the mutex, which cancel_where locks
    // again.
    gone_ = true;
  }
  cancel_where([](const Pending&, std::uint8_t) { return true; }, 0);
}

}  // namespace usb
