// The driver's dispatcher through the I/O manager: a program of opens with any
// access, closes, and I/O-control requests with any code, lengths and records
// on control and plain handles, while the simulated module's faults, inputs
// and removal change under it. Every run gets a freshly plugged module; at its
// end every handle is closed and every pool block and memory object the driver
// took must be back.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ioctl.h"
#include "common/usb_protocol.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "kernel/diagnostics.h"
#include "kernel/iomgr.h"
#include "sim/module.h"

namespace {

constexpr std::array<std::uint16_t, 6> kModels = {0x7210, 0x7220, 0x7230, 0x7240, 0x7250, 0x7260};
constexpr std::array<std::uint32_t, 19> kCodes = {
    IOCTL_DAQ_REGISTER_EVENTS, IOCTL_DAQ_UNREGISTER_EVENTS, IOCTL_DAQ_SIGNAL_EVENT,     IOCTL_DAQ_GET_LOCATION,
    IOCTL_DAQ_FIRMWARE_TRANSFER, IOCTL_DAQ_READ_USER_BLOCK, IOCTL_DAQ_WRITE_USER_BLOCK, IOCTL_DAQ_GET_SHARED_BLOCK,
    IOCTL_DAQ_GET_DRIVER_VERSION, IOCTL_DAQ_PORT_SETTINGS,  IOCTL_DAQ_GET_DESCRIPTION,  IOCTL_DIO_SET_PORT_CONFIG,
    IOCTL_DIO_READ_INPUT,        IOCTL_DIO_WRITE_OUTPUT,    IOCTL_DIO_READ_OUTPUT,      IOCTL_DIO_WRITE_OUTPUT_BIT,
    IOCTL_DIO_SET_LINE_CONFIG,   IOCTL_DIO_EVENT_CONTROL,   IOCTL_DAQ_PATCH_VENDOR_RECORD};
// The access a caller may ask for: read, read-write, the control handle's
// FILE_WRITE_ATTRIBUTES, or anything at all.
constexpr std::array<ACCESS_MASK, 4> kAccess = {GENERIC_READ, GENERIC_READ | GENERIC_WRITE,
                                                GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0};
constexpr std::size_t kMaxLength = 4096;
constexpr std::array<std::uint8_t, 3> kInEndpoints = {EP_COMMAND_IN, EP_INTERRUPT_IN, EP_BULK_IN};

struct World {
  World() {
    // The user block write's half-second stall would only slow the search.
    cap_stalls(1000);
    set_default_send_bound_ms(200);
    // Handles a record may name: events of both kinds and an object of another type.
    app.create_event(NotificationEvent);
    app.create_event(SynchronizationEvent);
    app.create_other_object();
  }
  kio::LoadedDriver driver{DriverEntry};
  KProcess app{"fuzz"};
};

struct Run {
  Run(World& world, std::uint16_t model) : module(std::make_shared<sim::SimModule>(model, "FUZZ0001")) {
    node = std::make_unique<kio::DeviceNode>(world.driver, module, u"Port_#0001.Hub_#0001");
    started = NT_SUCCESS(node->start());
  }
  std::shared_ptr<sim::SimModule> module;
  std::unique_ptr<kio::DeviceNode> node;
  std::vector<kio::File*> files;
  bool started = false;
};

kio::File* pick(Run& run, std::uint8_t index) {
  return run.files.empty() ? nullptr : run.files[index % run.files.size()];
}

void request(Run& run, fuzz::Input& in) {
  kio::File* file = pick(run, in.take<std::uint8_t>());
  const auto which = in.take<std::uint8_t>();
  const std::uint32_t code = which < kCodes.size() ? kCodes[which] : in.take<std::uint32_t>();
  const std::size_t input_length = in.take<std::uint16_t>() % (kMaxLength + 1);
  const std::size_t output_length = in.take<std::uint16_t>() % (kMaxLength + 1);
  const auto given = in.bytes(input_length);
  // Buffers of exactly the lengths given, so a copy past either is caught.
  std::vector<std::uint8_t> input(given.begin(), given.end());
  input.resize(input_length);
  std::vector<std::uint8_t> output(output_length);
  if (file == nullptr) return;
  const kio::IoResult r = run.node->ioctl(file, code, input.empty() ? nullptr : input.data(), input.size(),
                                          output.empty() ? nullptr : output.data(), output.size());
  // A success never reports more output than the caller's buffer holds (a
  // request without output may report a count, as the firmware transfer's 2:
  // the I/O manager copies nothing then).
  if (NT_SUCCESS(r.status) && output_length != 0 && r.information > output_length) __builtin_trap();
}

void change_module(Run& run, fuzz::Input& in) {
  const auto what = in.take<std::uint8_t>();
  const auto value = in.take<std::uint8_t>();
  switch (what % 4) {
    case 0: run.module->set_fault(static_cast<sim::Fault>(value % 5), (value & 0x80) == 0); break;
    case 1: run.module->set_input(value % 4, in.take<std::uint8_t>()); break;
    case 2: run.module->inject(kInEndpoints[value % kInEndpoints.size()], in.bytes(32)); break;
    case 3:
      if (!run.node->removed()) run.node->remove();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  fuzz::Input in(data, size);
  const KernelCounters before = kernel_counters();
  {
    Run run(world, kModels[in.take<std::uint8_t>() % kModels.size()]);
    if (!run.started) __builtin_trap();
    while (!in.empty()) {
      switch (in.take<std::uint8_t>() % 4) {
        case 0: {
          kio::File* file = nullptr;
          const auto choice = in.take<std::uint8_t>();
          const ACCESS_MASK access = choice < kAccess.size() - 1 ? kAccess[choice] : in.take<std::uint32_t>();
          if (NT_SUCCESS(run.node->open(world.app, access, &file))) run.files.push_back(file);
          break;
        }
        case 1:
          if (!run.files.empty()) {
            const std::size_t i = in.take<std::uint8_t>() % run.files.size();
            run.node->close(run.files[i]);
            run.files.erase(run.files.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
        case 2: request(run, in); break;
        case 3: change_module(run, in); break;
      }
    }
    for (kio::File* file : run.files) run.node->close(file);
  }
  const KernelCounters after = kernel_counters();
  if (after.pool_allocations != before.pool_allocations || after.memory_objects != before.memory_objects)
    __builtin_trap();
  return 0;
}
