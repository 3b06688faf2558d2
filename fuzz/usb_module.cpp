#include "usb_module.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <thread>

#include "common/ioctl.h"
#include "driver/driver.h"
#include "kernel/diagnostics.h"
#include "kernel/iomgr.h"
#include "kernel/process.h"
#include "status.h"

namespace fuzz {
namespace {

constexpr std::uint8_t KIND_VANISH = 7;

// A field of `width` bytes (1 or 2) giving the length, then that many bytes.
std::vector<std::uint8_t> take_field(std::span<const std::uint8_t>& rest, std::size_t width) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < width && !rest.empty(); ++i) {
    n |= static_cast<std::size_t>(rest[0]) << (8 * i);
    rest = rest.subspan(1);
  }
  n = std::min(n, rest.size());
  std::vector<std::uint8_t> out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
  rest = rest.subspan(n);
  return out;
}

void put_field(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& field, std::size_t width) {
  const std::size_t n = std::min(field.size(), width == 1 ? std::size_t{0xFF} : std::size_t{0xFFFF});
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

ModuleInput ModuleInput::read(std::span<const std::uint8_t> data) {
  ModuleInput in;
  in.device = take_field(data, 1);
  in.configuration = take_field(data, 2);
  in.languages = take_field(data, 1);
  in.serial = take_field(data, 1);
  in.answers = take_field(data, 2);
  in.packets = take_field(data, 2);
  in.program = data;
  return in;
}

std::vector<std::uint8_t> ModuleInput::write(std::span<const std::uint8_t> program_bytes) const {
  std::vector<std::uint8_t> out;
  put_field(out, device, 1);
  put_field(out, configuration, 2);
  put_field(out, languages, 1);
  put_field(out, serial, 1);
  put_field(out, answers, 2);
  put_field(out, packets, 2);
  out.insert(out.end(), program_bytes.begin(), program_bytes.end());
  return out;
}

std::optional<Answers::Answer> Answers::next() {
  if (rest_.empty()) return std::nullopt;
  const std::uint8_t kind = rest_[0];
  const std::size_t n = rest_.size() > 1 ? std::min<std::size_t>(rest_[1], rest_.size() - 2) : 0;
  const Answer answer{kind, rest_.subspan(std::min<std::size_t>(2, rest_.size()), n)};
  rest_ = rest_.subspan(std::min(rest_.size(), 2 + n));
  return answer;
}

HostileModule::HostileModule(const USB_DEVICE_DESCRIPTOR& descriptor, std::vector<UsbInterfaceInfo> interfaces,
                             std::span<const std::uint8_t> answers, std::span<const std::uint8_t> packets)
    : descriptor_(descriptor), interfaces_(std::move(interfaces)), answers_(answers), packets_(packets) {}

bool HostileModule::connected() {
  std::lock_guard lock(mutex_);
  return !gone_;
}

bool HostileModule::is_interrupt_in(std::uint8_t endpoint) const {
  for (const auto& interface : interfaces_)
    for (const auto& e : interface.endpoints)
      if (e.address == endpoint) return e.type == UsbEndpointType::Interrupt && (endpoint & 0x80);
  return false;
}

// What the libusb backend makes of a landed transfer: its status as libusb
// gives it, mapped by the backend's own table, and at most the buffer's bytes.
USBD_STATUS HostileModule::answer(Answers& from, bool in, std::span<std::uint8_t> buffer, std::size_t& transferred) {
  const auto a = from.next();
  if (!a) return usb::status_of_transfer(LIBUSB_TRANSFER_TIMED_OUT, gone_);
  if (a->kind % 8 == KIND_VANISH) {
    gone_ = true;
    changed_.notify_all();
    return usb::status_of_transfer(LIBUSB_TRANSFER_NO_DEVICE, true);
  }
  const auto status = static_cast<libusb_transfer_status>(a->kind % 8);
  if (status == LIBUSB_TRANSFER_NO_DEVICE) gone_ = true;
  const USBD_STATUS result = usb::status_of_transfer(status, gone_);
  if (in && USBD_SUCCESS(result)) {
    transferred = std::min(a->bytes.size(), buffer.size());
    std::copy_n(a->bytes.begin(), transferred, buffer.begin());
  }
  return result;
}

USBD_STATUS HostileModule::transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                                    std::chrono::milliseconds timeout) {
  transferred = 0;
  std::unique_lock lock(mutex_);
  if (gone_) return USBD_STATUS_DEVICE_GONE;
  if (!is_interrupt_in(endpoint)) return answer(answers_, endpoint & 0x80, buffer, transferred);
  // A quiet module: the read ends when it is aborted, the module leaves or its bound passes.
  const unsigned aborts = aborts_;
  changed_.wait_for(lock, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30)),
                    [&] { return gone_ || aborts_ != aborts || !packets_.empty(); });
  if (gone_) return USBD_STATUS_DEVICE_GONE;
  if (aborts_ != aborts) return USBD_STATUS_CANCELED;
  if (packets_.empty()) return usb::status_of_transfer(LIBUSB_TRANSFER_TIMED_OUT, false);
  const USBD_STATUS status = answer(packets_, true, buffer, transferred);
  if (packets_.empty()) changed_.notify_all();
  return status;
}

USBD_STATUS HostileModule::control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                                            std::size_t& transferred, std::chrono::milliseconds) {
  transferred = 0;
  std::lock_guard lock(mutex_);
  if (gone_) return USBD_STATUS_DEVICE_GONE;
  return answer(answers_, setup.request_type & 0x80, buffer, transferred);
}

void HostileModule::abort_endpoint(std::uint8_t) {
  std::lock_guard lock(mutex_);
  ++aborts_;
  changed_.notify_all();
}

void HostileModule::vanish() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  changed_.notify_all();
}

void HostileModule::drain_packets() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return gone_ || packets_.empty(); });
}

namespace {

constexpr std::uint32_t CODES[] = {
    IOCTL_DAQ_REGISTER_EVENTS,   IOCTL_DAQ_UNREGISTER_EVENTS, IOCTL_DAQ_SIGNAL_EVENT,     IOCTL_DAQ_GET_LOCATION,
    IOCTL_DAQ_FIRMWARE_TRANSFER, IOCTL_DAQ_READ_USER_BLOCK,   IOCTL_DAQ_WRITE_USER_BLOCK, IOCTL_DAQ_GET_SHARED_BLOCK,
    IOCTL_DAQ_GET_DRIVER_VERSION, IOCTL_DAQ_PORT_SETTINGS,    IOCTL_DAQ_GET_DESCRIPTION,  IOCTL_DIO_SET_PORT_CONFIG,
    IOCTL_DIO_READ_INPUT,        IOCTL_DIO_WRITE_OUTPUT,      IOCTL_DIO_READ_OUTPUT,      IOCTL_DIO_WRITE_OUTPUT_BIT,
    IOCTL_DIO_SET_LINE_CONFIG,   IOCTL_DIO_EVENT_CONTROL,     IOCTL_DAQ_PATCH_VENDOR_RECORD};
constexpr std::size_t MAX_LENGTH = 1024;
constexpr ACCESS_MASK CONTROL_ACCESS = GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES;

struct World {
  World() {
    // The driver's mandated stalls and its bound on a silent module's answer only cost time here.
    cap_stalls(1);
    cap_send_bounds_ms(2);
    app.create_event(NotificationEvent);
    app.create_event(SynchronizationEvent);
    app.create_other_object();
  }
  kio::LoadedDriver driver{DriverEntry};
  KProcess app{"fuzz"};
};

World& world() {
  static World w;
  return w;
}

template <class T>
T take(std::span<const std::uint8_t>& rest) {
  T value{};
  const std::size_t n = std::min(sizeof value, rest.size());
  std::memcpy(&value, rest.data(), n);
  rest = rest.subspan(n);
  return value;
}

struct Handles {
  kio::DeviceNode& node;
  kio::File* control = nullptr;
  kio::File* plain = nullptr;
  void open_control() {
    if (!NT_SUCCESS(node.open(world().app, CONTROL_ACCESS, &control))) control = nullptr;
  }
  void close_all() {
    for (kio::File** f : {&control, &plain})
      if (*f) node.close(std::exchange(*f, nullptr));
  }
};

void request(Handles& handles, std::span<const std::uint8_t>& rest) {
  static std::vector<std::uint8_t> input(MAX_LENGTH), output(MAX_LENGTH);
  kio::File* file = take<std::uint8_t>(rest) % 2 ? handles.plain : handles.control;
  const auto which = take<std::uint8_t>(rest);
  const std::uint32_t code = which < std::size(CODES) ? CODES[which] : take<std::uint32_t>(rest);
  const std::size_t input_length = take<std::uint16_t>(rest) % (MAX_LENGTH + 1);
  const std::size_t output_length = take<std::uint16_t>(rest) % (MAX_LENGTH + 1);
  const std::size_t given = std::min(input_length, rest.size());
  std::fill(input.begin(), input.end(), 0);
  std::copy_n(rest.begin(), given, input.begin());
  rest = rest.subspan(given);
  if (file == nullptr) return;
  const kio::IoResult r = handles.node.ioctl(file, code, input_length ? input.data() : nullptr, input_length,
                                             output_length ? output.data() : nullptr, output_length);
  if (NT_SUCCESS(r.status) && output_length != 0 && r.information > output_length) __builtin_trap();
}

void play(Handles& handles, std::span<const std::uint8_t> program, const ModuleSteps& steps) {
  while (!program.empty()) {
    switch (take<std::uint8_t>(program) % 4) {
      case 0: request(handles, program); break;
      case 1:
        steps.vanish();
        if (!handles.node.removed()) handles.node.remove();
        break;
      case 2: steps.pause(); break;
      case 3:
        if (handles.control) handles.node.close(std::exchange(handles.control, nullptr));
        handles.open_control();
        break;
    }
  }
}

}  // namespace

void run_device(const std::shared_ptr<UsbBackend>& module, std::span<const std::uint8_t> program,
                const ModuleSteps& steps) {
  const KernelCounters before = kernel_counters();
  {
    kio::DeviceNode node(world().driver, module, u"Port_#0001.Hub_#0001");
    if (NT_SUCCESS(node.start())) {
      Handles handles{node};
      handles.open_control();
      if (!NT_SUCCESS(node.open(world().app, GENERIC_READ, &handles.plain))) handles.plain = nullptr;
      play(handles, program, steps);
      handles.close_all();
    }
    if (!node.removed()) node.remove();
  }
  const KernelCounters after = kernel_counters();
  if (after.pool_allocations != before.pool_allocations || after.memory_objects != before.memory_objects)
    __builtin_trap();
}

}  // namespace fuzz
